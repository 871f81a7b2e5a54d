'use strict';
// Event-stream framing: a splitter that reassembles messages from arbitrary DATA frame boundaries, and helpers that
// build the messages Lex sends.
const { EventStreamCodec } = require('@smithy/eventstream-codec');
const { fromUtf8, toUtf8 } = require('@smithy/util-utf8');

const codec = new EventStreamCodec(toUtf8, fromUtf8);

// A prelude is 12 bytes (total length, headers length, prelude CRC); Lex rejects messages larger than this.
const MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

class MessageSplitter {
  constructor() {
    this.buf = Buffer.alloc(0);
  }

  // Appends bytes and returns every complete raw message now available. Throws on a length that cannot be right.
  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : Buffer.from(chunk);
    const out = [];
    while (this.buf.length >= 4) {
      const total = this.buf.readUInt32BE(0);
      if (total < 16 || total > MAX_MESSAGE_BYTES) throw new Error(`invalid event-stream message length ${total}`);
      if (this.buf.length < total) break;
      out.push(this.buf.subarray(0, total));
      this.buf = this.buf.subarray(total);
    }
    return out;
  }

  get pending() {
    return this.buf.length;
  }
}

function decode(raw) {
  return codec.decode(new Uint8Array(raw.buffer, raw.byteOffset, raw.length));
}

function encode(headers, body) {
  return Buffer.from(codec.encode({ headers, body }));
}

function str(value) {
  return { type: 'string', value };
}

function encodeEvent(eventType, payload) {
  return encode(
    { ':message-type': str('event'), ':event-type': str(eventType), ':content-type': str('application/json') },
    fromUtf8(JSON.stringify(payload)),
  );
}

function encodeException(exceptionType, message) {
  return encode(
    {
      ':message-type': str('exception'),
      ':exception-type': str(exceptionType),
      ':content-type': str('application/json'),
    },
    fromUtf8(JSON.stringify({ message })),
  );
}

// A bare prelude: total length, headers length and their CRC-32, as a message begins.
function encodePrelude(totalLength, headersLength) {
  const b = Buffer.alloc(12);
  b.writeUInt32BE(totalLength >>> 0, 0);
  b.writeUInt32BE(headersLength >>> 0, 4);
  b.writeUInt32BE(crc32(b.subarray(0, 8)), 8);
  return b;
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function headerValue(headers, name) {
  const h = headers[name];
  return h ? h.value : undefined;
}

module.exports = { MessageSplitter, decode, encode, encodeEvent, encodeException, encodePrelude, headerValue, codec };

'use strict';
// A hand-driven StartConversation client for the cases the AWS SDK will not produce: it signs the request and
// each event with @smithy/signature-v4 and lets a test bend any part of the framing or the chain.
const http2 = require('http2');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');
const { EventStreamCodec } = require('@smithy/eventstream-codec');
const { fromUtf8, toUtf8 } = require('@smithy/util-utf8');

const codec = new EventStreamCodec(toUtf8, fromUtf8);

function innerMessage(eventType, payload, { contentType = 'application/json', messageType = 'event', rawBody } = {}) {
  return Buffer.from(
    codec.encode({
      headers: {
        ':message-type': { type: 'string', value: messageType },
        ':event-type': { type: 'string', value: eventType },
        ':content-type': { type: 'string', value: contentType },
      },
      body: rawBody !== undefined ? rawBody : fromUtf8(JSON.stringify(payload)),
    }),
  );
}

class RawConversation {
  constructor(info, { botId = 'ORDERBOT01', aliasId = 'TSTALIASID', localeId = 'en_US', sessionId, credentials, region, headers = {}, signedHeaderNames, authorityHeader = false, signingDate, afterSign } = {}) {
    this.authorityHeader = authorityHeader;
    this.signingDate = signingDate;
    this.afterSign = afterSign;
    this.info = info;
    this.path = `/bots/${botId}/botAliases/${aliasId}/botLocales/${localeId}/sessions/${encodeURIComponent(sessionId)}/conversation`;
    this.credentials = credentials || info.credentials;
    this.region = region || info.region;
    this.extraHeaders = headers;
    this.signedHeaderNames = signedHeaderNames;
    this.signer = new SignatureV4({ credentials: this.credentials, region: this.region, service: 'lex', sha256: Sha256 });
    this.received = [];
    this.status = null;
  }

  async open() {
    const url = new URL(this.info.endpoint);
    const headers = {
      [this.authorityHeader ? ':authority' : 'host']: url.host,
      'content-type': 'application/vnd.amazon.eventstream',
      'x-amz-content-sha256': 'STREAMING-AWS4-HMAC-SHA256-EVENTS',
      'x-amz-lex-conversation-mode': 'AUDIO',
      ...this.extraHeaders,
    };
    const signed = await this.signer.sign(
      { method: 'POST', protocol: 'https:', hostname: url.hostname, port: Number(url.port), path: this.path, query: {}, headers },
      { ...(this.signedHeaderNames ? { signableHeaders: new Set(this.signedHeaderNames) } : {}), ...(this.signingDate ? { signingDate: this.signingDate } : {}) },
    );
    if (this.afterSign) this.afterSign(signed.headers);
    this.prior = /Signature=([0-9a-f]+)/.exec(signed.headers.authorization)[1];
    const h2headers = { ':method': 'POST', ':path': this.path };
    for (const [k, v] of Object.entries(signed.headers)) if (k !== 'host') h2headers[k] = v;
    this.client = http2.connect(this.info.endpoint, { ca: this.info.ca });
    this.client.on('error', () => {});
    this.req = this.client.request(h2headers);
    this.bytes = [];
    this.ended = new Promise((resolve) => {
      this.req.on('response', (h) => {
        this.status = h[':status'];
        this.responseHeaders = h;
      });
      this.req.on('data', (c) => this.bytes.push(c));
      this.req.on('end', () => resolve('end'));
      this.req.on('close', () => resolve('close'));
      this.req.on('error', () => resolve('error'));
    });
    return this;
  }

  // Signs `inner` as the next envelope of the chain; opts.tamper(sigBytes) may change the signature sent.
  async envelope(inner, { date = new Date(), prior, tamper, advance = true } = {}) {
    const { signature } = await this.signer.signMessage(
      { message: { headers: { ':date': { type: 'timestamp', value: date } }, body: inner }, priorSignature: prior || this.prior },
      { signingDate: date },
    );
    if (advance) this.prior = signature;
    let sig = Buffer.from(signature, 'hex');
    if (tamper) sig = tamper(sig);
    return Buffer.from(
      codec.encode({
        headers: { ':date': { type: 'timestamp', value: date }, ':chunk-signature': { type: 'binary', value: new Uint8Array(sig) } },
        body: inner,
      }),
    );
  }

  async send(eventType, payload, opts = {}) {
    const raw = await this.envelope(innerMessage(eventType, payload, opts), opts);
    this.req.write(raw);
    return raw;
  }

  writeRaw(buf) {
    this.req.write(buf);
  }

  // As the SDK ends its side: the signed empty message that closes the chain, then END_STREAM; `bare` leaves the
  // message out.
  async end({ bare = false } = {}) {
    if (!bare && !this.req.writableEnded) this.req.write(await this.envelope(Buffer.alloc(0)));
    this.req.end();
  }

  // Waits for the stream to end; returns {status, headers, body, messages: [{type, name, payload}]}.
  async result() {
    await this.ended;
    const body = Buffer.concat(this.bytes);
    const out = { status: this.status, headers: this.responseHeaders || {}, body, messages: [] };
    if (this.status === 200) {
      let off = 0;
      while (off + 4 <= body.length) {
        const len = body.readUInt32BE(off);
        const m = codec.decode(new Uint8Array(body.subarray(off, off + len)));
        off += len;
        const type = m.headers[':message-type'].value;
        const name = (m.headers[':event-type'] || m.headers[':exception-type']).value;
        out.messages.push({ type, name, payload: JSON.parse(toUtf8(m.body) || '{}') });
      }
    } else {
      try {
        out.json = JSON.parse(body.toString('utf8'));
      } catch {
        out.json = null;
      }
    }
    this.client.close();
    return out;
  }
}

module.exports = { RawConversation, innerMessage, codec };

'use strict';
// Every fault knob, seen from the official SDK client (what the plug-in's peer would see from the real service)
// and, where the SDK hides the transport, from a plain HTTP/2 client.
const test = require('node:test');
const assert = require('node:assert/strict');
const http2 = require('http2');
const { NodeHttp2Handler } = require('@smithy/node-http-handler');
const { startEmulator, converse, eventType, types, lexClient, HEARTBEAT } = require('./helpers');
const { RawConversation } = require('./rawclient');

let info;
test.before(async () => {
  info = await startEmulator(HEARTBEAT);
});
test.after(async () => info && info.stop());

let n = 0;
const sid = (tag) => `${tag}-${process.pid}-${++n}`;
const fault = (sessionId, f) => info.control('POST', '/_emulator/faults', { sessionId, ...f });
const TEXT = 'text/plain; charset=utf-8';

test('an HTTP status before the stream reaches the SDK as the modelled error', async () => {
  for (const [status, name] of [[500, 'InternalServerException'], [429, 'ThrottlingException'], [403, 'AccessDeniedException'], [502, 'BadGatewayException'], [400, 'ValidationException']]) {
    const sessionId = sid('http');
    await fault(sessionId, { httpStatus: status });
    const c = converse(info, { mode: 'TEXT', sessionId });
    c.q.push({ TextInputEvent: { text: 'order a pizza' } });
    await assert.rejects(c.pending, (e) => e.name === name && e.$metadata.httpStatusCode === status, `${status}`);
    c.q.end();
  }
});

test('a fault is used once unless asked for more', async () => {
  const sessionId = sid('once');
  await fault(sessionId, { httpStatus: 500 });
  const first = converse(info, { mode: 'TEXT', sessionId });
  await assert.rejects(first.pending, (e) => e.name === 'InternalServerException');
  first.q.end();
  const second = converse(info, { mode: 'TEXT', sessionId });
  second.q.push({ TextInputEvent: { text: 'order a pizza' } });
  const evs = await second.until('TextResponseEvent');
  assert.ok(evs.some((e) => eventType(e) === 'IntentResultEvent'));
  second.q.end();
  await second.rest();
});

test('an exception event after N events, chosen by the control API or a session attribute', async () => {
  const viaControl = sid('exc');
  await fault(viaControl, { exceptionAfterEvents: 2, exceptionType: 'ThrottlingException', message: 'slow down' });
  const viaAttribute = sid('exc-attr');
  const attrConfig = {
    responseContentType: TEXT,
    sessionState: { sessionAttributes: { 'x-emulator:fault': JSON.stringify({ exceptionAfterEvents: 2, exceptionType: 'DependencyFailedException' }) } },
  };
  for (const [sessionId, config, name] of [[viaControl, undefined, 'ThrottlingException'], [viaAttribute, attrConfig, 'DependencyFailedException']]) {
    const c = converse(info, { mode: 'TEXT', sessionId, config });
    c.q.push({ TextInputEvent: { text: 'order a pizza' } });
    await assert.rejects(c.rest(), (e) => e.name === name);
    c.q.end();
  }
});

test('RST_STREAM, GOAWAY and a closed TCP connection after N events', async () => {
  const cases = [
    { f: { rstAfterEvents: 2 }, sees: (r) => r.rstCode === http2.constants.NGHTTP2_INTERNAL_ERROR && !r.goaway && !r.sessionClosedWithoutGoaway },
    { f: { goawayAfterEvents: 2 }, sees: (r) => r.goaway === http2.constants.NGHTTP2_NO_ERROR },
    { f: { closeAfterEvents: 2 }, sees: (r) => !r.goaway && r.sessionClosed },
  ];
  for (const tc of cases) {
    // The plain client sees the frames.
    const sessionId = sid('transport');
    await fault(sessionId, tc.f);
    const c = await new RawConversation(info, { sessionId }).open();
    const seen = { goaway: null, sessionClosed: false };
    c.client.on('goaway', (code) => (seen.goaway = code));
    c.client.on('close', () => (seen.sessionClosed = true));
    await c.send('ConfigurationEvent', { responseContentType: TEXT });
    await c.send('TextInputEvent', { text: 'order a pizza' });
    await c.ended;
    await new Promise((r) => setTimeout(r, 50));
    seen.rstCode = c.req.rstCode;
    assert.ok(tc.sees(seen), `${JSON.stringify(tc.f)} gave ${JSON.stringify(seen)}`);
    c.client.destroy();

    // Through the SDK the turn never gets its answer: the stream fails or ends early.
    const sdkSession = sid('transport-sdk');
    await fault(sdkSession, tc.f);
    const s = converse(info, { mode: 'TEXT', sessionId: sdkSession });
    s.q.push({ TextInputEvent: { text: 'order a pizza' } });
    const outcome = await s.rest().then((evs) => evs.map(eventType), () => 'error');
    assert.ok(outcome === 'error' || !outcome.includes('IntentResultEvent'), `${JSON.stringify(tc.f)}: ${outcome}`);
    s.q.end();
  }
});

test('a stalled stream gets no response headers', async () => {
  const rawSession = sid('stall');
  await fault(rawSession, { stall: true });
  const raw = await new RawConversation(info, { sessionId: rawSession }).open();
  await raw.send('ConfigurationEvent', { responseContentType: TEXT });
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(raw.status, null);
  raw.client.destroy();

  const sessionId = sid('stall');
  await fault(sessionId, { stall: true });
  const client = lexClient(info, { config: { requestHandler: new NodeHttp2Handler({ requestTimeout: 500, nodeHttp2ConnectOptions: { ca: info.ca } }) } });
  const c = converse(info, { mode: 'TEXT', sessionId, client });
  await assert.rejects(c.pending, Error);
  c.q.end();
});

test('a corrupted message CRC is caught by the SDK decoder', async () => {
  const sessionId = sid('crc');
  await fault(sessionId, { corruptCrcAfterEvents: 2 });
  const c = converse(info, { mode: 'TEXT', sessionId });
  c.q.push({ TextInputEvent: { text: 'order a pizza' } });
  await assert.rejects(c.rest(), /checksum/i);
  c.q.end();
});

test('an injected bad signature is refused like a real one', async () => {
  const sessionId = sid('badsig');
  await fault(sessionId, { badSignature: true });
  const c = converse(info, { mode: 'TEXT', sessionId });
  await assert.rejects(c.pending, (e) => e.name === 'InvalidSignatureException' && e.$metadata.httpStatusCode === 403);
  c.q.end();
});

test('delayed answers still arrive whole and in order', async () => {
  const sessionId = sid('delay');
  await fault(sessionId, { delayMs: 150 });
  const c = converse(info, { mode: 'TEXT', sessionId });
  const t0 = Date.now();
  c.q.push({ TextInputEvent: { text: 'order a pizza' } });
  const evs = await c.until('TextResponseEvent');
  assert.deepEqual(types(evs), ['TranscriptEvent', 'IntentResultEvent', 'TextResponseEvent']);
  assert.ok(Date.now() - t0 >= 300, 'each event held back');
  c.q.end();
  await c.rest();
});

test('a low SETTINGS_MAX_CONCURRENT_STREAMS is announced to new connections', async () => {
  await info.control('POST', '/_emulator/settings', { maxConcurrentStreams: 1 });
  try {
    const client = http2.connect(info.endpoint, { ca: info.ca });
    const settings = await new Promise((resolve, reject) => {
      client.once('remoteSettings', resolve);
      client.once('error', reject);
    });
    // The first SETTINGS may precede the change; the value in force is what counts.
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(client.remoteSettings.maxConcurrentStreams, 1, JSON.stringify(settings));
    client.close();
  } finally {
    await info.control('POST', '/_emulator/settings', { maxConcurrentStreams: 100 });
  }
});

test('throttling once K streams are open on an alias, and the alias quota', async () => {
  for (const setting of [{ throttleAfter: 2 }, { aliasQuota: 2 }]) {
    await info.control('POST', '/_emulator/settings', setting);
    const open = [];
    try {
      for (let i = 0; i < 2; i++) {
        const c = converse(info, { mode: 'TEXT', aliasId: 'ORDERALIAS', sessionId: sid('quota') });
        c.q.push({ TextInputEvent: { text: 'order a pizza' } });
        await c.until('TextResponseEvent');
        open.push(c);
      }
      const third = converse(info, { mode: 'TEXT', aliasId: 'ORDERALIAS', sessionId: sid('quota') });
      await assert.rejects(third.pending, (e) => e.name === 'ThrottlingException' && e.$metadata.httpStatusCode === 429);
      third.q.end();
      // Closing one stream frees its place.
      const closed = open.shift();
      closed.q.end();
      await closed.rest();
      const fourth = converse(info, { mode: 'TEXT', aliasId: 'ORDERALIAS', sessionId: sid('quota') });
      fourth.q.push({ TextInputEvent: { text: 'order a pizza' } });
      await fourth.until('TextResponseEvent');
      open.push(fourth);
    } finally {
      for (const c of open) {
        c.q.end();
        await c.rest().catch(() => {});
      }
      await info.control('POST', '/_emulator/settings', { throttleAfter: 0, aliasQuota: 25 });
    }
  }
});

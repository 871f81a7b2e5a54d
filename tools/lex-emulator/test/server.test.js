'use strict';
// The process itself: its start line, cleartext h2c, heartbeats, idle streams, sink mode and the control API's
// guard.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http2 = require('http2');
const { startEmulator, converse, eventType, types, lexClient, HEARTBEAT } = require('./helpers');
const { RawConversation } = require('./rawclient');
const { NodeHttp2Handler } = require('@smithy/node-http-handler');

let n = 0;
const sid = (tag) => `${tag}-${process.pid}-${++n}`;

test('the start line says where to connect and what is accepted; a second start reuses the CA', async () => {
  const a = await startEmulator(['--h2c-listen', '127.0.0.1:0']);
  try {
    assert.ok(a.port > 0);
    assert.equal(a.endpoint, `https://localhost:${a.port}`);
    assert.match(fs.readFileSync(a.caCert, 'utf8'), /BEGIN CERTIFICATE/);
    assert.match(a.credentials.accessKeyId, /^AKIA[A-Z2-7]{16}$/);
    assert.ok(a.credentials.secretAccessKey.length >= 40);
    assert.match(a.h2cEndpoint, /^http:\/\/localhost:\d+$/);
    // ALPN picks h2 on the TLS port.
    const client = http2.connect(a.endpoint, { ca: a.ca });
    await new Promise((resolve, reject) => client.once('connect', resolve).once('error', reject));
    assert.equal(client.alpnProtocol, 'h2');
    client.close();
  } finally {
    await a.stop();
  }
  const b = await startEmulator([], { stateDir: a.stateDir });
  try {
    assert.equal(fs.readFileSync(b.caCert, 'utf8'), a.ca.toString('utf8'));
    assert.deepEqual(b.credentials, a.credentials);
  } finally {
    await b.stop();
  }
});

test('a conversation over cleartext h2c', async () => {
  const info = await startEmulator(['--h2c-listen', '127.0.0.1:0', ...HEARTBEAT]);
  try {
    const h2c = { ...info, endpoint: info.h2cEndpoint };
    const client = lexClient(h2c, { config: { requestHandler: new NodeHttp2Handler({}) } });
    const c = converse(h2c, { sessionId: sid('h2c'), client, mode: 'TEXT' });
    c.q.push({ TextInputEvent: { text: 'order a large pizza' } });
    const evs = await c.until('TextResponseEvent');
    assert.equal(evs.find((e) => eventType(e) === 'IntentResultEvent').IntentResultEvent.sessionState.dialogAction.slotToElicit, 'crust');
    c.q.end();
    await c.rest();
  } finally {
    await info.stop();
  }
});

test('heartbeats while a stream is quiet, and an idle stream is closed', async () => {
  const info = await startEmulator(['--heartbeat-ms', '100', '--idle-timeout-ms', '600']);
  try {
    const c = converse(info, { sessionId: sid('idle') });
    // No input at all after the configuration: heartbeats arrive, then Lex ends the stream.
    const evs = await c.rest();
    assert.ok(evs.length >= 2, `${evs.length} events`);
    assert.ok(evs.every((e) => eventType(e) === 'HeartbeatEvent'));
    const ids = evs.map((e) => Number(e.HeartbeatEvent.eventId.split('-')[1]));
    assert.deepEqual(ids, [...ids].sort((x, y) => x - y));
    c.q.end();
  } finally {
    await info.stop();
  }
});

test('sink mode answers every turn with the fixed result and still checks the framing', async () => {
  const info = await startEmulator(['--sink', '--sink-verify-every', '4', ...HEARTBEAT]);
  try {
    const streams = [];
    for (let i = 0; i < 20; i++) {
      const c = converse(info, { botId: 'ANYBOTID00', aliasId: 'ANY', sessionId: sid('sink') });
      for (let k = 0; k < 25; k++) c.q.push({ AudioInputEvent: { audioChunk: new Uint8Array(320), contentType: 'audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false' } });
      c.q.push({ AudioInputEvent: { contentType: 'audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false' } });
      streams.push(c);
    }
    for (const c of streams) {
      const evs = await c.until('TextResponseEvent');
      assert.deepEqual(types(evs), ['TranscriptEvent', 'IntentResultEvent', 'TextResponseEvent']);
      assert.equal(evs.find((e) => e.IntentResultEvent).IntentResultEvent.interpretations[0].intent.name, 'SinkIntent');
      c.q.end();
      await c.rest();
    }
    const stats = (await info.control('GET', '/_emulator/stats')).body;
    assert.equal(stats.turns, 20);
    assert.equal(stats.eventsReceived, 20 * 27);

    // A broken chain on a sampled envelope is still caught.
    const raw = await new RawConversation(info, { botId: 'ANYBOTID00', aliasId: 'ANY', sessionId: sid('sink-raw') }).open();
    await raw.send('ConfigurationEvent', { responseContentType: 'text/plain; charset=utf-8' }, { tamper: (s) => ((s[0] ^= 1), s) });
    raw.end();
    const r = await raw.result();
    assert.equal(r.messages.at(-1).name, 'AccessDeniedException');
  } finally {
    await info.stop();
  }
});

test('the control API wants its token', async () => {
  const info = await startEmulator(HEARTBEAT);
  try {
    const r = await info.control('GET', '/_emulator/stats');
    assert.equal(r.status, 200);
    const bad = await require('./helpers').control({ ...info, controlToken: 'nope' }, 'POST', '/_emulator/faults', { httpStatus: 500 });
    assert.equal(bad.status, 403);
    // What a session received is visible to tests of the client.
    const sessionId = sid('log');
    const c = converse(info, { sessionId });
    c.q.push({ DTMFInputEvent: { inputCharacter: '5' } });
    c.q.push({ DTMFInputEvent: { inputCharacter: '#' } });
    await c.until('TextResponseEvent');
    c.q.push({ DisconnectionEvent: {} });
    c.q.end();
    await c.rest();
    const s = (await info.control('GET', `/_emulator/sessions/${sessionId}`)).body[0];
    assert.deepEqual(
      s.events.map((e) => e.type),
      ['ConfigurationEvent', 'DTMFInputEvent', 'DTMFInputEvent', 'turn', 'DisconnectionEvent', 'end-of-stream', 'client-end'],
    );
    assert.deepEqual(s.events[3].detail, { mode: 'DTMF', transcript: '5' });
  } finally {
    await info.stop();
  }
});

// The closing sequence of the AWS SDK for JavaScript, which the plug-in's own end of stream is held to: its last
// event, the empty message with only ":date" and ":chunk-signature" whose signature chains from that event's,
// then END_STREAM, never a reset. A stream that ends otherwise is refused.
test('a stream ends as the SDK ends it: the signed empty message, then END_STREAM', async () => {
  const info = await startEmulator(HEARTBEAT);
  try {
    const sessionId = sid('sdk-end');
    const c = converse(info, { sessionId });
    c.q.push({ DTMFInputEvent: { inputCharacter: '5' } });
    c.q.push({ DTMFInputEvent: { inputCharacter: '#' } });
    await c.until('TextResponseEvent');
    c.q.push({ DisconnectionEvent: {} });
    c.q.end();
    await c.rest();
    const log = (await info.control('GET', `/_emulator/sessions/${sessionId}`)).body[0].events;
    const at = log.findIndex((e) => e.type === 'end-of-stream');
    assert.deepEqual(log.slice(at - 1).map((e) => e.type), ['DisconnectionEvent', 'end-of-stream', 'client-end']);
    const end = log[at].detail;
    assert.deepEqual(end.headers, [':date', ':chunk-signature']);
    assert.equal(end.bytes, 83); // prelude 12, ":date" 15, ":chunk-signature" 52, no payload, CRC 4
    assert.equal(end.verified, true);
    assert.match(end.priorSignature, /^[0-9a-f]{64}$/);
    assert.deepEqual(log[at + 1].detail, { afterSignedEnd: true });

    // Ended without the signed message, or with an event after it: refused as a broken chain would be.
    const bare = await new RawConversation(info, { sessionId: sid('bare-end') }).open();
    await bare.send('ConfigurationEvent', { responseContentType: 'text/plain; charset=utf-8' });
    await bare.end({ bare: true });
    const r1 = await bare.result();
    assert.equal(r1.messages.at(-1).name, 'AccessDeniedException');
    const after = await new RawConversation(info, { sessionId: sid('after-end') }).open();
    await after.send('ConfigurationEvent', { responseContentType: 'text/plain; charset=utf-8' });
    after.writeRaw(await after.envelope(Buffer.alloc(0)));
    await after.send('DTMFInputEvent', { inputCharacter: '1' });
    await after.end({ bare: true });
    const r2 = await after.result();
    assert.equal(r2.messages.at(-1).name, 'ValidationException');
    const stats = (await info.control('GET', '/_emulator/stats')).body;
    assert.equal(stats.unsignedStreamEnds, 1);
  } finally {
    await info.stop();
  }
});

test('a list of regions: each is accepted, others refused, and each stream records the region it was signed for', async () => {
  const info = await startEmulator(['--region', 'eu-west-2,ap-south-1']);
  try {
    assert.equal(info.region, 'eu-west-2');
    const sessionId = sid('regions');
    for (const region of ['ap-south-1', 'eu-west-2']) {
      const c = converse(info, { sessionId, mode: 'TEXT', client: lexClient(info, { region }) });
      c.q.push({ TextInputEvent: { text: 'order a pizza' } });
      await c.until('TextResponseEvent');
      c.q.end();
      await c.rest();
    }
    const wrong = converse(info, { sessionId: sid('regions'), client: lexClient(info, { region: 'us-east-1' }) });
    await assert.rejects(wrong.pending, (e) => e.name === 'InvalidSignatureException' && /region/.test(e.message));
    wrong.q.end();
    const s = (await info.control('GET', `/_emulator/sessions/${sessionId}`)).body[0];
    assert.deepEqual(s.streams, [{ region: 'ap-south-1' }, { region: 'eu-west-2' }]);
  } finally {
    await info.stop();
  }
});

test('options from a config file, and a configured region is the only one accepted', async () => {
  const os = require('os');
  const path = require('path');
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'lexemu-cfg-')), 'config.json');
  fs.writeFileSync(file, JSON.stringify({ region: 'eu-west-2', 'heartbeat-ms': 200, 'end-on-disconnect': true }));
  const info = await startEmulator(['--config', file]);
  try {
    assert.equal(info.region, 'eu-west-2');
    const ok = converse(info, { sessionId: sid('region'), mode: 'TEXT' });
    ok.q.push({ TextInputEvent: { text: 'order a pizza' } });
    await ok.until('TextResponseEvent');
    // end-on-disconnect from the file: Lex ends the stream while the client's side is still open.
    ok.q.push({ DisconnectionEvent: {} });
    await ok.rest();
    ok.q.end();
    const wrong = converse(info, { sessionId: sid('region'), client: lexClient(info, { region: 'us-east-1' }) });
    await assert.rejects(wrong.pending, (e) => e.name === 'InvalidSignatureException' && /region/.test(e.message));
    wrong.q.end();
  } finally {
    await info.stop();
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
  const { spawnSync } = require('child_process');
  const bad = spawnSync(process.execPath, [path.join(__dirname, '..', 'bin', 'lex-emulator'), '--state', os.tmpdir(), '--no-such-option', '1']);
  assert.equal(bad.status, 2);
  assert.match(bad.stderr.toString(), /unknown option --no-such-option/);
});

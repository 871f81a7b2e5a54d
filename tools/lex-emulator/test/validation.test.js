'use strict';
// What the emulator refuses, and how: HTTP errors before the stream, exception events on it. Driven by a raw
// client that can bend the signature, the chain and the framing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startEmulator, HEARTBEAT } = require('./helpers');
const { RawConversation, innerMessage } = require('./rawclient');

const TEXT_CONFIG = { responseContentType: 'text/plain; charset=utf-8' };
const LPCM8K = 'audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false';
const TEXT_MODE = { headers: { 'x-amz-lex-conversation-mode': 'TEXT' } };
const audio = (bytes, contentType = LPCM8K) => ({ audioChunk: Buffer.alloc(bytes, 1).toString('base64'), contentType });

let info;
test.before(async () => {
  info = await startEmulator(HEARTBEAT);
});
test.after(async () => info && info.stop());

let n = 0;
const sid = () => `validation-${process.pid}-${++n}`;

// Each case opens one stream, runs `steps`, closes its side and checks the outcome.
const cases = [
  {
    name: 'a well-formed text turn is answered',
    options: TEXT_MODE,
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('TextInputEvent', { text: 'i want a large pizza' });
    },
    expect: { events: ['IntentResultEvent', 'TextResponseEvent'] },
  },
  {
    name: ':authority listed in SignedHeaders instead of host is verified',
    options: { authorityHeader: true, ...TEXT_MODE },
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('TextInputEvent', { text: 'order a pizza' });
    },
    expect: { events: ['IntentResultEvent', 'TextResponseEvent'] },
  },
  {
    name: 'wrong secret key',
    options: () => ({ credentials: { accessKeyId: info.credentials.accessKeyId, secretAccessKey: 'not-the-secret' } }),
    expect: { status: 403, errorType: 'InvalidSignatureException' },
  },
  {
    name: 'unknown access key',
    options: { credentials: { accessKeyId: 'AKIAUNKNOWNKEY000000', secretAccessKey: 'x' } },
    expect: { status: 403, errorType: 'UnrecognizedClientException' },
  },
  {
    name: 'a signed header changed after signing',
    options: { afterSign: (h) => (h['x-amz-lex-conversation-mode'] = 'TEXT') },
    expect: { status: 403, errorType: 'InvalidSignatureException' },
  },
  {
    name: 'request signed ten minutes ago',
    options: { signingDate: new Date(Date.now() - 10 * 60 * 1000) },
    expect: { status: 403, errorType: 'InvalidSignatureException' },
  },
  {
    name: 'unsupported request content type',
    options: { headers: { 'content-type': 'application/json' } },
    expect: { status: 400, errorType: 'ValidationException' },
  },
  {
    name: 'unknown conversation mode',
    options: { headers: { 'x-amz-lex-conversation-mode': 'VIDEO' } },
    expect: { status: 400, errorType: 'ValidationException' },
  },
  {
    name: 'bot id that is not ten characters',
    options: { botId: 'SHORT' },
    expect: { status: 400, errorType: 'ValidationException' },
  },
  // The service model puts ResourceNotFound in the response event stream, not among the operation's errors.
  { name: 'unknown bot', options: { botId: 'NOSUCHBOT1' }, expect: { exception: 'ResourceNotFoundException', message: /NOSUCHBOT1/, before: [] } },
  { name: 'unknown alias', options: { aliasId: 'NOALIAS' }, expect: { exception: 'ResourceNotFoundException', message: /NOALIAS/, before: [] } },
  { name: 'unknown locale', options: { localeId: 'fr_FR' }, expect: { exception: 'ResourceNotFoundException', message: /fr_FR/, before: [] } },
  {
    name: 'chain broken: second event signed from the seed instead of the first event',
    steps: async (c) => {
      const seed = c.prior;
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('TextInputEvent', { text: 'order a pizza' }, { prior: seed });
    },
    expect: { exception: 'AccessDeniedException', before: [] },
  },
  {
    name: 'chunk signature tampered',
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG, { tamper: (s) => ((s[0] ^= 1), s) });
    },
    expect: { exception: 'AccessDeniedException' },
  },
  {
    name: 'first event is not a ConfigurationEvent',
    steps: async (c) => {
      await c.send('AudioInputEvent', audio(320));
    },
    expect: { exception: 'ValidationException', message: /ConfigurationEvent/ },
  },
  {
    name: 'second ConfigurationEvent',
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('ConfigurationEvent', TEXT_CONFIG);
    },
    expect: { exception: 'ValidationException', message: /one ConfigurationEvent/ },
  },
  {
    name: 'event :content-type other than JSON',
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG, { contentType: 'text/plain' });
    },
    expect: { exception: 'ValidationException', message: /content-type/ },
  },
  {
    name: 'unknown event type',
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('VideoInputEvent', {});
    },
    expect: { exception: 'ValidationException', message: /VideoInputEvent/ },
  },
  {
    name: 'payload that is not JSON',
    steps: async (c) => {
      await c.send('ConfigurationEvent', null, { rawBody: Buffer.from('{not json') });
    },
    expect: { exception: 'ValidationException' },
  },
  {
    name: 'member the model does not define',
    steps: async (c) => c.send('ConfigurationEvent', { ...TEXT_CONFIG, voiceId: 'Joanna' }),
    expect: { exception: 'ValidationException', message: /voiceId/ },
  },
  {
    name: 'required member missing',
    steps: async (c) => c.send('ConfigurationEvent', { disablePlayback: false }),
    expect: { exception: 'ValidationException', message: /responseContentType/ },
  },
  {
    name: 'member of the wrong type',
    steps: async (c) => c.send('ConfigurationEvent', { ...TEXT_CONFIG, disablePlayback: 'no' }),
    expect: { exception: 'ValidationException', message: /disablePlayback/ },
  },
  {
    name: 'enum value the model does not list',
    steps: async (c) => c.send('ConfigurationEvent', { ...TEXT_CONFIG, sessionState: { dialogAction: { type: 'Jump' } } }),
    expect: { exception: 'ValidationException', message: /enum/ },
  },
  {
    name: 'responseContentType Lex does not offer',
    steps: async (c) => c.send('ConfigurationEvent', { responseContentType: 'video/mp4' }),
    expect: { exception: 'ValidationException', message: /responseContentType/ },
  },
  ...[
    ['audio/lpcm; sample-rate=16000; sample-size-bits=16; channel-count=1; is-big-endian=false', /sample-rate must be 8000/],
    ['audio/lpcm; sample-rate=44100; sample-size-bits=16; channel-count=1; is-big-endian=false', /sample-rate/],
    ['audio/lpcm; sample-rate=8000; sample-size-bits=8; channel-count=1; is-big-endian=false', /sample-size-bits/],
    ['audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=2; is-big-endian=false', /channel-count/],
    ['audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=true', /is-big-endian/],
    ['audio/wav', /unsupported audio content type/],
  ].map(([ct, message]) => ({
    name: `audio content type ${ct}`,
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('AudioInputEvent', audio(320, ct));
    },
    expect: { exception: 'ValidationException', message },
  })),
  {
    name: 'audio event larger than 320 bytes',
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('AudioInputEvent', audio(322));
    },
    expect: { exception: 'ValidationException', message: /320/ },
  },
  {
    name: 'text input longer than 512 characters',
    options: TEXT_MODE,
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('TextInputEvent', { text: 'a'.repeat(513) });
    },
    expect: { exception: 'ValidationException', message: /512/ },
  },
  {
    name: 'DTMF character outside A-D, 0-9, # and *',
    steps: async (c) => {
      await c.send('ConfigurationEvent', TEXT_CONFIG);
      await c.send('DTMFInputEvent', { inputCharacter: 'E' });
    },
    expect: { exception: 'ValidationException', message: /inputCharacter/ },
  },
  {
    name: 'envelope with a corrupted message CRC',
    steps: async (c) => {
      const raw = await c.envelope(innerMessage('ConfigurationEvent', TEXT_CONFIG));
      raw[raw.length - 1] ^= 0xff;
      c.writeRaw(raw);
    },
    expect: { exception: 'ValidationException', message: /checksum|CRC/i },
  },
  {
    name: 'inner message with a corrupted CRC under a valid signature',
    steps: async (c) => {
      const inner = innerMessage('ConfigurationEvent', TEXT_CONFIG);
      inner[inner.length - 1] ^= 0xff;
      c.writeRaw(await c.envelope(inner));
    },
    expect: { exception: 'ValidationException', message: /checksum|CRC/i },
  },
  {
    name: 'welcome messages without a dialog action',
    steps: async (c) => c.send('ConfigurationEvent', { ...TEXT_CONFIG, welcomeMessages: [{ content: 'Hi', contentType: 'PlainText' }] }),
    expect: { exception: 'ValidationException', message: /DialogAction/ },
  },
];

for (const tc of cases) {
  test(tc.name, async () => {
    const opts = typeof tc.options === 'function' ? tc.options() : tc.options || {};
    const c = await new RawConversation(info, { sessionId: sid(), ...opts }).open();
    if (tc.steps) await tc.steps(c);
    setTimeout(() => c.end(), 300).unref();
    const r = await c.result();
    const e = tc.expect;
    if (e.status) {
      assert.equal(r.status, e.status);
      // The signature's front end adds ":" and its namespace, as AWS does.
      assert.equal(r.headers['x-amzn-errortype'].split(':')[0], e.errorType);
      assert.equal(typeof r.json.message, 'string');
      return;
    }
    assert.equal(r.status, 200);
    if (e.events) {
      assert.deepEqual(r.messages.filter((m) => m.type === 'exception'), []);
      const names = r.messages.map((m) => m.name);
      for (const ev of e.events) assert.ok(names.includes(ev), `${ev} in ${names}`);
      return;
    }
    const last = r.messages[r.messages.length - 1];
    assert.ok(last, 'an exception message before the stream ended');
    assert.equal(last.type, 'exception');
    assert.equal(last.name, e.exception);
    if (e.message) assert.match(last.payload.message, e.message);
    if (e.before) assert.deepEqual(r.messages.slice(0, -1).filter((m) => m.type !== 'event' || m.name !== 'HeartbeatEvent').map((m) => m.name), e.before);
  });
}

test('--not-found-http and --accept-16k bring back the older answers', async () => {
  const old = await startEmulator([...HEARTBEAT, '--not-found-http', '--accept-16k']);
  try {
    const missing = await new RawConversation(old, { sessionId: sid(), botId: 'NOSUCHBOT1' }).open();
    const r = await missing.result();
    assert.equal(r.status, 404);
    assert.equal(r.headers['x-amzn-errortype'], 'ResourceNotFoundException');

    const c = await new RawConversation(old, { sessionId: sid() }).open();
    await c.send('ConfigurationEvent', TEXT_CONFIG);
    await c.send('AudioInputEvent', audio(320, LPCM8K.replace('8000', '16000')));
    setTimeout(() => c.end(), 300).unref();
    const wide = await c.result();
    assert.deepEqual(wide.messages.filter((m) => m.type === 'exception'), []);
  } finally {
    await old.stop();
  }
});

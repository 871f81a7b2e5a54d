'use strict';
// The emulator's pure parts: signature checks against published vectors, framing, the model validator, the
// audio rules and the bots' matching.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { verifyRequest, ChunkChain, SigV4Error } = require('../src/sigv4');
const { MessageSplitter, decode, encodeEvent, codec } = require('../src/eventstream');
const { ServiceModel } = require('../src/model');
const { parseInputContentType, TurnDetector } = require('../src/audio');
const { parseResponseContentType } = require('../src/tts');
const { loadBots, Dialog, findNumber, tokens } = require('../src/bots');
const { buildGrammar } = require('../src/asr');

const SHARED = process.env.ORV_SHARED_DIR || path.resolve(__dirname, '../../../../shared');
const VECTORS = path.join(SHARED, 'testdata/eventstream-sigv4/vectors.json');
const haveVectors = fs.existsSync(VECTORS);

test('request and chunk-signature chains of the published vectors verify, and a changed byte does not', { skip: !haveVectors && `published SigV4 event-stream vectors not found at ${VECTORS}` }, async () => {
  const vectors = JSON.parse(fs.readFileSync(VECTORS, 'utf8')).vectors;
  let checked = 0;
  for (const v of vectors.filter((x) => x.request && x.events && x.events.length && x.events[0].date_header_hex)) {
    const creds = { secretAccessKey: v.credentials.secret_access_key };
    const amzDate = v.request.headers['x-amz-date'];
    // Some vectors give only the signature; the header is the one their canonical request implies.
    const authorization =
      v.request.authorization_header ||
      `AWS4-HMAC-SHA256 Credential=${v.credentials.access_key_id}/${amzDate.slice(0, 8)}/${v.region}/${v.service}/aws4_request, ` +
        `SignedHeaders=${Object.keys(v.request.headers).sort().join(';')}, Signature=${v.request.signature}`;
    const headers = { ...v.request.headers, authorization };
    const rawPath = v.request.path || new URL(v.request.url).pathname;
    const now = Date.parse(amzDate.replace(/^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/, '$1-$2-$3T$4:$5:$6Z'));
    const auth = await verifyRequest({
      method: v.request.method,
      rawPath,
      headers,
      credentials: (id) => (id === v.credentials.access_key_id ? creds : null),
      service: v.service,
      now,
    });
    assert.equal(auth.signature, v.request.signature, v.id);
    const chain = new ChunkChain({ accessKeyId: v.credentials.access_key_id, credentials: creds, region: v.region, service: v.service, seed: auth.signature });
    const tampered = new ChunkChain({ accessKeyId: v.credentials.access_key_id, credentials: creds, region: v.region, service: v.service, seed: auth.signature });
    for (const ev of v.events) {
      const envelope = decode(Buffer.from(ev.envelope_hex_derived, 'hex'));
      assert.equal(Buffer.from(envelope.headers[':chunk-signature'].value).toString('hex'), ev.signature);
      assert.ok(await chain.verify(envelope), `${v.id} event ${ev.index}`);
      checked++;
    }
    const first = decode(Buffer.from(v.events[0].envelope_hex_derived, 'hex'));
    const body = Buffer.from(first.body);
    if (body.length) body[0] ^= 1;
    else first.headers[':date'] = { type: 'timestamp', value: new Date(first.headers[':date'].value.getTime() + 1000) };
    assert.equal(await tampered.verify({ headers: first.headers, body }), false);
    // The request signature fails with one signed header changed.
    await assert.rejects(
      verifyRequest({ method: v.request.method, rawPath: `${rawPath}x`, headers, credentials: () => creds, service: v.service, now }),
      (e) => e instanceof SigV4Error && e.errorType === 'InvalidSignatureException',
    );
  }
  assert.ok(checked >= 4);
});

test('framing: whole buffer and one byte at a time give the same messages', () => {
  const msgs = [encodeEvent('TranscriptEvent', { transcript: 'a' }), encodeEvent('TextResponseEvent', { messages: [] }), encodeEvent('HeartbeatEvent', {})];
  const all = Buffer.concat(msgs);
  const whole = new MessageSplitter().push(all);
  const bytewise = new MessageSplitter();
  const got = [];
  for (let i = 0; i < all.length; i++) got.push(...bytewise.push(all.subarray(i, i + 1)));
  assert.deepEqual(whole.map((b) => b.toString('hex')), msgs.map((b) => b.toString('hex')));
  assert.deepEqual(got.map((b) => b.toString('hex')), msgs.map((b) => b.toString('hex')));
  assert.equal(bytewise.pending, 0);
  assert.throws(() => new MessageSplitter().push(Buffer.from([0, 0, 0, 3])), /length/);
  const bad = Buffer.from(msgs[0]);
  bad[bad.length - 1] ^= 1;
  assert.throws(() => decode(bad), /checksum/i);
  assert.equal(codec.decode(new Uint8Array(msgs[2])).headers[':event-type'].value, 'HeartbeatEvent');
});

test('service models are read from botocore data folders, plain or gzipped, and a missing one is named', () => {
  const os = require('os');
  const zlib = require('zlib');
  const { findModelFile } = require('../src/model');
  const plain = findModelFile('lexv2-runtime', '2020-08-07').file;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lexemu-models-'));
  try {
    fs.mkdirSync(path.join(dir, 'lexv2-runtime', '2020-08-07'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'lexv2-runtime', '2020-08-07', 'service-2.json.gz'), zlib.gzipSync(fs.readFileSync(plain)));
    const found = findModelFile('lexv2-runtime', '2020-08-07', [path.join(dir, 'none'), dir]);
    assert.equal(found.gzipped, true);
    const m = ServiceModel.load('lexv2-runtime', '2020-08-07', [dir]);
    assert.deepEqual(m.eventNames('StartConversationRequestEventStream').sort(), [
      'AudioInputEvent', 'ConfigurationEvent', 'DTMFInputEvent', 'DisconnectionEvent', 'PlaybackCompletionEvent', 'TextInputEvent',
    ]);
    assert.throws(() => ServiceModel.load('sts', '2011-06-15', [dir]), (e) => e.message.includes('sts/2011-06-15') && e.message.includes(dir));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the model validator names the offending member', () => {
  const m = ServiceModel.load('lexv2-runtime', '2020-08-07');
  const cases = [
    ['ConfigurationEvent', { responseContentType: 'text/plain; charset=utf-8' }, null],
    ['ConfigurationEvent', {}, /responseContentType/],
    ['ConfigurationEvent', { responseContentType: '' }, /length/],
    ['ConfigurationEvent', { responseContentType: 'x', sessionState: { dialogAction: { type: 'ElicitSlot', slotToElicit: 's' }, intent: { name: 'I' } } }, null],
    ['ConfigurationEvent', { responseContentType: 'x', sessionState: { intent: {} } }, /intent\.name/],
    ['ConfigurationEvent', { responseContentType: 'x', sessionState: { sessionAttributes: { k: 1 } } }, /sessionAttributes\.k/],
    ['ConfigurationEvent', { responseContentType: 'x', welcomeMessages: new Array(11).fill({ contentType: 'PlainText', content: 'a' }) }, /welcomeMessages/],
    ['ConfigurationEvent', { responseContentType: 'x', clientTimestampMillis: 1.5 }, /clientTimestampMillis/],
    ['AudioInputEvent', { contentType: 'audio/lpcm', audioChunk: 'AAAA' }, null],
    ['AudioInputEvent', { contentType: 'audio/lpcm', audioChunk: 'A!' }, /audioChunk/],
    ['DTMFInputEvent', { inputCharacter: '#' }, null],
    ['DTMFInputEvent', { inputCharacter: '12' }, /inputCharacter/],
    ['TextInputEvent', { text: '' }, /text/],
    ['PlaybackCompletionEvent', { eventId: 'x' }, /eventId/],
  ];
  for (const [shape, value, want] of cases) {
    const err = m.validate(shape, value, shape);
    if (want === null) assert.equal(err, null, `${shape} ${JSON.stringify(value)}`);
    else assert.match(err || '', want, `${shape} ${JSON.stringify(value)}`);
  }
});

test('audio content types as Lex documents them', () => {
  const ok = (rate) => `audio/lpcm; sample-rate=${rate}; sample-size-bits=16; channel-count=1; is-big-endian=false`;
  assert.deepEqual(parseInputContentType(ok(8000)), { rate: 8000 });
  assert.match(parseInputContentType(ok(16000)), /sample-rate must be 8000/);
  assert.deepEqual(parseInputContentType(ok(16000), [8000, 16000]), { rate: 16000 });
  assert.deepEqual(parseInputContentType('AUDIO/LPCM;sample-rate=8000;sample-size-bits=16;channel-count=1;is-big-endian=false'), { rate: 8000 });
  for (const bad of [ok(22050), ok(8000).replace('16;', '8;'), ok(8000).replace('false', 'true'), 'audio/lpcm', 'audio/pcm; sample-rate=8000', '']) {
    assert.equal(typeof parseInputContentType(bad), 'string', bad);
  }
  const out = [
    ['text/plain; charset=utf-8', { kind: 'text' }],
    ['text/plain;charset=utf-8', { kind: 'text' }],
    ['audio/pcm', { kind: 'pcm', rate: 16000 }],
    ['audio/pcm; sample-rate=8000', { kind: 'pcm', rate: 8000 }],
    ['audio/ogg', { kind: 'ogg' }],
    ['audio/mpeg', { kind: 'mpeg' }],
    ['audio/pcm; sample-rate=44100', null],
    ['text/html', null],
  ];
  for (const [v, want] of out) assert.deepEqual(parseResponseContentType(v), want, v);
});

test('turns end on silence, on no speech, and at the length limit, all in audio time', () => {
  const rate = 8000;
  const tone = (ms) => {
    const b = Buffer.alloc((rate / 1000) * ms * 2);
    for (let i = 0; i < b.length / 2; i++) b.writeInt16LE(Math.round(8000 * Math.sin(i / 3)), i * 2);
    return b;
  };
  const silence = (ms) => Buffer.alloc((rate / 1000) * ms * 2);
  const feed = (d, buf) => {
    const seen = [];
    for (let off = 0; off < buf.length; off += 320) {
      const s = d.push(buf.subarray(off, off + 320));
      if (s) seen.push([s, Math.round(d.durationMs)]);
      if (s && s !== 'speech-start') break;
    }
    return seen;
  };
  const opts = { rate, startTimeoutMs: 1000, endTimeoutMs: 600, maxLengthMs: 5000 };
  const d = new TurnDetector(opts);
  assert.deepEqual(feed(d, Buffer.concat([silence(200), tone(500), silence(1000)])), [['speech-start', 240], ['end', 1300]]);
  // The recogniser gets the audio from 100 ms before the speech on, not the silence before it.
  assert.equal(d.speechAudio().length, 1200 * 16);
  assert.equal(d.speechAudio().readInt16LE(100 * 16 - 2), 0);
  assert.notEqual(d.speechAudio().readInt16LE(100 * 16 + 2), 0);
  assert.deepEqual(feed(new TurnDetector(opts), silence(3000)), [['no-input', 1000]]);
  assert.deepEqual(feed(new TurnDetector(opts), tone(6000)), [['speech-start', 40], ['max-length', 5000]]);
  // No start timeout until the timer is armed (a prompt playing), then counted from there.
  const waiting = new TurnDetector({ ...opts, startTimer: false });
  assert.deepEqual(feed(waiting, silence(3000)), []);
  waiting.armStartTimer();
  assert.deepEqual(feed(waiting, silence(3000)), [['no-input', 4000]]);
  // While waiting for speech only the last second is kept; the speech keeps its lead-in.
  const long = new TurnDetector({ ...opts, startTimer: false });
  feed(long, silence(20000));
  assert.ok(long.audio().length <= 1000 * 16 + 320, `${long.audio().length} bytes kept`);
  assert.deepEqual(feed(long, Buffer.concat([tone(500), silence(1000)])), [['speech-start', 20040], ['end', 21100]]);
  assert.equal(long.speechAudio().length, 1200 * 16);
  // Pauses shorter than the end timeout do not end the turn.
  assert.deepEqual(feed(new TurnDetector(opts), Buffer.concat([tone(300), silence(400), tone(300), silence(700)])), [['speech-start', 40], ['end', 1600]]);
});

test('intents and slots from tolerant matching of the sample utterances', () => {
  const bots = loadBots(path.join(__dirname, '..', 'bots'));
  const order = bots.get('ORDERBOT01').locales.get('en_US');
  const booking = bots.get('BOOKINGBOT').locales.get('en_US');
  const cases = [
    [order, 'I would like to order a large thin pizza', 'OrderPizza', { size: 'large', crust: 'thin' }],
    [order, 'um can i get a big deep dish pizza please', 'OrderPizza', { size: 'large', crust: 'thick' }],
    [order, 'i want a medium pizza', 'OrderPizza', { size: 'medium' }],
    [order, 'what is the status of order four two', 'CheckOrderStatus', { orderNumber: '42' }],
    [order, 'where is my order', 'CheckOrderStatus', {}],
    [booking, 'book a hotel in new york for twenty one nights', 'BookHotel', { city: 'new york', nights: '21' }],
    [booking, 'cancel my booking', 'CancelBooking', {}],
    [booking, 'the weather is nice today', 'FallbackIntent', {}],
    [booking, '', 'FallbackIntent', {}],
  ];
  for (const [locale, text, intent, slots] of cases) {
    const d = new Dialog(locale);
    const r = d.turn(text);
    const got = r.interpretations[0].intent;
    assert.equal(got.name, intent, text);
    const values = Object.fromEntries(Object.entries(got.slots || {}).map(([k, v]) => [k, v.value.interpretedValue]));
    assert.deepEqual(values, slots, text);
    assert.ok(r.interpretations.length <= 5);
  }
  assert.deepEqual(findNumber(tokens('nine one one')), { value: '911', start: 0, end: 3 });
  assert.deepEqual(findNumber(tokens('for 12 nights')), { value: '12', start: 1, end: 2 });
  assert.equal(findNumber(tokens('no number here')), null);
});

test('a dialog moves through slots, confirmation and closing, and a denial fails the intent', () => {
  const booking = loadBots(path.join(__dirname, '..', 'bots')).get('BOOKINGBOT').locales.get('en_US');
  const run = (turns) => {
    const d = new Dialog(booking);
    return turns.map((t) => {
      const r = d.turn(t);
      const s = d.sessionState();
      return [s.dialogAction.type, s.dialogAction.slotToElicit || s.intent.state, r.messages.map((m) => m.content).join(' ')];
    });
  };
  assert.deepEqual(run(['book a hotel', 'seattle', 'four', 'yes']), [
    ['ElicitSlot', 'city', 'Which city are you staying in?'],
    ['ElicitSlot', 'nights', 'How many nights will you stay?'],
    ['ConfirmIntent', 'InProgress', 'Okay, 4 nights in seattle. Shall I book it?'],
    ['Close', 'Fulfilled', 'Your room in seattle is booked for 4 nights.'],
  ]);
  assert.deepEqual(run(['book a hotel in paris for two nights', 'maybe', 'no'])[1], ['ConfirmIntent', 'InProgress', 'Okay, 2 nights in paris. Shall I book it?']);
  assert.deepEqual(run(['book a hotel in paris for two nights', 'no'])[1], ['Close', 'Failed', 'Okay, I will not book the room.']);
});

test('the recognition grammar keeps to words the dictionary knows and narrows to the elicited slot', (t) => {
  if (!fs.existsSync('/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict')) return t.skip('pocketsphinx-en-us is not installed');
  const booking = loadBots(path.join(__dirname, '..', 'bots')).get('BOOKINGBOT').locales.get('en_US');
  const all = buildGrammar(booking);
  assert.match(all, /public <utterance> = .*book a hotel in <type_City> for <number> nights/);
  assert.match(all, /<type_City> = paris \| london \| seattle \| new york \| manhattan \| boston;/);
  const city = buildGrammar(booking, { slotType: 'City' });
  const pub = city.split('\n').find((l) => l.startsWith('public'));
  assert.ok(pub.includes('| <type_City>'));
  assert.ok(!pub.includes('<number> |') && !/\| yes\b/.test(pub), pub);
});

test('the session token may be signed or left out of the signature; it must match either way', async () => {
  const { SignatureV4 } = require('@smithy/signature-v4');
  const { Sha256 } = require('@aws-crypto/sha256-js');
  const creds = { accessKeyId: 'ASIAEXAMPLE000000001', secretAccessKey: 'secret', sessionToken: 'token-1' };
  const lookup = (id) => (id === creds.accessKeyId ? creds : null);
  const signer = new SignatureV4({ credentials: creds, region: 'us-east-1', service: 'lex', sha256: Sha256 });
  const base = {
    method: 'POST',
    protocol: 'https:',
    hostname: 'localhost',
    path: '/bots/B/botAliases/A/botLocales/en_US/sessions/s/conversation',
    headers: { host: 'localhost:1', 'x-amz-content-sha256': 'STREAMING-AWS4-HMAC-SHA256-EVENTS' },
  };
  for (const unsignable of [undefined, new Set(['x-amz-security-token'])]) {
    const signed = await signer.sign(base, unsignable ? { unsignableHeaders: unsignable } : {});
    const listed = /SignedHeaders=([^,]+)/.exec(signed.headers.authorization)[1].split(';');
    assert.equal(listed.includes('x-amz-security-token'), !unsignable);
    const headers = Object.fromEntries(Object.entries(signed.headers).map(([k, v]) => [k.toLowerCase(), v]));
    const auth = await verifyRequest({ method: 'POST', rawPath: base.path, headers, credentials: lookup, service: 'lex' });
    assert.equal(auth.accessKeyId, creds.accessKeyId);
    await assert.rejects(
      verifyRequest({ method: 'POST', rawPath: base.path, headers: { ...headers, 'x-amz-security-token': 'token-2' }, credentials: lookup, service: 'lex' }),
      (e) => e.errorType === 'UnrecognizedClientException',
    );
    await assert.rejects(
      verifyRequest({ method: 'POST', rawPath: base.path, headers, credentials: lookup, service: 'sts' }),
      (e) => e.errorType === 'InvalidSignatureException',
    );
  }
});

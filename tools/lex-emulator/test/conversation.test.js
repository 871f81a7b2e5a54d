'use strict';
// Whole conversations driven by the official AWS SDK for JavaScript against the emulator: speech turns with real
// recognition, DTMF and text turns, spoken prompts, and how a session moves from turn to turn and stream to stream.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startEmulator, converse, speech, pushAudio, audioContentType, eventType, lexClient } = require('./helpers');

let info;
test.before(async () => {
  info = await startEmulator(['--heartbeat-ms', '0']);
});
test.after(async () => info && info.stop());

let n = 0;
const sid = (tag) => `${tag}-${process.pid}-${++n}`;
const of = (events, type) => events.filter((e) => eventType(e) === type).map((e) => e[type]);
const slot = (intent, name) => intent.slots[name] && intent.slots[name].value.interpretedValue;

test('a pizza order through a speech turn, a speech turn ended by the client, and a text turn', async (t) => {
  if (info.asr !== 'pocketsphinx') return t.skip('pocketsphinx is not installed');
  const c = converse(info, { sessionId: sid('order') });
  // Turn 1: ended by Lex's own end-of-speech detection on the trailing silence.
  pushAudio(c.q, speech('i would like to order a large pizza', 16000, 1200), 16000);
  let evs = await c.until('TextResponseEvent');
  assert.match(of(evs, 'TranscriptEvent')[0].transcript, /order a large pizza/);
  let result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.inputMode, 'Speech');
  assert.equal(result.interpretations[0].intent.name, 'OrderPizza');
  assert.ok(result.interpretations[0].nluConfidence.score >= 0.8);
  assert.equal(slot(result.sessionState.intent, 'size'), 'large');
  assert.deepEqual(result.sessionState.dialogAction, { type: 'ElicitSlot', slotToElicit: 'crust' });
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Thin or thick crust?');

  // Text that fills nothing leaves the slot to elicit.
  c.q.push({ TextInputEvent: { text: 'hmm let me think' } });
  evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction.slotToElicit, 'crust');

  // Turn 2: no trailing silence, so only the client's empty audio event ends the turn.
  pushAudio(c.q, speech('thick', 16000, 0), 16000);
  c.q.push({ AudioInputEvent: { contentType: audioContentType(16000) } });
  evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'thick');
  result = of(evs, 'IntentResultEvent')[0];
  assert.equal(slot(result.sessionState.intent, 'crust'), 'thick');
  assert.equal(result.sessionState.dialogAction.type, 'ConfirmIntent');

  // Turn 3: text; no transcript event for text turns.
  c.q.push({ TextInputEvent: { text: 'yes please' } });
  evs = await c.until('TextResponseEvent');
  assert.deepEqual(of(evs, 'TranscriptEvent'), []);
  result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.inputMode, 'Text');
  assert.equal(result.sessionState.intent.state, 'Fulfilled');
  assert.equal(result.sessionState.intent.confirmationState, 'Confirmed');
  assert.equal(result.sessionState.dialogAction.type, 'Close');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Thank you. Your large pizza is on its way.');
  c.q.end();
  await c.rest();
});

test('a booking by speech at 8 kHz, the telephone rate', async (t) => {
  if (info.asr !== 'pocketsphinx') return t.skip('pocketsphinx is not installed');
  const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('phone') });
  pushAudio(c.q, speech('i want to stay in boston for two nights', 8000, 1000), 8000);
  let evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'i want to stay in boston for two nights');
  let intent = of(evs, 'IntentResultEvent')[0].sessionState.intent;
  assert.equal(slot(intent, 'city'), 'boston');
  assert.equal(slot(intent, 'nights'), '2');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Okay, 2 nights in boston. Shall I book it?');
  pushAudio(c.q, speech('yes', 8000, 1000), 8000);
  evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'yes');
  intent = of(evs, 'IntentResultEvent')[0].sessionState.intent;
  assert.equal(intent.state, 'Fulfilled');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Your room in boston is booked for 2 nights.');
  c.q.end();
  await c.rest();
});

test('a DTMF turn fills a number slot and ends at #', async () => {
  const c = converse(info, { sessionId: sid('dtmf') });
  c.q.push({ TextInputEvent: { text: 'where is my order' } });
  let evs = await c.until('TextResponseEvent');
  assert.deepEqual(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction, { type: 'ElicitSlot', slotToElicit: 'orderNumber' });
  for (const d of ['4', '2', '7', '#']) c.q.push({ DTMFInputEvent: { inputCharacter: d } });
  evs = await c.until('TextResponseEvent');
  assert.deepEqual(of(evs, 'TranscriptEvent'), []);
  const result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.inputMode, 'DTMF');
  assert.equal(slot(result.sessionState.intent, 'orderNumber'), '427');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Order 427 will arrive in twenty minutes.');
  c.q.end();
  await c.rest();
});

test('spoken prompts come as PCM chunks of at most 100 bytes ending with an empty chunk', async () => {
  for (const rate of [8000, 16000]) {
    const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('audio-out'), config: { responseContentType: `audio/pcm; sample-rate=${rate}` } });
    c.q.push({ TextInputEvent: { text: 'book a hotel' } });
    const evs = [];
    for (;;) {
      const more = await c.until('AudioResponseEvent');
      evs.push(...more);
      const last = of(more, 'AudioResponseEvent')[0];
      if (last.audioChunk.length === 0) break;
    }
    const chunks = of(evs, 'AudioResponseEvent');
    assert.ok(chunks.length > 10);
    for (const ch of chunks.slice(0, -1)) {
      assert.ok(ch.audioChunk.length > 0 && ch.audioChunk.length <= 100);
      assert.equal(ch.contentType, `audio/pcm; sample-rate=${rate}`);
    }
    const pcm = Buffer.concat(chunks.map((ch) => Buffer.from(ch.audioChunk)));
    // "Which city are you staying in?" lasts well over a second and is not silence.
    assert.ok(pcm.length / 2 / rate > 1.0, `prompt of ${pcm.length} bytes at ${rate} Hz`);
    let sum = 0;
    for (let i = 0; i < pcm.length; i += 2) sum += pcm.readInt16LE(i) ** 2;
    assert.ok(Math.sqrt(sum / (pcm.length / 2)) > 500);
    assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Which city are you staying in?');
    c.q.end();
    await c.rest();
  }
});

test('a dialog action in the configuration is answered at once, without input', async () => {
  const cases = [
    {
      config: { sessionState: { dialogAction: { type: 'Delegate' }, intent: { name: 'BookHotel' } } },
      action: { type: 'ElicitSlot', slotToElicit: 'city' },
      text: 'Which city are you staying in?',
    },
    {
      config: { sessionState: { dialogAction: { type: 'ElicitSlot', slotToElicit: 'nights' }, intent: { name: 'BookHotel' } } },
      action: { type: 'ElicitSlot', slotToElicit: 'nights' },
      text: 'How many nights will you stay?',
    },
    {
      config: { sessionState: { dialogAction: { type: 'ElicitIntent' } }, welcomeMessages: [{ content: 'Welcome to the hotel line.', contentType: 'PlainText' }] },
      action: { type: 'ElicitIntent' },
      text: 'Welcome to the hotel line.',
    },
  ];
  for (const tc of cases) {
    const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('config'), config: { responseContentType: 'text/plain; charset=utf-8', ...tc.config } });
    const evs = await c.until('TextResponseEvent');
    assert.deepEqual(of(evs, 'TranscriptEvent'), []);
    assert.deepEqual(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction, tc.action);
    assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, tc.text);
    c.q.end();
    await c.rest();
  }
});

test('the session goes on where the last stream left it, and attributes come back', async () => {
  const sessionId = sid('resume');
  const config = { responseContentType: 'text/plain; charset=utf-8', requestAttributes: { caller: 'test' }, sessionState: { sessionAttributes: { 'x-amz-lex:channels:platform': 'Orvane' } } };
  let c = converse(info, { botId: 'BOOKINGBOT', sessionId, config });
  c.q.push({ TextInputEvent: { text: 'i need a room in paris' } });
  let evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction.slotToElicit, 'nights');
  c.q.end();
  await c.rest();

  c = converse(info, { botId: 'BOOKINGBOT', sessionId, config });
  c.q.push({ TextInputEvent: { text: 'three nights' } });
  evs = await c.until('TextResponseEvent');
  const result = of(evs, 'IntentResultEvent')[0];
  assert.equal(slot(result.sessionState.intent, 'city'), 'paris');
  assert.equal(slot(result.sessionState.intent, 'nights'), '3');
  assert.equal(result.sessionState.dialogAction.type, 'ConfirmIntent');
  assert.equal(result.sessionState.sessionAttributes['x-amz-lex:channels:platform'], 'Orvane');
  assert.deepEqual(result.requestAttributes, { caller: 'test' });
  assert.equal(result.sessionId, sessionId);
  assert.match(result.eventId, /^RESPONSE-\d+$/);
  c.q.end();
  await c.rest();
});

test('a scripted transcript replaces recognition for 8 kHz audio', async () => {
  const sessionId = sid('script');
  const r = await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['book a hotel in boston for two nights'] });
  assert.equal(r.status, 200);
  const c = converse(info, { botId: 'BOOKINGBOT', sessionId });
  pushAudio(c.q, speech('anything at all', 8000, 0), 8000);
  c.q.push({ AudioInputEvent: { contentType: audioContentType(8000) } });
  const evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'book a hotel in boston for two nights');
  const intent = of(evs, 'IntentResultEvent')[0].sessionState.intent;
  assert.equal(slot(intent, 'city'), 'boston');
  assert.equal(slot(intent, 'nights'), '2');
  c.q.end();
  await c.rest();
});

test('no speech before the start timeout is a turn with an empty transcript', async () => {
  const c = converse(info, {
    sessionId: sid('noinput'),
    config: { responseContentType: 'text/plain; charset=utf-8', sessionState: { sessionAttributes: { 'x-amz-lex:audio:start-timeout-ms': '500' } } },
  });
  pushAudio(c.q, Buffer.alloc(16000 * 2), 8000); // one second of silence at 8 kHz
  const evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, '');
  const result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.sessionState.intent.name, 'FallbackIntent');
  assert.equal(result.sessionState.dialogAction.type, 'Close');
  c.q.end();
  await c.rest();
});

test('speaking over a prompt interrupts it, unless playback was reported complete', async () => {
  for (const completed of [false, true]) {
    const sessionId = sid('bargein');
    await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['large'] });
    const c = converse(info, { sessionId, config: { responseContentType: 'audio/pcm; sample-rate=8000' } });
    c.q.push({ TextInputEvent: { text: 'order a pizza' } });
    for (;;) {
      const more = await c.until('AudioResponseEvent');
      if (of(more, 'AudioResponseEvent')[0].audioChunk.length === 0) break;
    }
    if (completed) c.q.push({ PlaybackCompletionEvent: {} });
    pushAudio(c.q, speech('large', 8000, 1000), 8000);
    const evs = await c.until('TextResponseEvent');
    const interruptions = of(evs, 'PlaybackInterruptionEvent');
    if (completed) assert.deepEqual(interruptions, []);
    else {
      assert.equal(interruptions.length, 1);
      assert.equal(interruptions[0].eventReason, 'VOICE_START_DETECTED');
      assert.ok(evs.findIndex((e) => eventType(e) === 'PlaybackInterruptionEvent') < evs.findIndex((e) => eventType(e) === 'TranscriptEvent'));
    }
    c.q.end();
    await c.rest();
  }
});

test('a second stream on a session with an open stream gets a ConflictException', async () => {
  const sessionId = sid('conflict');
  const first = converse(info, { sessionId });
  first.q.push({ TextInputEvent: { text: 'order a pizza' } });
  await first.until('TextResponseEvent');
  const second = converse(info, { sessionId });
  await assert.rejects(second.rest(), (e) => e.name === 'ConflictException');
  first.q.push({ TextInputEvent: { text: 'large' } });
  const evs = await first.until('TextResponseEvent');
  assert.equal(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction.slotToElicit, 'crust', 'the first stream is unharmed');
  first.q.end();
  await first.rest();
});

test('a DisconnectionEvent ends the stream from Lex\'s side', async () => {
  const c = converse(info, { sessionId: sid('disconnect') });
  c.q.push({ TextInputEvent: { text: 'order a pizza' } });
  await c.until('TextResponseEvent');
  c.q.push({ DisconnectionEvent: {} });
  // The client keeps its side open; the stream still ends.
  const rest = await c.rest();
  assert.deepEqual(rest.map(eventType).filter((t) => t !== 'HeartbeatEvent'), []);
  c.q.end();
});

test('a wrong secret key is refused by the SDK as Lex refuses it', async () => {
  const client = lexClient(info, { credentials: { accessKeyId: info.credentials.accessKeyId, secretAccessKey: 'wrong' } });
  const c = converse(info, { sessionId: sid('badsig'), client });
  c.q.push({ TextInputEvent: { text: 'order a pizza' } });
  await assert.rejects(c.pending, (e) => e.name === 'InvalidSignatureException' && e.$metadata.httpStatusCode === 403);
  c.q.end();
});

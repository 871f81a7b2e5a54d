'use strict';
// Whole conversations driven by the official AWS SDK for JavaScript against the emulator: speech turns with real
// recognition, DTMF and text turns, spoken prompts, the turn-taking rules of the service (end-pointing on the audio,
// waiting for playback to complete, conversation modes) and how a session moves from turn to turn and stream to
// stream.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startEmulator, converse, speech, pushAudio, audioContentType, eventType, types, lexClient, sleep, HEARTBEAT } = require('./helpers');

let info;
test.before(async () => {
  info = await startEmulator(HEARTBEAT);
});
test.after(async () => info && info.stop());

let n = 0;
const sid = (tag) => `${tag}-${process.pid}-${++n}`;
const of = (events, type) => events.filter((e) => eventType(e) === type).map((e) => e[type]);
const slot = (intent, name) => intent.slots[name] && intent.slots[name].value.interpretedValue;
const TEXT = 'text/plain; charset=utf-8';
const withAttributes = (attrs, extra = {}) => ({ responseContentType: TEXT, sessionState: { sessionAttributes: attrs }, ...extra });
const digits = (q, keys) => {
  for (const d of keys) q.push({ DTMFInputEvent: { inputCharacter: d } });
};
// Runs `fn` with server-wide settings changed, then puts the defaults back.
async function withSettings(settings, fn) {
  await info.control('POST', '/_emulator/settings', settings);
  try {
    return await fn();
  } finally {
    const { DEFAULT_SETTINGS } = require('../src/settings');
    await info.control('POST', '/_emulator/settings', Object.fromEntries(Object.keys(settings).map((k) => [k, DEFAULT_SETTINGS[k]])));
  }
}

test("the plug-in's turn flow: playback completion, speech and the silence after it, an empty audio event, DTMF keys", async () => {
  const sessionId = sid('flow');
  await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['where is my order'] });
  const c = converse(info, { sessionId, config: withAttributes({ 'x-amz-lex:channels:platform': 'Orvane' }, { disablePlayback: false }) });
  // First recognition: no prompt is playing, so the completion is harmless.
  c.q.push({ PlaybackCompletionEvent: {} });
  let evs = await c.speakUntilAnswer(speech('where is my order', 8000, 0));
  assert.ok(evs, 'an answer to speech followed by streamed silence');
  assert.deepEqual(types(evs), ['TranscriptEvent', 'IntentResultEvent', 'TextResponseEvent']);
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'where is my order');
  assert.deepEqual(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction, { type: 'ElicitSlot', slotToElicit: 'orderNumber' });
  // The client's own end of input comes after the answer and must not make a turn.
  c.q.push({ AudioInputEvent: { contentType: audioContentType() } });
  // Second recognition: the prompt has played, then the caller keys the order number.
  c.q.push({ PlaybackCompletionEvent: {} });
  digits(c.q, ['4', '2', '7', '#']);
  evs = await c.until('TextResponseEvent');
  assert.deepEqual(types(evs), ['TranscriptEvent', 'IntentResultEvent', 'TextResponseEvent']);
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, '427');
  const result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.inputMode, 'DTMF');
  assert.equal(slot(result.sessionState.intent, 'orderNumber'), '427');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Order 427 will arrive in twenty minutes.');
  c.q.end();
  assert.deepEqual(types(await c.rest()), []);
  const log = (await info.control('GET', `/_emulator/sessions/${sessionId}`)).body[0].events;
  assert.deepEqual(log.filter((e) => e.type === 'turn').map((e) => e.detail.mode), ['Speech', 'DTMF']);
});

test('a pizza order by speech at 8 kHz, each turn ended by the emulator on the silence after the speech', async (t) => {
  if (info.asr !== 'pocketsphinx') return t.skip('pocketsphinx is not installed');
  const c = converse(info, { sessionId: sid('order') });
  let evs = await c.speakUntilAnswer(speech('i would like to order a large pizza', 8000, 0));
  assert.match(of(evs, 'TranscriptEvent')[0].transcript, /order a large pizza/);
  let result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.inputMode, 'Speech');
  assert.equal(result.interpretations[0].intent.name, 'OrderPizza');
  assert.ok(result.interpretations[0].nluConfidence.score >= 0.8);
  assert.equal(slot(result.sessionState.intent, 'size'), 'large');
  assert.deepEqual(result.sessionState.dialogAction, { type: 'ElicitSlot', slotToElicit: 'crust' });
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Thin or thick crust?');

  c.q.push({ PlaybackCompletionEvent: {} });
  evs = await c.speakUntilAnswer(speech('thick', 8000, 0));
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'thick');
  result = of(evs, 'IntentResultEvent')[0];
  assert.equal(slot(result.sessionState.intent, 'crust'), 'thick');
  assert.equal(result.sessionState.dialogAction.type, 'ConfirmIntent');

  c.q.push({ PlaybackCompletionEvent: {} });
  evs = await c.speakUntilAnswer(speech('yes', 8000, 0));
  result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.sessionState.intent.state, 'Fulfilled');
  assert.equal(result.sessionState.intent.confirmationState, 'Confirmed');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Thank you. Your large pizza is on its way.');
  c.q.end();
  await c.rest();
});

test('a booking by speech in one stream of audio, pauses and all', async (t) => {
  if (info.asr !== 'pocketsphinx') return t.skip('pocketsphinx is not installed');
  const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('phone'), config: { responseContentType: TEXT, disablePlayback: true } });
  let evs = await c.speakUntilAnswer(speech('i want to stay in boston for two nights', 8000, 0));
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'i want to stay in boston for two nights');
  let intent = of(evs, 'IntentResultEvent')[0].sessionState.intent;
  assert.equal(slot(intent, 'city'), 'boston');
  assert.equal(slot(intent, 'nights'), '2');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Okay, 2 nights in boston. Shall I book it?');
  evs = await c.speakUntilAnswer(speech('yes', 8000, 0));
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'yes');
  intent = of(evs, 'IntentResultEvent')[0].sessionState.intent;
  assert.equal(intent.state, 'Fulfilled');
  assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Your room in boston is booked for 2 nights.');
  c.q.end();
  await c.rest();
});

test('an empty audio event ends no turn; with empty-audio-ends-turn it does', async () => {
  for (const settings of [{}, { emptyAudioEndsTurn: true }]) {
    const ends = Boolean(settings.emptyAudioEndsTurn);
    await withSettings(settings, async () => {
      const sessionId = sid('empty-audio');
      await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['large'] });
      const c = converse(info, { sessionId });
      // Speech, less silence than the end timeout, then the client's end of input.
      pushAudio(c.q, speech('large', 8000, 100));
      c.q.push({ AudioInputEvent: { contentType: audioContentType() } });
      const answer = await c.until('TextResponseEvent', { timeoutMs: 700 });
      if (ends) assert.equal(of(answer, 'TranscriptEvent')[0].transcript, 'large');
      else {
        assert.equal(answer, null, 'no answer before the silence that ends the turn');
        pushAudio(c.q, Buffer.alloc(8000 * 2));
        const evs = await c.until('TextResponseEvent');
        assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'large');
      }
      c.q.end();
      await c.rest();
    });
  }
});

test('DTMF keys: end character, deletion character, max length, and digits pending at the end of the stream', async () => {
  const cases = [
    { name: 'end character #', keys: ['4', '2', '#'], transcript: '42' },
    { name: 'deletion character * clears the digits and ends the input', keys: ['4', '2', '*'], transcript: null, action: 'ElicitSlot' },
    { name: 'no deletion character', settings: { dtmfDeletionCharacter: 'none' }, keys: ['4', '2', '*', '#'], transcript: '42*' },
    { name: 'attribute for the intent and slot', attrs: { 'x-amz-lex:dtmf:end-character:CheckOrderStatus:orderNumber': '9' }, keys: ['4', '2', '9'], transcript: '42' },
    { name: 'attribute for any intent and slot', attrs: { 'x-amz-lex:dtmf:end-character:*:*': '9' }, keys: ['4', '2', '9'], transcript: '42' },
    {
      name: 'the intent-specific attribute wins over the default',
      attrs: { 'x-amz-lex:dtmf:end-character:CheckOrderStatus:*': '9', 'x-amz-lex:dtmf:end-character:*:*': '8' },
      keys: ['4', '8', '9'],
      transcript: '48',
    },
    { name: 'bare key is not a documented key', attrs: { 'x-amz-lex:dtmf:end-character': '9' }, keys: ['4', '9', '#'], transcript: '49' },
    { name: 'bare key with bare-session-attributes', settings: { bareSessionAttributes: true }, attrs: { 'x-amz-lex:dtmf:end-character': '9' }, keys: ['4', '9'], transcript: '4' },
    { name: 'max length', attrs: { 'x-amz-lex:dtmf:max-length:*:*': '2' }, keys: ['4', '2'], transcript: '42' },
    { name: 'pending digits flushed when the client ends', keys: ['4', '2'], endStream: true, transcript: '42' },
    { name: 'pending digits dropped with drop-pending-dtmf', settings: { dropPendingDtmf: true }, keys: ['4', '2'], endStream: true, noTurn: true },
  ];
  for (const tc of cases) {
    await withSettings(tc.settings || {}, async () => {
      const sessionId = sid('dtmf');
      await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['where is my order'] });
      const c = converse(info, { sessionId, config: withAttributes(tc.attrs || {}, { disablePlayback: true }) });
      await c.speakUntilAnswer(speech('where is my order', 8000, 0));
      digits(c.q, tc.keys);
      if (tc.endStream) c.q.end();
      const evs = tc.endStream ? await c.rest() : await c.until('TextResponseEvent');
      if (tc.noTurn) assert.deepEqual(types(evs), [], tc.name);
      else {
        assert.deepEqual(of(evs, 'TranscriptEvent').map((e) => e.transcript), tc.transcript === null ? [] : [tc.transcript], tc.name);
        const result = of(evs, 'IntentResultEvent')[0];
        assert.equal(result.inputMode, 'DTMF', tc.name);
        if (tc.action) assert.equal(result.sessionState.dialogAction.type, tc.action, tc.name);
      }
      if (!tc.endStream) c.q.end();
      await c.rest();
    });
  }
});

test('transcripts: speech, digits and text report their input, a turn without input none', async () => {
  const cases = [
    { name: 'no speech before the start timeout', mode: 'AUDIO', input: (c) => pushAudio(c.q, Buffer.alloc(8000 * 2)), transcripts: [] },
    { name: 'DTMF', mode: 'AUDIO', input: (c) => digits(c.q, ['5', '#']), transcripts: ['5'] },
    { name: 'text', mode: 'TEXT', input: (c) => c.q.push({ TextInputEvent: { text: 'order a pizza' } }), transcripts: ['order a pizza'] },
    { name: 'no input, speech-only-transcripts', settings: { speechOnlyTranscripts: true }, mode: 'AUDIO', input: (c) => pushAudio(c.q, Buffer.alloc(8000 * 2)), transcripts: [''] },
    { name: 'DTMF, speech-only-transcripts', settings: { speechOnlyTranscripts: true }, mode: 'AUDIO', input: (c) => digits(c.q, ['5', '#']), transcripts: [] },
  ];
  for (const tc of cases) {
    await withSettings(tc.settings || {}, async () => {
      const config = withAttributes({ 'x-amz-lex:audio:start-timeout-ms:*:*': '500' });
      const c = converse(info, { sessionId: sid('transcript'), mode: tc.mode, config });
      tc.input(c);
      const evs = await c.until('TextResponseEvent');
      assert.deepEqual(of(evs, 'TranscriptEvent').map((e) => e.transcript), tc.transcripts, tc.name);
      assert.ok(of(evs, 'IntentResultEvent').length === 1, tc.name);
      c.q.end();
      await c.rest();
    });
  }
});

test('after a prompt Lex listens only once its playback is reported complete', async () => {
  // Delegate elicits the city at once; then one second of silence would be a turn without input.
  const prompt = { dialogAction: { type: 'Delegate' }, intent: { name: 'BookHotel' }, sessionAttributes: { 'x-amz-lex:audio:start-timeout-ms:*:*': '500' } };
  const cases = [
    { name: 'playback on: no turn until the completion', config: { disablePlayback: false }, waits: true },
    { name: 'playback off', config: { disablePlayback: true }, waits: false },
    { name: 'no-playback-wait', config: {}, settings: { noPlaybackWait: true }, waits: false },
  ];
  for (const tc of cases) {
    await withSettings(tc.settings || {}, async () => {
      const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('playback'), config: { responseContentType: TEXT, sessionState: prompt, ...tc.config } });
      let evs = await c.until('TextResponseEvent');
      assert.equal(of(evs, 'TextResponseEvent')[0].messages[0].content, 'Which city are you staying in?');
      pushAudio(c.q, Buffer.alloc(3 * 8000 * 2)); // three seconds of silence
      evs = await c.until('TextResponseEvent', { timeoutMs: 1000 });
      if (tc.waits) {
        assert.equal(evs, null, tc.name);
        c.q.push({ PlaybackCompletionEvent: {} });
        pushAudio(c.q, Buffer.alloc(8000 * 2));
        evs = await c.until('TextResponseEvent');
      }
      assert.ok(evs, tc.name);
      assert.deepEqual(of(evs, 'TranscriptEvent'), [], tc.name);
      assert.equal(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction.slotToElicit, 'city', tc.name);
      c.q.end();
      await c.rest();
    });
  }
});

test('speaking over a prompt interrupts it, unless playback was reported complete or interruption is not allowed', async () => {
  const cases = [
    { name: 'barge-in', completed: false, interrupted: true },
    { name: 'after completion', completed: true, interrupted: false },
    { name: 'allow-interrupt false', completed: false, attrs: { 'x-amz-lex:allow-interrupt:*:*': 'false' }, ignored: true },
  ];
  for (const tc of cases) {
    const sessionId = sid('bargein');
    await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['large'] });
    const state = { dialogAction: { type: 'Delegate' }, intent: { name: 'OrderPizza' }, sessionAttributes: tc.attrs || {} };
    const c = converse(info, { sessionId, config: { responseContentType: 'audio/pcm; sample-rate=8000', sessionState: state } });
    for (;;) {
      const more = await c.until('AudioResponseEvent');
      if (of(more, 'AudioResponseEvent')[0].audioChunk === undefined) break;
    }
    if (tc.completed) c.q.push({ PlaybackCompletionEvent: {} });
    let evs = await c.speakUntilAnswer(speech('large', 8000, 0), { maxMs: tc.ignored ? 3000 : 20000 });
    if (tc.ignored) {
      assert.equal(evs, null, tc.name);
      c.q.push({ PlaybackCompletionEvent: {} });
      evs = await c.speakUntilAnswer(speech('large', 8000, 0));
    }
    const interruptions = of(evs, 'PlaybackInterruptionEvent');
    if (!tc.interrupted) assert.deepEqual(interruptions, [], tc.name);
    else {
      assert.equal(interruptions.length, 1, tc.name);
      assert.equal(interruptions[0].eventReason, 'VOICE_START_DETECTED');
      assert.ok(types(evs).indexOf('PlaybackInterruptionEvent') < types(evs).indexOf('TranscriptEvent'));
    }
    assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'large', tc.name);
    c.q.end();
    await c.rest();
  }
});

test('spoken prompts come as PCM chunks of at most 100 bytes, the last without audio', async () => {
  for (const [rate, settings] of [[8000, {}], [16000, {}], [8000, { emptyFinalAudioChunk: true }]]) {
    const emptyFinal = Boolean(settings.emptyFinalAudioChunk);
    await withSettings(settings, async () => {
      const config = { responseContentType: `audio/pcm; sample-rate=${rate}`, sessionState: { dialogAction: { type: 'Delegate' }, intent: { name: 'BookHotel' } } };
      const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('audio-out'), config });
      const evs = [];
      for (;;) {
        const more = await c.until('AudioResponseEvent');
        evs.push(...more);
        const last = of(more, 'AudioResponseEvent')[0];
        if (!last.audioChunk || last.audioChunk.length === 0) break;
      }
      const chunks = of(evs, 'AudioResponseEvent');
      const final = chunks.pop();
      assert.equal(final.audioChunk === undefined, !emptyFinal, 'the final chunk has no audioChunk member');
      if (emptyFinal) assert.equal(final.audioChunk.length, 0);
      assert.ok(chunks.length > 10);
      for (const ch of chunks) {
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
    });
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
    const c = converse(info, { botId: 'BOOKINGBOT', sessionId: sid('config'), config: { responseContentType: TEXT, ...tc.config } });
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
  const config = { responseContentType: TEXT, requestAttributes: { caller: 'test' }, sessionState: { sessionAttributes: { 'x-amz-lex:channels:platform': 'Orvane' } } };
  let c = converse(info, { botId: 'BOOKINGBOT', sessionId, config, mode: 'TEXT' });
  c.q.push({ TextInputEvent: { text: 'i need a room in paris' } });
  let evs = await c.until('TextResponseEvent');
  assert.equal(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction.slotToElicit, 'nights');
  c.q.end();
  await c.rest();

  c = converse(info, { botId: 'BOOKINGBOT', sessionId, config, mode: 'TEXT' });
  c.q.push({ TextInputEvent: { text: 'three nights' } });
  evs = await c.until('TextResponseEvent');
  const result = of(evs, 'IntentResultEvent')[0];
  assert.equal(result.inputMode, 'Text');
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

test('a scripted transcript replaces recognition', async () => {
  const sessionId = sid('script');
  const r = await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['book a hotel in boston for two nights'] });
  assert.equal(r.status, 200);
  const c = converse(info, { botId: 'BOOKINGBOT', sessionId });
  const evs = await c.speakUntilAnswer(speech('anything at all', 8000, 0));
  assert.equal(of(evs, 'TranscriptEvent')[0].transcript, 'book a hotel in boston for two nights');
  const intent = of(evs, 'IntentResultEvent')[0].sessionState.intent;
  assert.equal(slot(intent, 'city'), 'boston');
  assert.equal(slot(intent, 'nights'), '2');
  c.q.end();
  await c.rest();
});

test('speech is cut at max-length-ms, 13 seconds unless the session says otherwise; more than 15 seconds is refused', async () => {
  const tone = Buffer.alloc(17 * 8000 * 2);
  for (let i = 0; i < tone.length / 2; i++) tone.writeInt16LE(Math.round(6000 * Math.sin(i / 3)), i * 2);
  const cases = [
    { name: 'default', attrs: {}, ms: 13000 },
    { name: 'attribute', attrs: { 'x-amz-lex:audio:max-length-ms:*:*': '15000' }, ms: 15000 },
    { name: 'over the limit', attrs: { 'x-amz-lex:audio:max-length-ms:*:*': '16000' }, refused: true },
    { name: 'over the limit, no limit set', settings: { maxLengthLimitMs: 0 }, attrs: { 'x-amz-lex:audio:max-length-ms:*:*': '16000' }, ms: 16000 },
  ];
  for (const tc of cases) {
    await withSettings(tc.settings || {}, async () => {
      const sessionId = sid('maxlen');
      await info.control('POST', '/_emulator/transcripts', { sessionId, transcripts: ['large'] });
      const c = converse(info, { sessionId, config: withAttributes(tc.attrs) });
      if (tc.refused) {
        await assert.rejects(c.rest(), (e) => e.name === 'ValidationException' && /max-length-ms/.test(e.message), tc.name);
        c.q.end();
        return;
      }
      pushAudio(c.q, tone);
      await c.until('TextResponseEvent');
      c.q.end();
      await c.rest();
      const turn = (await info.control('GET', `/_emulator/sessions/${sessionId}`)).body[0].events.find((e) => e.type === 'turn');
      assert.ok(Math.abs(turn.detail.audioMs - tc.ms) <= 40, `${tc.name}: ${turn.detail.audioMs}`);
    });
  }
});

test('conversation modes: AUDIO refuses text, TEXT refuses audio and DTMF, unless any-input-mode', async () => {
  const cases = [
    { mode: 'AUDIO', event: { TextInputEvent: { text: 'order a pizza' } } },
    { mode: 'TEXT', event: { AudioInputEvent: { audioChunk: new Uint8Array(320), contentType: audioContentType() } } },
    { mode: 'TEXT', event: { DTMFInputEvent: { inputCharacter: '5' } } },
  ];
  for (const tc of cases) {
    for (const settings of [{}, { anyInputMode: true }]) {
      const any = Boolean(settings.anyInputMode);
      await withSettings(settings, async () => {
        const c = converse(info, { sessionId: sid('mode'), mode: tc.mode, config: { responseContentType: TEXT, disablePlayback: true } });
        c.q.push(tc.event);
        if (!any) {
          await assert.rejects(c.rest(), (e) => e.name === 'ValidationException' && /conversation mode/.test(e.message), `${tc.mode} ${Object.keys(tc.event)[0]}`);
        } else {
          // Accepted: the stream stays open and nothing is refused.
          assert.equal(await c.until('ValidationException', { timeoutMs: 300 }), null);
          assert.equal(c.ended, false);
        }
        c.q.end();
        if (any) await c.rest();
      });
    }
  }
});

test('a second stream on a session with an open stream gets a ConflictException', async () => {
  const sessionId = sid('conflict');
  const first = converse(info, { sessionId, mode: 'TEXT' });
  first.q.push({ TextInputEvent: { text: 'order a pizza' } });
  await first.until('TextResponseEvent');
  const second = converse(info, { sessionId, mode: 'TEXT' });
  await assert.rejects(second.rest(), (e) => e.name === 'ConflictException');
  first.q.push({ TextInputEvent: { text: 'large' } });
  const evs = await first.until('TextResponseEvent');
  assert.equal(of(evs, 'IntentResultEvent')[0].sessionState.dialogAction.slotToElicit, 'crust', 'the first stream is unharmed');
  first.q.end();
  await first.rest();
});

test('after a DisconnectionEvent the stream stays open until the client ends it; with end-on-disconnect Lex ends it', async () => {
  for (const settings of [{}, { endOnDisconnect: true }]) {
    const endOnDisconnect = Boolean(settings.endOnDisconnect);
    await withSettings(settings, async () => {
      const c = converse(info, { sessionId: sid('disconnect'), config: { responseContentType: TEXT, disablePlayback: true } });
      digits(c.q, ['5', '#']);
      await c.until('TextResponseEvent');
      c.q.push({ DisconnectionEvent: {} });
      if (endOnDisconnect) {
        assert.deepEqual(types(await c.rest()), []);
        c.q.end();
        return;
      }
      // Input after the disconnection is not a turn, and Lex does not end its side.
      digits(c.q, ['6', '#']);
      await sleep(400);
      assert.equal(c.ended, false);
      c.q.end();
      assert.deepEqual(types(await c.rest()), []);
    });
  }
});

test('only two conversations at once on the test alias TSTALIASID, 25 on others', async () => {
  const open = [];
  const start = (aliasId) => {
    const c = converse(info, { aliasId, sessionId: sid('quota'), mode: 'TEXT' });
    c.q.push({ TextInputEvent: { text: 'order a pizza' } });
    return c;
  };
  try {
    for (let i = 0; i < 2; i++) {
      const c = start('TSTALIASID');
      await c.until('TextResponseEvent');
      open.push(c);
    }
    const third = start('TSTALIASID');
    await assert.rejects(third.pending, (e) => e.name === 'ThrottlingException' && e.$metadata.httpStatusCode === 429);
    third.q.end();
    for (let i = 0; i < 3; i++) {
      const c = start('ORDERALIAS');
      await c.until('TextResponseEvent');
      open.push(c);
    }
    await withSettings({ testAliasQuota: 25 }, async () => {
      const c = start('TSTALIASID');
      await c.until('TextResponseEvent');
      open.push(c);
    });
  } finally {
    for (const c of open) {
      c.q.end();
      await c.rest().catch(() => {});
    }
  }
});

test('a wrong secret key is refused by the SDK as Lex refuses it', async () => {
  const client = lexClient(info, { credentials: { accessKeyId: info.credentials.accessKeyId, secretAccessKey: 'wrong' } });
  const c = converse(info, { sessionId: sid('badsig'), client });
  await assert.rejects(c.pending, (e) => e.name === 'InvalidSignatureException' && e.$metadata.httpStatusCode === 403);
  c.q.end();
});

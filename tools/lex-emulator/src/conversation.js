'use strict';
// One StartConversation stream: checks every event the client sends (framing, CRCs, the chunk-signature chain,
// the service model, Lex's limits), runs the turns of the dialog and writes Lex's events back.
const http2 = require('http2');
const { MessageSplitter, decode, encodeEvent, encodeException, headerValue, encodePrelude } = require('./eventstream');
const { ChunkChain } = require('./sigv4');
const { parseInputContentType, TurnDetector } = require('./audio');
const { parseResponseContentType, synthesize } = require('./tts');

const REQUEST_STREAM = 'StartConversationRequestEventStream';
const MAX_AUDIO_EVENT_BYTES = 320;
const MAX_TEXT_CHARS = 512;
const MAX_AUDIO_RESPONSE_CHUNK = 100;
// dg/session-attribs-speech: the DTMF defaults the server-wide settings do not carry.
const DTMF_DEFAULTS = { endCharacter: '#', maxLength: 1024 };
const DTMF_CHARACTER = /^[A-D0-9#*]$/;

class StreamClosed extends Error {}

class Conversation {
  // ctx: {emu, stream, session, bot, locale, auth, fault, sink, aliasKey, conversationMode}
  constructor(ctx) {
    Object.assign(this, ctx);
    this.splitter = new MessageSplitter();
    this.chain = new ChunkChain({
      accessKeyId: ctx.auth.accessKeyId,
      credentials: ctx.auth.credentials,
      region: ctx.auth.region,
      service: ctx.auth.service,
      seed: ctx.auth.signature,
    });
    this.work = Promise.resolve();
    this.sendQueue = Promise.resolve();
    this.events = 0;
    this.configured = false;
    this.closed = false;
    this.clientEnded = false;
    this.detector = null;
    this.dtmf = '';
    this.dtmfTimer = null;
    this.playback = null; // {eventId} while a prompt we sent may still be playing
    this.disconnected = false;
    this.justEnded = false;
    this.responseFormat = { kind: 'text' };
    this.disablePlayback = false;
    this.requestAttributes = undefined;
    this.crcCorrupted = false;
    this.signedEnd = false; // the client's signed empty message, which closes the chain, has come
    this.resetByServer = false;
  }

  start() {
    const { stream, emu } = this;
    stream.respond({
      ':status': 200,
      'content-type': 'application/vnd.amazon.eventstream',
      'x-amzn-requestid': emu.requestId(),
    });
    stream.on('data', (chunk) => this.onData(chunk));
    stream.on('end', () => {
      this.clientEnded = true;
      this.enqueueTail(async () => (this.closed ? this.logClientEnd() : this.finish()));
    });
    stream.on('close', () => {
      // A client that resets its stream instead of ending it (RST_STREAM without END_STREAM first).
      if (!this.clientEnded && !this.resetByServer && stream.rstCode !== undefined) {
        this.session.log('client-reset', { code: stream.rstCode });
      }
      this.cleanup();
    });
    stream.on('error', () => this.cleanup());
    this.resetIdle();
    if (emu.settings.heartbeatMs > 0) {
      this.heartbeat = setInterval(() => {
        if (!this.closed) this.sendEvent('HeartbeatEvent', { eventId: this.nextEventId() });
      }, emu.settings.heartbeatMs);
    }
    if (this.fault && this.fault.goawayAfterEvents === 0) this.applyTransportFault('goaway');
  }

  cleanup() {
    if (this.cleaned) return;
    this.cleaned = true;
    this.closed = true;
    clearInterval(this.heartbeat);
    clearTimeout(this.idleTimer);
    clearTimeout(this.dtmfTimer);
    this.emu.releaseStream(this);
  }

  resetIdle() {
    clearTimeout(this.idleTimer);
    const ms = this.emu.settings.idleTimeoutMs;
    if (ms > 0) {
      this.idleTimer = setTimeout(() => {
        this.emu.log(`idle stream closed session=${this.session.id}`);
        this.end();
      }, ms);
    }
  }

  // `afterEnd` runs instead of `fn` once Lex has ended its side.
  enqueue(fn, afterEnd) {
    this.work = this.work.then(() => (this.closed ? afterEnd && afterEnd() : fn())).catch((err) => {
      if (err instanceof StreamClosed) return;
      this.emu.log(`conversation error session=${this.session.id}: ${err.stack || err}`);
      if (this.closed) return;
      try {
        this.fail('InternalServerException', 'An internal error occurred.');
      } catch {
        // fail() always throws to stop its caller; nothing follows here.
      }
    });
  }

  // Work that runs also once Lex has ended its side: the client's end of the stream is still checked then.
  enqueueTail(fn) {
    this.work = this.work.then(fn).catch((err) => {
      if (!(err instanceof StreamClosed)) this.emu.log(`conversation error session=${this.session.id}: ${err.stack || err}`);
    });
  }

  logClientEnd() {
    this.session.log('client-end', { afterSignedEnd: this.signedEnd });
  }

  onData(chunk) {
    if (this.closed) {
      // Lex has ended its side; what the client still sends only has to close the signature chain.
      let raws = [];
      try {
        raws = this.splitter.push(chunk);
      } catch {
        return;
      }
      for (const raw of raws) this.enqueueTail(() => this.onEnvelopeAfterEnd(raw));
      return;
    }
    this.resetIdle();
    let raws;
    try {
      raws = this.splitter.push(chunk);
    } catch (e) {
      this.enqueue(() => this.fail('ValidationException', `Malformed event stream: ${e.message}`));
      return;
    }
    for (const raw of raws) this.enqueue(() => this.onEnvelope(raw), () => this.onEnvelopeAfterEnd(raw));
  }

  async onEnvelopeAfterEnd(raw) {
    let envelope;
    try {
      envelope = decode(raw);
    } catch {
      return;
    }
    const prior = this.chain.prior;
    const verified = await this.chain.verify(envelope);
    if (!envelope.body.length) this.logSignedEnd(raw, envelope, prior, verified);
  }

  logSignedEnd(raw, envelope, prior, verified) {
    this.signedEnd = true;
    this.session.log('end-of-stream', {
      headers: Object.keys(envelope.headers),
      bytes: raw.length,
      envelope: Buffer.from(raw).toString('hex'),
      priorSignature: prior,
      verified,
    });
  }

  async onEnvelope(raw) {
    let envelope;
    try {
      envelope = decode(raw);
    } catch (e) {
      return this.fail('ValidationException', `Malformed event stream message: ${e.message}`);
    }
    if (this.signedEnd) return this.fail('ValidationException', 'An event followed the signed end of the event stream.');
    const sample = this.sink ? this.emu.settings.sinkVerifyEvery : 1;
    this.envelopes = (this.envelopes || 0) + 1;
    const prior = this.chain.prior;
    if (sample > 0 && (this.envelopes - 1) % sample === 0) {
      if (!(await this.chain.verify(envelope))) {
        this.emu.stats.chunkSignatureFailures++;
        return this.fail('AccessDeniedException', 'The event signature we calculated does not match the signature you provided.');
      }
    } else {
      this.chain.skip(envelope);
    }
    if (!envelope.body.length) {
      // The signed empty message with which a client closes its side of the stream; its signature (checked
      // above, always) chains from the last event's. Kept whole for the client's tests.
      this.logSignedEnd(raw, envelope, prior, true);
      return undefined;
    }
    let inner;
    try {
      inner = decode(Buffer.from(envelope.body));
    } catch (e) {
      return this.fail('ValidationException', `Malformed event message: ${e.message}`);
    }
    return this.onEvent(inner);
  }

  async onEvent(message) {
    const model = this.emu.lexModel;
    const messageType = headerValue(message.headers, ':message-type');
    const eventType = headerValue(message.headers, ':event-type');
    const contentType = headerValue(message.headers, ':content-type');
    if (messageType !== 'event') return this.fail('ValidationException', `Unsupported :message-type '${messageType}'.`);
    const shapeName = eventType && model.eventShapeOf(REQUEST_STREAM, eventType);
    if (!shapeName) return this.fail('ValidationException', `Unknown :event-type '${eventType}'.`);
    if (contentType !== 'application/json') {
      return this.fail('ValidationException', `Unsupported :content-type '${contentType}' for ${eventType}.`);
    }
    let payload;
    try {
      payload = message.body.length ? JSON.parse(Buffer.from(message.body).toString('utf8')) : {};
    } catch {
      return this.fail('ValidationException', `${eventType} payload is not valid JSON.`);
    }
    const err = model.validate(shapeName, payload, eventType);
    if (err) return this.fail('ValidationException', err);

    this.events++;
    this.emu.stats.eventsReceived++;
    this.session.log(eventType, summarize(eventType, payload));
    if (!this.configured && eventType !== 'ConfigurationEvent') {
      return this.fail('ValidationException', `The first event of a conversation must be a ConfigurationEvent, not ${eventType}.`);
    }
    if (this.faultDue('exceptionAfterEvents')) {
      this.emu.randomFaults.fired(this.session.id, this.fault);
      return this.fail(this.fault.exceptionType || 'InternalServerException', this.fault.message || 'Injected failure.');
    }
    for (const kind of ['rst', 'goaway', 'close']) if (this.faultDue(`${kind}AfterEvents`)) return this.applyTransportFault(kind);
    if (this.faultDue('floodAfterEvents')) this.startFlood(false);
    if (this.faultDue('oversizedAfterEvents')) this.startFlood(true);
    const refusal = this.modeRefusal(eventType);
    if (refusal) return this.fail('ValidationException', refusal);
    if (this.disconnected && eventType !== 'ConfigurationEvent') {
      // The conversation is over for Lex; the stream stays until the client ends its side.
      this.session.log('ignored', { eventType, reason: 'after DisconnectionEvent' });
      return undefined;
    }

    switch (eventType) {
      case 'ConfigurationEvent':
        return this.onConfiguration(payload);
      case 'AudioInputEvent':
        return this.onAudio(payload);
      case 'DTMFInputEvent':
        return this.onDtmf(payload);
      case 'TextInputEvent':
        return this.onText(payload);
      case 'PlaybackCompletionEvent':
        // Lex listens from here on: the start timeout of audio already streaming begins now.
        this.playback = null;
        if (this.detector) this.detector.armStartTimer();
        return undefined;
      case 'DisconnectionEvent':
        this.disconnected = true;
        clearTimeout(this.dtmfTimer);
        this.detector = null;
        this.dtmf = '';
        if (this.emu.settings.endOnDisconnect) return this.end();
        return undefined;
      default:
        return undefined;
    }
  }

  // Why an input event is refused in this conversation mode, or null. API_runtime_StartConversation: "If the
  // conversation mode is AUDIO you can send both audio and DTMF information. If the mode is TEXT you can only send
  // text."
  modeRefusal(eventType) {
    if (this.emu.settings.anyInputMode) return null;
    const audioOnly = eventType === 'AudioInputEvent' || eventType === 'DTMFInputEvent';
    if (this.conversationMode === 'TEXT' && audioOnly) return `${eventType} is not accepted in TEXT conversation mode; only text input is.`;
    if (this.conversationMode === 'AUDIO' && eventType === 'TextInputEvent') return 'TextInputEvent is not accepted in AUDIO conversation mode; send audio or DTMF.';
    return null;
  }

  faultDue(name) {
    const f = this.fault;
    return Boolean(f && typeof f[name] === 'number' && f[name] > 0 && this.events === f[name]);
  }

  // A server that streams without end: the same bytes as fast as the client's flow-control window lets them
  // through, until the stream ends. Oversized: first a prelude announcing more than a message may hold.
  startFlood(oversized) {
    const { stream } = this;
    const f = this.fault;
    let unit;
    if (oversized) {
      unit = Buffer.alloc(16384);
    } else {
      const kind = f.floodEvent || 'HeartbeatEvent';
      const payload =
        kind === 'AudioResponseEvent'
          ? { audioChunk: Buffer.alloc(MAX_AUDIO_RESPONSE_CHUNK).toString('base64'), contentType: this.responseContentType(), eventId: 'FLOOD' }
          : { eventId: 'FLOOD' };
      const one = encodeEvent(kind, payload);
      unit = Buffer.concat(Array(Math.max(1, Math.floor(16384 / one.length))).fill(one));
    }
    // Kept up to date in the session's record: the bytes sent so far, and whether the stream has ended.
    const record = { oversized, event: oversized ? null : f.floodEvent || 'HeartbeatEvent', bytes: 0, ended: false };
    this.emu.log(`fault flood session=${this.session.id} oversized=${oversized}`);
    this.session.log('flood', record);
    const ended = () => {
      if (record.ended) return;
      record.ended = true;
      this.emu.log(`flood ended session=${this.session.id} bytes=${record.bytes}`);
    };
    for (const name of ['close', 'aborted', 'error']) stream.on(name, ended);
    const open = () => !stream.destroyed && !stream.writableEnded && !stream.closed;
    if (oversized && open()) {
      const prelude = encodePrelude(f.announceBytes || 16 * 1024 * 1024 + 1, 0);
      record.bytes += prelude.length;
      stream.write(prelude);
    }
    const pump = () => {
      while (open()) {
        record.bytes += unit.length;
        if (!stream.write(unit)) {
          stream.once('drain', pump);
          return;
        }
      }
    };
    setImmediate(pump);
  }

  applyTransportFault(kind) {
    const { stream } = this;
    this.emu.log(`fault ${kind} session=${this.session.id} after ${this.events} events`);
    this.emu.randomFaults.fired(this.session.id, this.fault);
    this.closed = true;
    if (kind === 'rst') this.resetByServer = true;
    if (kind === 'rst') stream.close(this.fault.rstCode ?? http2.constants.NGHTTP2_INTERNAL_ERROR);
    else if (kind === 'goaway') {
      stream.session.goaway(this.fault.goawayCode ?? http2.constants.NGHTTP2_NO_ERROR);
      stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    } else this.emu.dropConnection(stream.session);
    this.cleanup();
  }

  onConfiguration(ev) {
    if (this.configured) return this.fail('ValidationException', 'Only one ConfigurationEvent is allowed per conversation.');
    this.configured = true;
    const format = parseResponseContentType(ev.responseContentType);
    if (!format) return this.fail('ValidationException', `Invalid responseContentType '${ev.responseContentType}'.`);
    this.responseFormat = format;
    this.disablePlayback = Boolean(ev.disablePlayback);
    this.requestAttributes = ev.requestAttributes;
    const attrs = (ev.sessionState && ev.sessionState.sessionAttributes) || {};
    const limit = this.emu.settings.maxLengthLimitMs;
    for (const [k, v] of Object.entries(attrs)) {
      // dg/session-attribs-speech: max-length-ms is at most 15000.
      if (limit > 0 && /^x-amz-lex:audio:max-length-ms(:|$)/.test(k) && Number(v) > limit) {
        return this.fail('ValidationException', `Session attribute ${k} is ${v}; the maximum is ${limit} milliseconds.`);
      }
    }
    if (attrs['x-emulator:fault']) {
      try {
        this.fault = { ...(this.fault || {}), ...JSON.parse(attrs['x-emulator:fault']) };
      } catch {
        return this.fail('ValidationException', 'x-emulator:fault is not valid JSON.');
      }
    }
    if (this.sink) return undefined;
    let prompt;
    try {
      prompt = this.session.dialog.configure(ev.sessionState, ev.welcomeMessages);
    } catch (msg) {
      if (typeof msg !== 'string') throw msg;
      return this.fail('ValidationException', msg);
    }
    if (prompt) return this.respond(null, prompt, null);
    return undefined;
  }

  // The session attribute x-amz-lex:<name>:<intent>:<slot> that applies to the intent and slot in hand, the most
  // specific first (dg/session-attribs-speech: '*' for any intent or slot; specific settings take precedence).
  sessionAttribute(name) {
    const d = this.session.dialog;
    const a = d.sessionAttributes;
    const intent = d.intent ? d.intent.name : null;
    const slot = d.dialogAction && d.dialogAction.slotToElicit ? d.dialogAction.slotToElicit : null;
    const keys = [];
    for (const i of intent ? [intent, '*'] : ['*']) for (const sl of slot ? [slot, '*'] : ['*']) keys.push(`x-amz-lex:${name}:${i}:${sl}`);
    if (this.emu.settings.bareSessionAttributes) keys.push(`x-amz-lex:${name}`);
    for (const k of keys) if (a[k] !== undefined && a[k] !== '') return a[k];
    return undefined;
  }

  numberAttribute(name, fallback) {
    const v = this.sessionAttribute(name);
    const n = Number(v);
    return v !== undefined && Number.isFinite(n) && n > 0 ? n : fallback;
  }

  characterAttribute(name, fallback) {
    const v = this.sessionAttribute(name);
    return v !== undefined && DTMF_CHARACTER.test(v) ? v : fallback;
  }

  // True while a prompt has gone out and the client has not reported its playback complete: Lex is not listening
  // yet (no start timeout), though the caller may barge in.
  get awaitingPlayback() {
    return Boolean(this.playback) && !this.disablePlayback && !this.emu.settings.noPlaybackWait;
  }

  // Input over a prompt that may not be interrupted (dg/session-attribs-speech: x-amz-lex:allow-interrupt, default
  // true) is not listened to.
  ignoredOverPrompt(eventType) {
    if (!this.awaitingPlayback || String(this.sessionAttribute('allow-interrupt')).toLowerCase() !== 'false') return false;
    this.session.log('ignored', { eventType, reason: 'prompt playing, interruption not allowed' });
    return true;
  }

  async onAudio(ev) {
    const ct = parseInputContentType(ev.contentType, this.emu.settings.accept16k ? [8000, 16000] : [8000]);
    if (typeof ct === 'string') return this.fail('ValidationException', ct);
    const pcm = Buffer.from(ev.audioChunk || '', 'base64');
    if (pcm.length > MAX_AUDIO_EVENT_BYTES) {
      return this.fail('ValidationException', `An AudioInputEvent carries at most ${MAX_AUDIO_EVENT_BYTES} bytes of audio (got ${pcm.length}).`);
    }
    if (pcm.length % 2) return this.fail('ValidationException', 'Audio chunks must hold whole 16-bit samples.');
    if (!pcm.length) {
      // The API has no end-of-input marker: Lex ends a turn on the audio alone. Sink mode keeps the empty event as
      // the end of a turn, so load tests need not stream silence.
      if (!this.emu.settings.emptyAudioEndsTurn && !this.sink) return undefined;
      const d = this.detector;
      this.detector = null;
      if (d && d.speech) return this.audioTurn(d, true);
      if (this.justEnded) {
        this.justEnded = false;
        return undefined;
      }
      return this.audioTurn(d || new TurnDetector({ rate: ct.rate, ...this.timeouts() }), true);
    }
    if (this.ignoredOverPrompt('AudioInputEvent')) {
      this.detector = null;
      return undefined;
    }
    if (this.detector && this.detector.rate !== ct.rate) {
      return this.fail('ValidationException', 'The sample rate changed within a turn.');
    }
    if (!this.detector) this.detector = new TurnDetector({ rate: ct.rate, ...this.timeouts(), startTimer: !this.awaitingPlayback });
    const state = this.detector.push(pcm);
    if (state === 'speech-start') {
      this.justEnded = false;
      this.interrupt('VOICE_START_DETECTED', ev.eventId);
    } else if (state === 'end' || state === 'max-length' || state === 'no-input') {
      const d = this.detector;
      this.detector = null;
      this.justEnded = true;
      return this.audioTurn(d, false);
    }
    return undefined;
  }

  timeouts() {
    const s = this.emu.settings;
    return {
      startTimeoutMs: this.numberAttribute('audio:start-timeout-ms', s.startTimeoutMs),
      endTimeoutMs: this.numberAttribute('audio:end-timeout-ms', s.endTimeoutMs),
      maxLengthMs: this.numberAttribute('audio:max-length-ms', s.maxLengthMs),
    };
  }

  interrupt(reason, causedBy) {
    if (!this.playback || this.disablePlayback) return;
    const ev = { eventReason: reason, eventId: this.nextEventId() };
    if (causedBy) ev.causedByEventId = causedBy;
    this.playback = null;
    this.sendEvent('PlaybackInterruptionEvent', ev);
  }

  // `endedByClient`: the client's empty audio event ended the turn (the older behaviour), which counts as input
  // for a transcript script even without speech.
  async audioTurn(detector, endedByClient) {
    const pcm = detector.speechAudio();
    const heard = detector.speech || endedByClient;
    let transcript = heard ? this.session.nextScripted() : null;
    if (transcript === null) {
      transcript = detector.speech && !this.sink ? await this.emu.recognizer.recognize(pcm, detector.rate, this.locale, this.recognitionFocus()) : '';
    }
    if (this.sink) transcript = 'sink';
    this.emu.stats.turns++;
    this.session.log('turn', { mode: 'Speech', transcript, audioMs: Math.round(detector.durationMs) });
    return this.turn('Speech', transcript, heard);
  }

  recognitionFocus() {
    const d = this.session.dialog;
    const action = d.dialogAction && d.dialogAction.type;
    const def = d.intent && this.locale.intent(d.intent.name);
    if (action === 'ElicitSlot' && def) {
      const slot = def.slots.find((s) => s.name === d.dialogAction.slotToElicit);
      if (slot) return { slotType: slot.slotType };
    }
    return action === 'ConfirmIntent' ? { confirm: true } : {};
  }

  onDtmf(ev) {
    if (this.ignoredOverPrompt('DTMFInputEvent')) return undefined;
    const ch = ev.inputCharacter;
    if (!this.dtmf) this.interrupt('DTMF_START_DETECTED', ev.eventId);
    const s = this.emu.settings;
    const endChar = this.characterAttribute('dtmf:end-character', DTMF_DEFAULTS.endCharacter);
    const deletionChar = this.characterAttribute('dtmf:deletion-character', s.dtmfDeletionCharacter === 'none' ? null : s.dtmfDeletionCharacter);
    clearTimeout(this.dtmfTimer);
    if (ch === endChar) return this.dtmfTurn();
    if (ch === deletionChar) {
      // API_DTMFSpecification: it "clears the accumulated DTMF digits and immediately ends the input".
      this.dtmf = '';
      return this.dtmfTurn();
    }
    this.dtmf += ch;
    if (this.dtmf.length >= this.numberAttribute('dtmf:max-length', DTMF_DEFAULTS.maxLength)) return this.dtmfTurn();
    const ms = this.numberAttribute('dtmf:end-timeout-ms', s.dtmfEndTimeoutMs);
    this.dtmfTimer = setTimeout(() => this.enqueue(() => this.dtmfTurn()), ms);
    this.dtmfTimer.unref();
    return undefined;
  }

  dtmfTurn() {
    clearTimeout(this.dtmfTimer);
    const digits = this.dtmf;
    this.dtmf = '';
    this.emu.stats.turns++;
    this.session.log('turn', { mode: 'DTMF', transcript: digits });
    return this.turn('DTMF', this.sink ? 'sink' : digits, digits !== '');
  }

  onText(ev) {
    if (ev.text.length > MAX_TEXT_CHARS) {
      return this.fail('ValidationException', `Text input is limited to ${MAX_TEXT_CHARS} characters (got ${ev.text.length}).`);
    }
    if (this.ignoredOverPrompt('TextInputEvent')) return undefined;
    this.interrupt('TEXT_DETECTED', ev.eventId);
    this.emu.stats.turns++;
    this.session.log('turn', { mode: 'Text', transcript: ev.text });
    return this.turn('Text', this.sink ? 'sink' : ev.text, true);
  }

  // `heard`: the turn had input (speech, digits or text). Assumption: the API reference describes the
  // TranscriptEvent for voice; the emulator reports the input of every turn that had some, digits and text included,
  // and none for a turn without input.
  async turn(mode, transcript, heard) {
    if (this.fault && this.fault.muteTurn) {
      // The turn goes unanswered; the stream stays open.
      this.emu.log(`fault mute session=${this.session.id}`);
      this.emu.randomFaults.fired(this.session.id, this.fault);
      this.session.log('muted', {});
      this.nextRandomFault();
      return undefined;
    }
    await this.answerTurn(mode, transcript, heard);
    this.nextRandomFault();
    return undefined;
  }

  // The next turn's random fault replaces the last one; a fault set through the control API stays.
  nextRandomFault() {
    if (!this.emu.randomFaults.enabled() || (this.fault && !this.fault.randomKind)) return;
    this.fault = this.emu.randomFaults.choose(this.session.id, false, this.events);
    this.crcCorrupted = false;
  }

  answerTurn(mode, transcript, heard) {
    const reported = this.sink || (this.emu.settings.speechOnlyTranscripts ? mode === 'Speech' : heard) ? transcript : null;
    if (this.sink) {
      return this.respond(reported, {
        interpretations: [{ intent: { name: 'SinkIntent', slots: {}, state: 'Fulfilled', confirmationState: 'None' }, nluConfidence: { score: 1 } }],
        messages: [{ content: 'ok', contentType: 'PlainText' }],
        sessionState: { dialogAction: { type: 'Close' }, intent: { name: 'SinkIntent', slots: {}, state: 'Fulfilled', confirmationState: 'None' }, sessionAttributes: {} },
      }, mode);
    }
    const result = this.session.dialog.turn(transcript);
    return this.respond(reported, result, mode);
  }

  // Writes the events of one answer: transcript (speech turns only), intent result, text, and audio if asked for.
  async respond(transcript, result, mode) {
    if (transcript !== null) this.sendEvent('TranscriptEvent', { transcript, eventId: this.nextEventId() });
    const intentEvent = {
      interpretations: result.interpretations.slice(0, 5),
      sessionState: result.sessionState || this.session.dialog.sessionState(),
      sessionId: this.session.id,
      eventId: this.nextEventId(),
    };
    if (mode) intentEvent.inputMode = mode;
    if (this.requestAttributes) intentEvent.requestAttributes = this.requestAttributes;
    this.sendEvent('IntentResultEvent', intentEvent);
    const textId = this.nextEventId();
    this.sendEvent('TextResponseEvent', { messages: result.messages, eventId: textId });
    // A prompt the client plays (disablePlayback false): Lex listens again once its playback is reported complete.
    const prompt = !this.disablePlayback && result.messages.some((m) => m.content);
    if (this.responseFormat.kind === 'text') {
      if (prompt) this.playback = { eventId: textId };
      return;
    }
    const text = result.messages.map((m) => m.content).filter(Boolean).join(' ');
    const contentType = this.responseContentType();
    let lastId = null;
    if (text) {
      const audio = this.sink ? Buffer.alloc(1600) : await synthesize(text, this.responseFormat);
      for (let off = 0; off < audio.length; off += MAX_AUDIO_RESPONSE_CHUNK) {
        lastId = this.nextEventId();
        this.sendEvent('AudioResponseEvent', {
          audioChunk: audio.subarray(off, off + MAX_AUDIO_RESPONSE_CHUNK).toString('base64'),
          contentType,
          eventId: lastId,
        });
      }
    }
    // The end of the prompt's audio: a last event without audioChunk.
    const last = { contentType, eventId: this.nextEventId() };
    if (this.emu.settings.emptyFinalAudioChunk) last.audioChunk = '';
    this.sendEvent('AudioResponseEvent', last);
    if (prompt) this.playback = { eventId: lastId || textId };
  }

  responseContentType() {
    const f = this.responseFormat;
    if (f.kind === 'pcm') return `audio/pcm; sample-rate=${f.rate}`;
    return f.kind === 'ogg' ? 'audio/ogg' : 'audio/mpeg';
  }

  nextEventId() {
    this.session.eventCounter++;
    return `RESPONSE-${this.session.eventCounter}`;
  }

  sendEvent(type, payload) {
    const err = this.emu.lexModel.validate(this.emu.lexModel.eventShapeOf('StartConversationResponseEventStream', type), payload, type);
    if (err) throw new Error(`emulator built an invalid ${type}: ${err}`);
    this.write(encodeEvent(type, payload));
  }

  write(buf) {
    if (this.closed) return;
    const f = this.fault;
    if (f && typeof f.corruptCrcAfterEvents === 'number' && !this.crcCorrupted && this.events >= f.corruptCrcAfterEvents) {
      this.crcCorrupted = true;
      this.emu.randomFaults.fired(this.session.id, f);
      buf = Buffer.from(buf);
      buf[buf.length - 1] ^= 0xff; // the message CRC
    }
    const delay = f && f.delayMs > 0 ? f.delayMs : 0;
    if (delay) this.emu.randomFaults.fired(this.session.id, f);
    if (!delay) {
      if (!this.stream.destroyed && !this.stream.writableEnded) this.stream.write(buf);
      return;
    }
    this.sendQueue = this.sendQueue.then(
      () =>
        new Promise((resolve) =>
          setTimeout(() => {
            if (!this.stream.destroyed && !this.stream.writableEnded) this.stream.write(buf);
            resolve();
          }, delay),
        ),
    );
  }

  // An exception on the stream, then Lex ends the stream.
  fail(type, message) {
    if (this.closed) throw new StreamClosed();
    this.emu.log(`exception ${type} session=${this.session.id}: ${message}`);
    this.session.log('exception', { type, message });
    this.write(encodeException(type, message));
    this.end();
    throw new StreamClosed();
  }

  end() {
    if (this.closed) return;
    this.closed = true;
    this.sendQueue.then(() => {
      if (!this.stream.destroyed && !this.stream.writableEnded) this.stream.end();
    });
    clearInterval(this.heartbeat);
    clearTimeout(this.idleTimer);
    clearTimeout(this.dtmfTimer);
    // Once Lex has ended its side the conversation no longer counts against the quota or the session.
    this.emu.releaseStream(this);
  }

  // The client closed its side: speech or digits still collected make a last turn, then Lex closes its side too.
  async finish() {
    // Lex's signature check covers the whole stream: one that ends without the signed empty message may have
    // lost events at its end, so it is refused, as a broken chain is.
    this.logClientEnd();
    if (!this.signedEnd && !this.emu.settings.lenientStreamEnd) {
      this.emu.stats.unsignedStreamEnds++;
      return this.fail('AccessDeniedException', 'The event stream ended without its signed end message.');
    }
    if (this.detector && this.detector.speech) {
      const d = this.detector;
      this.detector = null;
      await this.audioTurn(d, false);
    }
    if (this.dtmf && !this.emu.settings.dropPendingDtmf) await this.dtmfTurn();
    this.end();
  }
}

function summarize(type, payload) {
  if (type === 'AudioInputEvent') {
    return {
      bytes: Buffer.from(payload.audioChunk || '', 'base64').length,
      contentType: payload.contentType,
      eventId: payload.eventId,
      clientTimestampMillis: payload.clientTimestampMillis,
    };
  }
  return payload;
}

module.exports = { Conversation, StreamClosed, MAX_AUDIO_EVENT_BYTES };

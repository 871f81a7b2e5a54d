'use strict';
// Parsing of Lex's audio content types and the energy detector that ends a turn on silence, both measured in
// audio time (bytes received), never in wall-clock time, so that a client sending faster than real time sees the
// same turns as one sending in real time.

// "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false" as Lex documents it
// (API_runtime_AudioInputEvent: 8 kHz only); `rates` widens the sample rates taken. Returns {rate} or a reason.
function parseInputContentType(value, rates = [8000]) {
  const parts = String(value).split(';').map((s) => s.trim()).filter(Boolean);
  if (!parts.length || parts[0].toLowerCase() !== 'audio/lpcm') return `unsupported audio content type '${value}'`;
  const p = {};
  for (const kv of parts.slice(1)) {
    const eq = kv.indexOf('=');
    if (eq < 0) return `malformed parameter '${kv}' in audio content type`;
    p[kv.slice(0, eq).trim().toLowerCase()] = kv.slice(eq + 1).trim().toLowerCase();
  }
  const rate = Number(p['sample-rate']);
  if (!rates.includes(rate)) return `sample-rate must be ${rates.join(' or ')} in '${value}'`;
  if (p['sample-size-bits'] !== '16') return `sample-size-bits must be 16 in '${value}'`;
  if (p['channel-count'] !== '1') return `channel-count must be 1 in '${value}'`;
  if (p['is-big-endian'] !== 'false') return `is-big-endian must be false in '${value}'`;
  return { rate };
}

const SPEECH_RMS = 300; // about -40 dBFS
const SPEECH_START_MS = 30;
const LEAD_IN_FRAMES = 10;
// Audio kept from before the speech while waiting for it: the lead-in and a margin. Older silence is dropped, so a
// client streaming silence while a prompt plays does not grow the buffer.
const KEEP_BEFORE_SPEECH_MS = 1000;

class TurnDetector {
  // startTimer false: no start timeout until armStartTimer() (Lex does not listen while its prompt plays).
  constructor({ rate, startTimeoutMs, endTimeoutMs, maxLengthMs, startTimer = true }) {
    this.rate = rate;
    this.startTimeoutMs = startTimeoutMs;
    this.endTimeoutMs = endTimeoutMs;
    this.maxLengthMs = maxLengthMs;
    this.frameBytes = (rate / 100) * 2;
    this.pending = Buffer.alloc(0);
    this.chunks = [];
    this.bytes = 0; // every byte pushed
    this.dropped = 0; // bytes dropped from the front of `chunks`
    this.speechRun = 0;
    this.silenceMs = 0;
    this.speech = false;
    this.speechStartByte = 0;
    this.speechOnsetByte = 0;
    this.frameIndex = 0;
    this.startOrigin = startTimer ? 0 : null;
  }

  get durationMs() {
    return this.ms(this.bytes);
  }

  ms(bytes) {
    return (bytes / 2 / this.rate) * 1000;
  }

  // Starts the start timeout from the audio received so far.
  armStartTimer() {
    if (this.startOrigin === null) this.startOrigin = this.bytes;
  }

  // Adds audio. Returns 'speech-start' the first time speech is heard, 'end' when the turn is over by silence,
  // 'no-input' when no speech came within the start timeout, 'max-length' when the speech reached the length
  // limit, else null.
  push(pcm) {
    this.chunks.push(pcm);
    this.bytes += pcm.length;
    this.pending = this.pending.length ? Buffer.concat([this.pending, pcm]) : pcm;
    let event = null;
    while (this.pending.length >= this.frameBytes) {
      const frame = this.pending.subarray(0, this.frameBytes);
      this.pending = this.pending.subarray(this.frameBytes);
      let sum = 0;
      for (let i = 0; i + 1 < frame.length; i += 2) {
        const s = frame.readInt16LE(i);
        sum += s * s;
      }
      const loud = Math.sqrt(sum / (frame.length / 2)) >= SPEECH_RMS;
      this.frameIndex++;
      if (!this.speech) {
        this.speechRun = loud ? this.speechRun + 10 : 0;
        if (this.speechRun >= SPEECH_START_MS) {
          this.speech = true;
          this.speechOnsetByte = (this.frameIndex - SPEECH_START_MS / 10) * this.frameBytes;
          // Where the loud run began, less a little lead-in.
          this.speechStartByte = Math.max(this.dropped, this.speechOnsetByte - LEAD_IN_FRAMES * this.frameBytes);
          this.silenceMs = 0;
          event = event || 'speech-start';
        }
      } else {
        this.silenceMs = loud ? 0 : this.silenceMs + 10;
        if (this.silenceMs >= this.endTimeoutMs) return 'end';
      }
    }
    if (!this.speech) {
      if (this.startOrigin !== null && this.ms(this.bytes - this.startOrigin) >= this.startTimeoutMs) return 'no-input';
      this.trim();
    } else if (this.ms(this.bytes - this.speechOnsetByte) >= this.maxLengthMs) return 'max-length';
    return event;
  }

  trim() {
    const keep = (this.rate / 1000) * KEEP_BEFORE_SPEECH_MS * 2;
    while (this.chunks.length > 1 && this.bytes - this.dropped - this.chunks[0].length >= keep) {
      this.dropped += this.chunks.shift().length;
    }
  }

  audio() {
    return Buffer.concat(this.chunks);
  }

  // The audio from just before the speech began: what the recogniser is given. The silence before it carries no
  // words, and the recogniser's running normalisation copes badly with a long stretch of digital silence.
  speechAudio() {
    return this.audio().subarray(this.speech ? this.speechStartByte - this.dropped : 0);
  }
}

module.exports = { parseInputContentType, TurnDetector };

'use strict';
// Parsing of Lex's audio content types and the energy detector that ends a turn on silence, both measured in
// audio time (bytes received), never in wall-clock time, so that a client sending faster than real time sees the
// same turns as one sending in real time.

// "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false" as Lex documents it.
// Returns {rate} or a reason string.
function parseInputContentType(value) {
  const parts = String(value).split(';').map((s) => s.trim()).filter(Boolean);
  if (!parts.length || parts[0].toLowerCase() !== 'audio/lpcm') return `unsupported audio content type '${value}'`;
  const p = {};
  for (const kv of parts.slice(1)) {
    const eq = kv.indexOf('=');
    if (eq < 0) return `malformed parameter '${kv}' in audio content type`;
    p[kv.slice(0, eq).trim().toLowerCase()] = kv.slice(eq + 1).trim().toLowerCase();
  }
  const rate = Number(p['sample-rate']);
  if (rate !== 8000 && rate !== 16000) return `sample-rate must be 8000 or 16000 in '${value}'`;
  if (p['sample-size-bits'] !== '16') return `sample-size-bits must be 16 in '${value}'`;
  if (p['channel-count'] !== '1') return `channel-count must be 1 in '${value}'`;
  if (p['is-big-endian'] !== 'false') return `is-big-endian must be false in '${value}'`;
  return { rate };
}

const SPEECH_RMS = 300; // about -40 dBFS
const SPEECH_START_MS = 30;
const LEAD_IN_FRAMES = 10;

class TurnDetector {
  constructor({ rate, startTimeoutMs, endTimeoutMs, maxLengthMs }) {
    this.rate = rate;
    this.startTimeoutMs = startTimeoutMs;
    this.endTimeoutMs = endTimeoutMs;
    this.maxLengthMs = maxLengthMs;
    this.frameBytes = (rate / 100) * 2;
    this.pending = Buffer.alloc(0);
    this.chunks = [];
    this.bytes = 0;
    this.speechRun = 0;
    this.silenceMs = 0;
    this.speech = false;
    this.speechStartByte = 0;
    this.frameIndex = 0;
  }

  get durationMs() {
    return (this.bytes / 2 / this.rate) * 1000;
  }

  // Adds audio. Returns 'speech-start' the first time speech is heard, 'end' when the turn is over by silence,
  // 'no-input' when no speech came within the start timeout, 'max-length' at the length limit, else null.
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
          // Where the loud run began, less a little lead-in.
          this.speechStartByte = Math.max(0, this.frameIndex - SPEECH_START_MS / 10 - LEAD_IN_FRAMES) * this.frameBytes;
          this.silenceMs = 0;
          event = event || 'speech-start';
        }
      } else {
        this.silenceMs = loud ? 0 : this.silenceMs + 10;
        if (this.silenceMs >= this.endTimeoutMs) return 'end';
      }
    }
    if (!this.speech && this.durationMs >= this.startTimeoutMs) return 'no-input';
    if (this.durationMs >= this.maxLengthMs) return 'max-length';
    return event;
  }

  audio() {
    return Buffer.concat(this.chunks);
  }

  // The audio from just before the speech began: what the recogniser is given. The silence before it carries no
  // words, and the recogniser's running normalisation copes badly with a long stretch of digital silence.
  speechAudio() {
    return this.audio().subarray(this.speech ? this.speechStartByte : 0);
  }
}

module.exports = { parseInputContentType, TurnDetector };

'use strict';
// Every server-wide setting in one table: its key (config JSON and POST /_emulator/settings), its command-line
// option, its type and default. The defaults are the documented behaviour of the Lex V2 runtime; the boolean
// settings at the end each bring back an older, looser behaviour of this emulator for a client that needs it.
// Pages named below are AWS's: the Lex V2 API reference (APIReference/API_runtime_<Shape>) and developer guide
// (dg/<page>). A figure the documentation does not give is marked as an assumption.

const { parseKinds } = require('./randomfaults');

const KNOBS = [
  { key: 'region', flag: 'region', type: 'string', def: null, arg: 'NAME', help: 'accept only this signing region, or these (comma-separated; the first is announced) (default: any)' },
  // dg/quotas: concurrent conversations per bot alias; the draft alias TSTALIASID has its own, smaller quota.
  { key: 'aliasQuota', flag: 'alias-quota', type: 'number', def: 25, arg: 'N', help: 'concurrent conversations per bot alias' },
  { key: 'testAliasQuota', flag: 'test-alias-quota', type: 'number', def: 2, arg: 'N', help: 'concurrent conversations on TSTALIASID' },
  { key: 'throttleAfter', flag: 'throttle-after', type: 'number', def: 0, arg: 'K', help: 'ThrottlingException once K streams are open on an alias (0: off)' },
  // Assumption: the documentation gives no idle limit for a stream.
  { key: 'idleTimeoutMs', flag: 'idle-timeout-ms', type: 'number', def: 60000, arg: 'MS', help: 'end a stream after MS without client events (0: never)' },
  // Assumption: API_runtime_HeartbeatEvent says why Lex sends it, not how often.
  { key: 'heartbeatMs', flag: 'heartbeat-ms', type: 'number', def: 10000, arg: 'MS', help: 'HeartbeatEvent interval (0: none)' },
  { key: 'maxConcurrentStreams', flag: 'max-concurrent-streams', type: 'number', def: 100, arg: 'N', help: 'SETTINGS_MAX_CONCURRENT_STREAMS' },
  // dg/session-attribs-speech: start-timeout-ms 4000, end-timeout-ms 640, max-length-ms 13000 with at most 15000;
  // DTMF end-character '#', deletion-character '*', end-timeout-ms 5000, max-length 1024 (the session attributes
  // x-amz-lex:<input>:<behaviour>:<intent>:<slot> override these per conversation).
  { key: 'startTimeoutMs', flag: 'start-timeout-ms', type: 'number', def: 4000, arg: 'MS', help: 'no speech this long after listening starts: a turn without input' },
  { key: 'endTimeoutMs', flag: 'end-timeout-ms', type: 'number', def: 640, arg: 'MS', help: 'silence after speech that ends a turn' },
  { key: 'maxLengthMs', flag: 'max-length-ms', type: 'number', def: 13000, arg: 'MS', help: 'speech this long ends a turn' },
  { key: 'maxLengthLimitMs', flag: 'max-length-limit-ms', type: 'number', def: 15000, arg: 'MS', help: 'larger max-length-ms attributes are refused (0: no limit)' },
  { key: 'dtmfEndTimeoutMs', flag: 'dtmf-end-timeout-ms', type: 'number', def: 5000, arg: 'MS', help: 'pause after a key that ends DTMF input' },
  { key: 'dtmfDeletionCharacter', flag: 'dtmf-deletion-character', type: 'string', def: '*', arg: 'C', help: "key that clears the digits and ends the input ('none': no such key)" },
  { key: 'asr', flag: 'asr', type: 'string', def: 'auto', arg: 'auto|none', values: ['auto', 'none'], help: 'pocketsphinx when installed, or transcripts from scripts only' },
  { key: 'sink', flag: 'sink', type: 'boolean', def: false, help: 'load-test mode: framing checked, fixed answer per turn' },
  { key: 'sinkVerifyEvery', flag: 'sink-verify-every', type: 'number', def: 1, arg: 'N', help: 'in sink mode verify one chunk signature in N (0: none)' },
  { key: 'stsDurationSeconds', flag: 'sts-duration-seconds', type: 'number', def: 0, arg: 'S', help: 'lifetime of every credential STS and the metadata endpoints issue' },
  // Soak runs: a random fault per turn (src/randomfaults.js).
  { key: 'faultRate', flag: 'fault-rate', type: 'number', def: 0, arg: 'P', help: 'share of turns (0 to 1) that get a random fault (0: off)' },
  { key: 'faultSeed', flag: 'fault-seed', type: 'number', def: 1, arg: 'N', help: 'seed of the random faults' },
  { key: 'faultKinds', flag: 'fault-kinds', type: 'string', def: null, arg: 'LIST', help: 'kind[:weight],... of the random faults (default: all kinds)' },
  { key: 'faultLog', flag: 'fault-log', type: 'string', def: null, arg: 'FILE', help: 'append a JSON line per random fault chosen and per fault that acted' },
  { key: 'quiet', flag: 'quiet', type: 'boolean', def: false, help: 'no log lines on stderr' },

  // Older behaviours, each off by default.
  // API_runtime_AudioInputEvent: Lex "accumulates audio chunks until it recognizes a natural pause in speech"; the
  // API has no end-of-input marker, so an empty audio event means nothing.
  { key: 'emptyAudioEndsTurn', flag: 'empty-audio-ends-turn', type: 'boolean', def: false, help: 'an empty AudioInputEvent ends the turn' },
  // API_runtime_AudioInputEvent: "You must use 8 KHz PCM 16-bit mono-channel little-endian format".
  { key: 'accept16k', flag: 'accept-16k', type: 'boolean', def: false, help: 'accept sample-rate=16000 input audio too' },
  // API_runtime_ConfigurationEvent (disablePlayback) and API_runtime_PlaybackCompletionEvent: with playback on,
  // Lex waits for the client to finish a prompt before it listens.
  { key: 'noPlaybackWait', flag: 'no-playback-wait', type: 'boolean', def: false, help: 'listen at once after a prompt, without PlaybackCompletionEvent' },
  // API_runtime_StartConversation (conversationMode): AUDIO takes audio and DTMF, TEXT only text.
  { key: 'anyInputMode', flag: 'any-input-mode', type: 'boolean', def: false, help: 'accept every kind of input whatever the conversation mode' },
  { key: 'speechOnlyTranscripts', flag: 'speech-only-transcripts', type: 'boolean', def: false, help: 'TranscriptEvent for speech turns only, empty ones included' },
  // dg/session-attribs-speech: keys are x-amz-lex:<InputType>:<BehaviorName>:<IntentName>:<SlotName>.
  { key: 'bareSessionAttributes', flag: 'bare-session-attributes', type: 'boolean', def: false, help: 'also read x-amz-lex:<input>:<behaviour> without intent and slot' },
  // API_runtime_DisconnectionEvent: sending it "is optional, but can help identify a conversation in logs"; the
  // stream ends when the client ends its side.
  { key: 'endOnDisconnect', flag: 'end-on-disconnect', type: 'boolean', def: false, help: 'end the stream at a DisconnectionEvent' },
  // The AWS SDKs end a signed event stream with an empty signed message before END_STREAM; Lex's check of the
  // signature chain expects it.
  { key: 'lenientStreamEnd', flag: 'lenient-stream-end', type: 'boolean', def: false, help: 'a stream that ends without the signed empty message is taken as ended' },
  // The service model lists only AccessDenied, Validation, Throttling and InternalServer as errors of the
  // operation; ResourceNotFound and Conflict are members of the response event stream.
  { key: 'notFoundAsHttp', flag: 'not-found-http', type: 'boolean', def: false, help: 'unknown bot, alias or locale: HTTP 404 instead of an exception event' },
  { key: 'emptyFinalAudioChunk', flag: 'empty-final-audio-chunk', type: 'boolean', def: false, help: "end of a spoken prompt: audioChunk '' instead of no audioChunk" },
  { key: 'dropPendingDtmf', flag: 'drop-pending-dtmf', type: 'boolean', def: false, help: 'digits pending when the client ends its side make no turn' },
];

const DEFAULT_SETTINGS = Object.fromEntries(KNOBS.map((k) => [k.key, k.def]));
const BY_KEY = new Map(KNOBS.map((k) => [k.key, k]));
const BY_FLAG = new Map(KNOBS.map((k) => [k.flag, k]));

// Converts a value from the command line (string), a config file or the control API (JSON) to the setting's type.
// Throws with a message naming the option.
function coerce(knob, value) {
  if (knob.type === 'boolean') {
    if (value === true || value === 'true') return true;
    if (value === false || value === 'false') return false;
    throw new Error(`--${knob.flag} wants true or false`);
  }
  if (knob.type === 'number') {
    const n = Number(value);
    if (value === '' || value === null || !Number.isFinite(n) || n < 0) throw new Error(`--${knob.flag} wants a number`);
    return n;
  }
  const s = value === null ? null : String(value);
  if (knob.values && !knob.values.includes(s)) throw new Error(`--${knob.flag} wants ${knob.values.join(' or ')}`);
  if (knob.key === 'faultKinds' && s !== null) parseKinds(s);
  if (knob.key === 'dtmfDeletionCharacter' && s !== 'none' && !/^[A-D0-9#*]$/.test(s)) {
    throw new Error(`--${knob.flag} wants one of A-D, 0-9, # and *, or none`);
  }
  return s;
}

// Applies {key: value} (setting keys) to `settings`; unknown keys are an error.
function applySettings(settings, values) {
  for (const [k, v] of Object.entries(values)) {
    const knob = BY_KEY.get(k);
    if (!knob) throw new Error(`unknown setting ${k}`);
    settings[k] = coerce(knob, v);
  }
  return settings;
}

function usageLines() {
  return KNOBS.map((k) => {
    const left = `  --${k.flag}${k.arg ? ` ${k.arg}` : ''}`;
    const def = k.type === 'boolean' || k.def === null ? '' : ` (default ${k.def})`;
    return `${left.padEnd(36)} ${k.help}${def}`;
  });
}

module.exports = { KNOBS, DEFAULT_SETTINGS, BY_FLAG, BY_KEY, coerce, applySettings, usageLines };

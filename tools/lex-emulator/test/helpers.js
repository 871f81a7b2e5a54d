'use strict';
// Test fixtures: a real emulator process, the official AWS SDK clients pointed at it, and speech made with
// espeak-ng and sox.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const readline = require('readline');
const http2 = require('http2');
const { LexRuntimeV2Client } = require('@aws-sdk/client-lex-runtime-v2');
const { NodeHttp2Handler } = require('@smithy/node-http-handler');

const ROOT = path.resolve(__dirname, '..');
const BIN = path.join(ROOT, 'bin', 'lex-emulator');
const BOTS = path.join(ROOT, 'bots');

const madeStateDirs = [];
process.on('exit', () => {
  for (const d of madeStateDirs) fs.rmSync(d, { recursive: true, force: true });
});

async function startEmulator(args = [], { stateDir } = {}) {
  const state = stateDir || fs.mkdtempSync(path.join(os.tmpdir(), 'lexemu-test-'));
  if (!stateDir) madeStateDirs.push(state);
  const child = spawn(process.execPath, [BIN, '--listen', '127.0.0.1:0', '--state', state, '--bots', BOTS, ...(process.env.LEX_EMULATOR_LOG ? [] : ['--quiet']), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const rl = readline.createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`emulator exited with ${code}`)));
    rl.once('line', resolve);
  });
  const info = JSON.parse(line);
  info.stateDir = state;
  info.ca = fs.readFileSync(info.caCert);
  info.stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    });
  info.control = (method, p, body) => control(info, method, p, body);
  return info;
}

// The control API over HTTP/2, trusting the emulator's CA.
function control(info, method, p, body) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(info.endpoint, { ca: info.ca });
    client.on('error', reject);
    const req = client.request({ ':method': method, ':path': p, 'x-emulator-token': info.controlToken, 'content-type': 'application/json' });
    const chunks = [];
    let status;
    req.on('response', (h) => (status = h[':status']));
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      client.close();
      const text = Buffer.concat(chunks).toString('utf8');
      resolve({ status, body: text ? JSON.parse(text) : null });
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

function lexClient(info, overrides = {}) {
  return new LexRuntimeV2Client({
    region: overrides.region || info.region,
    endpoint: info.endpoint,
    credentials: overrides.credentials || info.credentials,
    requestHandler: new NodeHttp2Handler({ nodeHttp2ConnectOptions: { ca: info.ca } }),
    maxAttempts: 1,
    ...overrides.config,
  });
}

// An input event queue the test drives: push events, then end(); the SDK reads it as its async iterable.
class EventQueue {
  constructor() {
    this.items = [];
    this.waiters = [];
    this.done = false;
  }
  push(ev) {
    const w = this.waiters.shift();
    if (w) w({ value: ev, done: false });
    else this.items.push(ev);
  }
  end() {
    this.done = true;
    for (const w of this.waiters.splice(0)) w({ value: undefined, done: true });
  }
  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this.items.length) return Promise.resolve({ value: this.items.shift(), done: false });
        if (this.done) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => this.waiters.push(resolve));
      },
      return: () => Promise.resolve({ value: undefined, done: true }),
    };
  }
}

function eventType(ev) {
  return Object.keys(ev).find((k) => k !== '$unknown');
}

// The event types of a list, heartbeats left out (they may come between any two events).
function types(events) {
  return events.map(eventType).filter((t) => t !== 'HeartbeatEvent');
}

// Heartbeats are on in every suite, often enough to fall inside most conversations.
const HEARTBEAT = ['--heartbeat-ms', '200'];

const speechCache = new Map();
// 16-bit mono little-endian PCM of `text` spoken by espeak-ng, with `silenceMs` of silence after it.
function speech(text, rate = 8000, silenceMs = 1000) {
  const key = `${text}|${rate}|${silenceMs}`;
  if (!speechCache.has(key)) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lexemu-speech-'));
    const wav = path.join(dir, 's.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', wav, '--', text]);
    const pcm = execFileSync('sox', [wav, '-t', 'raw', '-r', String(rate), '-e', 'signed', '-b', '16', '-c', '1', '-L', '-']);
    fs.rmSync(dir, { recursive: true, force: true });
    speechCache.set(key, Buffer.concat([pcm, Buffer.alloc((rate / 1000) * silenceMs * 2)]));
  }
  return speechCache.get(key);
}

function audioContentType(rate = 8000) {
  return `audio/lpcm; sample-rate=${rate}; sample-size-bits=16; channel-count=1; is-big-endian=false`;
}

function pushAudio(queue, pcm, rate = 8000, size = 320) {
  for (let off = 0; off < pcm.length; off += size) {
    queue.push({ AudioInputEvent: { audioChunk: new Uint8Array(pcm.subarray(off, off + size)), contentType: audioContentType(rate) } });
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Output events of one conversation, read in the background as they come, so a test can wait for an event with a
// time limit without losing what arrives later.
class EventReader {
  constructor(pending) {
    this.items = [];
    this.waiters = [];
    this.done = false;
    this.error = null;
    pending.then(
      async (out) => {
        try {
          for await (const ev of out.responseEventStream) {
            this.items.push(ev);
            this.wake();
          }
        } catch (e) {
          this.error = e;
        }
        this.done = true;
        this.wake();
      },
      (e) => {
        this.error = e;
        this.done = true;
        this.wake();
      },
    );
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Takes the events up to and including the first of `type`. Without `timeoutMs` it waits as long as it takes
  // and at the end of the stream returns what there was; with it, null when the time runs out.
  async until(type, { timeoutMs } = {}) {
    const deadline = timeoutMs ? Date.now() + timeoutMs : null;
    for (;;) {
      const i = this.items.findIndex((e) => eventType(e) === type);
      if (i >= 0) return this.items.splice(0, i + 1);
      if (this.error) throw this.error;
      if (this.done) return this.items.splice(0);
      const left = deadline === null ? null : deadline - Date.now();
      if (left !== null && left <= 0) return null;
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        if (left !== null) setTimeout(resolve, left);
      });
    }
  }

  // Everything to the end of the stream.
  async rest() {
    while (!this.done) await new Promise((resolve) => this.waiters.push(resolve));
    if (this.error) throw this.error;
    return this.items.splice(0);
  }
}

module.exports = { startEmulator, lexClient, EventQueue, eventType, types, speech, audioContentType, pushAudio, control, sleep, HEARTBEAT };

// Opens a StartConversation with the SDK in `mode` (AUDIO or TEXT). The SDK resolves the command only once Lex's
// first event arrives, so the caller pushes its input before awaiting anything.
function converse(info, { botId = 'ORDERBOT01', aliasId = 'TSTALIASID', localeId = 'en_US', sessionId, config, client, mode = 'AUDIO' } = {}) {
  const { StartConversationCommand } = require('@aws-sdk/client-lex-runtime-v2');
  const q = new EventQueue();
  q.push({ ConfigurationEvent: config || { responseContentType: 'text/plain; charset=utf-8' } });
  const pending = (client || lexClient(info)).send(
    new StartConversationCommand({ botId, botAliasId: aliasId, localeId, sessionId, conversationMode: mode, requestEventStream: q }),
  );
  const reader = new EventReader(pending);
  // Streams `pcm`, then silence at four times real time, as a telephone client streams until Lex answers (a
  // TextResponseEvent) or `maxMs` of silence has gone; returns the events read, or null without an answer.
  const speakUntilAnswer = async (pcm, { rate = 8000, maxMs = 20000 } = {}) => {
    pushAudio(q, pcm, rate);
    const silence = Buffer.alloc((rate / 1000) * 80 * 2);
    for (let sent = 0; sent < maxMs; sent += 80) {
      const evs = await reader.until('TextResponseEvent', { timeoutMs: 20 });
      if (evs) return evs;
      pushAudio(q, silence, rate);
    }
    return reader.until('TextResponseEvent', { timeoutMs: 2000 });
  };
  return {
    q,
    pending,
    until: (type, opts) => reader.until(type, opts),
    rest: () => reader.rest(),
    speakUntilAnswer,
    get ended() {
      return reader.done;
    },
  };
}

module.exports.converse = converse;

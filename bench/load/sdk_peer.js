'use strict';
// The AWS SDK for JavaScript doing the load run's work: N StartConversation streams, unmodified client
// with its default Node runtime configuration, each streaming the same 8 kHz audio in real time (one
// 320-byte AudioInputEvent per 20 ms, paced by one 10 ms timer for all streams, as a gateway would),
// then the end of input, waiting for Lex's TextResponseEvent, and starting over, for S seconds.
// Prints one JSON line: CPU seconds per stream-second over the measured window, turns completed and failed.
//   NODE_PATH=tools/lex-emulator/node_modules NODE_EXTRA_CA_CERTS=ca.pem \
//   node sdk_peer.js ENDPOINT STREAMS SECONDS PCM_FILE(8 kHz s16le)   (credentials from the environment)
const fs = require('fs');
const { LexRuntimeV2Client, StartConversationCommand } = require('@aws-sdk/client-lex-runtime-v2');

const [endpoint, streamsArg, secondsArg, pcmFile] = process.argv.slice(2);
const STREAMS = Number(streamsArg);
const SECONDS = Number(secondsArg);
const CT = 'audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false';
// The clip, then the second of silence a detector waits for before it ends the input.
const pcm = Buffer.concat([fs.readFileSync(pcmFile), Buffer.alloc(16000)]);
const CHUNKS = Math.ceil(pcm.length / 320);

class Queue {
  constructor() { this.items = []; this.waiter = null; this.done = false; }
  push(v) { if (this.waiter) { const w = this.waiter; this.waiter = null; w({ value: v, done: false }); } else this.items.push(v); }
  end() { this.done = true; if (this.waiter) { const w = this.waiter; this.waiter = null; w({ value: undefined, done: true }); } }
  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this.items.length) return Promise.resolve({ value: this.items.shift(), done: false });
        if (this.done) return Promise.resolve({ value: undefined, done: true });
        return new Promise((r) => { this.waiter = r; });
      },
      return: () => Promise.resolve({ value: undefined, done: true }),
    };
  }
}

const client = new LexRuntimeV2Client({ endpoint });
let completed = 0, failed = 0, inWindow = 0, measuring = false, stopping = false;
const convs = [];

function open(i) {
  const q = new Queue();
  q.push({ ConfigurationEvent: { responseContentType: 'text/plain; charset=utf-8' } });
  const c = { q, next: 0, streaming: false, tickParity: i % 2 };
  client
    .send(new StartConversationCommand({ botId: 'SINKBOT001', botAliasId: 'SINKALIAS1', localeId: 'en_US', sessionId: `peer${i}-${process.pid}`, conversationMode: 'AUDIO', requestEventStream: q }))
    .then(async (out) => {
      for await (const ev of out.responseEventStream) {
        if (ev.TextResponseEvent) {
          completed++;
          if (measuring) inWindow++;
          if (!stopping) { c.next = 0; c.streaming = true; }
        }
      }
    })
    .catch(() => { failed++; c.streaming = false; });
  return c;
}

const t0 = Date.now();
for (let i = 0; i < STREAMS; i++) convs.push(open(i));
// First turns spread over one clip so that they do not end together.
convs.forEach((c, i) => setTimeout(() => { c.streaming = true; }, Math.floor((i * CHUNKS * 20) / STREAMS)));
let tick = 0;
const timer = setInterval(() => {
  tick++;
  for (const c of convs) {
    if (!c.streaming || (tick & 1) !== c.tickParity) continue;
    if (c.next < CHUNKS) {
      c.q.push({ AudioInputEvent: { audioChunk: pcm.subarray(c.next * 320, (c.next + 1) * 320), contentType: CT } });
      c.next++;
    } else {
      c.q.push({ AudioInputEvent: { contentType: CT } });
      c.streaming = false;
    }
  }
}, 10);

const rampMs = CHUNKS * 20 + 2000;
let cpu0, wall0;
setTimeout(() => {
  measuring = true;
  cpu0 = process.cpuUsage();
  wall0 = process.hrtime.bigint();
  setTimeout(() => {
    measuring = false;
    const used = process.cpuUsage(cpu0);
    const wall = Number(process.hrtime.bigint() - wall0) / 1e9;
    const cpu = (used.user + used.system) / 1e6;
    stopping = true;
    clearInterval(timer);
    const result = { streams: STREAMS, seconds: wall, cpu_seconds: cpu, cpu_per_stream_second: cpu / (STREAMS * wall), completed, completed_in_window: inWindow, failed, node: process.version };
    process.stdout.write(`${JSON.stringify(result)}\n`, () => process.exit(0));
  }, SECONDS * 1000);
}, rampMs);
void t0;

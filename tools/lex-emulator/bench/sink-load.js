'use strict';
// How many signed audio events per second the emulator takes in sink mode, with every chunk signature checked and
// with one in eight checked, side by side in one run. Loopback only; bounded in streams and events.
//   node bench/sink-load.js [streams=40] [eventsPerStream=400]
const { startEmulator } = require('../test/helpers');
const { RawConversation, innerMessage } = require('../test/rawclient');

const STREAMS = Number(process.argv[2] || 40);
const EVENTS = Number(process.argv[3] || 400);
const CT = 'audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false';

async function run(verifyEvery) {
  const info = await startEmulator(['--sink', '--sink-verify-every', String(verifyEvery), '--heartbeat-ms', '0', '--alias-quota', String(STREAMS + 1)]);
  try {
    // Signing is the client's cost, not the emulator's: sign everything before the clock starts.
    const convs = [];
    for (let s = 0; s < STREAMS; s++) {
      const c = await new RawConversation(info, { botId: 'SINKBOT001', aliasId: 'SINK', sessionId: `sink-${verifyEvery}-${s}` }).open();
      const frames = [await c.envelope(innerMessage('ConfigurationEvent', { responseContentType: 'text/plain; charset=utf-8' }))];
      const audio = innerMessage('AudioInputEvent', { audioChunk: Buffer.alloc(320, 7).toString('base64'), contentType: CT });
      for (let e = 0; e < EVENTS; e++) frames.push(await c.envelope(audio));
      frames.push(await c.envelope(innerMessage('AudioInputEvent', { contentType: CT })));
      convs.push({ c, frames });
    }
    const t0 = process.hrtime.bigint();
    for (const { c, frames } of convs) {
      for (const f of frames) c.writeRaw(f);
      c.end();
    }
    const results = await Promise.all(convs.map(({ c }) => c.result()));
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    const answered = results.filter((r) => r.messages.some((m) => m.name === 'TextResponseEvent')).length;
    const exceptions = results.filter((r) => r.messages.some((m) => m.type === 'exception')).length;
    const events = STREAMS * (EVENTS + 2);
    return { verifyEvery, streams: STREAMS, events, ms: Math.round(ms), eventsPerSecond: Math.round((events / ms) * 1000), answered, exceptions };
  } finally {
    await info.stop();
  }
}

(async () => {
  for (const every of [1, 8]) console.log(JSON.stringify(await run(every)));
})();

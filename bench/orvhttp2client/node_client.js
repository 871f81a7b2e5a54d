// Node's HTTP/2 client doing what the benchmark asks of ours: N streams over as many TLS sessions as ours
// opens (100 streams each), each sent one 400-byte DATA item every 10 ms for the given seconds. Prints the
// CPU time (microseconds) the process spent while pacing, measured from the first item to the last.
'use strict';
const http2 = require('http2');
const fs = require('fs');
const [port, count, seconds, caFile] = process.argv.slice(2);
const n = Number(count);
// Streams beyond the peer's limit would wait; the sink allows far more than any case opens.
const ca = fs.readFileSync(caFile);
const sessions = [];
for (let i = 0; i < Math.ceil(n / 100); i++) {
  sessions.push(http2.connect(`https://localhost:${port}`, { ca, peerMaxConcurrentStreams: 100000 }));
}
const item = Buffer.alloc(400, 0x61);
const streams = [];
let ready = 0;
for (let i = 0; i < n; i++) {
  const s = sessions[Math.floor(i / 100)].request({ ':method': 'POST', ':path': '/sink', 'accept': '*/*' }, { endStream: false });
  s.on('response', () => { if (++ready === n) start(); });
  s.on('error', () => {});
  streams.push(s);
}
function start() {
  const begin = process.cpuUsage();
  const t0 = Date.now();
  const timer = setInterval(() => {
    for (const s of streams) s.write(item);
    if (Date.now() - t0 >= Number(seconds) * 1000) {
      clearInterval(timer);
      const used = process.cpuUsage(begin);
      // Writes to a pipe are asynchronous: exit only once the figure is out.
      process.stdout.write(`${used.user + used.system}\n`, () => {
        for (const s of streams) s.close(http2.constants.NGHTTP2_NO_ERROR);
        for (const session of sessions) session.close();
      });
    }
  }, 10);
}

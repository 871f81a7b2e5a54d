'use strict';
// Several Lex emulator processes behind one port (Node's cluster module hands each new connection to
// the next worker), so that the emulator is not the bottleneck of a load run. Prints the first
// worker's announcement with "pids" (this process first, then the workers) added, then serves until
// SIGTERM or the end of stdin.
//   node emulator-cluster.js WORKERS [emulator options...]   (--listen HOST:PORT with a fixed port)
const cluster = require('cluster');
const net = require('net');
const path = require('path');
const readline = require('readline');

const BIN = path.join(__dirname, '..', '..', 'tools', 'lex-emulator', 'bin', 'lex-emulator');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function main() {
  const workers = Math.max(1, Number(process.argv[2]) || 1);
  let args = process.argv.slice(3);
  if (!args.includes('--listen')) args = ['--listen', `127.0.0.1:${await freePort()}`, ...args];
  cluster.setupPrimary({ exec: BIN, args, silent: true });
  const started = [];
  const fork = () =>
    new Promise((resolve, reject) => {
      const w = cluster.fork();
      w.process.stderr.pipe(process.stderr);
      w.once('exit', (code) => reject(new Error(`emulator worker exited with ${code}`)));
      readline.createInterface({ input: w.process.stdout }).once('line', (line) => resolve({ w, line }));
    });
  // The first one makes the state folder (CA, keys); the others reuse it.
  started.push(await fork());
  for (let i = 1; i < workers; i++) started.push(await fork());
  const info = JSON.parse(started[0].line);
  info.pids = [process.pid, ...started.map((s) => s.w.process.pid)];
  info.workers = workers;
  process.stdout.write(`${JSON.stringify(info)}\n`);
  const stop = () => {
    for (const { w } of started) w.process.kill('SIGTERM');
    setTimeout(() => process.exit(0), 500);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', () => {});
  process.stdin.resume();
}

main().catch((e) => {
  process.stderr.write(`emulator-cluster: ${e.stack || e}\n`);
  process.exit(1);
});

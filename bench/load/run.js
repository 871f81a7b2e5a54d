'use strict';
// The load run side by side: a sink-mode Lex emulator (several processes behind one port), then
// `ovslex-host bench` and the AWS SDK for JavaScript (sdk_peer.js) doing the same N conversations of the
// same audio in real time against it, one after the other. Prints one table (or --json).
//   node bench/load/run.js --build DIR [--channels N] [--seconds S] [--rate 8000|16000] [--workers K]
//                          [--cpus LIST] [--emulator-cpus LIST] [--no-peer] [--json]
// --cpus pins the plug-in's process and the peer (taskset -c LIST), --emulator-cpus the emulator.
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn, execFileSync } = require('child_process');

const SRC = path.resolve(__dirname, '..', '..');
const opts = { build: path.join(SRC, 'build'), channels: 100, seconds: 15, rate: 16000, workers: 0, cpus: '', emulatorCpus: '', peer: true, json: false };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const val = () => argv[++i];
  if (a === '--build') opts.build = path.resolve(val());
  else if (a === '--channels') opts.channels = Number(val());
  else if (a === '--seconds') opts.seconds = Number(val());
  else if (a === '--rate') opts.rate = Number(val());
  else if (a === '--workers') opts.workers = Number(val());
  else if (a === '--cpus') opts.cpus = val();
  else if (a === '--emulator-cpus') opts.emulatorCpus = val();
  else if (a === '--no-peer') opts.peer = false;
  else if (a === '--json') opts.json = true;
  else throw new Error(`unknown option ${a}`);
}
// About 250 conversations per emulator process keeps each well under one core.
if (!opts.workers) opts.workers = Math.max(1, Math.min(8, Math.ceil(opts.channels / 250)));

const pinned = (cpus, cmd, args) => (cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);

function run(cmd, args, env) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => resolve({ code, out, err }));
  });
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ovslex-load-'));
  try {
    const wav = path.join(work, 'speech.wav');
    execFileSync('espeak-ng', ['-w', wav, 'i would like to order a large pizza']);
    const raw8k = path.join(work, 'speech-8k.raw');
    execFileSync('sox', [wav, '-t', 'raw', '-r', '8000', '-e', 'signed', '-b', '16', '-c', '1', '-L', raw8k]);

    // The emulator's own end-pointing waits longer than the plug-in's detector, so the detector ends each turn.
    const emuArgs = [path.join(__dirname, 'emulator-cluster.js'), String(opts.workers), '--state', path.join(work, 'emulator'), '--sink', '--quiet',
      '--heartbeat-ms', '0', '--alias-quota', '1000000', '--test-alias-quota', '1000000', '--idle-timeout-ms', '0',
      '--sink-verify-every', '8', '--end-timeout-ms', '4000', '--max-concurrent-streams', '100000'];
    const [ecmd, eargs] = pinned(opts.emulatorCpus, process.execPath, emuArgs);
    const emu = spawn(ecmd, eargs, { stdio: ['pipe', 'pipe', 'inherit'] });
    const info = JSON.parse(await new Promise((resolve, reject) => {
      emu.once('exit', (c) => reject(new Error(`emulator exited with ${c}`)));
      readline.createInterface({ input: emu.stdout }).once('line', resolve);
    }));
    const env = {
      AWS_ACCESS_KEY_ID: info.credentials.accessKeyId, AWS_SECRET_ACCESS_KEY: info.credentials.secretAccessKey,
      AWS_REGION: info.region, AWS_CA_BUNDLE: info.caCert, SSL_CERT_FILE: info.caCert, AWS_EC2_METADATA_DISABLED: 'true',
    };
    const root = path.join(work, 'root');
    fs.mkdirSync(path.join(root, 'conf'), { recursive: true });
    const conf = fs.readFileSync(path.join(SRC, 'conf', 'ovslex.xml'), 'utf8').replace(/endpoint-override="[^"]*"/, `endpoint-override="${info.endpoint}"`);
    fs.writeFileSync(path.join(root, 'conf', 'ovslex.xml'), conf);

    const host = path.join(opts.build, 'tools', 'ovslex-host', 'ovslex-host');
    const [hcmd, hargs] = pinned(opts.cpus, host, ['bench', '--root', root, '--channels', String(opts.channels), '--seconds', String(opts.seconds),
      '--rate', String(opts.rate), '--audio', wav, '--emulator-pid', String(info.pids[0]), '--json', '--no-progress']);
    const ours = await run(hcmd, hargs, env);
    let plugin = null;
    try { plugin = JSON.parse(ours.out.trim().split('\n').pop()); } catch (e) { /* reported below */ }
    if (!plugin) process.stderr.write(`ovslex-host bench failed (${ours.code}):\n${ours.err}\n`);
    else if (ours.err.trim()) process.stderr.write(ours.err);

    let peer = null;
    if (opts.peer) {
      const [pcmd, pargs] = pinned(opts.cpus, process.execPath, [path.join(__dirname, 'sdk_peer.js'), info.endpoint, String(opts.channels), String(opts.seconds), raw8k]);
      const r = await run(pcmd, pargs, { ...env, NODE_PATH: path.join(SRC, 'tools', 'lex-emulator', 'node_modules'), NODE_EXTRA_CA_CERTS: info.caCert, NODE_NO_WARNINGS: '1' });
      try { peer = JSON.parse(r.out.trim().split('\n').pop()); } catch (e) { process.stderr.write(`sdk peer failed (${r.code}):\n${r.err}\n`); }
    }
    emu.stdin.end();
    emu.kill('SIGTERM');

    const result = { cores: os.cpus().length, cpus: opts.cpus || 'all', emulator_workers: opts.workers, plugin, sdk: peer,
      cpu_ratio_sdk_over_plugin: plugin && peer ? peer.cpu_per_stream_second / plugin.cpu_per_channel_second : null };
    if (opts.json) {
      process.stdout.write(`${JSON.stringify(result)}\n`);
    } else if (plugin) {
      const f = (v, d = 3) => (v === null || v === undefined ? '-' : Number(v).toFixed(d));
      const lines = [
        `load run: ${plugin.channels} channels at ${plugin.rate} Hz, ${f(plugin.seconds, 1)} s, ${result.cores} cores (${result.cpus} used), emulator ${opts.workers} processes`,
        `  media tick p50/p99/max            ${f(plugin.tick_ms.p50)} / ${f(plugin.tick_ms.p99)} / ${f(plugin.tick_ms.max)} ms`,
        `  CPU per channel-second            plug-in ${f(plugin.cpu_per_channel_second, 6)} s` + (peer ? `   SDK ${f(peer.cpu_per_stream_second, 6)} s   ratio ${f(result.cpu_ratio_sdk_over_plugin, 1)}x` : ''),
        `  busy: worker / HTTP/2 / media     ${f(plugin.busy.worker * 100, 1)} / ${f(plugin.busy.http2 * 100, 1)} / ${f(plugin.busy.media * 100, 1)} %`,
        `  last event -> COMPLETE p50/p99    ${f(plugin.latency_ms.complete.p50)} / ${f(plugin.latency_ms.complete.p99)} ms`,
        `  end of speech -> EOI sent p50/p99 ${f(plugin.latency_ms.end_of_input.p50)} / ${f(plugin.latency_ms.end_of_input.p99)} ms`,
        `  end of speech -> answer p50/p99   ${f(plugin.latency_ms.first_answer.p50)} / ${f(plugin.latency_ms.first_answer.p99)} ms (includes the emulator)`,
        `  memory per channel                ${f(plugin.rss_kib_per_channel, 1)} KiB`,
        `  recognitions                      ${plugin.completed} completed, ${plugin.failed} failed` + (peer ? `   SDK ${peer.completed} completed, ${peer.failed} failed` : ''),
        `  emulator CPU                      ${f(plugin.emulator_cpu_share * 100, 1)} % of one core`,
      ];
      process.stdout.write(`${lines.join('\n')}\n`);
    }
    process.exitCode = plugin && plugin.failed === 0 ? 0 : 1;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });

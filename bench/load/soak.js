'use strict';
// The soak: `ovslex-host soak` against a sink-mode Lex emulator that gives a random fault to a share of the
// turns (error statuses, every exception event, resets, dropped connections, stalls, mute turns, slow answers,
// corrupted frames, throttling, GOAWAY). Utterances, records and the usage status files are on, so their files
// are part of what must be closed at the end. Prints the harness's table and exits with its status.
//   node bench/load/soak.js --build DIR [--channels N] [--seconds S] [--rate 8000|16000] [--fault-rate P]
//                           [--fault-seed N] [--fault-kinds LIST] [--stop-share PCT] [--workers K]
//                           [--emulator-cpus LIST] [--keep DIR] [--json] [-- extra ovslex-host soak options]
// --keep DIR leaves the emulator's fault log, the host log and the configuration there.
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn, execFileSync } = require('child_process');

const SRC = path.resolve(__dirname, '..', '..');
const opts = {
  build: path.join(SRC, 'build'), channels: 20, seconds: 60, rate: 8000, faultRate: 0.3, faultSeed: 1, faultKinds: '',
  stopShare: 10, workers: 1, emulatorCpus: '', keep: '', json: false, extra: [],
};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const val = () => argv[++i];
  if (a === '--build') opts.build = path.resolve(val());
  else if (a === '--channels') opts.channels = Number(val());
  else if (a === '--seconds') opts.seconds = Number(val());
  else if (a === '--rate') opts.rate = Number(val());
  else if (a === '--fault-rate') opts.faultRate = Number(val());
  else if (a === '--fault-seed') opts.faultSeed = Number(val());
  else if (a === '--fault-kinds') opts.faultKinds = val();
  else if (a === '--stop-share') opts.stopShare = Number(val());
  else if (a === '--workers') opts.workers = Number(val());
  else if (a === '--emulator-cpus') opts.emulatorCpus = val();
  else if (a === '--keep') opts.keep = path.resolve(val());
  else if (a === '--json') opts.json = true;
  else if (a === '--') opts.extra = argv.slice(i + 1), i = argv.length;
  else throw new Error(`unknown option ${a}`);
}

function setAttributes(xml, element, values) {
  const re = new RegExp(`<${element}\\b[^>]*>`);
  const m = re.exec(xml);
  if (!m) throw new Error(`no <${element}> in the configuration`);
  let tag = m[0];
  for (const [name, value] of Object.entries(values)) {
    const attr = new RegExp(`(\\s${name}=")[^"]*(")`);
    tag = attr.test(tag) ? tag.replace(attr, `$1${value}$2`) : tag.replace(/(\/?>)$/, ` ${name}="${value}"$1`);
  }
  return xml.replace(m[0], tag);
}

async function main() {
  const work = opts.keep || fs.mkdtempSync(path.join(os.tmpdir(), 'ovslex-soak-'));
  fs.mkdirSync(work, { recursive: true });
  let emu = null;
  try {
    const wav = path.join(work, 'speech.wav');
    execFileSync('espeak-ng', ['-w', wav, 'i would like to order a large pizza']);
    const faultLog = path.join(work, 'faults.jsonl');
    fs.rmSync(faultLog, { force: true });
    // The emulator's own end-pointing waits longer than the plug-in's detector, so the detector ends each turn.
    const emuArgs = [path.join(__dirname, 'emulator-cluster.js'), String(opts.workers), '--state', path.join(work, 'emulator'), '--sink', '--quiet',
      '--heartbeat-ms', '2000', '--alias-quota', '1000000', '--test-alias-quota', '1000000', '--end-timeout-ms', '4000',
      '--max-concurrent-streams', '100000', '--fault-rate', String(opts.faultRate), '--fault-seed', String(opts.faultSeed),
      '--fault-log', faultLog];
    if (opts.faultKinds) emuArgs.push('--fault-kinds', opts.faultKinds);
    const ecmd = opts.emulatorCpus ? 'taskset' : process.execPath;
    const eargs = opts.emulatorCpus ? ['-c', opts.emulatorCpus, process.execPath, ...emuArgs] : emuArgs;
    emu = spawn(ecmd, eargs, { stdio: ['pipe', 'pipe', 'inherit'] });
    const info = JSON.parse(await new Promise((resolve, reject) => {
      emu.once('exit', (c) => reject(new Error(`emulator exited with ${c}`)));
      readline.createInterface({ input: emu.stdout }).once('line', resolve);
    }));
    const root = path.join(work, 'root');
    fs.mkdirSync(path.join(root, 'conf'), { recursive: true });
    let conf = fs.readFileSync(path.join(SRC, 'conf', 'ovslex.xml'), 'utf8').replace(/endpoint-override="[^"]*"/, `endpoint-override="${info.endpoint}"`);
    conf = setAttributes(conf, 'utterance-manager', { 'save-waveforms': 'true', 'max-file-count': '50' });
    conf = setAttributes(conf, 'rdr-manager', { 'save-records': 'true', 'max-file-count': '50' });
    conf = conf.replace(/(<update-usage enable=")false/g, '$1true').replace(/(<dump-channels enable=")false/g, '$1true');
    fs.writeFileSync(path.join(root, 'conf', 'ovslex.xml'), conf);

    const host = path.join(opts.build, 'tools', 'ovslex-host', 'ovslex-host');
    const args = ['soak', '--root', root, '--channels', String(opts.channels), '--seconds', String(opts.seconds),
      '--rate', String(opts.rate), '--audio', wav, '--fault-log', faultLog, '--seed', String(opts.faultSeed),
      '--stop-share', String(opts.stopShare), '--log-level', 'WARNING', '--log-file', path.join(work, 'host.log'),
      '--no-progress', ...(opts.json ? ['--json'] : []), ...opts.extra];
    const env = {
      ...process.env,
      AWS_ACCESS_KEY_ID: info.credentials.accessKeyId, AWS_SECRET_ACCESS_KEY: info.credentials.secretAccessKey,
      AWS_REGION: info.region, AWS_CA_BUNDLE: info.caCert, SSL_CERT_FILE: info.caCert, AWS_EC2_METADATA_DISABLED: 'true',
    };
    // The host log on stderr is long under faults: it goes to the log file; only the harness's own lines pass.
    const child = spawn(host, args, { env, stdio: ['ignore', 'inherit', 'pipe'] });
    const errLines = readline.createInterface({ input: child.stderr });
    errLines.on('line', (l) => {
      if (/^ovslex-host: |Sanitizer|runtime error|==\d+==|^\s+#\d+ /.test(l)) process.stderr.write(`${l}\n`);
    });
    const code = await new Promise((resolve) => child.on('exit', (c, sig) => resolve(sig ? 128 : c)));
    if (opts.keep) process.stderr.write(`soak: logs in ${work}\n`);
    process.exitCode = code;
  } finally {
    if (emu) {
      emu.stdin.end();
      emu.kill('SIGTERM');
    }
    if (!opts.keep) fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });

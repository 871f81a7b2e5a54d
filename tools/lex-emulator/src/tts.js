'use strict';
// Prompts spoken with espeak-ng and converted by sox to the format the client asked for.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: 20000, encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} failed: ${err.message} ${String(stderr).slice(-300)}`));
      else resolve(stdout);
    });
  });
}

// The output formats Lex accepts in responseContentType, reduced to what the emulator can make.
// Returns {kind:'text'} | {kind:'pcm', rate} | {kind:'ogg'} | {kind:'mpeg'} | null for a value Lex refuses.
function parseResponseContentType(value) {
  const v = String(value).trim().toLowerCase();
  const [type, ...params] = v.split(';').map((s) => s.trim());
  const p = Object.fromEntries(params.filter(Boolean).map((kv) => kv.split('=').map((s) => s.trim())));
  if (type === 'text/plain') return p.charset === undefined || p.charset === 'utf-8' ? { kind: 'text' } : null;
  if (type === 'audio/pcm') {
    const rate = p['sample-rate'] === undefined ? 16000 : Number(p['sample-rate']);
    return rate === 8000 || rate === 16000 ? { kind: 'pcm', rate } : null;
  }
  if (type === 'audio/ogg') return { kind: 'ogg' };
  if (type === 'audio/mpeg' || type === 'audio/*') return { kind: 'mpeg' };
  return null;
}

// Resolves to the bytes of `text` spoken in `format`.
async function synthesize(text, format) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lexemu-tts-'));
  try {
    const wav = path.join(tmp, 'prompt.wav');
    await run('espeak-ng', ['-v', 'en-us', '-w', wav, '--', text]);
    if (format.kind === 'pcm') {
      return await run('sox', [wav, '-t', 'raw', '-r', String(format.rate), '-e', 'signed', '-b', '16', '-c', '1', '-L', '-']);
    }
    if (format.kind === 'ogg') return await run('sox', [wav, '-t', 'ogg', '-']);
    // No MP3 encoder is installed: MPEG requests get 8 kHz PCM wrapped as WAV, which players accept.
    return await run('sox', [wav, '-t', 'wav', '-r', '8000', '-e', 'signed', '-b', '16', '-c', '1', '-']);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

module.exports = { synthesize, parseResponseContentType };

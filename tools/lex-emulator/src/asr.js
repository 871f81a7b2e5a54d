'use strict';
// Speech recognition of one turn's audio: a transcript script when the session has one (exact text for tests),
// else Debian's pocketsphinx with its en-us model and a grammar made from the bot's own utterances and slot values.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile, execFileSync } = require('child_process');
const { tokens } = require('./bots');

const MODEL_DIR = '/usr/share/pocketsphinx/model/en-us';
const DICT = path.join(MODEL_DIR, 'cmudict-en-us.dict');
const NUMBER_WORDS = ['zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven',
  'twelve', 'thirteen', 'fourteen', 'fifteen', 'sixteen', 'seventeen', 'eighteen', 'nineteen', 'twenty', 'thirty',
  'forty', 'fifty', 'sixty', 'seventy', 'eighty', 'ninety'];
const YES_NO = ['yes', 'yeah', 'sure', 'correct', 'okay', 'no', 'nope', 'cancel'];

function which(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

let dictWords = null;
function dictionary() {
  if (!dictWords) {
    dictWords = new Set();
    for (const line of fs.readFileSync(DICT, 'utf8').split('\n')) {
      const w = line.split(' ')[0];
      if (w && !w.includes('(')) dictWords.add(w);
    }
  }
  return dictWords;
}

function jsgfPhrase(text, dict) {
  return tokens(text).filter((t) => dict.has(t)).join(' ');
}

// A JSGF grammar of what the locale can hear: each sample utterance with its slots as rules, each slot value alone,
// yes/no answers and spoken numbers.
// `focus` narrows what is heard to the answers a prompt invites, as Lex biases recognition while it elicits a slot
// or a confirmation: {slotType} or {confirm: true}; the sample utterances stay so the caller can still change course.
function buildGrammar(locale, focus = {}) {
  const dict = dictionary();
  const rules = [];
  const slotRule = new Map();
  rules.push(`<number> = (${NUMBER_WORDS.filter((w) => dict.has(w)).join(' | ')})+;`);
  for (const [name, type] of locale.slotTypes) {
    const phrases = [];
    for (const v of type.values || []) for (const p of [v.value, ...(v.synonyms || [])]) {
      const ph = jsgfPhrase(p, dict);
      if (ph) phrases.push(ph);
    }
    if (!phrases.length) continue;
    const rule = `type_${name.replace(/[^A-Za-z0-9]/g, '_')}`;
    slotRule.set(name, `<${rule}>`);
    rules.push(`<${rule}> = ${[...new Set(phrases)].join(' | ')};`);
  }
  slotRule.set('AMAZON.Number', '<number>');
  const alts = new Set();
  for (const intent of locale.intents) {
    for (const u of intent.sampleUtterances || []) {
      const parts = u.split(/(\{\w+\})/).map((piece) => {
        const m = /^\{(\w+)\}$/.exec(piece);
        if (!m) return jsgfPhrase(piece, dict);
        const slot = (intent.slots || []).find((s) => s.name === m[1]);
        return (slot && slotRule.get(slot.slotType)) || '';
      });
      const alt = parts.filter(Boolean).join(' ');
      if (alt) alts.add(alt);
    }
  }
  if (focus.slotType) {
    if (slotRule.has(focus.slotType)) alts.add(slotRule.get(focus.slotType));
  } else if (focus.confirm) {
    for (const w of YES_NO) if (dict.has(w)) alts.add(w);
  } else {
    for (const r of slotRule.values()) alts.add(r);
    for (const w of YES_NO) if (dict.has(w)) alts.add(w);
  }
  return ['#JSGF V1.0;', 'grammar bot;', ...rules, `public <utterance> = ${[...alts].join(' | ')};`, ''].join('\n');
}

function wavHeader(dataBytes, rate) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVE', 8);
  h.write('fmt ', 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

function run(cmd, args, timeout) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout, maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} failed: ${err.message} ${String(stderr).slice(-300)}`));
      else resolve(String(stdout));
    });
  });
}

class Recognizer {
  constructor({ stateDir, engine = 'auto' }) {
    this.stateDir = stateDir;
    this.available = engine !== 'none' && fs.existsSync(DICT) && which('pocketsphinx_continuous') && which('sox');
    this.grammars = new Map();
  }

  grammarFile(locale, focus = {}) {
    const tag = focus.slotType ? `slot-${focus.slotType.replace(/[^A-Za-z0-9]/g, '_')}` : focus.confirm ? 'confirm' : 'all';
    const key = `${locale.bot.botId}-${locale.localeId}-${tag}`;
    if (!this.grammars.has(key)) {
      const dir = path.join(this.stateDir, 'grammars');
      fs.mkdirSync(dir, { recursive: true });
      const file = path.join(dir, `${key}.gram`);
      fs.writeFileSync(file, buildGrammar(locale, focus));
      this.grammars.set(key, file);
    }
    return this.grammars.get(key);
  }

  // Resolves to the transcript of 16-bit mono little-endian PCM at `rate`, lower case, '' for no speech.
  async recognize(pcm, rate, locale, focus) {
    if (!this.available || !pcm.length) return '';
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lexemu-asr-'));
    try {
      const inWav = path.join(tmp, 'in.wav');
      fs.writeFileSync(inWav, Buffer.concat([wavHeader(pcm.length, rate), pcm]));
      let wav16 = inWav;
      if (rate !== 16000) {
        // The en-us acoustic model is trained on 16 kHz audio, and its filters reach 6.8 kHz. Zero-stuffing (no
        // anti-imaging filter) mirrors the telephone band into the empty upper band, which the model copes with far
        // better than with the silence a proper resampler leaves there.
        wav16 = path.join(tmp, 'in16.wav');
        await run('sox', [inWav, '-r', '16000', wav16, 'upsample', '2'], 20000);
      }
      const out = await run(
        'pocketsphinx_continuous',
        ['-infile', wav16, '-jsgf', this.grammarFile(locale, focus), '-dict', DICT, '-hmm', path.join(MODEL_DIR, 'en-us'), '-logfn', '/dev/null'],
        30000,
      );
      return out.split('\n').map((l) => l.trim()).filter(Boolean).join(' ');
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
}

module.exports = { Recognizer, buildGrammar, wavHeader };

'use strict';
// Bots defined in JSON files, the matching of a transcript to an intent and its slots, and the dialog that
// advances one session from turn to turn.
const fs = require('fs');
const path = require('path');

const UNITS = ['zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven', 'twelve',
  'thirteen', 'fourteen', 'fifteen', 'sixteen', 'seventeen', 'eighteen', 'nineteen'];
const TENS = { twenty: 20, thirty: 30, forty: 40, fifty: 50, sixty: 60, seventy: 70, eighty: 80, ninety: 90 };
const YES = new Set(['yes', 'yeah', 'yep', 'sure', 'correct', 'ok', 'okay', 'right', 'affirmative', 'please']);
const NO = new Set(['no', 'nope', 'nah', 'negative', 'cancel', 'not', 'wrong']);
const MATCH_THRESHOLD = 0.5;

function tokens(text) {
  return String(text || '')
    .toLowerCase()
    .replace(/[^a-z0-9' ]+/g, ' ')
    .split(/\s+/)
    .filter(Boolean);
}

// Finds a number in the tokens: digits, number words, or a run of single-digit words ("one two three" is 123).
function findNumber(toks) {
  for (let i = 0; i < toks.length; i++) {
    const t = toks[i];
    if (/^\d+$/.test(t)) return { value: t, start: i, end: i + 1 };
    const u = UNITS.indexOf(t);
    if (t in TENS) {
      const next = UNITS.indexOf(toks[i + 1]);
      if (next > 0 && next < 10) return { value: String(TENS[t] + next), start: i, end: i + 2 };
      return { value: String(TENS[t]), start: i, end: i + 1 };
    }
    if (u >= 0) {
      let j = i + 1;
      let digits = String(u);
      if (u < 10) {
        while (j < toks.length && UNITS.indexOf(toks[j]) >= 0 && UNITS.indexOf(toks[j]) < 10) {
          digits += String(UNITS.indexOf(toks[j]));
          j++;
        }
      }
      return { value: digits, start: i, end: j };
    }
  }
  return null;
}

function lcs(a, b) {
  const dp = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    let prev = 0;
    for (let j = 1; j <= b.length; j++) {
      const tmp = dp[j];
      dp[j] = a[i - 1] === b[j - 1] ? prev + 1 : Math.max(dp[j], dp[j - 1]);
      prev = tmp;
    }
  }
  return dp[b.length];
}

class BotLocale {
  constructor(bot, localeId, def) {
    this.bot = bot;
    this.localeId = localeId;
    this.intents = def.intents || [];
    this.slotTypes = new Map((def.slotTypes || []).map((t) => [t.name, t]));
    this.fallback = def.fallbackIntent || { name: 'FallbackIntent', response: 'Sorry, I did not understand that.' };
    for (const intent of this.intents) {
      intent.slots = intent.slots || [];
      intent.templates = (intent.sampleUtterances || []).map((u) => tokens(u.replace(/\{(\w+)\}/g, ' SLOT$1 ')).map(
        (t) => (t.startsWith('slot') ? `{${t.slice(4)}}` : t)));
      // Placeholders were lower-cased by tokens(); map them back to the slot names as written.
      for (const tpl of intent.templates) {
        for (let i = 0; i < tpl.length; i++) {
          if (tpl[i].startsWith('{')) {
            const slot = intent.slots.find((s) => `{${s.name.toLowerCase()}}` === tpl[i]);
            if (slot) tpl[i] = `{${slot.name}}`;
          }
        }
      }
    }
  }

  intent(name) {
    return this.intents.find((i) => i.name === name) || null;
  }

  // The spans of the tokens that a slot of the given type can take, longest first.
  findSlotValue(slotTypeName, toks) {
    if (slotTypeName === 'AMAZON.Number') {
      const n = findNumber(toks);
      return n ? { original: toks.slice(n.start, n.end).join(' '), interpreted: n.value, start: n.start, end: n.end } : null;
    }
    const type = this.slotTypes.get(slotTypeName);
    if (!type) return null;
    let best = null;
    for (const v of type.values || []) {
      for (const phrase of [v.value, ...(v.synonyms || [])]) {
        const p = tokens(phrase);
        for (let i = 0; i + p.length <= toks.length; i++) {
          if (p.every((t, k) => toks[i + k] === t) && (!best || p.length > best.end - best.start)) {
            best = { original: toks.slice(i, i + p.length).join(' '), interpreted: v.value, start: i, end: i + p.length };
          }
        }
      }
    }
    return best;
  }

  // Slots of `intent` found in the tokens, and the tokens with each found value replaced by its placeholder.
  extractSlots(intent, toks) {
    const slots = {};
    let work = toks.slice();
    for (const slot of intent.slots) {
      const found = this.findSlotValue(slot.slotType, work);
      if (!found) continue;
      slots[slot.name] = slotValue(found.original, found.interpreted);
      work = [...work.slice(0, found.start), `{${slot.name}}`, ...work.slice(found.end)];
    }
    return { slots, work };
  }

  // Scores every intent against the text: tolerant token matching against the sample utterances.
  classify(text) {
    const toks = tokens(text);
    const results = [];
    for (const intent of this.intents) {
      const { slots, work } = this.extractSlots(intent, toks);
      let score = 0;
      for (const tpl of intent.templates) {
        if (!tpl.length || !work.length) continue;
        score = Math.max(score, (2 * lcs(work, tpl)) / (work.length + tpl.length));
      }
      results.push({ intent, score: Math.round(score * 100) / 100, slots });
    }
    results.sort((a, b) => b.score - a.score);
    return results;
  }
}

function slotValue(original, interpreted) {
  return { value: { originalValue: original, interpretedValue: interpreted, resolvedValues: [interpreted] } };
}

class Bot {
  constructor(def, file) {
    if (!/^[0-9a-zA-Z]{10}$/.test(def.botId || '')) throw new Error(`${file}: botId must be 10 letters or digits`);
    this.botId = def.botId;
    this.name = def.name || def.botId;
    this.aliases = new Set(def.aliases || ['TSTALIASID']);
    this.locales = new Map(Object.entries(def.locales || {}).map(([id, l]) => [id, new BotLocale(this, id, l)]));
  }
}

function loadBots(dir) {
  const bots = new Map();
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.json')).sort()) {
    const file = path.join(dir, f);
    const bot = new Bot(JSON.parse(fs.readFileSync(file, 'utf8')), file);
    bots.set(bot.botId, bot);
  }
  return bots;
}

function fill(template, intentState) {
  return String(template || '').replace(/\{(\w+)\}/g, (_, name) => {
    const s = intentState && intentState.slots && intentState.slots[name];
    return s && s.value ? s.value.interpretedValue : name;
  });
}

function plain(text) {
  return text ? [{ content: text, contentType: 'PlainText' }] : [];
}

// One session's dialog. State survives streams: a new stream on the same session goes on where the last one ended.
class Dialog {
  constructor(locale) {
    this.locale = locale;
    this.sessionAttributes = {};
    this.intent = null; // {name, slots, state, confirmationState}
    this.dialogAction = null; // {type, slotToElicit}
  }

  sessionState() {
    const s = { sessionAttributes: { ...this.sessionAttributes } };
    if (this.dialogAction) s.dialogAction = { ...this.dialogAction };
    if (this.intent) s.intent = cloneIntent(this.intent);
    return s;
  }

  // Applies the sessionState of a ConfigurationEvent. Returns the prompt to answer at once, or null when the
  // session waits for input. Throws a message string for a state the bot cannot take.
  configure(sessionState, welcomeMessages) {
    if (sessionState && sessionState.sessionAttributes) Object.assign(this.sessionAttributes, sessionState.sessionAttributes);
    const action = sessionState && sessionState.dialogAction;
    if (welcomeMessages && welcomeMessages.length && !action) {
      throw 'DialogAction type must be set when welcomeMessages are set.';
    }
    if (sessionState && sessionState.intent) {
      const def = this.locale.intent(sessionState.intent.name);
      if (!def) throw `Intent ${sessionState.intent.name} is not defined for this bot locale.`;
      this.intent = {
        name: def.name,
        slots: { ...(sessionState.intent.slots || {}) },
        state: sessionState.intent.state || 'InProgress',
        confirmationState: sessionState.intent.confirmationState || 'None',
      };
    }
    if (!action) return null;
    let result;
    switch (action.type) {
      case 'Delegate':
        if (!this.intent) throw 'Delegate requires an intent in the session state.';
        result = this.advance();
        break;
      case 'ElicitSlot': {
        const def = this.intent && this.locale.intent(this.intent.name);
        const slot = def && def.slots.find((s) => s.name === action.slotToElicit);
        if (!slot) throw `Slot ${action.slotToElicit} is not defined for the intent in the session state.`;
        this.dialogAction = { type: 'ElicitSlot', slotToElicit: slot.name };
        result = { messages: plain(fill(slot.elicitationPrompt, this.intent)) };
        break;
      }
      case 'ConfirmIntent': {
        const def = this.intent && this.locale.intent(this.intent.name);
        if (!def) throw 'ConfirmIntent requires an intent in the session state.';
        this.dialogAction = { type: 'ConfirmIntent' };
        if (action.slotToElicit) this.dialogAction.slotToElicit = action.slotToElicit;
        result = { messages: plain(fill(def.confirmationPrompt, this.intent)) };
        break;
      }
      case 'Close':
        this.dialogAction = { type: 'Close' };
        if (this.intent) this.intent.state = 'Fulfilled';
        result = { messages: [] };
        break;
      case 'ElicitIntent':
        this.dialogAction = { type: 'ElicitIntent' };
        this.intent = null;
        result = { messages: [] };
        break;
      default:
        this.dialogAction = { type: action.type };
        result = { messages: [] };
    }
    if (welcomeMessages && welcomeMessages.length) result.messages = welcomeMessages.slice();
    result.interpretations = this.intent ? [{ intent: cloneIntent(this.intent) }] : [];
    return result;
  }

  // One user turn. Returns {interpretations, messages}; the session state is read afterwards.
  turn(text) {
    const toks = tokens(text);
    const action = this.dialogAction ? this.dialogAction.type : null;
    const def = this.intent && this.locale.intent(this.intent.name);

    if (def && action === 'ElicitSlot' && this.intent.state === 'InProgress') {
      const wanted = def.slots.find((s) => s.name === this.dialogAction.slotToElicit);
      const found = wanted && this.locale.findSlotValue(wanted.slotType, toks);
      if (found) {
        this.intent.slots[wanted.name] = slotValue(found.original, found.interpreted);
        const others = this.locale.extractSlots(def, toks).slots;
        for (const [k, v] of Object.entries(others)) if (!this.intent.slots[k]) this.intent.slots[k] = v;
        return this.withInterpretation(this.advance(), 1);
      }
      return this.withInterpretation({ messages: plain(fill(wanted ? wanted.elicitationPrompt : '', this.intent)) }, 1);
    }
    if (def && action === 'ConfirmIntent' && this.intent.state === 'InProgress') {
      const yes = toks.some((t) => YES.has(t));
      const no = toks.some((t) => NO.has(t));
      if (yes !== no) {
        this.intent.confirmationState = yes ? 'Confirmed' : 'Denied';
        return this.withInterpretation(this.advance(), 1);
      }
      return this.withInterpretation({ messages: plain(fill(def.confirmationPrompt, this.intent)) }, 1);
    }

    const ranked = this.locale.classify(text);
    const best = ranked[0];
    if (!toks.length || !best || best.score < MATCH_THRESHOLD) {
      this.intent = { name: this.locale.fallback.name, slots: {}, state: 'Fulfilled', confirmationState: 'None' };
      this.dialogAction = { type: 'Close' };
      const interpretations = [{ intent: cloneIntent(this.intent), nluConfidence: { score: 1 } }];
      for (const r of ranked.slice(0, 2)) {
        interpretations.push({ intent: { name: r.intent.name, slots: r.slots, state: 'InProgress', confirmationState: 'None' }, nluConfidence: { score: r.score } });
      }
      return { interpretations, messages: plain(this.locale.fallback.response) };
    }
    this.intent = { name: best.intent.name, slots: { ...best.slots }, state: 'InProgress', confirmationState: 'None' };
    const result = this.advance();
    const interpretations = [{ intent: cloneIntent(this.intent), nluConfidence: { score: best.score } }];
    for (const r of ranked.slice(1, 3)) {
      interpretations.push({ intent: { name: r.intent.name, slots: r.slots, state: 'InProgress', confirmationState: 'None' }, nluConfidence: { score: r.score } });
    }
    interpretations.push({ intent: { name: this.locale.fallback.name, slots: {} } });
    return { interpretations, messages: result.messages };
  }

  withInterpretation(result, score) {
    return { interpretations: [{ intent: cloneIntent(this.intent), nluConfidence: { score } }], messages: result.messages };
  }

  // Moves the active intent on: the next missing slot, then confirmation, then closing.
  advance() {
    const def = this.locale.intent(this.intent.name);
    for (const slot of def.slots) {
      if (slot.required && !(this.intent.slots[slot.name] && this.intent.slots[slot.name].value)) {
        this.intent.state = 'InProgress';
        this.dialogAction = { type: 'ElicitSlot', slotToElicit: slot.name };
        return { messages: plain(fill(slot.elicitationPrompt, this.intent)) };
      }
    }
    if (this.intent.confirmationState === 'Denied') {
      this.intent.state = 'Failed';
      this.dialogAction = { type: 'Close' };
      return { messages: plain(fill(def.declinationResponse, this.intent)) };
    }
    if (def.confirmationPrompt && this.intent.confirmationState !== 'Confirmed') {
      this.intent.state = 'InProgress';
      this.dialogAction = { type: 'ConfirmIntent' };
      return { messages: plain(fill(def.confirmationPrompt, this.intent)) };
    }
    this.intent.state = 'Fulfilled';
    this.dialogAction = { type: 'Close' };
    return { messages: plain(fill(def.closingResponse, this.intent)) };
  }

  // The words a recogniser should expect in this locale: utterances with every slot value in place.
  static vocabulary(locale) {
    const words = new Set([...YES, ...NO, ...UNITS, ...Object.keys(TENS)]);
    for (const intent of locale.intents) for (const u of intent.sampleUtterances || []) for (const t of tokens(u.replace(/\{\w+\}/g, ' '))) words.add(t);
    for (const type of locale.slotTypes.values()) for (const v of type.values || []) for (const p of [v.value, ...(v.synonyms || [])]) for (const t of tokens(p)) words.add(t);
    return words;
  }
}

function cloneIntent(i) {
  return JSON.parse(JSON.stringify(i));
}

module.exports = { loadBots, Bot, BotLocale, Dialog, tokens, findNumber };

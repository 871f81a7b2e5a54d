'use strict';
// Random faults for soak runs: with --fault-rate P, each turn of a conversation gets a fault with probability P,
// its kind drawn by weight from --fault-kinds. A draw depends only on the seed, the session id and the number of
// the draw on that session, so a session meets the same faults in the same order on every run with that seed,
// however the sessions interleave. Each choice, and each fault when it acts, is one JSON line in --fault-log.
//
// Draws happen when a stream opens (every kind may come: the ones that refuse the stream act at once, the others
// later in the stream's first turn) and after each answered turn (only the kinds that act within a stream).
const fs = require('fs');
const crypto = require('crypto');

const EXCEPTIONS = [
  'AccessDeniedException',
  'BadGatewayException',
  'ConflictException',
  'DependencyFailedException',
  'InternalServerException',
  'ResourceNotFoundException',
  'ThrottlingException',
  'ValidationException',
];

// Events of the client after which an in-stream fault acts: the configuration, then audio at one event per 20 ms
// or so, so this reaches from the turn's start to past the end of a few seconds of speech.
const MAX_AFTER_EVENTS = 150;

// name -> {open: refuses the stream (only when it opens), weight (default), make(after, r)}. `after` is the
// client event count at which an in-stream fault acts; r a fresh random number in [0, 1).
const KINDS = {
  'status-400': { open: true, make: () => ({ httpStatus: 400, errorType: 'ValidationException' }) },
  'status-403': { open: true, make: () => ({ httpStatus: 403, errorType: 'AccessDeniedException' }) },
  'status-500': { open: true, make: () => ({ httpStatus: 500, errorType: 'InternalServerException' }) },
  throttle: { open: true, make: () => ({ httpStatus: 429, errorType: 'ThrottlingException' }) },
  stall: { open: true, make: () => ({ stall: true }) },
  ...Object.fromEntries(
    EXCEPTIONS.map((type) => [
      `exception-${type.replace(/Exception$/, '')}`,
      { make: (after) => ({ exceptionAfterEvents: after, exceptionType: type, message: 'Injected failure.' }) },
    ]),
  ),
  reset: { make: (after) => ({ rstAfterEvents: after }) },
  corrupt: { make: (after) => ({ corruptCrcAfterEvents: after }) },
  // The turn gets no answer at all; the stream stays open.
  mute: { make: () => ({ muteTurn: true }) },
  // Every message of the stream held back 100 to 3000 ms from here on.
  slow: { make: (after, r) => ({ delayMs: 100 + Math.floor(r * 2900) }) },
  // These two end every stream of the connection, not just this one: rarer by default.
  goaway: { weight: 0.1, make: (after) => ({ goawayAfterEvents: after }) },
  drop: { weight: 0.1, make: (after) => ({ closeAfterEvents: after }) },
};

// "kind[:weight],..." (empty or null: every kind at its default weight). Throws on an unknown kind.
function parseKinds(text) {
  if (!text) return Object.entries(KINDS).map(([name, k]) => ({ name, weight: k.weight ?? 1 }));
  return String(text)
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean)
    .map((item) => {
      const [name, w] = item.split(':');
      if (!KINDS[name]) throw new Error(`unknown fault kind '${name}' (kinds: ${Object.keys(KINDS).join(', ')})`);
      const weight = w === undefined ? KINDS[name].weight ?? 1 : Number(w);
      if (!Number.isFinite(weight) || weight < 0) throw new Error(`fault kind ${name} wants a weight >= 0`);
      return { name, weight };
    });
}

class RandomFaults {
  constructor(settings, log) {
    this.settings = settings;
    this.log = log;
    this.draws = new Map(); // session id -> draws so far
    this.parsedFrom = undefined;
    this.kinds = [];
    this.logStream = null;
    this.logPath = null;
  }

  enabled() {
    return this.settings.faultRate > 0;
  }

  kindList() {
    if (this.parsedFrom !== this.settings.faultKinds) {
      this.kinds = parseKinds(this.settings.faultKinds);
      this.parsedFrom = this.settings.faultKinds;
    }
    return this.kinds;
  }

  // Four numbers in [0, 1) for draw `n` of session `id`.
  randoms(id, n) {
    const h = crypto.createHash('sha256').update(`${this.settings.faultSeed}\0${id}\0${n}`).digest();
    return [0, 4, 8, 12].map((o) => h.readUInt32BE(o) / 0x100000000);
  }

  // The fault of the next turn of session `id`, or null. `opening`: the stream is being opened (every kind may
  // come); otherwise only in-stream kinds. `events`: client events the stream has had so far.
  choose(id, opening, events) {
    if (!this.enabled()) return null;
    const n = (this.draws.get(id) || 0) + 1;
    this.draws.set(id, n);
    const [pick, which, when, extra] = this.randoms(id, n);
    if (pick >= Math.min(1, this.settings.faultRate)) return null;
    const kinds = this.kindList().filter((k) => k.weight > 0 && (opening || !KINDS[k.name].open));
    const total = kinds.reduce((s, k) => s + k.weight, 0);
    if (!total) return null;
    let at = which * total;
    let kind = kinds[kinds.length - 1].name;
    for (const k of kinds) {
      if (at < k.weight) {
        kind = k.name;
        break;
      }
      at -= k.weight;
    }
    const after = events + 1 + Math.floor(when * MAX_AFTER_EVENTS);
    const fault = { ...KINDS[kind].make(after, extra), randomKind: kind, randomDraw: n };
    this.write({ at: Date.now(), session: id, draw: n, kind, stage: 'chosen', fault });
    return fault;
  }

  // The fault of a chosen kind has acted.
  fired(id, fault) {
    if (fault && fault.randomKind && !fault.randomFired) {
      fault.randomFired = true;
      this.write({ at: Date.now(), session: id, draw: fault.randomDraw, kind: fault.randomKind, stage: 'fired' });
    }
  }

  write(entry) {
    const file = this.settings.faultLog;
    if (!file) return;
    if (this.logPath !== file) {
      if (this.logStream) this.logStream.end();
      this.logStream = fs.createWriteStream(file, { flags: 'a' });
      this.logStream.on('error', (e) => this.log(`fault log ${file}: ${e.message}`));
      this.logPath = file;
    }
    this.logStream.write(`${JSON.stringify(entry)}\n`);
  }

  close() {
    if (this.logStream) this.logStream.end();
    this.logStream = null;
    this.logPath = null;
  }
}

module.exports = { RandomFaults, KINDS, parseKinds, MAX_AFTER_EVENTS };

'use strict';
// The random per-turn faults of soak runs: reproducible per session, at the rate asked, of the kinds asked, and
// logged when chosen and when they act.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { RandomFaults, KINDS, parseKinds } = require('../src/randomfaults');
const { applySettings, DEFAULT_SETTINGS } = require('../src/settings');
const { startEmulator, converse, HEARTBEAT } = require('./helpers');

const settings = (over) => applySettings({ ...DEFAULT_SETTINGS }, over);
const kinds = (rf, id, draws, opening = true) =>
  Array.from({ length: draws }, () => {
    const f = rf.choose(id, opening, 0);
    return f ? f.randomKind : null;
  });

test('a session meets the same faults in the same order for a seed, whatever the other sessions do', () => {
  const a = new RandomFaults(settings({ faultRate: 0.5, faultSeed: 7 }), () => {});
  const b = new RandomFaults(settings({ faultRate: 0.5, faultSeed: 7 }), () => {});
  kinds(b, 'other', 13);
  assert.deepEqual(kinds(a, 's1', 40), kinds(b, 's1', 40));
  const c = new RandomFaults(settings({ faultRate: 0.5, faultSeed: 8 }), () => {});
  assert.notDeepEqual(kinds(a, 's2', 40), kinds(c, 's2', 40));
});

test('faults come at the rate asked, only of the kinds asked, refusals only when a stream opens', () => {
  const rf = new RandomFaults(settings({ faultRate: 0.3, faultKinds: 'status-500:1,reset:3' }), () => {});
  const open = kinds(rf, 'rate', 4000);
  const share = open.filter(Boolean).length / open.length;
  assert.ok(share > 0.27 && share < 0.33, `share ${share}`);
  const resets = open.filter((k) => k === 'reset').length / open.filter(Boolean).length;
  assert.ok(resets > 0.7 && resets < 0.8, `resets ${resets}`);
  assert.ok(kinds(rf, 'mid', 500, false).every((k) => k === null || k === 'reset'));
  const all = new RandomFaults(settings({ faultRate: 1 }), () => {});
  const seen = new Set(kinds(all, 'every', 3000));
  for (const name of Object.keys(KINDS)) assert.ok(seen.has(name), `kind ${name} never chosen`);
  assert.equal(new RandomFaults(settings({}), () => {}).choose('off', true, 0), null);
});

test('an in-stream fault acts after the events the stream has had, within the turn', () => {
  const rf = new RandomFaults(settings({ faultRate: 1, faultKinds: 'reset' }), () => {});
  for (let i = 0; i < 200; i++) {
    const f = rf.choose('after', false, 40);
    assert.ok(f.rstAfterEvents > 40 && f.rstAfterEvents <= 40 + 150, `${f.rstAfterEvents}`);
  }
});

test('an unknown kind or a bad weight is refused', () => {
  assert.throws(() => settings({ faultKinds: 'reset,nosuch' }), /unknown fault kind 'nosuch'/);
  assert.throws(() => parseKinds('reset:-1'), /weight/);
});

test('a random fault refuses the stream it was chosen for, and the log has its choice and its act', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lex-emulator-faults-'));
  const log = path.join(dir, 'faults.jsonl');
  const info = await startEmulator(HEARTBEAT);
  try {
    await info.control('POST', '/_emulator/settings', { faultRate: 1, faultKinds: 'status-500', faultLog: log });
    const sessionId = `random-${process.pid}`;
    const c = converse(info, { mode: 'TEXT', sessionId });
    c.q.push({ TextInputEvent: { text: 'order a pizza' } });
    await assert.rejects(c.pending, (e) => e.name === 'InternalServerException');
    c.q.end();
    await info.control('POST', '/_emulator/settings', { faultRate: 0 });
    let lines = [];
    for (let i = 0; i < 50 && lines.length < 2; i++) {
      await new Promise((r) => setTimeout(r, 20));
      lines = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse) : [];
    }
    assert.deepEqual(lines.map((l) => [l.session, l.kind, l.stage, l.draw]), [
      [sessionId, 'status-500', 'chosen', 1],
      [sessionId, 'status-500', 'fired', 1],
    ]);
  } finally {
    await info.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

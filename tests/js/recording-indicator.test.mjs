import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const rec = require(new URL('../../frontend/src/main/recording-indicator.js', import.meta.url).pathname);

test('time left is hours:minutes:seconds.milliseconds', () => {
  const cases = [
    [30000, '00:00:30.000'],
    [29950, '00:00:29.950'],
    [0, '00:00:00.000'],
    [-5, '00:00:00.000'],
    [NaN, '00:00:00.000'],
    [3723004, '01:02:03.004'],
    [100 * 3600000 + 1, '100:00:00.001'],
    [59999.9, '00:00:59.999'],
  ];
  for (const [ms, text] of cases) assert.equal(rec.formatRemaining(ms), text, String(ms));
});

// Just enough of a document for the indicator: elements that hold children and text.
function fakeDocument() {
  const make = (tag) => {
    const el = {
      tag, id: '', className: '', textContent: '', attrs: {}, children: [], parent: null,
      setAttribute(k, v) { el.attrs[k] = v; },
      append(...kids) { for (const k of kids) { k.parent = el; el.children.push(k); } },
      remove() { if (el.parent) el.parent.children.splice(el.parent.children.indexOf(el), 1); el.parent = null; },
    };
    return el;
  };
  const body = make('body');
  const find = (el, cls) => (el.className === cls ? el : el.children.map((c) => find(c, cls)).find(Boolean));
  return {
    body, createElement: make, find,
    hud: () => body.children.find((c) => c.id === rec.HUD_ID),
    announcer: () => body.children.find((c) => c.id === rec.ANNOUNCER_ID),
  };
}

function fakeTimers() {
  const t = { now: 1000, active: new Map(), next: 1 };
  t.setInterval = (fn) => { const id = t.next++; t.active.set(id, fn); return id; };
  t.clearInterval = (id) => t.active.delete(id);
  t.advance = (ms) => { for (let i = 0; i < ms; i += 50) { t.now += 50; for (const fn of [...t.active.values()]) fn(); } };
  return t;
}

test('a standard recording counts down and stays at zero; the next event removes the pill', () => {
  const doc = fakeDocument();
  const timers = fakeTimers();
  const ind = rec.createRecordingIndicator(doc, () => timers.now, timers);
  ind.onSessionChanged({ active: true, deadlineMs: 30000, useMainWindowRecordingHud: true, dashcamMode: false });
  const hud = doc.hud();
  assert.ok(hud);
  assert.equal(hud.attrs.role, undefined, 'the ticking pill is no live region');
  const time = doc.find(hud, 'pixtrove-global-video-rec-time');
  assert.equal(time.textContent, '00:00:30.000');
  timers.advance(50);
  assert.equal(time.textContent, '00:00:29.950');
  timers.advance(31000);
  assert.equal(time.textContent, '00:00:00.000');
  assert.equal(timers.active.size, 0, 'the timer stops at zero');
  ind.onSessionChanged({ active: false, useMainWindowRecordingHud: false, dashcamMode: false });
  assert.equal(doc.hud(), undefined);
});

test('no pill for a dashcam or an idle session; "-" without a deadline; one pill at a time', () => {
  const doc = fakeDocument();
  const timers = fakeTimers();
  const ind = rec.createRecordingIndicator(doc, () => timers.now, timers);
  ind.onSessionChanged({ active: true, useMainWindowRecordingHud: false, dashcamMode: true });
  assert.equal(doc.hud(), undefined);
  ind.onSessionChanged({ active: false, useMainWindowRecordingHud: true });
  assert.equal(doc.hud(), undefined);
  ind.onSessionChanged({ active: true, useMainWindowRecordingHud: true });
  ind.onSessionChanged({ active: true, useMainWindowRecordingHud: true, deadlineMs: Infinity });
  assert.equal(doc.body.children.filter((c) => c.id === rec.HUD_ID).length, 1);
  assert.equal(doc.find(doc.hud(), 'pixtrove-global-video-rec-time').textContent, '-');
  assert.equal(timers.active.size, 0);
});

test('a screen reader hears the start and the end once each, in the interface language, not the ticks', () => {
  const doc = fakeDocument();
  const timers = fakeTimers();
  const said = [];
  const german = { started: 'Aufnahme gestartet', ended: 'Aufnahme beendet' };
  const ind = rec.createRecordingIndicator(doc, () => timers.now, timers, (key) => german[key]);
  const heard = () => {
    const line = doc.announcer();
    if (line && line.textContent !== said.at(-1)) said.push(line.textContent);
  };
  const standard = { active: true, deadlineMs: 30000, useMainWindowRecordingHud: true };
  ind.onSessionChanged(standard);
  heard();
  assert.equal(doc.announcer().attrs.role, 'status');
  for (let i = 0; i < 20; i += 1) { timers.advance(50); heard(); }
  ind.onSessionChanged({ ...standard, deadlineMs: 20000 });
  heard();
  ind.onSessionChanged({ active: false, useMainWindowRecordingHud: false });
  heard();
  ind.onSessionChanged({ active: false, useMainWindowRecordingHud: false });
  heard();
  assert.deepEqual(said, ['Aufnahme gestartet', 'Aufnahme beendet']);
  assert.equal(doc.body.children.filter((c) => c.id === rec.ANNOUNCER_ID).length, 1);

  const other = fakeDocument();
  rec.createRecordingIndicator(other, () => timers.now, timers).onSessionChanged(standard);
  assert.equal(other.announcer().textContent, 'Recording started');
});

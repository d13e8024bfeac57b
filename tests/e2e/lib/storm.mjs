// A storm of calls from the main page: every application command of the command
// table, with malformed and random arguments, a fixed number in flight, for a set
// time. The calls run inside the page (so the storm is as fast as the page's own
// scripts can be); the test side watches that the page keeps answering, closes the
// dialogs left open at the end, and waits until every call has settled.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sleep } from './app.mjs';
import { mainWindowId, overlayWindow, pickerWindow, xprop } from './xdotool.mjs';

const sourceDir = () => process.env.PIXTROVE_SOURCE_DIR || path.resolve('../..');

// Left out: the sign-in hands its address to the desktop's browser, which starts a
// second instance of the app outside the test's hold.
const LEFT_OUT = new Set(['oauth_login']);

// The command names and every argument key, read from the command table itself so
// a command added later is stormed too.
export function commandTable() {
  const text = fs.readFileSync(path.join(sourceDir(), 'src', 'app', 'command_table.cpp'), 'utf8');
  const table = text.slice(text.indexOf('kCommands[] = {'));
  const names = [...table.matchAll(/^\s*\{"([a-z0-9_]+)",/gm)].map((m) => m[1]).filter((n) => !LEFT_OUT.has(n));
  const keys = [...new Set([...text.matchAll(/\{"([A-Za-z]+)", K::/g)].map((m) => m[1]))];
  return { names, keys };
}

// Installs the storm in the page as window.__storm. Everything random comes from
// `seed`, so a failing storm can be run again call for call.
function installSource({ names, keys, seed, paths }) {
  return `(() => {
  let s = ${seed} >>> 0;
  const rnd = () => {
    s = (s + 0x6D2B79F5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const names = ${JSON.stringify(names)};
  const keys = ${JSON.stringify(keys)};
  const paths = ${JSON.stringify(paths)};
  const nested = (depth) => { let v = 1; for (let i = 0; i < depth; i += 1) v = [v]; return v; };
  const unicode = () => Array.from({ length: 1 + Math.floor(rnd() * 40) },
    () => String.fromCodePoint(pick([0x0, 0x1b, 0x7f, 0xe9, 0x202e, 0xfffd, 0x1f600, 0x4e2d, 0x41 + Math.floor(rnd() * 26)]))).join('');
  const texts = () => pick([
    '', ' ', 'x', 'ask', 'overwrite', 'skip', 'append_number', 'upload', 'download', 'both', 'de', 'en', 'zz-ZZ',
    'Ctrl+Alt+F13', 'Ctrl+Shift+', '+++', '#'.repeat(300), 'x'.repeat(65536), '../../../../etc/passwd', '/', '/tmp',
    'http://127.0.0.1:9/none', 'https://[::1]:9/x', 'javascript:alert(1)', 'file:///etc/passwd', 'pixtrove://auth/callback?code=x&state=y',
    'C:\\\\Windows\\\\x.png', '%s%n%x', '\\u0000', unicode(), pick(paths),
  ]);
  const value = (depth) => {
    const r = rnd();
    if (r < 0.1) return null;
    if (r < 0.2) return pick([true, false]);
    if (r < 0.35) return pick([0, -1, 1, 7, 2147483647, -2147483648, 2147483648, 1.5, -0.0, 1e300, Number.MAX_SAFE_INTEGER]);
    if (r < 0.65) return texts();
    if (depth > 3) return {};
    if (r < 0.75) return Array.from({ length: Math.floor(rnd() * 4) }, () => value(depth + 1));
    if (r < 0.78) return nested(pick([10, 70, 300]));
    const o = {};
    for (let i = Math.floor(rnd() * 4); i > 0; i -= 1) o[rnd() < 0.7 ? pick(keys) : texts().slice(0, 20)] = value(depth + 1);
    return o;
  };
  const payload = () => {
    const r = rnd();
    if (r < 0.1) return undefined;
    if (r < 0.15) return new Uint8Array([1, 2, 3]);
    if (r < 0.2) return pick([[], [1], 'text', 5, null]);
    const args = {};
    for (let i = Math.floor(rnd() * 4); i > 0; i -= 1) args[pick(keys)] = value(0);
    return args;
  };
  const state = { started: 0, settled: 0, rejected: 0, outstanding: new Map(), counts: {}, running: 0 };
  async function worker(until) {
    while (Date.now() < until) {
      const command = pick(names);
      const args = payload();
      const id = ++state.started;
      state.counts[command] = (state.counts[command] || 0) + 1;
      state.outstanding.set(id, { command, at: Date.now() });
      try {
        await (args === undefined ? __APP_SHELL__.core.invoke(command) : __APP_SHELL__.core.invoke(command, args));
      } catch {
        state.rejected += 1;
      }
      state.outstanding.delete(id);
      state.settled += 1;
    }
  }
  window.__storm = {
    state,
    run(ms, inFlight) {
      const until = Date.now() + ms;
      state.running = inFlight;
      for (let i = 0; i < inFlight; i += 1) worker(until).finally(() => { state.running -= 1; });
      return true;
    },
    report() {
      const now = Date.now();
      return {
        started: state.started, settled: state.settled, rejected: state.rejected, running: state.running,
        outstanding: [...state.outstanding.values()].map((o) => ({ command: o.command, ageMs: now - o.at })),
      };
    },
  };
  return true;
})()`;
}

// The visible top-level windows of a process.
function visibleWindows(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8', timeout: 10000 })
      .split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Escape to every window that was not there before the storm (dialogs, questions,
// capture windows the storm opened): each of them cancels on Escape.
function escapeNewWindows(pid, before) {
  for (const id of visibleWindows(pid)) {
    if (before.has(id)) continue;
    try {
      execFileSync('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Escape'], { stdio: 'ignore', timeout: 5000 });
    } catch {
      /* gone meanwhile */
    }
  }
}

// The storm closes the main window to the tray and minimises it again and again, and
// the renderer of the hidden page can stop inside the web engine (its main thread
// waiting on the engine's own threads, the app idle and answering) until the page is
// shown again. A page that gives no answer in time is therefore shown as its user
// would show it: the storm's windows closed, the app started a second time, which
// brings the main window back from the tray, and the window raised from the window
// manager as its taskbar entry would, since a second start leaves a minimised window
// minimised. Each such stop is counted; a page that gives no answer even then fails
// the storm with the main window's state and whether its renderer had ended. The
// bounds are a hang's, not speed targets.
const ANSWER_MS = 45000;
const SHOWN_ANSWER_MS = 60000;
const noAnswer = Symbol('no answer');
const within = (promise, ms) => {
  let timer;
  return Promise.race([promise, new Promise((resolve) => { timer = setTimeout(() => resolve(noAnswer), ms); })])
    .finally(() => clearTimeout(timer));
};

function startAgain(app) {
  return new Promise((resolve) => {
    const second = spawn(app.bin, [], { env: app.env(), stdio: 'ignore' });
    const timer = setTimeout(() => second.kill('SIGKILL'), 30000);
    second.once('exit', () => { clearTimeout(timer); resolve(); });
    second.once('error', () => { clearTimeout(timer); resolve(); });
  });
}

// The window manager's activation un-minimises, as a click on the taskbar entry does.
function raiseMainWindow(app) {
  const id = mainWindowId(app);
  if (!id) return;
  try {
    execFileSync('xdotool', ['windowactivate', '--sync', id], { stdio: 'ignore', timeout: 10000 });
  } catch {
    /* refused or gone: the state is told if the page still gives no answer */
  }
}

function mainWindowState(app) {
  const id = mainWindowId(app);
  if (!id) return 'no main window';
  const state = xprop(id, 'WM_STATE', '_NET_WM_STATE').replace(/\s+/g, ' ').trim();
  return `main window ${id}: ${state || 'not mapped'}`;
}

function pageAsker(app, page, before, stalls, renderer) {
  return async (expression) => {
    // The same call is awaited throughout: asked twice, a call with an effect
    // (starting the storm) would have it twice.
    const asked = page.evaluate(expression);
    const answer = await within(asked, ANSWER_MS);
    if (answer !== noAnswer) return answer;
    stalls.push(expression.slice(0, 60));
    console.log(`the main page gave no answer in ${ANSWER_MS / 1000} s; shown again`);
    escapeNewWindows(app.proc.pid, before);
    await startAgain(app);
    raiseMainWindow(app);
    const shown = await within(asked, SHOWN_ANSWER_MS);
    if (shown === noAnswer) {
      throw new Error(`the main page gave no answer, not even once shown again: ${expression.slice(0, 60)}`
        + ` (${mainWindowState(app)}; ${renderer.crashed ? 'its renderer had ended' : 'its renderer still ran'})`);
    }
    return shown;
  };
}

// One storm against a started app's main page; answers its report, the page's stops
// (what was asked when the page gave no answer) and `ask`, which puts an expression
// to the page in that way. `check` is called about every second with `ask` while the
// storm runs (the page must answer).
export async function runStorm(app, page, {
  ms, inFlight = 48, seed = Date.now() % 1e9, paths = [], settleMs = 90000, check, closeCaptureWindows = false,
} = {}) {
  const { names, keys } = commandTable();
  // Before the storm: a storm that never ends can be run again from its seed.
  console.log(`storm seed ${seed}`);
  const renderer = { crashed: false };
  page.on((message) => { if (message.method === 'Inspector.targetCrashed') renderer.crashed = true; });
  await page.send('Inspector.enable');
  await page.evaluate(installSource({ names, keys, seed, paths }));
  const before = new Set(visibleWindows(app.proc.pid));
  const stalls = [];
  const ask = pageAsker(app, page, before, stalls, renderer);
  await ask(`window.__storm.run(${ms}, ${inFlight})`);
  const reports = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    await sleep(1000);
    reports.push(await ask('window.__storm.report()'));
    if (check) await check(ask);
  }
  // Close whatever the storm left open (dialogs, capture windows: each cancels on
  // Escape), then let every call settle. A capture window opened by a call that has
  // settled stays open, holding its picture; with `closeCaptureWindows` the storm
  // ends only once it is closed as well.
  const settleEnd = Date.now() + settleMs;
  let report;
  for (;;) {
    report = await ask('window.__storm.report()');
    const settled = report.running === 0 && report.outstanding.length === 0;
    if (settled && !(closeCaptureWindows && (overlayWindow() || pickerWindow()))) break;
    if (Date.now() > settleEnd) break;
    escapeNewWindows(app.proc.pid, before);
    await sleep(1000);
  }
  return { seed, names, final: report, reports, stalls, ask };
}

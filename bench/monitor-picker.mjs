// The monitor picker in the real app against its same-run references (see
// monitor-picker.sh): hotkey -> picker painted beside the plain limit and the
// region overlay's hotkey -> painted overlay; a click on Save (after a click on the
// second monitor's card) -> file written beside `flameshot full`'s whole capture,
// started -> file written. "Painted" is two animation frames after the page became
// visible. The clicks are sent by bench_monitor_picker_press, started once, and the
// save is timed from the instant it sent the button press.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, sleep, waitFor } from '../tests/e2e/lib/app.mjs';
import { overlayWindow, pickerWindow } from '../tests/e2e/lib/xdotool.mjs';

const runs = Number(process.argv[2] || 7);
const pressBin = process.argv[4];
const limits = Object.fromEntries((process.argv[3] || '').trim().split('\n').map((l) => l.split(' '))
  .map(([k, v]) => [k, Number(v)]));

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const key = (k) => execFileSync('xdotool', ['key', k]);
const MARKER = `window.__shownAt = null;
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') {
    requestAnimationFrame(() => requestAnimationFrame(() => { window.__shownAt = Date.now(); }));
  }
});`;

// The picker's page may be shown before it has placed this opening's cards (it
// would then show what it held from the last opening): it counts as painted two
// frames after it is visible with the cards of this opening in place.
const PICKER_MARKER = `window.__shownAt = null;
(() => {
  let visible = false;
  let placed = false;
  const stamp = () => {
    if (!visible || !placed) return;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (window.__shownAt === null) window.__shownAt = Date.now();
    }));
  };
  window.__pickerMarkReset = () => { window.__shownAt = null; visible = false; placed = false; };
  document.addEventListener('visibilitychange', () => {
    visible = document.visibilityState === 'visible';
    stamp();
  });
  new MutationObserver(() => { placed = true; stamp(); })
    .observe(document.getElementById('deck'), { childList: true });
})();`;

async function shownAfter(page, press) {
  const t0 = Date.now();
  press();
  const at = await waitFor('painted', () => page.evaluate('window.__shownAt'), { timeout: 30000, interval: 10 });
  return at - t0;
}

// One press per line written; each answer line is the press's instant (ms since the epoch).
const presser = spawn(pressBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const answers = [];
let pressed = '';
presser.stdout.on('data', (chunk) => {
  pressed += chunk;
  for (let i = pressed.indexOf('\n'); i >= 0; i = pressed.indexOf('\n')) {
    const line = pressed.slice(0, i);
    pressed = pressed.slice(i + 1);
    answers.shift()?.(line);
  }
});
const nextAnswer = () => new Promise((resolve) => { answers.push(resolve); });
const presserReady = nextAnswer();
const clickAt = async ([x, y]) => {
  const answer = nextAnswer();
  presser.stdin.write(`${x} ${y}\n`);
  return Number(await answer);
};
// The centre of an element of the picker's page on the screen (the page lies over
// the virtual desktop from its origin, one page pixel a screen pixel).
const centreOf = (page, selector) => page.evaluate(`(() => {
  const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
})()`);
// A PNG counts once it is whole: its last chunk (IEND and its CRC) is in the file.
// A file that only exists (opened, still being written) is not saved yet.
const IEND = Buffer.from([0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]);
function wholePng(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const { size } = fs.fstatSync(fd);
    if (size < 8 + IEND.length) return false;
    const tail = Buffer.alloc(IEND.length);
    fs.readSync(fd, tail, 0, tail.length, size - tail.length);
    return tail.equals(IEND);
  } catch (_) {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}
const pngCount = (folder) => fs.readdirSync(folder)
  .filter((n) => n.endsWith('.png') && wholePng(path.join(folder, n))).length;
async function written(folder, before, t0) {
  while (pngCount(folder) === before) {
    await new Promise((r) => setImmediate(r));
    if (Date.now() - t0 > 30000) throw new Error('no file written');
  }
  return Date.now() - t0;
}

// Flameshot's whole capture of the desktop, started -> its file whole (not its
// exit), on its own configuration.
async function flameshotFull(folder, config) {
  const before = pngCount(folder);
  const t0 = Date.now();
  const child = spawn('flameshot', ['full', '-p', folder], {
    stdio: 'ignore', env: { ...process.env, XDG_CONFIG_HOME: config },
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const ms = await written(folder, before, t0);
  await exited;
  return ms;
}

const app = new App();
try {
  if ((await presserReady) !== 'ready') throw new Error('the Enter presser did not start');
  await app.start();
  const main = await app.page(/\/src\/index\.html/);
  await waitFor('the main page', () => main.evaluate("document.readyState === 'complete'"));
  const folder = path.join(app.sandbox.home, 'shots');
  fs.mkdirSync(folder);
  await main.evaluate(`window.__APP_SHELL__.core.invoke('settings_patch', { partial: { capture: {
    saveLocationMode: 'custom', customSavePath: ${JSON.stringify(folder)}, useDateSubfolder: false,
    fileNamePattern: 'Monitor', fileExistsAction: 'append_number', uploadToCloudAfterCapture: false,
    copyToClipboard: false } } })`);
  const picker = await app.page(/monitor-picker\.html/);
  const overlay = await app.page(/region-overlay\.html/);
  await picker.evaluate(PICKER_MARKER);
  await overlay.send('Page.enable');
  await overlay.send('Page.addScriptToEvaluateOnNewDocument', { source: MARKER });
  // The overlay may open without reloading its page: mark the page it has now too.
  await overlay.evaluate(MARKER);
  await sleep(2000);

  const peerFolder = path.join(app.sandbox.home, 'flameshot');
  const peerConfig = path.join(app.sandbox.home, 'flameshot-config');
  fs.mkdirSync(peerFolder);
  fs.mkdirSync(peerConfig);
  const open = [];
  const save = [];
  const peer = [];
  const freeze = [];
  for (let i = 0; i < runs; i += 1) {
    await picker.evaluate('window.__pickerMarkReset()');
    open.push(await shownAfter(picker, () => key('ctrl+shift+m')));
    await sleep(400);
    await clickAt(await centreOf(picker, '#deck .tile[data-index="1"]'));
    await waitFor('the second card chosen', () => picker.evaluate(
      "document.querySelector('#deck .tile[data-index=\"1\"]').classList.contains('tile--selected')"));
    await sleep(200);
    const before = pngCount(folder);
    save.push(await written(folder, before, await clickAt(await centreOf(picker, '#btn-save'))));
    await waitFor('the picker hidden', () => pickerWindow() === '');
    await sleep(1500);
    peer.push(await flameshotFull(peerFolder, peerConfig));
    await sleep(800);

    await overlay.evaluate('window.__shownAt = null');
    freeze.push(await shownAfter(overlay, () => key('ctrl+shift+r')));
    await sleep(300);
    key('Escape');
    await waitFor('the overlay hidden', () => overlayWindow() === '');
    await sleep(800);
  }
  const o = median(open);
  const s = median(save);
  const p = median(peer);
  const f = median(freeze);
  const row = (name, ms, extra = '') => console.log(`  ${name.padEnd(52)} ${ms.toFixed(1).padStart(8)} ms${extra}`);
  console.log(`${runs} runs (medians), load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  row('app: hotkey -> picker painted', o);
  row('limit: parallel SHM grabs + preview and desktop JPEGs', limits.limit_open, `   app/limit ${(o / limits.limit_open).toFixed(2)}`);
  row('region overlay: hotkey -> overlay painted', f, `   app/overlay ${(o / f).toFixed(2)} (target <= 1.0)`);
  row('app: click on Save -> file whole', s);
  row('flameshot full: start -> file whole', p, `   app/flameshot ${(s / p).toFixed(2)} (target <= 0.3)`);
  row('limit: grab + library PNG writer and write', limits.limit_save_library);
  row('limit: grab + the app\'s PNG encode and write', limits.limit_save, `   app/limit ${(s / limits.limit_save).toFixed(2)}`);
  console.log(`  all runs: app ${save.join(' ')} | flameshot ${peer.join(' ')}`);
} catch (e) {
  console.log(`failed: ${e.message}`);
  console.log(app.output.split('\n').filter((l) => /capture-debug|WARN|ERROR/.test(l)).slice(-25).join('\n'));
} finally {
  presser.stdin.end();
  await app.stop();
  app.cleanup();
}

// What the X server shows while the region overlay opens and while it is up: the
// known test picture painted with one seed, then another, and pixels spread over
// both monitors watched through every frame the server hands out. No frame may show
// an earlier opening's picture, and windows that come up after the overlay (the
// picture raising itself, an ordinary managed window) stay below it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, makeSandbox, sleep, waitFor } from './lib/app.mjs';
import { Pattern, patternPixel } from './lib/pattern.mjs';
import { overlayWindow, xdotool } from './lib/xdotool.mjs';
import { holdNextRestart } from './lib/overlay-page.mjs';
import { decodePng } from './lib/png.mjs';

// Spread over monitor A (1280x720 at 0,0) and B (1024x768 at 1280,0), clear of the
// toolbar (centred near the top of A).
const probes = [[60, 60], [200, 650], [700, 400], [1250, 700], [1300, 20], [1700, 380], [2290, 760], [2000, 100]];
const expected = (seed) => probes.map(([x, y]) => patternPixel(x, y, seed).slice(0, 3).join(','));

// The frame probe tool: every change of the probed pixels, as lists of "r,g,b".
class FrameProbe {
  constructor(points) {
    const bin = path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-frame-probe');
    this.proc = spawn(bin, points.map(([x, y]) => `${x},${y}`), { stdio: ['pipe', 'pipe', 'inherit'] });
    this.text = '';
    this.proc.stdout.on('data', (d) => { this.text += d.toString(); });
  }

  async ready() {
    await waitFor('the frame probe', () => this.text.split('\n').length > 2);
  }

  frames() {
    return this.text.split('\n').slice(1).filter(Boolean).map((line) => line.split(' ').slice(1));
  }

  latest() {
    const all = this.frames();
    return all[all.length - 1];
  }

  async stop() {
    const done = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.stdin.end();
    await done;
    return this.frames();
  }
}

const sandbox = makeSandbox();
let app;
let overlay;
let pattern;

before(async () => {
  pattern = new Pattern();
  await pattern.send();
  app = new App({ sandbox });
  await app.start();
  const main = await app.page(/\/src\/index\.html/);
  await waitFor('the main page to finish starting', () =>
    main.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"));
  overlay = await app.page(/region-overlay\.html/);
});

after(async () => {
  await app?.stop();
  pattern?.stop();
  app?.cleanup();
});

// Every frame the probe caught shows the picture painted with `seed`, nothing else.
function assertOnlyPicture(frames, seed) {
  const want = expected(seed);
  assert.ok(frames.length >= 1);
  frames.forEach((frame, i) => assert.deepEqual(frame, want, `frame ${i} of ${frames.length}`));
}

const toolbarUp = () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')");

// The picture painted with `seed` over everything, then the shortcut.
async function open(seed) {
  await pattern.send('raise');
  await pattern.send(seed);
  await sleep(100);
  xdotool('key', 'ctrl+shift+r');
  await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the toolbar', toolbarUp);
}

async function close() {
  xdotool('key', 'Escape');
  await waitFor('the overlay hidden', () => overlayWindow() === '');
}

test('a second opening over another picture never shows a pixel of the first, a double press opens once', async () => {
  await open(0);
  // Marks of the first opening, which must not come back either.
  await overlay.evaluate("document.querySelector('[data-tool=\"pen\"]').click(); true");
  xdotool('mousemove', '700', '400', 'mousedown', '1', 'mousemove', '760', '420', 'mouseup', '1');
  await sleep(200);
  await close();

  await pattern.send('raise');
  await pattern.send(5);
  await overlay.evaluate(`(() => { const restart = window.__regionOverlayRestart; window.__restarts = 0;
    window.__regionOverlayRestart = (given) => { window.__restarts += 1; restart(given); }; return true; })()`);
  const probe = new FrameProbe(probes);
  await probe.ready();
  xdotool('key', 'ctrl+shift+r', 'sleep', '0.02', 'key', 'ctrl+shift+r');
  await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the toolbar', toolbarUp);
  // The picture changes under the overlay: the frozen one must stay.
  await pattern.send(9);
  await sleep(300);
  assertOnlyPicture(await probe.stop(), 5);
  await close();
  assert.equal(await overlay.evaluate('window.__restarts'), 1, 'the second press of the pair opened nothing');
});

test('an overlay closed without its page clearing first shows nothing of that opening at the next', async () => {
  await open(0);
  await overlay.evaluate("document.querySelector('[data-tool=\"pen\"]').click(); true");
  xdotool('mousemove', '700', '400', 'mousedown', '1', 'mousemove', '760', '420', 'mouseup', '1');
  await sleep(200);
  // Closed as the window manager or an install closes it: the page is not asked first.
  // Not awaited: the page may be gone before it could answer.
  await overlay.evaluate("window.__APP_SHELL__.core.invoke('plugin:window|close', {}).catch(() => null); true")
    .catch(() => null);
  await waitFor('the overlay hidden', () => overlayWindow() === '');

  await pattern.send('raise');
  await pattern.send(5);
  const probe = new FrameProbe(probes);
  await probe.ready();
  xdotool('key', 'ctrl+shift+r');
  await waitFor('the overlay shown', () => overlayWindow());
  // The page may be a new one by now.
  overlay = await app.page(/region-overlay\.html/);
  await waitFor('the toolbar', toolbarUp);
  await sleep(300);
  assertOnlyPicture(await probe.stop(), 5);
  await close();
});

test('no toolbar of an earlier opening shows while the next one starts; Escape before the start closes it', async () => {
  await open(0);
  // The pen's row makes this opening's toolbar taller than a fresh one.
  await overlay.evaluate("document.querySelector('[data-tool=\"pen\"]').click(); true");
  const row = await overlay.evaluate(`(() => { const r = document.querySelector('.toolbar-pen-row').getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom].map(Math.round); })()`);
  await close();

  // Points in the pen's row, where the next opening shows only its picture.
  const [left, top, right, bottom] = row;
  const rowProbes = [[left + 4, top + 4], [(left + right) >> 1, (top + bottom) >> 1], [right - 4, bottom - 4]];
  const hold = await holdNextRestart(overlay);
  await pattern.send('raise');
  await pattern.send(6);
  const probe = new FrameProbe([...probes, ...rowProbes]);
  await probe.ready();
  xdotool('key', 'ctrl+shift+r');
  const id = await waitFor('the overlay shown', () => overlayWindow(), { interval: 20 });
  await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
  xdotool('key', 'Escape');
  assert.equal(await hold.inputSeen(['Escape']), true, 'Escape came before the restart');
  await hold.release();
  await waitFor('the overlay hidden', () => overlayWindow() === '');
  const want = [...expected(6), ...rowProbes.map(([x, y]) => patternPixel(x, y, 6).slice(0, 3).join(','))];
  // The picture is the same live and frozen: every frame shows it, nothing over it.
  const frames = await probe.stop();
  assert.ok(frames.length >= 1);
  frames.forEach((frame, i) => assert.deepEqual(frame, want, `frame ${i} of ${frames.length}`));
});

test('the toolbar a cleared close leaves shows with the next picture before the page has restarted', async () => {
  await open(0);
  // A point in the toolbar's top padding, where it shows its background.
  const at = await overlay.evaluate(`(() => { const r = document.getElementById('toolbar').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + 4)]; })()`);
  await close();

  const hold = await holdNextRestart(overlay);
  await pattern.send('raise');
  await pattern.send(7);
  const probe = new FrameProbe([...probes, at]);
  let frames;
  try {
    await probe.ready();
    xdotool('key', 'ctrl+shift+r');
    await waitFor('the overlay shown', () => overlayWindow(), { interval: 20 });
    await waitFor('the toolbar on screen', () => probe.latest()[probes.length] === '20,20,22');
    assert.equal(await overlay.evaluate('window.__restarted'), false, 'the page had not restarted yet');
  } finally {
    await hold.release();
    await waitFor('the toolbar', toolbarUp);
    await close();
    frames = await probe.stop();
  }
  frames.forEach((frame, i) => assert.deepEqual(frame.slice(0, probes.length), expected(7), `frame ${i} of ${frames.length}`));
});

test('the toolbar shown with the next picture is no part of the picture it saves from', async () => {
  await open(0);
  // Away from the toolbar, and long enough for the app to keep the toolbar's pixels.
  xdotool('mousemove', '60', '700');
  await sleep(600);
  const box = await overlay.evaluate(`(() => { const r = document.getElementById('toolbar').getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom].map(Math.round); })()`);
  await close();

  await pattern.send('raise');
  await pattern.send(8);
  await sleep(100);
  xdotool('key', 'ctrl+shift+r');
  await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the toolbar', toolbarUp);
  // The page's copy of the frozen desktop, which a selection is cut from.
  const file = await waitFor('the picture\'s file', async () => {
    const init = await overlay.evaluate('window.regionOverlay.getInit()');
    return !init.imagePending && fs.existsSync(init.virtualDesktopImagePath) && init.virtualDesktopImagePath;
  });
  const image = decodePng(fs.readFileSync(file));
  await close();
  const [left, top, right, bottom] = box;
  const wrong = [];
  for (let y = Math.max(0, top - 4); y < bottom + 4; y += 1) {
    for (let x = Math.max(0, left - 4); x < right + 4; x += 1) {
      const got = Array.from(image.rgba.subarray((y * image.width + x) * 4, (y * image.width + x) * 4 + 3));
      if (got.join(',') !== patternPixel(x, y, 8).slice(0, 3).join(',')) wrong.push(`(${x},${y}) ${got}`);
    }
  }
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} pixels under the toolbar are not the desktop's`);
});

test('windows that come up after the overlay stay below it', async () => {
  await open(3);
  const probe = new FrameProbe(probes);
  await probe.ready();
  // The override-redirect picture raises itself, repainted: the overlay goes back on top.
  await pattern.send(7);
  await pattern.send('raise');
  await waitFor('the overlay above the raised picture', () => probe.latest().join(' ') === expected(3).join(' '));
  // An ordinary window mapped by the window manager over both probes of monitor A.
  const message = spawn('xmessage', ['-geometry', '900x600+20+20', 'a window opened later'], { stdio: 'ignore' });
  try {
    await waitFor('the later window mapped', () => xdotool('search', '--onlyvisible', '--name', '^xmessage$'));
    await sleep(500);
    assert.deepEqual(probe.latest(), expected(3), 'the frozen picture still on top');
    // And the overlay still has the keyboard: Escape closes it.
    await close();
  } finally {
    message.kill('SIGTERM');
    await probe.stop();
  }
});

// Region overlay and monitor picker against the monitors as they are at each opening:
// a layout changed between two openings (the test desktop's monitors redefined with
// xrandr, put back afterwards), and a desktop of three 2560 × 2160 monitors on a
// private X server, since the shared one is too small for it. Saved pictures are
// compared pixel by pixel with the known test picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, sleep } from './lib/app.mjs';
import { withDesktopApp } from './lib/desktop.mjs';
import { decodePng } from './lib/png.mjs';
import { patternPixel } from './lib/pattern.mjs';
import { overlayWindow, pickerWindow, xdotool } from './lib/xdotool.mjs';

// Monitors as xrandr takes them (at 96 dpi): the first on the output "screen", or a
// third appears.
const mm = (px) => Math.round((px * 25.4) / 96);
function setMonitors(monitors) {
  const listed = execFileSync('xrandr', ['--listmonitors'], { encoding: 'utf8' });
  for (const [, name] of listed.matchAll(/^\s*\d+: [+*]*(\S+) /gm)) {
    if (name !== 'screen') execFileSync('xrandr', ['--delmonitor', name]);
  }
  monitors.forEach(({ name, x, y, width, height }, i) => {
    execFileSync('xrandr', ['--setmonitor', name, `${width}/${mm(width)}x${height}/${mm(height)}+${x}+${y}`,
      i === 0 ? 'screen' : 'none']);
  });
}

const standard = [
  { name: 'A', x: 0, y: 0, width: 1280, height: 720 },
  { name: 'B', x: 1280, y: 0, width: 1024, height: 768 },
];

const geometry = (id) => {
  const text = xdotool('getwindowgeometry', id);
  return `${text.match(/Position: (-?\d+,-?\d+)/)?.[1]} ${text.match(/Geometry: (\d+x\d+)/)?.[1]}`;
};

// How many pixels of a saved RGBA image differ from the test picture at (left, top);
// pixels outside every monitor must be transparent. '' when none.
function mismatches(img, left, top, monitors) {
  const on = (x, y) => monitors.some((m) => x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height);
  let bad = 0;
  let first = '';
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const gx = left + x;
      const gy = top + y;
      const at = (y * img.width + x) * 4;
      const got = img.rgba.subarray(at, at + 4);
      const want = on(gx, gy) ? patternPixel(gx, gy, 0) : null;
      const same = want ? want.every((v, i) => got[i] === v) : got[3] === 0;
      if (!same && !bad++) first = ` first at ${gx},${gy}: ${[...got]} instead of ${want ?? 'transparent'}`;
    }
  }
  return bad ? `${bad} pixels differ,${first}` : '';
}

// The newest PNG in `folder` once one more than `count` is there, decoded.
async function nextSave(folder, count) {
  const name = await waitFor('the capture saved', () => {
    const names = fs.readdirSync(folder).filter((n) => n.endsWith('.png') && !n.startsWith('.'));
    return names.length > count ? names.sort((a, b) => fs.statSync(path.join(folder, b)).mtimeMs
      - fs.statSync(path.join(folder, a)).mtimeMs)[0] : null;
  }, { timeout: 30000 });
  return decodePng(fs.readFileSync(path.join(folder, name)));
}

// The region overlay by its shortcut, with its toolbar and the keyboard; its window.
async function openOverlay(overlay) {
  xdotool('key', 'ctrl+shift+r');
  const id = await waitFor('the overlay shown', () => overlayWindow(), { timeout: 30000 });
  await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"),
    { timeout: 30000 });
  await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
  return id;
}

// The picker by its shortcut, with this opening's cards; its window.
async function openPicker(picker) {
  await picker.evaluate("document.querySelectorAll('#deck .tile').forEach((t) => { t.dataset.old = '1'; })");
  xdotool('key', 'ctrl+shift+m');
  const id = await waitFor('the picker shown', () => pickerWindow(), { timeout: 30000 });
  await waitFor('the picker to have the keyboard', () => xdotool('getactivewindow') === id);
  await waitFor('the cards', () => picker.evaluate(`(() => {
    const first = document.querySelector('#deck .tile');
    return !!first && !first.dataset.old && first.classList.contains('tile--selected');
  })()`), { timeout: 30000 });
  return id;
}

// Chooses card `index` with the arrow keys and saves it with Enter.
async function saveCard(picker, index) {
  for (let i = 0; i < index; i++) xdotool('key', 'Right');
  await waitFor(`card ${index + 1} selected`, () => picker.evaluate(
    `[...document.querySelectorAll('#deck .tile')].findIndex((e) => e.classList.contains('tile--selected')) === ${index}`));
  xdotool('key', 'Return');
}

const cardCount = (picker) => picker.evaluate("document.querySelectorAll('#deck .tile').length");

test('a monitor layout changed between two openings: the overlay and the picker follow the new one', async () => {
  const changed = [
    { name: 'A', x: 0, y: 0, width: 1000, height: 700 },
    { name: 'B', x: 1000, y: 0, width: 1304, height: 600 },
  ];
  try {
    await withDesktopApp({ lowered: false }, async ({ overlay, picker, folder }) => {
      const first = await openOverlay(overlay);
      assert.equal(geometry(first), '0,0 2304x768');
      xdotool('key', 'Escape');
      await waitFor('the overlay hidden', () => overlayWindow() === '');
      await openPicker(picker);
      assert.equal(await cardCount(picker), 2);
      xdotool('key', 'Escape');
      await waitFor('the picker hidden', () => pickerWindow() === '');

      setMonitors(changed);
      await sleep(500);
      const second = await openOverlay(overlay);
      assert.equal(geometry(second), '0,0 2304x700', 'the overlay covers the new monitors only');
      xdotool('key', 'Return');
      const whole = await nextSave(folder, 0);
      assert.equal(`${whole.width}x${whole.height}`, '2304x700');
      assert.equal(mismatches(whole, 0, 0, changed), '', 'the new monitors, transparent below the shorter one');
      await waitFor('the overlay hidden', () => overlayWindow() === '');

      const id = await openPicker(picker);
      assert.equal(geometry(id), '0,0 2304x700');
      assert.equal(await cardCount(picker), 2);
      await saveCard(picker, 1);
      const monitor = await nextSave(folder, 1);
      assert.equal(`${monitor.width}x${monitor.height}`, '1304x600');
      assert.equal(mismatches(monitor, 1000, 0, changed), '');
    });
  } finally {
    setMonitors(standard);
  }
});

// A private X server of the given size with a window manager; ended by process id.
async function withPrivateDesktop(width, height, monitors, run) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const shared = process.env.DISPLAY;
  let wm;
  try {
    const number = await new Promise((resolve, reject) => {
      server.stdio[3].on('data', (d) => resolve(d.toString().trim()));
      server.once('exit', () => reject(new Error('the private X server did not start')));
    });
    process.env.DISPLAY = `:${number}`;
    setMonitors(monitors);
    wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    await waitFor('the window manager', () => xdotool('getactivewindow') !== '' ||
      execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).includes('window id'));
    await run();
  } finally {
    process.env.DISPLAY = shared;
    wm?.kill('SIGTERM');
    server.kill('SIGTERM');
  }
}

test('three 2560 × 2160 monitors: the overlay covers all three, a region across a seam and a chosen monitor save exactly', async () => {
  const three = ['A', 'B', 'C'].map((name, i) => ({ name, x: 2560 * i, y: 0, width: 2560, height: 2160 }));
  await withPrivateDesktop(7680, 2160, three, () => withDesktopApp({ lowered: true }, async ({ overlay, picker, folder }) => {
    const id = await openOverlay(overlay);
    assert.equal(geometry(id), '0,0 7680x2160');
    // A selection from monitor A into monitor B.
    xdotool('mousemove', '2400', '1000', 'mousedown', '1');
    for (const [x, y] of [[2500, 1100], [2600, 1200], [2800, 1300]]) {
      xdotool('mousemove', String(x), String(y));
      await sleep(30);
    }
    xdotool('mouseup', '1');
    await sleep(300);
    if (overlayWindow() !== '') xdotool('key', 'Return');
    const region = await nextSave(folder, 0);
    assert.equal(`${region.width}x${region.height}`, '400x300');
    assert.equal(mismatches(region, 2400, 1000, three), '');
    await waitFor('the overlay hidden', () => overlayWindow() === '');

    const pickerId = await openPicker(picker);
    assert.equal(geometry(pickerId), '0,0 7680x2160');
    assert.equal(await cardCount(picker), 3);
    await saveCard(picker, 2);
    const monitor = await nextSave(folder, 1);
    assert.equal(`${monitor.width}x${monitor.height}`, '2560x2160');
    assert.equal(mismatches(monitor, 5120, 0, three), '');
  }));
});

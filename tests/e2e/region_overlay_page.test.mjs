// The region overlay page driven as a person would, signed in: the selectRegion
// shortcut freezes the known test picture, the picture then changes underneath,
// and real mouse and key events (xdotool) select, mark and save. Every saved PNG is
// compared pixel by pixel with the frozen picture (test desktop: monitor A 1280x720
// at 0,0, monitor B 1024x768 at 1280,0; nothing below A).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, makeSandbox, sleep, waitFor } from './lib/app.mjs';
import { decodePng } from './lib/png.mjs';
import { Pattern, patternPixel } from './lib/pattern.mjs';
import { overlayWindow, xdotool } from './lib/xdotool.mjs';
import { holdNextRestart } from './lib/overlay-page.mjs';


const onMonitor = (x, y) => (x < 1280 ? y < 720 : x < 2304 && y < 768);

const sandbox = makeSandbox();
const folder = path.join(sandbox.home, 'shots');
let app;
let main;
let overlay;
let pattern;

const invoke = (page, command, args = {}) =>
  page.evaluate(`window.__APP_SHELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
const historyHead = async () => (await invoke(main, 'captures_history_get')).entries[0]?.path;

before(async () => {
  fs.mkdirSync(folder);
  pattern = new Pattern();
  await pattern.send();
  app = new App({ sandbox });
  await app.start();
  main = await app.page(/\/src\/index\.html/);
  await waitFor('the main page to finish starting', () =>
    main.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"));
  await invoke(main, 'settings_patch', {
    partial: {
      capture: {
        saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Shot',
        fileExistsAction: 'append_number', uploadToCloudAfterCapture: false, copyToClipboard: true,
      },
    },
  });
  overlay = await app.page(/region-overlay\.html/);
});

after(async () => {
  await app?.stop();
  pattern?.stop();
  app?.cleanup();
});

// Opens the overlay with the shortcut on the picture painted with `seed` over
// everything, waits until it is shown with its toolbar, then lowers the picture
// (the window manager keeps the override-redirect picture above the overlay) and
// repaints it with another seed.
async function openOverlay(seed = 0) {
  await pattern.send('raise');
  await pattern.send(seed);
  await sleep(100);
  xdotool('key', 'ctrl+shift+r');
  const id = await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
  await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
  await pattern.send('lower');
  await pattern.send(seed + 1);
}

// Saves and returns the decoded PNG that now heads the history.
async function saved(action) {
  const before = await historyHead();
  await action();
  const file = await waitFor('the capture saved', async () => {
    const head = await historyHead();
    return head && head !== before ? head : null;
  });
  await waitFor('the overlay hidden', () => overlayWindow() === '');
  return { file, ...decodePng(fs.readFileSync(file)) };
}

// Clicks a tool's button; `on` is whether the tool is then the active one.
async function toolButton(tool, on = true) {
  const box = await overlay.evaluate(`(() => { const r = document.querySelector('[data-tool="${tool}"]').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; })()`);
  xdotool('mousemove', String(box.x), String(box.y), 'click', '1');
  await waitFor(`the ${tool} tool ${on ? 'on' : 'off'}`, () =>
    overlay.evaluate(`document.querySelector('[data-tool="${tool}"]').getAttribute('aria-checked') === '${on}'`));
}

// A press, a move in steps and a release of the left button.
async function drag(from, to, steps = 8) {
  xdotool('mousemove', String(from[0]), String(from[1]), 'mousedown', '1');
  for (let i = 1; i <= steps; i++) {
    const x = Math.round(from[0] + ((to[0] - from[0]) * i) / steps);
    const y = Math.round(from[1] + ((to[1] - from[1]) * i) / steps);
    xdotool('mousemove', String(x), String(y));
    await sleep(20);
  }
  xdotool('mouseup', '1');
}

const pixel = (img, x, y) => Array.from(img.rgba.subarray((y * img.width + x) * 4, (y * img.width + x) * 4 + 4));

// Every pixel of the saved image against the frozen picture (painted with `seed`) at
// (left, top), except those `skip` names; returns how many differ.
function mismatches(img, left, top, skip = () => false, seed = 0) {
  let bad = 0;
  let first = '';
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const gx = left + x;
      const gy = top + y;
      if (skip(gx, gy)) continue;
      const want = onMonitor(gx, gy) ? patternPixel(gx, gy, seed) : [0, 0, 0, 0];
      const got = pixel(img, x, y);
      const same = want[3] === 0 ? got[3] === 0 : got.every((v, i) => v === want[i]);
      if (!same && !bad++) first = `first at ${gx},${gy}: ${got} instead of ${want}`;
    }
  }
  return bad ? `${bad} pixels differ, ${first}` : '';
}

// Before any opening: the page loaded at start-up has only stand-in data, and on a
// busy machine its start may get that data only once the first opening has begun.
test('a page whose first start ends only after the first opening began leaves that opening alone', async () => {
  await overlay.send('Page.enable');
  const { identifier } = await overlay.send('Page.addScriptToEvaluateOnNewDocument', {
    source: `(() => {
      const hold = (bridge) => {
        const getInit = bridge.getInit;
        bridge.getInit = () => {
          window.__initAsked = true;
          return getInit().then((data) => new Promise((resolve) => {
            window.__releaseInit = () => { resolve(data); return true; };
          }));
        };
        return bridge;
      };
      if (window.regionOverlay) { hold(window.regionOverlay); return; }
      let kept;
      Object.defineProperty(window, 'regionOverlay', { configurable: true, get: () => kept, set: (v) => { kept = hold(v); } });
    })();`,
  });
  await overlay.send('Page.reload');
  await waitFor('the page to ask for its data', () => overlay.evaluate('window.__initAsked === true'));
  await overlay.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  const hold = await holdNextRestart(overlay);
  await pattern.send('raise');
  await pattern.send(0);
  await sleep(100);
  xdotool('key', 'ctrl+shift+r');
  await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the stand-in data answered', () => overlay.evaluate('window.__releaseInit?.() === true'));
  await waitFor('the first start to end', () =>
    overlay.evaluate("performance.getEntriesByName('region-overlay:painted').length > 0"));
  await hold.release();
  await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
  await pattern.send('lower');
  await pattern.send(1);
  // Still this opening's session and its frozen picture: a click saves monitor A as frozen.
  const img = await saved(() => xdotool('mousemove', '600', '300', 'click', '1'));
  assert.equal(`${img.width}x${img.height}`, '1280x720');
  assert.equal(mismatches(img, 0, 0), '');
});

test('Enter at once saves the whole frozen desktop, transparent below the smaller monitor', async () => {
  await openOverlay();
  const img = await saved(() => xdotool('key', 'Return'));
  assert.equal(`${img.width}x${img.height}`, '2304x768');
  assert.equal(mismatches(img, 0, 0), '');
  assert.equal(pixel(img, 100, 740)[3], 0, 'below monitor A');
});

test('a click on the right monitor saves that monitor', async () => {
  await openOverlay();
  const img = await saved(() => xdotool('mousemove', '1700', '400', 'click', '1'));
  assert.equal(`${img.width}x${img.height}`, '1024x768');
  assert.equal(mismatches(img, 1280, 0), '');
});

test('a pen stroke, then a drag across the seam, then Enter: the frozen crop plus the stroke, on the clipboard', async () => {
  await openOverlay();
  assert.equal(await overlay.evaluate("document.querySelector('.tool-done').classList.contains('done-hidden')"), true,
    'Done waits for a mark');
  await toolButton('pen');
  await drag([1200, 350], [1400, 350]);
  assert.equal(await overlay.evaluate("document.querySelector('.tool-done').classList.contains('done-hidden')"), false);
  await toolButton('pen', false); // off again: a drag selects
  await drag([1100, 200], [1500, 500], 12);
  await sleep(300);
  assert.notEqual(overlayWindow(), '', 'a marked capture waits for Done or Enter');

  const img = await saved(() => xdotool('key', 'Return'));
  assert.equal(`${img.width}x${img.height}`, '400x300');
  // The stroke: a 3 px line centred on the pixel edge y = 350 covers rows 349 and 350
  // fully and its neighbours in part.
  const nearStroke = (x, y) => x >= 1195 && x <= 1405 && y >= 346 && y <= 354;
  assert.equal(mismatches(img, 1100, 200, nearStroke), '');
  // Where the straight pieces meet, the engine's edge smoothing may leave 1 or 2 levels.
  for (let x = 1202; x <= 1398; x += 2) {
    for (const y of [349, 350]) {
      const got = pixel(img, x - 1100, y - 200);
      assert.ok([0xef, 0x44, 0x44, 255].every((v, i) => Math.abs(got[i] - v) <= 2), `${x},${y}: ${got}`);
    }
  }

  const pasted = decodePng(execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o']));
  assert.equal(`${pasted.width}x${pasted.height}`, '400x300');
  assert.ok(Buffer.from(pasted.rgba).equals(Buffer.from(img.rgba)), 'the clipboard holds the saved image');
});

// The pixelate means, from the frozen picture: blocks of 14 from the corner at (x0, y0).
function pixelated(x0, y0, w, h, bs) {
  const out = new Map();
  for (let by = 0; by < h; by += bs) {
    for (let bx = 0; bx < w; bx += bs) {
      const bw = Math.min(bs, w - bx);
      const bh = Math.min(bs, h - by);
      const sum = [0, 0, 0, 0];
      for (let y = 0; y < bh; y++) for (let x = 0; x < bw; x++) patternPixel(x0 + bx + x, y0 + by + y, 0).forEach((v, i) => { sum[i] += v; });
      const mean = sum.map((s) => Math.trunc(s / (bw * bh)));
      for (let y = 0; y < bh; y++) for (let x = 0; x < bw; x++) out.set(`${x0 + bx + x},${y0 + by + y}`, mean);
    }
  }
  return out;
}

test('blur and pixelate change only their rectangles, from the frozen picture', async () => {
  await openOverlay();
  await toolButton('pixelate');
  await drag([300, 100], [330, 120]); // 30 x 20 with blocks of 14
  await toolButton('blur');
  await drag([472, 220], [532, 260]);
  await drag([700, 100], [703, 140]); // 3 wide: ignored
  const img = await saved(() => xdotool('key', 'Return'));
  assert.equal(`${img.width}x${img.height}`, '2304x768');

  const inPixelate = (x, y) => x >= 300 && x < 330 && y >= 100 && y < 120;
  const inBlur = (x, y) => x >= 472 && x < 532 && y >= 220 && y < 260;
  assert.equal(mismatches(img, 0, 0, (x, y) => inPixelate(x, y) || inBlur(x, y)), '');

  const means = pixelated(300, 100, 30, 20, 14);
  for (const [key, want] of means) {
    const [x, y] = key.split(',').map(Number);
    assert.deepEqual(pixel(img, x, y), want, key);
  }
  // The picture's ramps (red by column, green by row) wrap at x = 502 and y = 241,
  // inside the rectangle: a blur turns each jump of 240 and more into a slope
  // (a plain ramp stays as it is); every pixel stays opaque.
  let changed = 0;
  for (let y = 220; y < 260; y++) {
    for (let x = 472; x < 532; x++) {
      const got = pixel(img, x, y);
      assert.equal(got[3], 255, `${x},${y} opaque`);
      if (got.some((v, i) => v !== patternPixel(x, y, 0)[i])) changed++;
    }
  }
  assert.ok(changed > 60 * 40 * 0.5, `blurred pixels: ${changed}`);
  assert.ok(Math.abs(pixel(img, 502, 230)[0] - pixel(img, 501, 230)[0]) < 60, 'the red wrap is smoothed');
  assert.ok(Math.abs(pixel(img, 490, 241)[1] - pixel(img, 490, 240)[1]) < 60, 'the green wrap is smoothed');
});

// The blur sees only its rectangle's pixels, so its edges fade out and what lies
// under them shows through: a pen stroke through the left edge is half visible on
// the edge and gone inside, where the blurred, unmarked picture stands.
test('a blur over a pen stroke: the stroke shows through at the edge, not inside', async () => {
  await openOverlay();
  await toolButton('pen');
  await drag([200, 600], [400, 600]);
  await toolButton('blur');
  await drag([300, 580], [360, 620]);
  const img = await saved(() => xdotool('key', 'Return'));
  const pen = [0xef, 0x44, 0x44];
  const near = (got, want) => want.every((v, i) => Math.abs(got[i] - v) <= 2);
  assert.ok(near(pixel(img, 290, 600), pen), 'the stroke outside the rectangle');
  // Picture under the rectangle: blue 15, red 49 to 109; the pen's blue is 68.
  const edge = pixel(img, 300, 600);
  assert.ok(edge[2] >= 30 && edge[2] <= 55 && edge[0] > 110, `the stroke half shows on the edge: ${edge}`);
  const inside = pixel(img, 330, 600);
  assert.ok(inside[2] <= 18 && inside[0] < 110, `no stroke inside: ${inside}`);
  assert.equal(edge[3], 255);
});

test('a right click or Escape cancels without saving', async () => {
  for (const cancel of [() => xdotool('mousemove', '600', '300', 'click', '3'), () => xdotool('key', 'Escape')]) {
    const before = fs.readdirSync(folder).length;
    await openOverlay();
    cancel();
    await waitFor('the overlay hidden', () => overlayWindow() === '');
    await sleep(300);
    assert.equal(fs.readdirSync(folder).length, before);
    assert.equal(fs.existsSync(path.join(sandbox.cache, 'pixtrove', 'region-overlay-desktop.png')), false);
  }
});

// Opens the overlay with its page's restart held, drags, lets the restart go once
// the page has been handed the drag, and answers the saved image.
async function dragBeforeRestart(seed) {
  const hold = await holdNextRestart(overlay);
  await pattern.send('raise');
  await pattern.send(seed);
  await sleep(100);
  return saved(async () => {
    xdotool('key', 'ctrl+shift+r');
    await waitFor('the overlay shown', () => overlayWindow(), { interval: 20 });
    await pattern.send('lower');
    await drag([300, 200], [900, 500], 4);
    assert.equal(await hold.inputSeen(['pointerdown', 'pointerup']), true, 'the drag came before the restart');
    await hold.release();
  });
}

test('a drag made before the page has started is replayed: it saves that selection', async () => {
  const img = await dragBeforeRestart(4);
  assert.equal(`${img.width}x${img.height}`, '600x300');
  assert.equal(mismatches(img, 300, 200, undefined, 4), '');

  // The same while the last save's answer (it follows the shutter sound) has not
  // come: the window was hidden before it, and what comes after is the next opening's.
  await openOverlay(0);
  await overlay.evaluate(`(() => {
    const complete = window.regionOverlay.complete;
    window.regionOverlay.complete = (payload) => {
      window.regionOverlay.complete = complete;
      return complete(payload).then((answer) => new Promise((resolve) => {
        window.__answerSave = () => { resolve(answer); return true; };
      }));
    };
    return true; })()`);
  await saved(() => xdotool('mousemove', '600', '300', 'click', '1'));
  const next = await dragBeforeRestart(6);
  assert.equal(`${next.width}x${next.height}`, '600x300');
  assert.equal(mismatches(next, 300, 200, undefined, 6), '');
  await waitFor('the held save answered', () => overlay.evaluate('window.__answerSave?.() === true'));
});

test('each opening starts afresh: its own frozen picture, no tool, no marks, Done hidden', async () => {
  await openOverlay(0);
  // The toolbar as an opening starts it is offered to the back end (for the next
  // opening's first frame); once a tool is chosen it is not.
  const untouched = () => overlay.evaluate('window.__regionOverlayUntouchedToolbarBox()');
  assert.deepEqual(await waitFor('the untouched toolbar', untouched),
    await overlay.evaluate('window.__regionOverlayToolbarBox()'));
  await toolButton('pen');
  assert.equal(await untouched(), null);
  await drag([200, 200], [400, 300]);
  xdotool('key', 'Escape');
  await waitFor('the overlay hidden', () => overlayWindow() === '');

  await openOverlay(2);
  const state = await overlay.evaluate(`(() => ({
    checked: [...document.querySelectorAll('[data-tool]')].filter((b) => b.getAttribute('aria-checked') !== 'false').length,
    doneHidden: document.querySelector('.tool-done').classList.contains('done-hidden'),
    penRow: document.querySelector('.toolbar-pen-row').classList.contains('visible'),
  }))()`);
  assert.deepEqual(state, { checked: 0, doneHidden: true, penRow: false });
  // Still the quick selector: a click saves at once, from the new picture, without the stroke.
  const img = await saved(() => xdotool('mousemove', '600', '300', 'click', '1'));
  assert.equal(`${img.width}x${img.height}`, '1280x720');
  assert.equal(mismatches(img, 0, 0, undefined, 2), '');
});

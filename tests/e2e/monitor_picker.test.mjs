// The monitor picker against the real app, signed in at the stand-in service, with
// the known picture on both monitors: the shortcut opens the picker with one card
// per monitor, → and Enter save the second monitor pixel for pixel, Escape saves
// nothing, and the recording's display list shows the same picture. The save
// sounds the shutter, then the completion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { screenRgb, settledScreenRgb } from './lib/desktop.mjs';
import { startSpeakerRecording, findCaptureSounds, captureSoundsProblem, soundsPlayedOut } from './lib/capture-sounds.mjs';
import { pickerWindow, previewWindows, xdotool } from './lib/xdotool.mjs';


// The picture of tools/test_pattern.h.
const pattern = (x, y, seed = 0) => [x % 251, y % 241, (Math.floor(x / 251) + 7 * Math.floor(y / 241) + 37 * seed) % 256];

// Any image file as raw RGB, decoded by FFmpeg.
function rgbOf(file) {
  const probe = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim().split(',').map(Number);
  const data = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 * 1024 * 1024 });
  return { width: probe[0], height: probe[1], data };
}

async function startPattern() {
  const bin = path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-test-pattern');
  const painter = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    painter.stdout.on('data', (d) => { if (d.toString().includes('ready')) resolve(); });
    painter.once('exit', () => reject(new Error('the test picture did not start')));
  });
  return painter;
}

// Captures go to `folder` as "Monitor.png", "Monitor (2).png", ...
async function saveInto(main, folder) {
  const patched = await invoke(main, 'settings_patch', {
    partial: {
      capture: {
        saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Monitor',
        fileExistsAction: 'append_number', uploadToCloudAfterCapture: false, copyToClipboard: false,
      },
    },
  });
  assert.equal(patched.ok, true, patched.e);
}

// The app signed in with the known picture on both monitors, saving into its own folder;
// `env` names the system's language.
async function withPicker(run, env = { LANGUAGE: 'de' }) {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  const painter = await startPattern();
  try {
    await withApp({ sandbox, env }, async (app) => {
      const main = await startedMainPage(app);
      await saveInto(main, folder);
      const picker = await app.page(/monitor-picker\.html/);
      // The picker is made once the main window is on screen: its script may still be loading.
      await waitFor('the picker page loaded', () => picker.evaluate('typeof window.__monitorPickerBoot === "function"'));
      await run({ app, main, picker, folder, painter });
    });
  } finally {
    painter.kill('SIGTERM');
  }
}

const cardState = (picker) => picker.evaluate(`(() => ({
  labels: [...document.querySelectorAll('#deck .tile .tile-cap')].map((e) => e.textContent),
  selected: [...document.querySelectorAll('#deck .tile')].findIndex((e) => e.classList.contains('tile--selected')),
  previews: [...document.querySelectorAll('#deck .tile .tile-inner img')].length,
  title: document.getElementById('title').textContent,
  save: document.getElementById('btn-save').textContent,
  background: !document.getElementById('desktop-bg').hidden,
}))()`);

// Cards of an earlier open stay in the page until the next boot replaces them; the
// page takes keys from when it builds the new ones, the first of them selected.
const markOldCards = (picker) => picker.evaluate(
  "document.querySelectorAll('#deck .tile').forEach((t) => { t.dataset.old = '1'; })");
const newCardsShown = (picker) => picker.evaluate(`(() => {
  const first = document.querySelector('#deck .tile');
  return !!first && !first.dataset.old && first.classList.contains('tile--selected');
})()`);

// The shortcut, then the picker shown with the keyboard and this opening's cards.
async function openPicker(picker, what) {
  xdotool('key', 'ctrl+shift+m');
  const id = await waitFor(`the picker shown ${what}`, () => pickerWindow(), { timeout: 20000 });
  await waitFor(`the picker to have the keyboard ${what}`, () => xdotool('getactivewindow') === id);
  await waitFor(`the cards ${what}`, () => newCardsShown(picker));
  return id;
}

test('the shortcut opens the picker; → and Enter save the second monitor; Escape saves nothing, also after the main page revealed its window', async () => {
  await withPicker(async ({ app, main, picker, folder }) => {
    assert.equal(pickerWindow(), '', 'created hidden');

    xdotool('key', 'ctrl+shift+m');
    const id = await waitFor('the picker shown', () => pickerWindow(), { timeout: 20000 });
    assert.match(xdotool('getwindowgeometry', id), /Geometry: 2304x768/);
    await waitFor('the picker to have the keyboard', () => xdotool('getactivewindow') === id);
    await waitFor('the cards', async () => (await cardState(picker)).previews === 2);
    const shown = await cardState(picker);
    assert.deepEqual(shown.labels, ['Monitor 1', 'Monitor 2']);
    assert.equal(shown.selected, 0);
    assert.equal(shown.title, 'Monitor auswählen');
    assert.equal(shown.save, 'Abspeichern');
    await waitFor('the blurred desktop behind the cards', async () => (await cardState(picker)).background);
    assert.ok(app.output.includes('monitor picker session built'), 'the open is logged');

    xdotool('key', 'Right');
    await waitFor('the second card selected', async () => (await cardState(picker)).selected === 1);
    const recording = startSpeakerRecording();
    await recording.ready;
    xdotool('key', 'Return');
    const file = path.join(folder, 'Monitor.png');
    await waitFor('the capture written', () => fs.existsSync(file), { timeout: 20000 });
    await waitFor('the picker hidden', () => pickerWindow() === '');
    // The save is followed by the shutter, then the completion sound.
    await soundsPlayedOut(recording);
    const sounds = findCaptureSounds(await recording.stop());
    assert.equal(captureSoundsProblem(sounds), '', JSON.stringify(sounds));

    // Monitor B of the test desktop: 1024 × 768 at x 1280, the known picture.
    const image = rgbOf(file);
    assert.equal(image.width, 1024);
    assert.equal(image.height, 768);
    let wrong = 0;
    for (let y = 0; y < 768; y += 1) {
      for (let x = 0; x < 1024; x += 1) {
        const [r, g, b] = pattern(x + 1280, y);
        const at = (y * 1024 + x) * 3;
        if (image.data[at] !== r || image.data[at + 1] !== g || image.data[at + 2] !== b) wrong += 1;
      }
    }
    assert.equal(wrong, 0, 'every pixel is the second monitor\'s');
    const history = (await invoke(main, 'captures_history_get')).v.entries;
    assert.equal(history[0].path, file);
    assert.equal(history[0].captureKind, 'monitor');

    // Escape closes the picker and writes nothing. The window never shows the last
    // opening's cards: they went with the save, and this opening's are in place when
    // the page becomes visible (unless the back end's fallback showed it first).
    assert.equal(await picker.evaluate("document.querySelectorAll('#deck .tile').length"), 0);
    await markOldCards(picker);
    await picker.evaluate(`window.__cardsWhenShown = null;
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState !== 'visible' || window.__cardsWhenShown !== null) return;
        const first = document.querySelector('#deck .tile');
        window.__cardsWhenShown = !first ? 'none' : first.dataset.old ? 'old' : 'new';
      });`);
    const fallbackLine = 'fallback show (400ms after refresh)';
    const fallbacksBefore = app.output.split(fallbackLine).length;
    xdotool('key', 'ctrl+shift+m');
    await waitFor('the picker shown again', () => pickerWindow(), { timeout: 20000 });
    await waitFor('the new cards', () => newCardsShown(picker));
    const whenShown = await picker.evaluate('window.__cardsWhenShown');
    assert.ok(whenShown === 'new' || whenShown === 'none', whenShown);
    if (whenShown === 'none') {
      // Only the back end's fallback shows the page before it has placed its cards.
      await waitFor('the fallback show of this opening logged',
        () => app.output.split(fallbackLine).length > fallbacksBefore, { timeout: 5000 });
    }
    // The main page asks for its window at the end of its start-up, which runs again
    // after a reload and on a busy machine can end after the shortcut: the picker
    // keeps the keyboard.
    assert.deepEqual(await invoke(main, 'app_startup_reveal'), { ok: true, v: null });
    xdotool('key', 'Escape');
    await waitFor('the picker hidden again', () => pickerWindow() === '');
    // A show the page asked for before the cancel and that arrives after it leaves
    // the closed picker hidden.
    assert.deepEqual(await invoke(picker, 'monitor_picker_show'), { ok: true, v: null });
    await sleep(500);
    assert.equal(pickerWindow(), '', 'a cancelled picker stays hidden');
    assert.deepEqual(fs.readdirSync(folder), ['Monitor.png']);
    assert.deepEqual(await invoke(picker, 'monitor_picker_save', { index: 0 }),
      { ok: true, v: { ok: false, error: 'invalid_selection' } });
  });
});

const differing = (a, b) => {
  let n = 0;
  for (let i = 0; i < a.length; i += 3) n += a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] ? 1 : 0;
  return n + Math.abs(a.length - b.length) / 3;
};

async function clickOn(picker, selector) {
  // The picker lies over the virtual desktop from its origin, one page pixel a screen pixel.
  const [x, y] = await picker.evaluate(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  })()`);
  xdotool('mousemove', '--sync', String(x), String(y));
  xdotool('click', '1');
}

// Where two pictures of one width differ: "x0,y0-x1,y1", or '' where they agree.
const differingBox = (a, b, width) => {
  let [x0, y0, x1, y1] = [Infinity, Infinity, -1, -1];
  for (let i = 0; i < Math.min(a.length, b.length); i += 3) {
    if (a[i] === b[i] && a[i + 1] === b[i + 1] && a[i + 2] === b[i + 2]) continue;
    const x = (i / 3) % width;
    const y = Math.floor(i / 3 / width);
    [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
  }
  return x1 < 0 ? '' : `${x0},${y0}-${x1},${y1}`;
};

test('a click on a card and on Save writes that monitor as it was under the picker, none of the picker or the last toast in it', async () => {
  await withPicker(async ({ main, picker, folder, painter }) => {
    // The picture below every window, so the picker lies over it; the main window out of the way.
    const lowered = new Promise((resolve) => painter.stdout.once('data', resolve));
    painter.stdin.write('lower\n');
    await lowered;
    await invoke(main, 'window_minimize');
    const monitors = [{ x: 0, y: 0, width: 1280, height: 720 }, { x: 1280, y: 0, width: 1024, height: 768 }];
    // Both monitors as they are with none of the app's windows on them, read until
    // two reads agree (the main window may still be on its way down).
    const shown = [];
    for (const m of monitors) shown.push(await settledScreenRgb(m.x, m.y, m.width, m.height));
    // The second monitor first: its save's toast then lies on the first monitor when
    // the picker opens there, and the picker takes it off the screen.
    for (const index of [1, 0]) {
      const m = monitors[index];
      const before = shown[index];
      const files = fs.readdirSync(folder);
      await markOldCards(picker);
      await openPicker(picker, `for monitor ${index + 1}`);
      await waitFor('the blurred desktop behind the cards', async () => (await cardState(picker)).background);
      // The picker is what the monitor shows now.
      assert.ok(differing(screenRgb(m.x, m.y, m.width, m.height), before) > m.width * m.height / 2,
        'the picker covers the monitor');
      await clickOn(picker, `#deck .tile[data-index="${index}"]`);
      await waitFor(`card ${index + 1} selected`, async () => (await cardState(picker)).selected === index);
      await clickOn(picker, '#btn-save');
      // The toast shows for a few seconds from the save, and the checks of the picture
      // below can take longer on a busy machine (they hold the test's loop): it is
      // watched for from the click and found before them.
      const toast = waitFor('the save\'s toast', () => previewWindows().length > 0);
      toast.catch(() => {});
      const file = await waitFor('the capture written',
        () => fs.readdirSync(folder).find((n) => n.endsWith('.png') && !files.includes(n)), { timeout: 20000 });
      await waitFor('the picker hidden', () => pickerWindow() === '');
      await toast;
      const image = rgbOf(path.join(folder, file));
      assert.deepEqual([image.width, image.height], [m.width, m.height]);
      assert.equal(differingBox(image.data, before, m.width), '', `monitor ${index + 1} as it was, pixel for pixel`);
    }
  });
});

test('the picker speaks the main page\'s language: the system\'s for "auto", the setting\'s, and for an unknown setting the system\'s again', async () => {
  await withPicker(async ({ main, picker }) => {
    const texts = async (what) => {
      await markOldCards(picker);
      const id = await openPicker(picker, what);
      const state = await cardState(picker);
      const hint = await picker.evaluate(`document.getElementById('hint').textContent`);
      const lang = await picker.evaluate('document.documentElement.lang');
      assert.equal(xdotool('getactivewindow'), id);
      xdotool('key', 'Escape');
      await waitFor(`the picker hidden ${what}`, () => pickerWindow() === '');
      return [lang, state.title, state.save, state.labels[0], hint];
    };
    const english = ['en', 'Choose display', 'Save', 'Display 1', '\u2190 / \u2192 to choose \u00b7 Enter to save \u00b7 Esc to cancel.'];
    assert.deepEqual(await texts('with "auto"'), english);
    // A change of the setting reaches the picker without a restart.
    for (const [locale, expected] of [['de', ['de', 'Monitor auswählen', 'Abspeichern', 'Monitor 1']], ['xx', english.slice(0, 4)]]) {
      const patched = await invoke(main, 'settings_patch', { partial: { general: { locale } } });
      assert.equal(patched.ok, true, patched.e);
      assert.deepEqual((await texts(`with "${locale}"`)).slice(0, 4), expected, locale);
    }
  }, { LANGUAGE: 'en' });
});

test('a page that boots late is shown by the fallback; a held Enter saves one file; a late save answer leaves the next opening alone', async () => {
  await withPicker(async ({ app, main, picker, folder }) => {

    // The page's boot held back: the back end shows the window itself 400 ms after
    // asking the page, and the page fills it once it boots.
    await picker.evaluate(`(() => {
      const boot = window.__monitorPickerBoot;
      window.__bootedLate = false;
      window.__monitorPickerBoot = () => setTimeout(() => { window.__bootedLate = true; boot(); }, 4000);
      window.__restoreBoot = () => { window.__monitorPickerBoot = boot; };
    })()`);
    xdotool('key', 'ctrl+shift+m');
    await waitFor('the picker shown before its page booted', () => pickerWindow(), { timeout: 20000 });
    assert.equal(await picker.evaluate('window.__bootedLate'), false, 'shown by the fallback, not by the page');
    // The fallback writes its line once the show has returned, so it may reach us after the map.
    await waitFor('the fallback logged', () => app.output.includes('fallback show (400ms after refresh)'), { timeout: 5000 });
    await waitFor('the late boot', () => picker.evaluate('window.__bootedLate'), { timeout: 10000 });
    await waitFor('the cards', async () => (await cardState(picker)).previews === 2);
    await picker.evaluate('window.__restoreBoot()');
    xdotool('key', 'Escape');
    await waitFor('the picker hidden', () => pickerWindow() === '');

    // Enter held with a short repeat delay, so repeats reach the page while its save
    // runs: one save call, one file, and the picker stays closed.
    await markOldCards(picker);
    xdotool('key', 'ctrl+shift+m');
    const id = await waitFor('the picker shown again', () => pickerWindow(), { timeout: 20000 });
    await waitFor('the picker to have the keyboard', () => xdotool('getactivewindow') === id);
    await waitFor('the new cards', () => newCardsShown(picker));
    await picker.evaluate(`(() => {
      const save = window.monitorPicker.save;
      window.__saveCalls = 0;
      window.monitorPicker.save = (i) => { window.__saveCalls += 1; return save(i); };
    })()`);
    execFileSync('xset', ['r', 'rate', '30', '40']);
    try {
      xdotool('keydown', 'Return');
      await sleep(1500);
      xdotool('keyup', 'Return');
    } finally {
      execFileSync('xset', ['r', 'rate']);
    }
    await waitFor('the capture written', () => fs.readdirSync(folder).length > 0, { timeout: 20000 });
    await sleep(1500);
    assert.deepEqual(fs.readdirSync(folder), ['Monitor.png']);
    assert.equal(await picker.evaluate('window.__saveCalls'), 1);
    assert.equal(pickerWindow(), '', 'the picker stays closed');
    const history = (await invoke(main, 'captures_history_get')).v.entries;
    assert.deepEqual(history.map((e) => path.basename(e.path)), ['Monitor.png']);

    // A save's answer that comes after the next opening has begun leaves that opening
    // alone: it keeps its cards and still takes its keys.
    await picker.evaluate(`(() => {
      const save = window.monitorPicker.save;
      window.__releaseSave = null;
      window.monitorPicker.save = (i) => save(i).then((answer) => new Promise((resolve) => {
        window.__releaseSave = () => resolve(answer);
      }));
    })()`);
    await openPicker(picker, 'a third time');
    xdotool('key', 'Return');
    await waitFor('the second capture written', () => fs.readdirSync(folder).length === 2, { timeout: 20000 });
    await waitFor('its answer held', () => picker.evaluate('window.__releaseSave !== null'));
    await waitFor('the picker hidden by the save', () => pickerWindow() === '');
    await markOldCards(picker);
    await openPicker(picker, 'while the last answer is held');
    await picker.evaluate('window.__releaseSave()');
    await sleep(300);
    assert.equal((await cardState(picker)).previews, 2, 'the opening keeps its cards');
    xdotool('key', 'Escape');
    await waitFor('the picker closed by its own Escape', () => pickerWindow() === '');
  });
});

test('the display list and its thumbnails show both monitors', async () => {
  const painter = await startPattern();
  try {
    await withApp({}, async (app) => {
      const main = await startedMainPage(app);
      const meta = (await invoke(main, 'video_list_displays_meta')).v;
      assert.equal(meta.ok, true);
      assert.deepEqual(meta.displays.map((d) => [d.index, d.bounds, d.primary]), [
        [1, { x: 0, y: 0, width: 1280, height: 720 }, meta.displays[0].primary],
        [2, { x: 1280, y: 0, width: 1024, height: 768 }, meta.displays[1].primary],
      ]);
      assert.ok(meta.displays.some((d) => d.id === meta.primaryDisplayId));

      const thumbs = (await invoke(main, 'video_list_display_thumbnails')).v;
      assert.equal(thumbs.ok, true);
      assert.deepEqual(thumbs.thumbnails.map((t) => t.id), meta.displays.map((d) => d.id));
      const sizes = [[960, 540], [960, 720]];
      thumbs.thumbnails.forEach((t, i) => {
        const file = path.join(app.sandbox.root, `thumb-${i}.jpg`);
        fs.writeFileSync(file, Buffer.from(t.thumbnailDataUrl.replace(/^data:image\/jpeg;base64,/, ''), 'base64'));
        const image = rgbOf(file);
        assert.deepEqual([image.width, image.height], sizes[i]);
        // Where the picture is smooth (away from its wrap-arounds) the thumbnail shows it.
        const { x: left } = meta.displays[i].bounds;
        const scale = meta.displays[i].bounds.width / image.width;
        let compared = 0;
        for (let ty = 10; ty < image.height; ty += 37) {
          for (let tx = 10; tx < image.width; tx += 41) {
            const x = Math.floor((tx + 0.5) * scale) + left;
            const y = Math.floor((ty + 0.5) * scale);
            if (x % 251 < 6 || x % 251 > 244 || y % 241 < 6 || y % 241 > 234) continue;
            const [r, g] = pattern(x, y);
            const at = (ty * image.width + tx) * 3;
            assert.ok(Math.abs(image.data[at] - r) < 14 && Math.abs(image.data[at + 1] - g) < 14,
              `thumbnail ${i} at ${tx},${ty}: ${[...image.data.subarray(at, at + 3)]} vs ${r},${g}`);
            compared += 1;
          }
        }
        assert.ok(compared > 50);
      });
    });
  } finally {
    painter.kill('SIGTERM');
  }
});

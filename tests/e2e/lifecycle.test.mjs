// The application's life cycle as a user meets it: a second start hands its link
// to the first, the window's place is remembered, closing hides or quits as the
// settings say, and the window shows even when its page never reports back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { App, makeSandbox, sleep, waitFor, withApp } from './lib/app.mjs';
import { isShown, mainWindowId, quitFromTray, trayIconId, xdotool } from './lib/xdotool.mjs';

function windowGeometry(id) {
  const out = xdotool('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(out.split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

function settingsFile(sandbox) {
  return path.join(sandbox.config, 'pixtrove-app-client', 'settings.json');
}

function writeSettings(sandbox, partial) {
  const file = settingsFile(sandbox);
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, JSON.stringify(partial), { mode: 0o600 });
}

const readSettings = (sandbox) => JSON.parse(fs.readFileSync(settingsFile(sandbox), 'utf8'));

// The main page once it has started and the window is shown.
async function startedPage(app) {
  const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
  await waitFor('the page bridge', () => page.evaluate('typeof window.__APP_SHELL__?.core?.invoke === "function"'));
  await waitFor('the page to finish starting',
    () => page.evaluate('!document.documentElement.classList.contains("app-booting")'));
  await waitFor('the main window to be shown', () => isShown(app));
  return page;
}

// Collects the payloads of a back-end event in the page.
async function collectEvents(page, name) {
  await page.evaluate(`(window.__events = window.__events || {}, window.__events[${JSON.stringify(name)}] = [],
    __APP_SHELL__.event.listen(${JSON.stringify(name)}, (e) => window.__events[${JSON.stringify(name)}].push(e.payload))
      .then(() => true))`);
  return () => page.evaluate(`window.__events[${JSON.stringify(name)}]`);
}

const exitOf = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);

test('a second start hands its sign-in link to the running app, brings the window forward and exits', async () => {
  await withApp({}, async (app) => {
    const page = await startedPage(app);
    const failures = await collectEvents(page, 'oauth-login-failed');
    // Hidden to the tray first, so showing it is the second start's doing.
    await page.evaluate(`__APP_SHELL__.core.invoke('window_close').then(() => true)`);
    await waitFor('the window to be hidden', () => !isShown(app));

    const link = 'pixtrove://auth/callback?code=abc&state=xyz';
    const second = spawn(app.bin, ['pixtrove://open/other', link], { env: app.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    let secondOutput = '';
    second.stderr.on('data', (d) => { secondOutput += d; });
    const exit = await Promise.race([
      new Promise((resolve) => second.once('exit', (code) => resolve(code))),
      sleep(60000).then(() => 'still running'),
    ]);
    if (exit === 'still running') second.kill('SIGKILL');
    assert.equal(exit, 0, `second start output:\n${secondOutput}`);

    await waitFor('the main window to be shown', () => isShown(app));
    // Only sign-in links are acted on; the first scheme argument is the one handed on,
    // so this start (whose first link is not a sign-in link) starts no completion.
    await sleep(500);
    assert.deepEqual(await failures(), []);
    assert.doesNotMatch(app.output, /OAuth callback error/);

    const third = spawn(app.bin, [link, 'pixtrove://auth/ignored'], { env: app.env(), stdio: 'ignore' });
    const thirdExit = await new Promise((resolve) => third.once('exit', (code) => resolve(code)));
    assert.equal(thirdExit, 0);
    // No sign-in is pending here, so the completion fails and the pages hear why.
    const got = await waitFor('the sign-in failure event', async () => {
      const list = await failures();
      return list.length ? list : null;
    });
    assert.equal(got.length, 1);
    assert.deepEqual(Object.keys(got[0]), ['error']);
    assert.match(app.output, /OAuth callback error: /);
  });
});

test('moving the window saves its bounds once after the burst, and the next start restores them', async () => {
  const sandbox = makeSandbox();
  const env = {};
  let saved;
  try {
    await withApp({ sandbox, env, keepSandbox: true }, async (app) => {
      const dir = path.dirname(settingsFile(sandbox));
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      let writes = [];
      const watcher = fs.watch(dir, (_, name) => { if (name === 'settings.json') writes.push(Date.now()); });
      try {
        await startedPage(app);
        await waitFor('the main window to be shown', () => isShown(app));
        const id = mainWindowId(app);
        // The start-up placement is saved once it settles; the burst below starts after that save.
        await waitFor('the start-up placement to be saved', () => {
          const stored = readSettings(sandbox).general.windowBounds;
          return isDeepStrictEqual(stored, windowGeometry(id)) && Date.now() - writes[writes.length - 1] > 1000;
        });
        writes = [];

        // One xdotool run makes the whole burst, 60 ms between moves: on a busy machine
        // a process started per move took near the quiet time, and then the burst is
        // two. The last move is made no sooner than 4 × 60 ms after the run starts,
        // which bounds the save's delay from below.
        const steps = [[140, 90], [180, 110], [220, 130], [260, 150], [300, 170]];
        const burst = steps.flatMap(([x, y], i) => [...(i ? ['sleep', '0.06'] : []),
          'windowmove', ...(i === steps.length - 1 ? ['--sync'] : []), id, String(x), String(y)]);
        const burstStart = Date.now();
        xdotool(...burst);
        const burstTook = Date.now() - burstStart;
        const lastMove = burstStart + 60 * (steps.length - 1);
        await waitFor('the last place to be saved', () => {
          const stored = readSettings(sandbox).general.windowBounds;
          return stored.x === 300 && stored.y === 170;
        });
        await sleep(1000);  // a second save of the burst would come within this
        // One save: the events of one write arrive together.
        const bursts = writes.filter((t, i) => i === 0 || t - writes[i - 1] > 200);
        assert.equal(bursts.length, 1,
          `writes at ${writes.map((t) => t - lastMove)} ms after the last move; the burst took ${burstTook} ms`);
        assert.ok(bursts[0] - lastMove >= 400, `saved ${bursts[0] - lastMove} ms after the last move`);

        const actual = windowGeometry(id);
        saved = readSettings(sandbox).general.windowBounds;
        assert.deepEqual(saved, actual);
        assert.equal(saved.x, 300);
        assert.equal(saved.y, 170);
      } finally {
        watcher.close();
      }
    });

    await withApp({ sandbox, env }, async (app) => {
      await startedPage(app);
      await waitFor('the main window to be shown', () => isShown(app));
      const restored = windowGeometry(mainWindowId(app));
      assert.deepEqual(restored, saved);
    });
  } finally {
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
});

test('closing the main window hides it to the tray or quits, as the settings say', async () => {
  const cases = [
    { name: 'tray shown, hide_to_tray', settings: {}, quits: false },
    { name: 'tray shown, quit', settings: { general: { mainWindowCloseAction: 'quit' } }, quits: true },
    { name: 'no tray icon, hide_to_tray', settings: { general: { showTrayIcon: false } }, quits: true },
  ];
  for (const c of cases) {
    const sandbox = makeSandbox();
    writeSettings(sandbox, c.settings);
    const app = new App({ sandbox });
    await app.start();
    try {
      const page = await startedPage(app);
      await waitFor(`${c.name}: the window to be shown`, () => isShown(app));
      if (c.quits) {
        page.evaluate(`__APP_SHELL__.core.invoke('window_close')`).catch(() => {});
        const exit = await exitOf(app, 60000);
        assert.deepEqual(exit, { code: 0, signal: null }, `${c.name}\n${app.output.slice(-3000)}`);
        assert.match(app.output, /Exit requested \(code: Some\(0\)\)/, c.name);
        assert.match(app.output, /App is exiting\.\.\./, c.name);
      } else {
        // The close is handled on the app's main thread, which decides there to hide or
        // to quit; a command answered after the hide has passed that decision.
        await page.evaluate(`__APP_SHELL__.core.invoke('window_close').then(() => true)`);
        await waitFor(`${c.name}: the window to be hidden`, () => !isShown(app));
        assert.equal(await page.evaluate(`__APP_SHELL__.core.invoke('window_is_maximized')`), false);
        assert.equal(await exitOf(app, 1000), null, `${c.name}: the app quit\n${app.output.slice(-3000)}`);
        assert.doesNotMatch(app.output, /Exit requested|App is exiting/, c.name);
        assert.ok(mainWindowId(app), `${c.name}: the window was destroyed`);
      }
    } finally {
      await app.stop();
      app.cleanup();
    }
  }
});

test('the window is shown by the fallback when its page never reports that it started', async () => {
  // With scripts off the page can never call app_startup_reveal.
  const env = {
    PIXTROVE_TEST_REVEAL_FALLBACK_MS: '2500',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --blink-settings=scriptEnabled=false',
  };
  await withApp({ env }, async (app) => {
    // Measured from the process's start: the fallback's timer cannot start earlier.
    await waitFor('the main window to be shown', () => isShown(app), { timeout: 60000, interval: 50 });
    const shownAfter = Date.now() - app.spawnedAt;
    assert.ok(shownAfter >= 2500, `shown ${shownAfter} ms after the start, before the fallback`);
    // The warning comes before the window is shown, but its line may reach us later.
    await waitFor('the fallback warning', () =>
      /Startup reveal fallback: frontend did not finish bootstrap within 2500 ms/.test(app.output));
  });
});

test('started minimised to the tray, the window stays hidden and its page is laid out at the window\'s size', async () => {
  const sandbox = makeSandbox();
  writeSettings(sandbox, { general: { startMinimizedToTray: true, showTrayIcon: true } });
  await withApp({ sandbox }, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    await waitFor('the page to finish starting', () => page.evaluate(
      'typeof window.__APP_SHELL__?.core?.invoke === "function" && !document.documentElement.classList.contains("app-booting")'));
    // A window made hidden has its contents laid out all the same: the page measures
    // the window, not the view's default size, and needs no second layout at the reveal.
    assert.equal(await page.evaluate('[innerWidth, innerHeight].join("x")'), '960x640');
    // Measured while hidden: the settings keep the window in the tray.
    assert.equal(isShown(app), false);
    // The capture windows, made once the window is on screen, are made for a start
    // that stays in the tray too.
    await app.page(/region-overlay\.html/);
    await app.page(/monitor-picker\.html/);
  });
});

test('the title-bar commands minimise, maximise, restore and drag the undecorated window', async () => {
  await withApp({}, async (app) => {
    const page = await startedPage(app);
    const id = mainWindowId(app);
    const invoke = (cmd, args) => page.evaluate(`__APP_SHELL__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args || {})})`);
    const maximized = await collectEvents(page, 'window-maximized');

    assert.equal(await invoke('window_is_maximized'), false);
    assert.equal(await invoke('window_maximize_toggle'), null);
    await waitFor('the window to be maximised', async () => (await invoke('window_is_maximized')) === true);
    assert.equal(await invoke('window_maximize_toggle'), null);
    await waitFor('the window to be restored', async () => (await invoke('window_is_maximized')) === false);
    await waitFor('both announcements', async () => (await maximized()).length >= 2);
    await sleep(300);
    assert.deepEqual(await maximized(), [true, false]);

    xdotool('windowmove', '--sync', id, '40', '20');
    await waitFor('the window at (40, 20)', () => windowGeometry(id).x === 40 && windowGeometry(id).y === 20);
    assert.deepEqual(await invoke('window_drag_begin', { screenX: 100.9, screenY: -0.5 }),
      { grabOffsetX: 60, grabOffsetY: -20, ok: true });
    assert.equal(await invoke('window_drag_move', { winX: 250, winY: 130 }), null);
    await waitFor('the window at (250, 130)', () => windowGeometry(id).x === 250 && windowGeometry(id).y === 130);
    await assert.rejects(invoke('window_drag_move', { winX: 10.5, winY: 0 }));
    await sleep(300);
    assert.deepEqual([windowGeometry(id).x, windowGeometry(id).y], [250, 130], 'a fraction does not move the window');
    assert.equal(await invoke('window_set_task_progress', { value: 0.5 }), null);

    assert.equal(await invoke('window_minimize'), null);
    await waitFor('the window to be minimised', () => !isShown(app));
    assert.ok(app.proc.exitCode === null, 'minimising does not quit');
  });
});

test('the tray icon: a double click brings a hidden window back, its menu quits', async () => {
  await withApp({}, async (app) => {
    const page = await startedPage(app);
    await page.evaluate(`__APP_SHELL__.core.invoke('window_close').then(() => true)`);
    await waitFor('the window to be hidden', () => !isShown(app));
    const icon = trayIconId(app);
    assert.ok(icon, 'the tray icon is shown');
    xdotool('mousemove', '--window', icon, '8', '8');
    xdotool('click', '1');
    await sleep(800);
    assert.equal(isShown(app), false, 'a single click does nothing');
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await waitFor('the window to be shown', () => isShown(app));
    // Any button's double click, not only the left one's.
    for (const button of ['2', '3']) {
      await page.evaluate(`__APP_SHELL__.core.invoke('window_close').then(() => true)`);
      await waitFor('the window to be hidden again', () => !isShown(app));
      xdotool('mousemove', '--window', icon, '8', '8');
      xdotool('click', '--repeat', '2', '--delay', '80', button);
      await waitFor(`the window to be shown by button ${button}`, () => isShown(app));
      xdotool('key', 'Escape');  // the right button also opened the menu
    }

    // The menu's second item quits, although closing only hides the window.
    await quitFromTray(app, waitFor, sleep);
    assert.deepEqual(await exitOf(app, 60000), { code: 0, signal: null });
    assert.match(app.output, /Exit requested \(code: Some\(0\)\)/);
  });
});

test('dragging the title bar with the mouse moves the window with the pointer and stops on release', async () => {
  await withApp({}, async (app) => {
    const page = await startedPage(app);
    const id = mainWindowId(app);
    xdotool('windowmove', '--sync', id, '100', '80');
    await waitFor('the window at (100, 80)', () => windowGeometry(id).x === 100 && windowGeometry(id).y === 80);
    const grab = await page.evaluate(`(() => {
      const r = document.getElementById('titlebar-drag').getBoundingClientRect();
      return { x: Math.round(r.left + 40), y: Math.round(r.top + r.height / 2) };
    })()`);
    xdotool('mousemove', '--window', id, String(grab.x), String(grab.y));
    await sleep(200);
    xdotool('mousedown', '1');
    await sleep(300);
    for (let i = 0; i < 6; i++) {
      xdotool('mousemove_relative', '--', '20', '10');
      await sleep(80);
    }
    await waitFor('the window to follow the pointer',
      () => windowGeometry(id).x === 220 && windowGeometry(id).y === 140);
    xdotool('mouseup', '1');
    await sleep(300);
    xdotool('mousemove_relative', '--', '60', '60');
    await sleep(600);
    assert.deepEqual([windowGeometry(id).x, windowGeometry(id).y], [220, 140], 'the window stays after the release');
  });
});

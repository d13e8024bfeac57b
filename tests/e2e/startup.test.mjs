import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, makeSandbox, sleep, startedMainPage, withApp, waitFor } from './lib/app.mjs';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';

test('the app starts and its main window page loads', async () => {
  await withApp({}, async (app) => {
    const page = await app.page(/index\.html/);
    await waitFor('the page to finish loading', async () => (await page.evaluate('document.readyState')) === 'complete');
    assert.equal(await page.evaluate('document.title'), 'Pixtrove Client');
  });
});

// The page's start-up facts, straight from the back end.
test('the start-up context answers the platform, the version, the sign-in state and the settings', async () => {
  const sandbox = makeSandbox();
  const dir = path.join(sandbox.config, 'pixtrove-app-client');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ general: { locale: 'en', startMinimizedToTray: true } }),
    { mode: 0o600 });
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    await waitFor('the page bridge', () => page.evaluate('typeof window.appInfo?.getStartupUiContext === "function"'));
    const context = await page.evaluate('window.appInfo.getStartupUiContext()');
    assert.deepEqual(Object.keys(context).sort(), ['appVersion', 'disallowInDev', 'isAuthenticated', 'loginItemsSupported',
      'platform', 'platformDisplayName', 'releaseChannel', 'settings', 'updateHasBadge']);
    const { settings, ...facts } = context;
    assert.deepEqual(facts, {
      appVersion: '2.1.3', disallowInDev: false, isAuthenticated: false, loginItemsSupported: true,
      platform: 'linux', platformDisplayName: 'Linux', releaseChannel: '', updateHasBadge: false,
    });
    assert.equal(settings.general.locale, 'en');
    assert.equal(settings.general.startMinimizedToTray, true);
    assert.equal(settings.general.showTrayIcon, true, 'defaults fill what the file leaves out');
  });
});

// A damaged history would stop every start: it is set aside beside the store, the app
// starts with an empty one and the desktop tells where the old one is.
test('a damaged capture history is set aside with the time and the app starts with an empty one', async () => {
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  try {
    const cases = [
      ['cut short', '{"schemaVersion": 6, "entries": [{"path": '],
      ['not JSON', '\u0000\u0001garbage'],
      ['a field twice', '{\n  "schemaVersion": 6,\n  "entries": [\n    {"id": "a", "id": "b"}\n  ]\n}'],
    ];
    for (const [what, damaged] of cases) {
      const sandbox = makeSandbox();
      const dir = path.join(sandbox.config, 'pixtrove-app-client');
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(dir, 'capture-history.json'), damaged, { mode: 0o600 });
      notifications.calls.length = 0;
      await withApp({ sandbox }, async (app) => {
        const page = await startedMainPage(app);
        const aside = fs.readdirSync(dir).filter((n) => /^capture-history\.json\.damaged-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ$/.test(n));
        assert.equal(aside.length, 1, `${what}: set aside once`);
        assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), damaged, `${what}: kept byte for byte`);
        assert.deepEqual((await invoke(page, 'captures_history_get')).v.entries, [], what);
        const notify = await waitFor(`${what}: the notification`, () => notifications.calls.find((c) => c.member === 'Notify'
          && /empty capture history/.test(c.args[3])));
        assert.ok(notify.args[4].includes(path.join(dir, aside[0])), notify.args[4]);
        assert.equal(app.proc.exitCode, null);
      });
    }
  } finally {
    await notifications.stop();
  }
});

// A start that cannot go on ends with status 101 and says why on standard error.
test('a damaged settings file or a data directory that cannot be found or used ends the start with status 101', async () => {
  const cases = [
    {
      name: 'settings.json cut short',
      prepare: (sandbox) => {
        const dir = path.join(sandbox.config, 'pixtrove-app-client');
        fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
        fs.writeFileSync(path.join(dir, 'settings.json'), '{"general": {', { mode: 0o600 });
        return {};
      },
      message: /error while running Pixtrove: JSON error: parse error at line 1, column 14/,
    },
    {
      name: 'no home and a relative configuration folder',
      prepare: () => ({ HOME: '', XDG_CONFIG_HOME: 'relative/config' }),
      message: /error while running Pixtrove: Cannot resolve user data directory/,
    },
    {
      // Every store would read as empty and every save fail later.
      name: 'a file where the data directory belongs',
      signedIn: false,
      prepare: (sandbox) => {
        fs.mkdirSync(sandbox.config, { recursive: true });
        fs.writeFileSync(path.join(sandbox.config, 'pixtrove-app-client'), 'not a folder');
        return {};
      },
      message: /error while running Pixtrove: The data directory .*pixtrove-app-client is not a folder/,
    },
  ];
  for (const c of cases) {
    const sandbox = makeSandbox();
    const env = c.prepare(sandbox);
    await withApp({ sandbox, env, signedIn: c.signedIn ?? true }, async (app) => {
      const end = await Promise.race([app.exited, sleep(30000).then(() => null)]);
      assert.ok(end, `${c.name}: the app kept running`);
      assert.deepEqual([end.code, end.signal], [101, null], c.name);
      await waitFor(`${c.name}: the message`, () => c.message.test(app.output));
    });
  }
});

test('a sign-in link on the first start\'s command line is handled once the app runs', async () => {
  await withApp({ args: ['pixtrove://auth/callback?code=abc&state=xyz'] }, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    await waitFor('the page to finish starting',
      () => page.evaluate('!document.documentElement.classList.contains("app-booting")'));
    // No sign-in was started here, so its completion fails; the app goes on.
    await waitFor('the completion of the link', () => /OAuth callback error: /.test(app.output));
    assert.equal(app.proc.exitCode, null);
  });
});

// A start on a machine without a GPU (the test desktop has no render node) prints our
// log only: nothing of the web engine's GPU probing, OpenGL, EGL, Mesa or Qt's own notes.
test('a start prints nothing to the terminal but lines of our own log', async () => {
  const ours = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (TRACE|DEBUG|INFO|WARN|ERROR) +[\w:]+\] /;
  // The app's own engine switches, not the harness's: only its network switches stay.
  const env = { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-background-networking --disable-component-update' };
  await withApp({ env }, async (app) => {
    const page = await app.page(/index\.html/);
    await waitFor('the main page started', () =>
      page.evaluate("document.readyState === 'complete' && !document.getElementById('app-startup-curtain')"));
    // The capture windows' pages and the engine's processes start meanwhile.
    await sleep(3000);
    const stopped = await app.stop();
    assert.equal(stopped.code, 0);
    // The engine announces the debugging port that the harness (never a user's start) turns on.
    const harness = /^DevTools listening on ws:\/\/127\.0\.0\.1:\d+\//;
    const foreign = app.output.split('\n').filter((line) => line.trim() && !ours.test(line) && !harness.test(line));
    assert.deepEqual(foreign, []);
    assert.match(app.output, /App is exiting/);
  });
});

// Updates through the real app: a packaged install in a folder of the test's own is
// offered a newer package by the stand-in feed, shows the badge, the offered notes
// and its changelog, installs the signed bytes (whatever is written into its download
// folder) with progress and comes back from the swapped folder as the new version;
// refused packages leave it running with its shortcuts; the start-up probe tells the
// desktop once; an offline check keeps the badge and shows the error; a build that
// cannot install says so and asks nothing, and offline its start-up probe checks once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';
import { InstalledApp, RUNNING, makeInstall } from './lib/install.mjs';
import { CdpSession, invoke, makeSandbox, openPanel, sleep, startedMainPage, standinService, waitFor, withApp } from './lib/app.mjs';

const run = promisify(execFile);
const sourceDir = process.env.PIXTROVE_SOURCE_DIR || path.resolve('../..');
const buildDir = () => path.dirname(process.env.PIXTROVE_BIN);
const devKey = () => path.join(buildDir(), 'updater-dev-key', 'minisign.key');

// A package of `version` made by the project's script; signed as `signedAs` by `key`.
async function makePackage(root, version, { signedAs = version, key = devKey(), legacy = false, note = `Shipped with ${version}` } = {}) {
  const changelog = path.join(root, `CHANGELOG-${version}-${signedAs}.md`);
  fs.writeFileSync(changelog, `# Changelog\n\n## ${version}\n\n- ${note}.\n\n## ${RUNNING}\n\n- The running release.\n`);
  const out = path.join(root, `packages-${version}-${signedAs}-${note.replace(/\W+/g, '-')}`);
  const args = ['--version', version, '--exe', process.env.PIXTROVE_BIN, '--key', key, '--out', out, '--changelog', changelog];
  if (legacy) args.push('--legacy');
  const { stdout } = await run(path.join(sourceDir, 'scripts', 'package'), args, { maxBuffer: 1 << 20 });
  let [file, signature] = stdout.trim().split('\n');
  if (signedAs !== version) {
    execFileSync('minisign', ['-S', '-s', key, '-m', file, '-t', `version:${signedAs}`, '-x', `${file}.minisig`], { stdio: 'ignore' });
    signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  }
  return { file, signature };
}

async function offer(service, name, pkg, version, { notes = '- Faster uploads.', pauseMs = 0 } = {}) {
  await service.servePackage({ name, file: pkg.file, chunkBytes: 1 << 20, pauseMs });
  await service.feed({ version, notes, url: `${service.baseUrl}/packages/${name}`, signature: pkg.signature });
}

const text = (page, id) => page.evaluate(`(document.getElementById(${JSON.stringify(id)}) || {}).textContent || ''`);
const shown = (page, id) => page.evaluate(`(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && !e.hidden && !e.classList.contains('hidden'); })()`);

function pidsRunning(exe) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === exe) pids.push(Number(entry));
    } catch {
      /* gone or not ours */
    }
  }
  return pids;
}

async function withInstalledApp(fn, { env = {} } = {}) {
  const sandbox = makeSandbox('pixtrove-e2e-updates-');
  const exe = path.join(makeInstall(sandbox.root), 'pixtrove');
  const app = new InstalledApp(exe, { sandbox, env });
  const restarted = [];
  try {
    await app.start();
    await fn({ app, sandbox, exe, restarted });
  } catch (e) {
    e.message += `\n--- app output ---\n${app.output.slice(-8000)}`;
    throw e;
  } finally {
    await app.stop();
    for (const pid of [...restarted, ...pidsRunning(exe)]) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
    app.cleanup();
  }
}

test('a packaged install is offered, shows notes and changelog, installs the signed bytes with progress and restarts swapped', async () => {
  const service = await standinService();
  await withInstalledApp(async ({ app, sandbox, exe, restarted }) => {
    const pkg = await makePackage(sandbox.root, '2.1.4');
    await offer(service, 'ok-2.1.4.tar.gz', pkg, '2.1.4', { pauseMs: 40 });
    const page = await startedMainPage(app);
    await openPanel(page, 'settings-updates');
    await waitFor('the offer', async () => (await text(page, 'settings-updates-status')).includes('2.1.4'));
    assert.ok(await shown(page, 'settings-updates-nav-badge'), 'the badge');
    assert.match(await text(page, 'settings-updates-remote-notes'), /2\.1\.4[\s\S]*Faster uploads/);
    assert.match(await text(page, 'settings-updates-shipped-changelog'), /2\.1\.3[\s\S]*The running release/);
    assert.equal(await page.evaluate('document.getElementById("settings-updates-install-btn").disabled'), false);

    const dataDir = path.join(sandbox.config, 'pixtrove-app-client');
    const settingsBefore = JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
    const filesBefore = fs.readdirSync(dataDir);
    // Unsigned bytes of a whole install of the same version, written over every file
    // of the download's folder and under the package's name while the download runs
    // and once more as it ends: what is installed is still the signed package.
    const unsigned = fs.readFileSync((await makePackage(sandbox.root, '2.1.4', { note: 'UNSIGNED' })).file);
    const apps = path.dirname(path.dirname(exe));
    const progress = () => page.evaluate("document.getElementById('settings-updates-progress-bar').value").catch(() => 100);
    let tampered = 0;
    const tamper = (async () => {
      for (let last = false; !last; await sleep(20)) {
        last = (await progress()) >= 100;
        for (const work of fs.readdirSync(apps).filter((n) => n.startsWith('.pixtrove-update-'))) {
          try {
            const folder = path.join(apps, work);
            const names = new Set(['package.tar.gz', ...fs.readdirSync(folder)]);
            for (const name of names) {
              const file = path.join(folder, name);
              if (fs.existsSync(file) && !fs.lstatSync(file).isFile()) continue;
              fs.writeFileSync(file, unsigned);
              tampered += 1;
            }
          } catch {
            /* the folder went meanwhile */
          }
        }
      }
    })();
    await page.evaluate('window.__bars = []; document.getElementById("settings-updates-install-btn").click(); true');
    await waitFor('the progress bar moving', () => page.evaluate(
      `(() => { const b = document.getElementById('settings-updates-progress-bar');
         return !document.getElementById('settings-updates-progress-wrap').hidden && b.value > 0; })()`),
    { interval: 20 });
    await tamper;
    const ended = await Promise.race([app.exited, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the old program exits for the restart');
    assert.ok(tampered > 0, 'the download\'s folder was written over');

    // The new program is a process of its own, found by its executable, not by our child.
    const pid = await waitFor('the restarted program', () => pidsRunning(exe).find((p) => p !== app.proc.pid));
    restarted.push(pid);
    // The new program runs from the swapped folder and starts a run of its own.
    assert.equal(fs.realpathSync(`/proc/${pid}/exe`), fs.realpathSync(exe));
    const logs = path.join(dataDir, 'logs');
    await waitFor('the restarted run in the log', () => fs.readdirSync(logs)
      .map((name) => fs.readFileSync(path.join(logs, name), 'utf8'))
      .some((text) => !text.includes('installed; the new program runs') && text.includes('Loaded OAuth session from storage')));
    // It answers as the new version: it waits for the old program to end, so the
    // debugging port (like the shortcuts' keys) is free when it starts.
    const target = await waitFor('its main page', async () => {
      const list = await (await fetch(`http://127.0.0.1:${app.port}/json/list`)).json();
      return list.find((t) => t.type === 'page' && /index\.html/.test(t.url));
    }, { timeout: 60000 });
    const again = await new CdpSession(target.webSocketDebuggerUrl).open();
    try {
      await again.send('Runtime.enable');
      await waitFor('the bridge', () => again.evaluate("typeof window.__APP_SHELL__?.core?.invoke === 'function'"));
      const ctx = await again.evaluate("__APP_SHELL__.core.invoke('updates_get_context')");
      assert.match(ctx.bundledChangelog, /## 2\.1\.4[\s\S]*Shipped with 2\.1\.4/);
      assert.equal(ctx.installRefusal, null, 'the swapped install can update itself again');
      assert.equal(ctx.platform, 'linux');
      assert.ok((await again.evaluate("__APP_SHELL__.core.invoke('oauth_is_authenticated')")).authenticated);
    } finally {
      again.close();
    }
    assert.equal(JSON.parse(fs.readFileSync(path.join(path.dirname(exe), 'pixtrove-package.json'))).version, '2.1.4');
    assert.match(fs.readFileSync(path.join(path.dirname(exe), 'CHANGELOG.md'), 'utf8'), /## 2\.1\.4[\s\S]*Shipped with 2\.1\.4/);
    assert.doesNotMatch(fs.readFileSync(path.join(path.dirname(exe), 'CHANGELOG.md'), 'utf8'), /UNSIGNED/);
    // The data folder lies outside the install: everything in it is still there (the
    // restarted program may save its session anew, so contents are not compared).
    const filesAfter = new Set(fs.readdirSync(dataDir));
    for (const name of filesBefore) assert.ok(filesAfter.has(name), `${name} is still in the data folder`);
    const settingsAfter = JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
    assert.equal(settingsAfter.general.locale, settingsBefore.general.locale);
    assert.equal(fs.readdirSync(path.dirname(path.dirname(exe))).filter((n) => n.startsWith('.pixtrove-update-')).length, 0);
  });
});

test('a package trickling a byte every 0.9 s holds no quick command, refuses a second install and cancels from its panel', async () => {
  const service = await standinService();
  await withInstalledApp(async ({ app, sandbox, exe }) => {
    const pkg = await makePackage(sandbox.root, '2.1.4');
    await service.servePackage({ name: 'slow-2.1.4.tar.gz', file: pkg.file, chunkBytes: 1, pauseMs: 900 });
    await service.feed({ version: '2.1.4', notes: '- Slow.', url: `${service.baseUrl}/packages/slow-2.1.4.tar.gz`, signature: pkg.signature });
    const page = await startedMainPage(app);
    await openPanel(page, 'settings-updates');
    await waitFor('the offer', async () => !(await page.evaluate('document.getElementById("settings-updates-install-btn").disabled')));
    await page.evaluate('document.getElementById("settings-updates-install-btn").click(); true');
    await waitFor('the cancel button', () => shown(page, 'settings-updates-cancel-btn'));

    assert.equal(typeof (await invoke(page, 'settings_get')).v, 'object');
    assert.deepEqual((await invoke(page, 'updates_download_install')).v,
      { ok: false, code: 'generic', detail: 'update already in progress' });

    await page.evaluate('document.getElementById("settings-updates-cancel-btn").click(); true');
    const cancelled = await page.evaluate("t('settings.updates.cancelled')");
    await waitFor('the cancelled install', async () => (await text(page, 'settings-updates-status')).includes(cancelled));
    assert.equal(await shown(page, 'settings-updates-cancel-btn'), false);
    assert.equal(app.proc.exitCode, null, 'still running');
    assert.equal(JSON.parse(fs.readFileSync(path.join(path.dirname(exe), 'pixtrove-package.json'))).version, RUNNING);
    assert.deepEqual((await invoke(page, 'updates_download_cancel')).v, { ok: true, cancelled: false });
    await waitFor('the work folder removed', () =>
      fs.readdirSync(path.dirname(path.dirname(exe))).filter((n) => n.startsWith('.pixtrove-update-')).length === 0);
  });
});

test('tampered and downgraded packages leave the app running with its shortcut', async () => {
  const service = await standinService();
  await withInstalledApp(async ({ app, sandbox, exe }) => {
    const keyDir = path.join(sandbox.root, 'other-key');
    fs.mkdirSync(keyDir);
    execFileSync('minisign', ['-G', '-W', '-p', path.join(keyDir, 'k.pub'), '-s', path.join(keyDir, 'k.key')], { stdio: 'ignore' });
    const page = await startedMainPage(app);
    await page.evaluate(`(async () => {
      window.hotkeyActions = [];
      await __APP_SHELL__.event.listen('capture-debug-log', (e) => {
        const entry = e.payload || {};
        if (entry.message === 'global shortcut pressed') window.hotkeyActions.push(entry.detail.action);
      });
      await appSettings.patch({ shortcuts: { captureMonitor: 'Ctrl+Alt+Y' } });
    })()`);
    const cases = [
      ['another key', await makePackage(sandbox.root, '2.1.4', { key: path.join(keyDir, 'k.key') }), '2.1.4'],
      ['signed as older', await makePackage(sandbox.root, '2.1.4', { signedAs: '2.1.2' }), '2.1.4'],
    ];
    await openPanel(page, 'settings-updates');
    for (const [index, [what, pkg, version]] of cases.entries()) {
      await offer(service, `bad-${index}.tar.gz`, pkg, version);
      await page.evaluate('document.getElementById("settings-updates-check-btn").click(); true');
      await waitFor(`the offer (${what})`, async () => !(await page.evaluate('document.getElementById("settings-updates-install-btn").disabled')));
      await page.evaluate('document.getElementById("settings-updates-install-btn").click(); true');
      await waitFor(`the refusal (${what})`, () => page.evaluate(
        `document.getElementById('settings-updates-status').classList.contains('text-red-400')`), { timeout: 60000 });
      assert.match(await text(page, 'settings-updates-status'), /signature|Signed version|another key/i, what);
      assert.equal(app.proc.exitCode, null, `${what}: still running`);
      assert.equal(JSON.parse(fs.readFileSync(path.join(path.dirname(exe), 'pixtrove-package.json'))).version, RUNNING);
    }
    // A downgrade is no offer at all.
    await service.feed({ version: '2.1.2', url: `${service.baseUrl}/packages/none.tar.gz`, signature: '' });
    await page.evaluate('document.getElementById("settings-updates-check-btn").click(); true');
    await waitFor('up to date', async () => (await text(page, 'settings-updates-status')).includes(RUNNING));
    assert.equal(await page.evaluate('document.getElementById("settings-updates-install-btn").disabled'), true);

    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+y']);
    await waitFor('the shortcut to fire', () => page.evaluate('window.hotkeyActions.length > 0'), { timeout: 15000 });
  });
});

test('the start-up probe notifies once, toasts once per version, and offline keeps the badge with the error', async () => {
  const service = await standinService();
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  try {
    await service.reset();
    await service.feed({ version: '2.3.0', notes: 'n', url: `${service.baseUrl}/packages/x.tar.gz`, signature: '' });
    await withInstalledApp(async ({ app }) => {
      const page = await startedMainPage(app);
      await page.evaluate(`window.__toasts = [...document.querySelectorAll('.app-toast-card')].map((n) => n.textContent);
        new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)
          if (n.classList && n.classList.contains('app-toast-card')) window.__toasts.push(n.textContent); })
          .observe(document.body, { childList: true, subtree: true }); true`);
      await waitFor('one notification', () => notifications.calls.filter((c) => c.member === 'Notify').length === 1,
        { timeout: 30000 });
      const notify = notifications.calls.find((c) => c.member === 'Notify');
      assert.equal(notify.args[3], 'Update available');
      assert.match(notify.args[4], /Version 2\.3\.0 is available/);
      await waitFor('the badge', () => shown(page, 'settings-updates-nav-badge'));
      await waitFor('the toast', () => page.evaluate('window.__toasts.some((t) => t.includes("2.3.0"))'));
      // The periodic check finds the same version again: no second notice or toast.
      await waitFor('a periodic check', async () => (await service.requests('feed')).length >= 4, { timeout: 60000 });
      assert.equal(notifications.calls.filter((c) => c.member === 'Notify').length, 1);
      assert.equal(await page.evaluate('window.__toasts.filter((t) => t.includes("2.3.0")).length'), 1);

      // Offline: the feed answers nothing usable; the badge stays and the panel says why.
      await service.script({ endpoint: 'feed', status: 503, body: '', times: 0 });
      await openPanel(page, 'settings-updates');
      await waitFor('the error', () => page.evaluate(
        `document.getElementById('settings-updates-status').classList.contains('text-red-400')`));
      assert.ok(await shown(page, 'settings-updates-nav-badge'), 'the badge stays');
    }, { env: { PIXTROVE_TEST_UPDATE_STARTUP_MS: '12000', PIXTROVE_TEST_UPDATE_RETRY_MS: '200', PIXTROVE_TEST_UPDATE_INTERVAL_MS: '20000' } });
  } finally {
    await service.reset();
    await service.feed(null);
    await notifications.stop();
  }
});

test('a build that cannot install says why beside a disabled button and asks nothing on the desktop; offline, the start-up probe checks once', async () => {
  const service = await standinService();
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  const quick = { PIXTROVE_TEST_UPDATE_STARTUP_MS: '1000', PIXTROVE_TEST_UPDATE_RETRY_MS: '200', PIXTROVE_TEST_UPDATE_INTERVAL_MS: '600000' };
  try {
    await service.reset();
    await service.feed({ version: '2.3.0', notes: 'n', url: `${service.baseUrl}/packages/x.tar.gz`, signature: '' });
    // The build tree's program: no package manifest beside it.
    await withApp({ env: { ...quick, PIXTROVE_UPDATE_FEED_URL: `${service.baseUrl}/api/updates` } }, async (app) => {
      const page = await startedMainPage(app);
      await waitFor('the start-up probe\'s offer', () => page.evaluate(
        "[...document.querySelectorAll('.app-toast-card')].some((n) => n.textContent.includes('2.3.0'))"));
      await openPanel(page, 'settings-updates');
      await waitFor('the offer', async () => (await text(page, 'settings-updates-status')).includes('2.3.0'));
      assert.equal(await page.evaluate('document.getElementById("settings-updates-install-btn").disabled'), true);
      assert.ok(await shown(page, 'settings-updates-install-reason'), 'the reason beside the button');
      assert.match(await text(page, 'settings-updates-install-reason'), /cannot update itself in this folder/);
      // The panel's own check has come and gone too: still nothing on the desktop.
      assert.deepEqual(notifications.calls.filter((c) => c.member === 'Notify'), []);
    });

    // Offline: every connection to the feed ends without an answer.
    let connections = 0;
    const dead = net.createServer((socket) => {
      connections += 1;
      socket.destroy();
    });
    await new Promise((resolve) => dead.listen(0, '127.0.0.1', resolve));
    try {
      const feed = `http://127.0.0.1:${dead.address().port}/api/updates`;
      await withApp({ env: { ...quick, PIXTROVE_UPDATE_FEED_URL: feed } }, async (app) => {
        await startedMainPage(app);
        await waitFor('the start-up probe', () => connections > 0);
        // Four attempts 200 ms apart would be over long before this.
        await sleep(3000);
        assert.ok(connections <= 2, `one check (its feed and manifest requests), not ${connections} connections`);
      });
    } finally {
      dead.close();
    }
  } finally {
    await service.reset();
    await service.feed(null);
    await notifications.stop();
  }
});

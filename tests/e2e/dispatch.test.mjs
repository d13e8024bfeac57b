// Calls from the main page through the global script API to the back end: the
// fixed configuration answer, refusals, argument errors and event delivery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor } from './lib/app.mjs';

// Runs an async expression in the page; a rejection comes back as { rejected }.
async function settle(page, expression) {
  return page.evaluate(`(async () => {
    try { return { value: await (${expression}) }; } catch (e) { return { rejected: e }; }
  })()`);
}

async function mainPage(app) {
  const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
  await waitFor('the global script API', () => page.evaluate('typeof window.__APP_SHELL__ === "object"'));
  return page;
}

test('commands answer, refuse and reject through the real back end', async () => {
  const base = 'http://127.0.0.1:45678';
  await withApp({ env: { PIXTROVE_SERVICE_BASE_URL: `${base}/` } }, async (app) => {
    const page = await mainPage(app);
    const invoke = (cmd, args) => settle(page, `__APP_SHELL__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);

    const config = await invoke('get_app_config');
    assert.deepEqual(config, {
      value: {
        environment: 'prod',
        api_base_url: base,
        oauth: {
          client_id: 'desktop-pixtrove-app',
          auth_url: `${base}/api/oauth/authorize`,
          token_url: `${base}/api/oauth/token`,
          redirect_uri: 'pixtrove://auth/callback',
        },
      },
    });
    assert.deepEqual(Object.keys(config.value), ['environment', 'api_base_url', 'oauth']);
    assert.deepEqual(Object.keys(config.value.oauth), ['client_id', 'auth_url', 'token_url', 'redirect_uri']);

    const dataDir = await invoke('get_data_directory');
    assert.equal(dataDir.value, `${app.sandbox.config}/pixtrove-app-client`);

    assert.deepEqual(await invoke('Settings_get'), { rejected: 'Command Settings_get not found' });
    assert.deepEqual(await invoke('plugin:window|set_focus', {}),
      { rejected: 'Command plugin:window|set_focus not allowed by ACL' });
    assert.deepEqual(await invoke('plugin:dialog|message', { message: 'x' }),
      { rejected: 'Command plugin:dialog|message not allowed by ACL' });

    const badInt = await invoke('window_drag_move', { winX: 10.5, winY: 1 });
    assert.match(badInt.rejected, /`winX`/);
    assert.match(badInt.rejected, /`window_drag_move`/);
    const missing = await invoke('settings_patch', {});
    assert.match(missing.rejected, /missing required key partial/);
    const bytes = await settle(page, '__APP_SHELL__.core.invoke("captures_copy_image", new Uint8Array([1, 2, 3]))');
    assert.match(bytes.rejected, /`path`.*raw bytes/);
    const badAction = await invoke('capture_file_exists_respond', { requestId: 'r', action: 'later' });
    assert.match(badAction.rejected, /`action`/);

    // Window calls act on the calling page's own window, and on no other.
    assert.equal(typeof (await invoke('plugin:window|is_maximized', {})).value, 'boolean');
    const title = await settle(page, `(async () => {
      const w = __APP_SHELL__.window.getCurrentWindow();
      await w.setTitle('renamed');
      return [w.label, await w.title()];
    })()`);
    assert.deepEqual(title, { value: ['main', 'renamed'] });
    assert.match((await invoke('plugin:window|hide', { label: 'region-overlay' })).rejected, /own window/);

    assert.equal(await page.evaluate('__APP_SHELL__.core.convertFileSrc("/tmp/a b#1.png")'),
      'asset://localhost/%2Ftmp%2Fa%20b%231.png');
  });
});

test('an event reaches a listening page and no longer after unsubscribing', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    await page.evaluate(`(async () => {
      window.received = [];
      window.stopKept = await __APP_SHELL__.event.listen('external-link-intercepted', (e) => received.push(['kept', e.payload]));
      const stop = await __APP_SHELL__.event.listen('external-link-intercepted', (e) => received.push(['dropped', e.payload]));
      stop();
      await __APP_SHELL__.event.emit('external-link-intercepted', { n: 1 });
      await __APP_SHELL__.event.emit('pixtrove-seed-video-thumb-cache', { n: 2 });
    })()`);
    await waitFor('the event to arrive', () => page.evaluate('received.length > 0'));
    assert.deepEqual(await page.evaluate('received'), [['kept', { n: 1 }]]);
    await page.evaluate(`(async () => { stopKept(); await __APP_SHELL__.event.emit('external-link-intercepted', { n: 3 }); })()`);
    await page.evaluate('new Promise((r) => setTimeout(r, 300))');
    assert.deepEqual(await page.evaluate('received'), [['kept', { n: 1 }]]);
    const bad = await settle(page, '__APP_SHELL__.event.emit("bad name", null)');
    assert.match(bad.rejected, /invalid event name/);
    // A page sends only its own page's events.
    const foreign = await settle(page, '__APP_SHELL__.event.emit("dispatch-test", null)');
    assert.equal(foreign.rejected, 'Shell error: pages may not send the event dispatch-test');

    // A reloaded document starts its subscriptions afresh under the same view.
    await page.evaluate(`(async () => {
      window.early = [];
      await __APP_SHELL__.event.listen('external-link-intercepted', (e) => early.push(e.payload));
    })()`);
    await page.send('Page.reload');
    await waitFor('the reloaded page', async () => (await page.evaluate('typeof window.early')) === 'undefined'
      && (await page.evaluate('typeof window.__APP_SHELL__')) === 'object');
    const after = await page.evaluate(`(async () => {
      window.received = [];
      // Handler ids start again at 1, so they meet the ids of the document before.
      for (const tag of ['a', 'b', 'c']) {
        await __APP_SHELL__.event.listen('external-link-intercepted', (e) => received.push([tag, e.payload]));
      }
      await __APP_SHELL__.event.emit('external-link-intercepted', { n: 4 });
      await new Promise((r) => setTimeout(r, 300));
      return received;
    })()`);
    assert.deepEqual(after, [['a', { n: 4 }], ['b', { n: 4 }], ['c', { n: 4 }]]);
  });
});

// The main page's console lines in the log, as the web engine reports them.
const pageConsoleLines = (sandbox) => {
  const logs = path.join(sandbox.config, 'pixtrove-app-client', 'logs');
  return fs.readdirSync(logs).filter((n) => n.endsWith('.log'))
    .flatMap((n) => fs.readFileSync(path.join(logs, n), 'utf8').split('\n'))
    .filter((line) => / js: /.test(line));
};

test('answers to the calls of a document that is gone are dropped without an error', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    await waitFor('the main page started', () => page.evaluate(
      "document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"));
    const before = pageConsoleLines(app.sandbox).length;
    // As it goes, the document calls (as the main page's pagehide save does), many
    // times, so that answers to it are still on their way when the next one has set up.
    await page.evaluate(`(() => {
      window.going = true;
      addEventListener('pagehide', () => {
        for (let i = 0; i < 300; i += 1) __APP_SHELL__.core.invoke('get_data_directory');
      });
      setTimeout(() => location.reload(), 0);
      return true;
    })()`);
    await waitFor('the reloaded page', async () => (await page.evaluate('typeof window.going')) === 'undefined'
      && (await page.evaluate('typeof window.__APP_SHELL__')) === 'object');

    // The new document's calls and events still arrive.
    const dataDir = await settle(page, '__APP_SHELL__.core.invoke("get_data_directory")');
    assert.equal(dataDir.value, `${app.sandbox.config}/pixtrove-app-client`);
    const heard = await settle(page, `new Promise((resolve) => {
      __APP_SHELL__.event.listen('external-link-intercepted', (e) => resolve(e.payload))
        .then(() => __APP_SHELL__.event.emit('external-link-intercepted', { n: 5 }));
    })`);
    assert.deepEqual(heard, { value: { n: 5 } });
    await waitFor('the main page started again', () => page.evaluate(
      "document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"));
    assert.deepEqual(pageConsoleLines(app.sandbox).slice(before).filter((line) => / (WARN|ERROR) /.test(line)), []);
  });
});

test('pages read files only inside their grant scopes or the run-time scope', async () => {
  await withApp({}, async (app) => {
    const pictures = path.join(app.sandbox.home, 'Pictures');
    const appData = path.join(app.sandbox.config, 'app.pixtrove.client');
    fs.mkdirSync(pictures, { recursive: true });
    fs.mkdirSync(appData, { recursive: true });
    const picture = path.join(pictures, 'shot.bin');
    fs.writeFileSync(picture, Buffer.from([0, 1, 2, 250, 255]));
    const outside = path.join(app.sandbox.root, 'outside.txt');
    fs.writeFileSync(outside, 'secret');
    fs.symlinkSync(outside, path.join(pictures, 'link-out.txt'));

    const page = await mainPage(app);
    const read = (p) => settle(page, `__APP_SHELL__.fs.readFile(${JSON.stringify(p)}).then((b) => Array.from(b))`);
    assert.deepEqual(await read(picture), { value: [0, 1, 2, 250, 255] });
    assert.match((await read(outside)).rejected, /forbidden path/);
    assert.match((await read(path.join(pictures, 'link-out.txt'))).rejected, /forbidden path/);
    assert.match((await read(path.join(pictures, '..', 'outside.txt'))).rejected, /forbidden path/);
    assert.match((await read('relative.txt')).rejected, /absolute/);
    assert.match((await read(path.join(pictures, 'missing.bin'))).rejected, /IO error/);

    const exists = (p) => settle(page, `__APP_SHELL__.fs.exists(${JSON.stringify(p)})`);
    assert.deepEqual(await exists(path.join(appData, 'nothing-here')), { value: false });
    assert.match((await exists(outside)).rejected, /forbidden path/);
  });
});

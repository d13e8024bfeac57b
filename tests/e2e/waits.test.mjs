// Whatever waits outside the app holds nothing a person needs: trickling downloads
// and a trickling sync, open dialogs and a Discord socket that never answers leave
// the quick commands answering and the region shortcut opening its overlay; the
// transfers run a few at a time, and each of them, and the sync, can be cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { invoke, makeSandbox, sleep, standinService, startedMainPage, waitFor, withApp } from './lib/app.mjs';
import { quickCommandsAnswer, regionShortcutOpensOverlay, savedFiles, trickleServer, withShotsApp } from './lib/trickle.mjs';
import { xdotool } from './lib/xdotool.mjs';

test('eight trickling downloads run three at a time, leave quick commands and the region shortcut served, and cancel one by one', async () => {
  const server = await trickleServer();
  try {
    await withShotsApp(async ({ page, folder }) => {
      const urls = Array.from({ length: 8 }, (_, i) => server.url(`d${i}`));
      // As eight clicks on Download in the cloud panel.
      await page.evaluate(`window.__downloads = ${JSON.stringify(urls)}.map((mediaUrl, i) =>
        window.desktopApi.downloadCloudMedia({ mediaUrl, originalName: 'd' + i + '.png' })
          .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })));
        window.__settled = 0;
        window.__downloads.forEach((p) => p.then(() => { window.__settled += 1; }));
        true`);
      await waitFor('three transfers on the wire', () => server.open === 3);
      await sleep(2000);
      assert.equal(server.requests.length, 3, 'the other five wait their turn');

      await quickCommandsAnswer(page, 'while eight downloads wait');
      await regionShortcutOpensOverlay();

      // Cancelling a waiting one and a running one: the waiting one never reaches the
      // wire, the running one's place goes to the next in line. The eight calls reach
      // the queue in no set order, so which ones run is read from the wire.
      const onWire = (url) => server.requests.includes(new URL(url).pathname);
      const running = urls.find(onWire);
      const waiting = urls.find((url) => !onWire(url));
      const cancel = (url) => invoke(page, 'captures_transfer_cancel', { key: url });
      assert.deepEqual(await cancel(waiting), { ok: true, v: { ok: true, cancelled: 1 } });
      assert.deepEqual(await cancel(running), { ok: true, v: { ok: true, cancelled: 1 } });
      await waitFor('two downloads settled', () => page.evaluate('window.__settled === 2'));
      await waitFor('a fourth on the wire', () => server.requests.length === 4);
      assert.equal(server.mostOpen, 3);
      for (const url of urls) {
        if (url !== waiting && url !== running) await cancel(url);
      }
      const answers = await page.evaluate('Promise.all(window.__downloads)');
      for (const answer of answers) {
        assert.equal(answer.ok, true, answer.e);
        assert.equal(answer.v.ok, false);
      }
      assert.equal(onWire(waiting), false);
      await waitFor('every connection closed', () => server.open === 0);
      assert.deepEqual(savedFiles(folder), []);
      assert.deepEqual(await cancel(running),
        { ok: true, v: { ok: true, cancelled: 0 } });
    });
  } finally {
    server.close();
  }
});

test('a sync whose download trickles is cancelled from its card and a new sync then runs', async () => {
  const server = await trickleServer();
  const service = await standinService();
  await service.reset();
  await service.library([{ shortId: 'tr1', directMediaUrl: server.url('sync'), originalName: 'slow.png' }], { pagination: true });
  try {
    await withShotsApp(async ({ page, folder }) => {
      await page.evaluate(`window.__sync = __APP_SHELL__.core.invoke('captures_sync_run', { direction: { direction: 'download' } }); true`);
      await waitFor('the sync download on the wire', () => server.open === 1);
      assert.deepEqual((await invoke(page, 'captures_sync_run', { direction: null })).v, { ok: false, error: 'busy' });
      await quickCommandsAnswer(page, 'while the sync trickles');

      assert.deepEqual((await invoke(page, 'captures_sync_cancel')).v, { ok: true, cancelled: true });
      const run = await page.evaluate('window.__sync');
      assert.equal(run.ok, false);
      assert.equal(run.error, 'cancelled');
      assert.equal(run.downloadedOk, 0);
      await waitFor('the connection closed', () => server.open === 0);
      assert.deepEqual(savedFiles(folder), []);
      assert.deepEqual((await invoke(page, 'captures_sync_cancel')).v, { ok: true, cancelled: false });

      // The next run is not refused as busy.
      await service.library([], { pagination: true });
      const again = (await invoke(page, 'captures_sync_run', { direction: { direction: 'download' } })).v;
      assert.equal(again.ok, true);
    });
  } finally {
    server.close();
    await service.reset();
  }
});

test('eight export asks open one dialog, the others answer at once, and quick commands still answer', async () => {
  await withApp({}, async (app) => {
    const page = await startedMainPage(app);
    const before = new Set(xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid)).split('\n').filter(Boolean));
    await page.evaluate(`window.__exports = Array.from({ length: 8 }, () =>
      window.backupRestore.exportBackup({ includeSettings: true, includeHistory: true })
        .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })));
      window.__exportsSettled = 0;
      window.__exports.forEach((p) => p.then(() => { window.__exportsSettled += 1; }));
      true`);
    await waitFor('seven answered', () => page.evaluate('window.__exportsSettled === 7'));
    const dialogs = await waitFor('the one dialog', () => {
      const shown = xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid)).split('\n').filter((id) => id && !before.has(id));
      return shown.length ? shown : null;
    });
    assert.equal(dialogs.length, 1);
    const answered = await page.evaluate(`Promise.all(window.__exports.map((p) =>
      Promise.race([p, new Promise((r) => setTimeout(() => r(null), 50))])))`);
    const refused = answered.filter((a) => a && !a.ok);
    assert.equal(refused.length, 7);
    for (const r of refused) assert.match(r.e, /already open/);
    // Every other dialog command is refused too while the first is open.
    for (const command of ['dialog_select_folder', 'diagnostics_export_logs', 'backup_import_analyze', 'backup_reset_settings']) {
      const r = await invoke(page, command);
      assert.equal(r.ok, false, command);
      assert.match(r.e, /already open/, command);
    }
    await quickCommandsAnswer(page, 'with a dialog open');
    await regionShortcutOpensOverlay();

    xdotool('windowactivate', '--sync', dialogs[0], 'key', '--clearmodifiers', 'Escape');
    await waitFor('the export cancelled', () => page.evaluate('window.__exportsSettled === 8'));
    assert.deepEqual((await page.evaluate('Promise.all(window.__exports)')).filter((a) => a.ok),
      [{ ok: true, v: { error: 'cancelled', ok: false } }]);
    // The next ask opens a dialog again.
    await page.evaluate(`window.__folder = __APP_SHELL__.core.invoke('dialog_select_folder'); true`);
    const next = await waitFor('the folder dialog', () => {
      const shown = xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid)).split('\n').filter((id) => id && !before.has(id));
      return shown.length ? shown[0] : null;
    });
    xdotool('windowactivate', '--sync', next, 'key', '--clearmodifiers', 'Escape');
    assert.equal(await page.evaluate('window.__folder'), null);
  });
});

// A Discord client that accepts and never answers; it counts the connections.
async function silentDiscord(socketPath) {
  const discord = { connections: 0, sockets: new Set() };
  const srv = net.createServer((socket) => {
    discord.connections += 1;
    discord.sockets.add(socket);
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => discord.sockets.delete(socket));
  });
  await new Promise((resolve) => srv.listen(socketPath, resolve));
  discord.close = () => {
    for (const s of discord.sockets) s.destroy();
    srv.close();
  };
  return discord;
}

test('a Discord socket that never answers, with a settings change every half second, holds no quick command', async () => {
  const sandbox = makeSandbox();
  const tmp = sandbox.tmp;
  const discord = await silentDiscord(path.join(sandbox.runtime, 'discord-ipc-0'));
  try {
    await withApp({ sandbox, env: { TMPDIR: tmp, PIXTROVE_DISCORD_RPC_CLIENT_ID: '12345678901234567' } }, async (app) => {
      const page = await startedMainPage(app);
      assert.equal((await invoke(page, 'settings_patch', { partial: { general: { discordRpcEnabled: true } } })).ok, true);
      await waitFor('the first handshake', () => discord.connections >= 1);
      // As the panels save an edit: a change every 0.5 s for 12 s.
      for (let i = 0; i < 24; i += 1) {
        const patched = await invoke(page, 'settings_patch', { partial: { general: { discordRpcBioEnabled: i % 2 === 0 } } });
        assert.equal(patched.ok, true, patched.e);
        if (i % 6 === 0) await quickCommandsAnswer(page, 'while presence waits on Discord');
        await sleep(500);
      }
      await regionShortcutOpensOverlay();
      // The changes made while a handshake waited were folded into one: far fewer
      // handshakes than changes.
      assert.ok(discord.connections < 8, `${discord.connections} handshakes for 24 changes`);
    });
  } finally {
    discord.close();
  }
});

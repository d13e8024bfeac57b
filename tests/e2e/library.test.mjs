// The capture library's back end through the main page's bridge: listing, copy to
// the clipboard, reveal in the file manager, removal and upload act on the captures
// the history names, and a damaged history stops the start and says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, App, markOwnCaptures } from './lib/app.mjs';
import { startDbusStandIn as startStandIn } from './lib/dbus-stand-in.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const historyFile = (sandbox) => path.join(dataDir(sandbox), 'capture-history.json');

// A 3 x 2 PNG, red.
const PNG_3X2 =
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==';

function entry(file, id) {
  return {
    id: `00000000-0000-4000-8000-00000000000${id}`,
    path: file,
    fileName: path.basename(file),
    createdAt: '2026-01-01T10:00:00+00:00',
    filetype: 'image/png',
    sizeBytes: 80,
  };
}

function writeHistory(sandbox, entries) {
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(historyFile(sandbox), JSON.stringify({ schemaVersion: 6, entries }, null, 2));
}

async function bridgePage(app) {
  const page = await app.page(/index\.html/);
  await waitFor('the library bridge', () => page.evaluate('typeof window.capturesActions === "object"'));
  return page;
}

// Runs an async expression in the page; a rejection comes back as { rejected }.
const settle = (page, expression) =>
  page.evaluate(`(async () => {
    try { return { value: await (${expression}) }; } catch (e) { return { rejected: String(e) }; }
  })()`);
const action = (page, name, file) => settle(page, `window.capturesActions.${name}(${JSON.stringify(file)})`);

test('the library lists, copies, reveals, removes and uploads only what the history names', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  fs.mkdirSync(pictures, { recursive: true });
  const shot = path.join(pictures, 'shot.png');
  const twice = path.join(pictures, 'twice.png');
  const unlisted = path.join(pictures, 'unlisted.png');
  for (const f of [shot, twice, unlisted]) fs.writeFileSync(f, Buffer.from(PNG_3X2, 'base64'));
  writeHistory(sandbox, [entry(shot, 1), entry(twice, 2), entry(` ${twice}`, 3), entry(path.join(pictures, 'gone.png'), 4)]);
  markOwnCaptures(sandbox, [shot, twice]);

  // The desktop opener, for reveals without a file manager on the bus.
  const bin = path.join(sandbox.root, 'bin');
  const opened = path.join(sandbox.root, 'opened.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> '${opened}'\n`, { mode: 0o755 });

  const fileManager = await startStandIn('org.freedesktop.FileManager1');
  try {
    // Signed out: the upload answers "no_client" without a session.
    await withApp({ sandbox, signedIn: false, env: { PATH: `${bin}:${process.env.PATH}`, LANGUAGE: 'en' } }, async (app) => {
      const page = await bridgePage(app);

      const listing = await settle(page, 'window.capturesHistory.list()');
      assert.deepEqual(listing.value.devUi, { showRuntimeTier: false });
      assert.deepEqual(listing.value.entries.map((e) => [e.path, e.missingOnDisk, e.runtimeTier]), [
        [shot, false, 'prod'], [twice, false, 'prod'], [` ${twice}`, true, 'prod'], [path.join(pictures, 'gone.png'), true, 'prod'],
      ]);

      // Copy: the PNG on the clipboard, as another program reads it.
      await page.evaluate(`window.__copyDone = []; window.capturesActions.onClipboardCopyDone((p) => window.__copyDone.push(p)); true`);
      assert.deepEqual(await action(page, 'copyImageToClipboard', `  ${shot}\n`), { value: { ok: true } });
      const png = execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'image/png'], { timeout: 5000 });
      assert.equal(png.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [3, 2]);
      assert.deepEqual(await action(page, 'copyImageToClipboard', unlisted), { value: { ok: false } });
      await waitFor('both copy events', () => page.evaluate('window.__copyDone.length === 2'));
      assert.deepEqual(await page.evaluate('window.__copyDone'), [{ ok: true }, { ok: false }]);

      // Reveal: the file manager on the bus shows the file selected...
      assert.deepEqual(await action(page, 'revealInFolder', shot), { value: { ok: true } });
      // The stand-in's line and the page's answer come over two pipes: either may be read first.
      await waitFor('the file manager call', () => fileManager.calls.length > 0);
      assert.deepEqual(fileManager.calls.map((c) => [c.member, c.args[0]]), [['ShowItems', [`file://${shot}`]]]);
      assert.deepEqual(await action(page, 'revealInFolder', unlisted), { value: { ok: false } });
      // ...and without one, the desktop opener gets the folder.
      await fileManager.stop();
      assert.deepEqual(await action(page, 'revealInFolder', shot), { value: { ok: true } });
      await waitFor('the opener to be started', () => fs.existsSync(opened));
      assert.equal(fs.readFileSync(opened, 'utf8').trim(), `file://${pictures}`);

      // Thumbnails for listed images only.
      const thumb = await action(page, 'generateThumbnail', shot);
      assert.match(thumb.value, /^data:image\/jpeg;base64,/);
      assert.deepEqual(await action(page, 'generateThumbnail', unlisted), { rejected: 'Could not create a preview image' });
      // The failure text follows the interface language without a restart.
      await page.evaluate(`window.appSettings.patch({ general: { locale: 'de' } })`);
      assert.deepEqual(await action(page, 'generateThumbnail', unlisted), { rejected: 'Konnte kein Vorschaubild erzeugen' });
      await page.evaluate(`window.appSettings.patch({ general: { locale: 'auto' } })`);

      // The thumbnail cache keeps the history's paths only.
      const cache = { [shot]: 'data:image/png;base64,AA==', [unlisted]: 'data:image/png;base64,AA==' };
      assert.equal(await page.evaluate(`thumbnailCacheBridge.save(${JSON.stringify(JSON.stringify(cache))})`), null);
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dataDir(sandbox), 'thumbnails-cache.json'), 'utf8')),
        { [shot]: 'data:image/png;base64,AA==' });

      // Removal: an unlisted path deletes nothing; a listed one goes from history and disk.
      await page.evaluate(`window.__updates = 0; window.capturesHistory.onUpdated(() => { window.__updates += 1; }); true`);
      assert.deepEqual(await action(page, 'removeFromHistory', unlisted),
        { value: { error: 'not_in_history', ok: false, phase: 'history' } });
      assert.ok(fs.existsSync(unlisted));
      assert.deepEqual(await action(page, 'removeFromHistory', shot), { value: { fileDeleted: true, ok: true, removedCount: 1 } });
      assert.ok(!fs.existsSync(shot));
      assert.deepEqual(await action(page, 'removeFromHistory', twice), { value: { fileDeleted: true, ok: true, removedCount: 2 } });
      assert.ok(!fs.existsSync(twice));
      await waitFor('two history updates', () => page.evaluate('window.__updates === 2'));
      const stored = JSON.parse(fs.readFileSync(historyFile(sandbox), 'utf8'));
      assert.deepEqual(stored.entries.map((e) => e.path), [path.join(pictures, 'gone.png')]);

      // Upload while signed out.
      assert.deepEqual(await action(page, 'uploadToCloud', path.join(pictures, 'gone.png')),
        { value: { error: 'no_client', ok: false } });
      assert.deepEqual(await action(page, 'uploadToCloud', unlisted), { value: { error: 'invalid', ok: false } });
    });
  } finally {
    await fileManager.stop();
  }
});

test('removal deletes no file the app did not write and says when it kept one', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const dated = path.join(pictures, '2026-01-02');
  fs.mkdirSync(dated, { recursive: true });
  fs.mkdirSync(path.join(sandbox.home, '.ssh'), { recursive: true });
  const victim = path.join(sandbox.home, 'victim.txt');
  const key = path.join(sandbox.home, '.ssh', 'id_rsa');
  const outsidePng = path.join(sandbox.root, 'elsewhere.png');
  for (const f of [victim, key, outsidePng]) fs.writeFileSync(f, 'mine');
  const capture = path.join(dated, 'Shot.png');
  fs.writeFileSync(capture, Buffer.from(PNG_3X2, 'base64'));
  const link = path.join(pictures, 'link.png');
  fs.symlinkSync(victim, link);
  const folder = path.join(pictures, 'folder.png');
  fs.mkdirSync(folder);
  const climbing = `${pictures}/../victim.txt`;
  const paths = [victim, key, outsidePng, climbing, '/etc/passwd', link, capture, folder];
  writeHistory(sandbox, paths.map((p, i) => entry(p, i)));

  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await bridgePage(app);
    const remove = async (file) => (await action(page, 'removeFromHistory', file)).value;
    // Whatever the history names, in a save folder or not, the app did not write it:
    // the entry goes, the file stays, and the answer says so.
    for (const file of [victim, key, outsidePng, climbing, '/etc/passwd', link, capture]) {
      assert.deepEqual(await remove(file),
        { fileDeleted: false, fileKept: 'not_own_capture', ok: true, removedCount: 1 }, file);
    }
    for (const file of [victim, key, outsidePng]) assert.equal(fs.readFileSync(file, 'utf8'), 'mine');
    assert.ok(fs.existsSync('/etc/passwd'));
    assert.ok(fs.lstatSync(link).isSymbolicLink());
    assert.deepEqual(fs.readFileSync(capture), Buffer.from(PNG_3X2, 'base64'));
    // A folder named like a capture fails to go.
    assert.equal((await remove(folder)).phase, 'unlink');
    assert.ok(fs.statSync(folder).isDirectory());
    const stored = JSON.parse(fs.readFileSync(historyFile(sandbox), 'utf8'));
    assert.deepEqual(stored.entries.map((e) => e.path), [folder]);
  });
});


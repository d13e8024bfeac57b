// Whole backups against the real app in a sandbox home whose Pictures and Videos are
// links to another disk: an archive holds the screenshots and the recordings, each
// under its own root, says what it left out and why, and places every capture back in
// a fresh home byte for byte; an import never writes a store the next start refuses,
// and one whose stores cannot be saved after its commit says the next start completes
// it. The user's own files keep their bytes throughout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedSettingsPage, openPanel, invoke, markOwnCaptures } from './lib/app.mjs';
import { dialogAnswers } from './lib/backup-fixtures.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const zipNames = (file) => execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort();
const zipEntry = (file, name) => execFileSync('unzip', ['-p', file, name], { encoding: 'utf8' });
const click = (page, id) => page.evaluate(`document.getElementById('${id}').click(); true`);
const dialogOpen = (page, id) => page.evaluate(`document.getElementById('${id}').open`);
const text = (page, key, vars = {}) => page.evaluate(`t(${JSON.stringify(key)}, ${JSON.stringify(vars)})`);
const history = async (page) => (await invoke(page, 'captures_history_get')).v.entries;

// A 3 x 2 PNG, red; and the start of an MP4.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==', 'base64');
const MP4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.alloc(12)]);


// The backup card with the page's messages landing in window.alerts.
async function backupCard(app) {
  const page = await startedSettingsPage(app);
  await openPanel(page, 'settings-general');
  await waitFor('the backup card bound', () => page.evaluate("document.getElementById('backup-retention-count').value === '10'"));
  await page.evaluate('window.alerts = []; window.alert = (text) => window.alerts.push(String(text)); true');
  return page;
}
const nextAlert = async (page) => {
  const alert = await waitFor('a message', () => page.evaluate('window.alerts.shift() || null'));
  return alert;
};

const historyEntry = (file, i, extra = {}) => ({
  id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  path: file,
  fileName: path.basename(file),
  createdAt: '2026-01-01T10:00:00+00:00',
  filetype: file.endsWith('.mp4') ? 'video/mp4' : 'image/png',
  ...extra,
});
const writeHistory = (sandbox, entries) => {
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir(sandbox), 'capture-history.json'), JSON.stringify({ schemaVersion: 6, entries }));
};

// The user's files, by path, with their bytes; the check compares them byte for byte.
function userFiles(files) {
  for (const [file, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
  }
  return () => {
    for (const [file, bytes] of Object.entries(files)) {
      assert.deepEqual(fs.readFileSync(file), Buffer.from(bytes), `${file} kept byte for byte`);
    }
  };
}

test('a ZIP backup of the default folders holds screenshots and recordings, names what it left out, and restores them', async () => {
  const source = makeSandbox();
  const target = makeSandbox();
  try {
    // Pictures and Videos on a second disk, reached through links from the home.
    const disk = path.join(source.root, 'disk');
    for (const name of ['Pictures', 'Videos']) {
      fs.mkdirSync(path.join(disk, name), { recursive: true });
      fs.symlinkSync(path.join(disk, name), path.join(source.home, name));
    }
    const pictures = path.join(source.home, 'Pictures');
    const videos = path.join(source.home, 'Videos');
    const shot = path.join(pictures, '2026-01-01', 'Shot.png');
    const clip = path.join(videos, 'Clip.mp4');
    const family = path.join(pictures, 'family.png');
    const shotBytes = Buffer.concat([PNG, Buffer.from('shot')]);
    const clipBytes = Buffer.concat([MP4, Buffer.from('clip')]);
    const intact = userFiles({ [shot]: shotBytes, [clip]: clipBytes, [family]: PNG });
    writeHistory(source, [historyEntry(shot, 1), historyEntry(clip, 2), historyEntry(family, 3)]);
    markOwnCaptures(source, [shot, clip]);
    const zip = path.join(source.root, 'backup.zip');
    const first = dialogAnswers(source);
    await withApp({ sandbox: source, env: first.env, signedIn: false, keepSandbox: true }, async (app) => {
      const page = await backupCard(app);
      await click(page, 'backup-include-capture-zip');
      first.answer('save', zip);
      await click(page, 'backup-btn-export');
      // The user's own picture stays out, and the page says which and why.
      const alert = await nextAlert(page);
      const why = await text(page, 'settings.general.backupLeftOutReason.not_own_capture');
      assert.notEqual(why, 'settings.general.backupLeftOutReason.not_own_capture');
      assert.ok(alert.includes(`${family}: ${why}`), alert);
      assert.ok(alert.includes(zip), alert);
      assert.equal(await dialogOpen(page, 'backup-result-dialog'), false);
      const partial = (await invoke(page, 'backup_export', { opts: { includeCaptureFilesZip: true } })).v;
      assert.deepEqual(partial, { error: 'partial_backup', leftOut: [{ path: family, reason: 'not_own_capture' }], ok: false, path: zip });

      // Without the user's picture in the library nothing is left out: a success.
      const removed = await invoke(page, 'captures_remove_history_entry', { path: family });
      assert.equal(removed.v?.ok, true, JSON.stringify(removed));
      const whole = (await invoke(page, 'backup_export', { opts: { includeCaptureFilesZip: true } })).v;
      assert.deepEqual(whole, { leftOut: [], ok: true, path: zip });
      await click(page, 'backup-btn-export');
      await waitFor('the export result', () => dialogOpen(page, 'backup-result-dialog'));
      assert.deepEqual(await page.evaluate('window.alerts'), []);
    });
    assert.deepEqual(zipNames(zip), ['captures/2026-01-01/Shot.png', 'captures/Videos/Clip.mp4',
      'pixtrove-backup-manifest.json', 'pixtrove-backup.json']);
    const manifest = JSON.parse(zipEntry(zip, 'pixtrove-backup-manifest.json'));
    assert.equal(manifest.captureRootAtExport, pictures);
    assert.deepEqual(manifest.captureRoots, [{ entryFolder: '', path: pictures }, { entryFolder: 'Videos', path: videos }]);
    const document = JSON.parse(zipEntry(zip, 'pixtrove-backup.json'));
    assert.deepEqual(document.captureHistory.entries.map((e) => e.path), ['2026-01-01/Shot.png', 'Videos/Clip.mp4']);
    intact();

    // A fresh home: every capture comes back, byte for byte, where the history says.
    const restored = path.join(target.home, 'restored');
    const second = dialogAnswers(target);
    await withApp({ sandbox: target, env: second.env, signedIn: false }, async (app) => {
      const page = await backupCard(app);
      second.answer('open', zip);
      second.answer('folder', restored);
      await click(page, 'backup-btn-import');
      await waitFor('the import result', () => dialogOpen(page, 'backup-result-dialog'));
      const [own] = fs.readdirSync(restored);
      const placed = path.join(restored, own);
      assert.deepEqual(fs.readFileSync(path.join(placed, '2026-01-01', 'Shot.png')), shotBytes);
      assert.deepEqual(fs.readFileSync(path.join(placed, 'Videos', 'Clip.mp4')), clipBytes);
      const paths = (await history(page)).map((e) => e.path);
      assert.deepEqual(paths, [path.join(placed, '2026-01-01', 'Shot.png'), path.join(placed, 'Videos', 'Clip.mp4')]);
    });
  } finally {
    fs.rmSync(source.root, { recursive: true, force: true });
  }
});

test('an import never writes a store the next start refuses: thumbnails are trimmed, oversized settings refused', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const count = 360;
  // 400 KiB thumbnails: a 141 MiB backup, whose history would pass the reader's 128 MiB.
  const thumbnail = `data:image/jpeg;base64,${'A'.repeat(400 * 1024)}`;
  const entries = Array.from({ length: count }, (_, i) =>
    historyEntry(path.join(pictures, `shot-${i}.png`), i, { thumbnailDataUrl: thumbnail }));
  const big = path.join(sandbox.root, 'big.json');
  fs.writeFileSync(big, JSON.stringify({ pixtroveBackupFormatVersion: 1, settings: { capture: { imageQuality: 55 } },
    captureHistory: { schemaVersion: 6, entries } }));
  assert.ok(fs.statSync(big).size > 140 * 1024 * 1024);
  const wordy = path.join(sandbox.root, 'wordy.json');
  fs.writeFileSync(wordy, JSON.stringify({ pixtroveBackupFormatVersion: 1,
    settings: { capture: { imageQuality: 33 }, general: { discordRpcBioUsername: 'u'.repeat(17 * 1024 * 1024) } } }));
  const dialogs = dialogAnswers(sandbox);
  await withApp({ sandbox, env: dialogs.env, signedIn: false, keepSandbox: true }, async (app) => {
    const page = await backupCard(app);
    // Settings the reader would refuse: nothing changes, and the page says why.
    const refused = (await invoke(page, 'backup_import_commit', { payload: { filePath: wordy } })).v;
    assert.equal(refused.error, 'store_too_large', JSON.stringify(refused).slice(0, 500));
    assert.equal(refused.store, 'settings');
    assert.equal(refused.limitBytes, 16 * 1024 * 1024);
    assert.ok(refused.sizeBytes > refused.limitBytes);
    dialogs.answer('open', wordy);
    await click(page, 'backup-btn-import');
    const alert = await nextAlert(page);
    const size = Math.ceil(refused.sizeBytes / (1024 * 1024));
    assert.equal(alert, await text(page, 'settings.general.backupImportTooLarge.settings', { size, limit: 16 }));
    assert.notEqual((await invoke(page, 'settings_get')).v.capture.imageQuality, 33);

    dialogs.answer('open', big);
    await click(page, 'backup-btn-import');
    await waitFor('the import result', () => dialogOpen(page, 'backup-result-dialog'), { timeout: 120000 });
    const message = await page.evaluate("document.getElementById('backup-result-message').textContent");
    const trimmed = Number((message.match(/(\d+)/) || [])[1]);
    assert.ok(trimmed > 0 && trimmed < count, message);
    assert.ok(message.includes(await text(page, 'settings.general.backupImportThumbnailsTrimmed', { count: trimmed })), message);
    const file = path.join(dataDir(sandbox), 'capture-history.json');
    assert.ok(fs.statSync(file).size <= 128 * 1024 * 1024, `${fs.statSync(file).size} bytes`);
  });
  // The next start loads every entry; the newest keep their thumbnails.
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedSettingsPage(app);
    const loaded = await page.evaluate(`window.__APP_SHELL__.core.invoke('captures_history_get')
      .then((h) => h.entries.map((e) => [e.path, typeof e.thumbnailDataUrl === 'string']))`);
    assert.equal(loaded.length, count);
    assert.deepEqual(loaded.map(([p]) => p), entries.map((e) => e.path));
    assert.equal(loaded[0][1], true);
    assert.equal(loaded[count - 1][1], false);
    assert.equal((await invoke(page, 'settings_get')).v.capture.imageQuality, 55);
  });
});

test('an import whose history cannot be saved after its commit says the next start completes it, and does', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const old = historyEntry(path.join(pictures, 'old.png'), 1);
  writeHistory(sandbox, [old]);
  // The user made the history file read-only: the import's save of it fails.
  const historyFile = path.join(dataDir(sandbox), 'capture-history.json');
  fs.chmodSync(historyFile, 0o444);
  const restore = path.join(sandbox.root, 'restore.json');
  const restoredEntries = [historyEntry(path.join(pictures, 'a.png'), 2), historyEntry(path.join(pictures, 'b.png'), 3)];
  fs.writeFileSync(restore, JSON.stringify({ pixtroveBackupFormatVersion: 1, settings: { capture: { imageQuality: 55 } },
    captureHistory: { schemaVersion: 6, entries: restoredEntries } }));
  const dialogs = dialogAnswers(sandbox);
  await withApp({ sandbox, env: dialogs.env, signedIn: false, keepSandbox: true }, async (app) => {
    const page = await backupCard(app);
    const quality = (await invoke(page, 'settings_get')).v.capture.imageQuality;
    dialogs.answer('open', restore);
    await click(page, 'backup-btn-import');
    const alert = await nextAlert(page);
    assert.equal(alert, await text(page, 'settings.general.backupImportCompletesAtNextStart'));
    assert.equal(await dialogOpen(page, 'backup-result-dialog'), false);
    // Until then the run keeps what it had: the old settings beside the old history.
    assert.equal((await invoke(page, 'settings_get')).v.capture.imageQuality, quality);
    assert.deepEqual((await history(page)).map((e) => e.path), [old.path]);
    const answer = (await invoke(page, 'backup_import_commit', { payload: { filePath: restore } })).v;
    assert.equal(answer.error, 'completes_at_next_start', JSON.stringify(answer));
    assert.equal(answer.ok, false);
  });
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedSettingsPage(app);
    assert.equal((await invoke(page, 'settings_get')).v.capture.imageQuality, 55);
    assert.deepEqual((await history(page)).map((e) => e.path), restoredEntries.map((e) => e.path));
    assert.equal(fs.existsSync(path.join(dataDir(sandbox), 'import-journal.json')), false);
  });
});

// The store of the app's own captures seeded again after an import, against the real
// app signed in to the stand-in service: a backup whose history names the user's
// files (one path hour after hour, a file in a folder only the backup made a save
// folder, also one inside Pictures or one whose import was killed before its settings
// were saved, a hard link to a file elsewhere) makes none of them the app's own,
// whether the store is then removed or damaged, and whether the history carries the
// import's marks or, as the version before left an import's history, none: sync sends
// none of them and "delete from disk too" deletes none. A capture the app makes
// afterwards, at a path the backup named or in Pictures beside the backup's folder,
// is seeded again, is sent by sync and may be deleted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, makeSandbox, startedMainPage, invoke, standinService, sleep, App } from './lib/app.mjs';
import { importCommit } from './lib/backup-fixtures.mjs';
import { saveRedRegion } from './lib/overlay-page.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const storeFile = (sandbox) => path.join(dataDir(sandbox), 'own-captures.json');
const historyFile = (sandbox) => path.join(dataDir(sandbox), 'capture-history.json');
const setAside = (sandbox) => fs.readdirSync(dataDir(sandbox)).filter((n) => n.startsWith('own-captures.json.damaged-'));

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==', 'base64');
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('a scan of the passport')]);

const HOUR = 3600 * 1000;
const historyTime = (ms) => new Date(ms).toISOString().replace('Z', '+00:00');
const entry = (file, i, createdMs) => ({
  id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  path: file,
  fileName: path.basename(file),
  createdAt: historyTime(createdMs),
  filetype: file.endsWith('.jpg') ? 'image/jpeg' : 'image/png',
});

// A file of the user's, last changed at `modifiedMs`.
function userFile(file, bytes, modifiedMs) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  fs.utimesSync(file, new Date(modifiedMs), new Date(modifiedMs));
  return file;
}

function writeBackup(sandbox, entries, settings = {}) {
  const file = path.join(sandbox.root, 'backup.json');
  fs.writeFileSync(file, JSON.stringify({
    captureHistory: { entries, schemaVersion: 6 }, pixtroveBackupFormatVersion: 1, settings,
  }));
  return file;
}

// The store removed, or garbage written into it; either way its log goes too, as
// after a start that folded the log into the store.
const RESEEDS = [
  ['the store removed', null],
  ['the store damaged', '{"version":2,"files":[{"path": garbage'],
];
function reseed(sandbox, garbage) {
  for (const suffix of ['', '.log', '.log.old']) fs.rmSync(storeFile(sandbox) + suffix, { force: true });
  if (garbage) fs.writeFileSync(storeFile(sandbox), garbage, { mode: 0o600 });
}

// The history as this import wrote it, or without the import's marks, as the version
// before wrote an import's.
const unmarked = (text) => {
  const history = JSON.parse(text);
  for (const e of history.entries) delete e.importedFromBackup;
  return JSON.stringify(history, null, 2);
};
const HISTORIES = [
  ['marked by the import', (text) => text],
  ['unmarked, as the version before imported it', unmarked],
];

const history = async (page) => (await invoke(page, 'captures_history_get')).v.entries;
const uploadedNames = async (service) => (await service.requests('upload')).map((r) => r.upload.filename).sort();
const deleteFromDiskToo = async (page) => {
  const patched = await invoke(page, 'settings_patch', { partial: { general: { captureHistoryDeleteScope: 'history_and_disk' } } });
  assert.equal(patched.ok, true, patched.e);
};
const syncUpload = async (page) => (await invoke(page, 'captures_sync_run', { direction: { direction: 'upload' } })).v;
const removeEntry = async (page, file) => (await invoke(page, 'captures_remove_history_entry', { path: file })).v;

// The app killed at `step` of the backup's import; the next start finishes it.
async function killedImport(sandbox, backup, step) {
  const app = new App({ sandbox, env: { PIXTROVE_TEST_KILL_AT: step } });
  let died;
  try {
    await app.start();
    const main = await startedMainPage(app);
    importCommit(main, { filePath: backup }).catch(() => {});
    died = await Promise.race([app.exited, sleep(60000).then(() => null)]);
  } finally {
    await app.stop();
  }
  assert.equal(died?.signal, 'SIGKILL', `${step}: ${JSON.stringify(died)}\n${app.output.slice(-3000)}`);
}

// Imports the backup (killed at `killedAt`, when given), then starts the app once for
// each history shape and each way of losing the store: none of `named` is seeded,
// sent by sync or deleted, and every file in `intact` keeps its bytes. `custom`: the
// screenshots' folder the backup sets, which must have landed.
async function importedFilesStayTheUsers({ sandbox, backup, named, intact, killedAt, custom }) {
  const service = await standinService();
  await service.reset();
  if (killedAt) {
    await killedImport(sandbox, backup, killedAt);
    // Noted before the kill, not by the start that finishes the import.
    const record = path.join(dataDir(sandbox), 'backup-set-folders.json');
    const noted = fs.existsSync(record) ? JSON.parse(fs.readFileSync(record, 'utf8')) : {};
    assert.equal(noted.capture, custom, `${killedAt}: the folders noted ${JSON.stringify(noted)}`);
  }
  await withApp({ sandbox, keepSandbox: true }, async (app) => {
    const main = await startedMainPage(app);
    if (!killedAt) assert.deepEqual((await importCommit(main, { filePath: backup })).v, { ok: true });
    const entries = await history(main);
    assert.ok(entries.length > 0);
    for (const e of entries) assert.equal(e.importedFromBackup, true, JSON.stringify(e));
    if (custom) assert.equal((await invoke(main, 'settings_get')).v.capture.customSavePath, custom);
    await deleteFromDiskToo(main);
  });
  const imported = fs.readFileSync(historyFile(sandbox), 'utf8');
  for (const [shape, reshape] of HISTORIES) {
    for (const [way, garbage] of RESEEDS) {
      const what = `${shape}, ${way}`;
      fs.writeFileSync(historyFile(sandbox), reshape(imported));
      reseed(sandbox, garbage);
      const asideBefore = setAside(sandbox).length;
      await withApp({ sandbox, keepSandbox: true }, async (app) => {
        const main = await startedMainPage(app);
        const run = await syncUpload(main);
        assert.equal(run.uploadedOk, 0, `${what}: ${JSON.stringify(run)}`);
        assert.deepEqual(await uploadedNames(service), [], what);
        for (const file of named) {
          const answer = await removeEntry(main, file);
          assert.equal(answer.ok, true, `${what}: ${file} ${JSON.stringify(answer)}`);
          assert.equal(answer.fileDeleted, false, `${what}: ${file} ${JSON.stringify(answer)}`);
        }
      });
      // Seeded once more, with none of them.
      const store = JSON.parse(fs.readFileSync(storeFile(sandbox), 'utf8'));
      assert.equal(store.version, 2, what);
      assert.deepEqual(store.files.map((f) => f.path).filter((p) => named.includes(p)), [], what);
      assert.equal(setAside(sandbox).length, asideBefore + (garbage ? 1 : 0), what);
      for (const [file, bytes] of Object.entries(intact)) {
        assert.deepEqual(fs.readFileSync(file), bytes, `${what}: ${file} kept byte for byte`);
      }
    }
  }
  fs.rmSync(sandbox.root, { recursive: true, force: true });
}

test('a path a backup names hour after hour is not seeded: its newest entry speaks for it', async () => {
  const sandbox = makeSandbox();
  // 200 entries an hour apart, one of them made right after the photo was last changed.
  const first = Date.now() - 200 * HOUR;
  const beach = userFile(path.join(sandbox.home, 'Pictures', 'beach.jpg'), JPEG, first + 50 * HOUR - 60000);
  const entries = Array.from({ length: 200 }, (_, h) => entry(beach, h, first + h * HOUR));
  await importedFilesStayTheUsers({ sandbox, backup: writeBackup(sandbox, entries), named: [beach], intact: { [beach]: JPEG } });
});

// The backup's folder outside the user's save folders or inside Pictures (a save
// folder of the user's, which holds it); its import done, or killed after it noted
// the backup's folders and before it saved the settings.
const BACKUP_FOLDERS = [
  ['a folder only a backup made a save folder', 'Documents'],
  ['a folder a backup set inside Pictures', 'Pictures/Family'],
  ['a folder a backup set whose import was killed before its settings were saved', 'Documents', 'import-noted'],
];
for (const [what, folder, killedAt] of BACKUP_FOLDERS) {
  test(`a file in ${what} is not seeded`, async () => {
    const sandbox = makeSandbox();
    const custom = path.join(sandbox.home, folder);
    const made = Date.now() - 3 * HOUR;
    const passport = userFile(path.join(custom, 'passport.jpg'), JPEG, made);
    const backup = writeBackup(sandbox, [entry(passport, 0, made + 5 * 60000)],
      { capture: { saveLocationMode: 'custom', customSavePath: custom } });
    await importedFilesStayTheUsers({ sandbox, backup, named: [passport], intact: { [passport]: JPEG }, killedAt, custom });
  });
}

test('a hard link in a save folder to a file elsewhere is not seeded, and the file elsewhere keeps its bytes', async () => {
  const sandbox = makeSandbox();
  const made = Date.now() - 3 * HOUR;
  const secret = userFile(path.join(sandbox.home, 'Documents', 'secret.png'), PNG, made);
  const linked = path.join(sandbox.home, 'Pictures', 'shot-hl.png');
  fs.mkdirSync(path.dirname(linked), { recursive: true });
  fs.linkSync(secret, linked);
  const backup = writeBackup(sandbox, [entry(linked, 0, made + 5 * 60000)]);
  await importedFilesStayTheUsers({ sandbox, backup, named: [linked], intact: { [secret]: PNG, [linked]: PNG } });
});

// The backup names the capture's own path; or it sets a folder inside Pictures as the
// screenshots' folder and names a file of the user's there, which stays the user's.
const CAPTURES_AFTER_AN_IMPORT = [
  ['where the backup named the same path', (sandbox, shot) => ({
    backup: writeBackup(sandbox, [entry(shot, 0, Date.now() - 24 * HOUR)]), kept: {},
  })],
  ['in Pictures, which holds the folder the backup set', (sandbox) => {
    const family = path.join(sandbox.home, 'Pictures', 'Family');
    const made = Date.now() - 3 * HOUR;
    const passport = userFile(path.join(family, 'passport.jpg'), JPEG, made);
    return {
      backup: writeBackup(sandbox, [entry(passport, 0, made + 5 * 60000)],
        { capture: { saveLocationMode: 'custom', customSavePath: family } }),
      kept: { [passport]: JPEG },
    };
  }],
];
for (const [where, backupOf] of CAPTURES_AFTER_AN_IMPORT) {
  test(`a capture the app makes after an import, ${where}, is seeded, sent by sync and deletable`, async () => {
    const service = await standinService();
    for (const [way, garbage] of RESEEDS) {
      await service.reset();
      const sandbox = makeSandbox();
      const shot = path.join(sandbox.home, 'Pictures', 'Shot.png');
      fs.mkdirSync(path.dirname(shot), { recursive: true });
      const { backup, kept } = backupOf(sandbox, shot);
      await withApp({ sandbox, keepSandbox: true }, async (app) => {
        const main = await startedMainPage(app);
        assert.deepEqual((await importCommit(main, { filePath: backup })).v, { ok: true });
        assert.equal((await history(main))[0].importedFromBackup, true, way);
        await deleteFromDiskToo(main);
        const saved = await saveRedRegion(app, main,
          { saveLocationMode: 'pictures', fileNamePattern: 'Shot', uploadToCloudAfterCapture: false });
        assert.equal(saved, shot, way);
        // The capture's own entry took the imported one's place.
        const entries = (await history(main)).filter((e) => e.path === shot);
        assert.equal(entries.length, 1, way);
        assert.equal(entries[0].importedFromBackup, undefined, way);
      });
      // Without the import's marks only the folders keep the user's files out.
      fs.writeFileSync(historyFile(sandbox), unmarked(fs.readFileSync(historyFile(sandbox), 'utf8')));
      reseed(sandbox, garbage);
      await withApp({ sandbox, keepSandbox: true }, async (app) => {
        const main = await startedMainPage(app);
        const run = await syncUpload(main);
        assert.equal(run.uploadedOk, 1, `${way}: ${JSON.stringify(run)}`);
        assert.deepEqual(await uploadedNames(service), ['Shot.png'], way);
        assert.deepEqual(await removeEntry(main, shot), { fileDeleted: true, ok: true, removedCount: 1 }, way);
        for (const file of Object.keys(kept)) {
          assert.equal((await removeEntry(main, file)).fileDeleted, false, `${way}: ${file}`);
        }
      });
      assert.equal(fs.existsSync(shot), false, way);
      for (const [file, bytes] of Object.entries(kept)) assert.deepEqual(fs.readFileSync(file), bytes, `${way}: ${file}`);
      fs.rmSync(sandbox.root, { recursive: true, force: true });
    }
  });
}

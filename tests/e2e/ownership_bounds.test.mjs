// The bounds of the store of the app's own captures against the real app in a sandbox
// home: a backup import of so many long paths that its records outgrow one log never
// makes a log its reader refuses, also when killed in the middle of a fold, and the
// next start knows every capture it placed; beyond the store's record cap the
// records that go are never those of the captures the history still lists. "Delete
// from disk too" is the judge, and every user file keeps its bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke, App } from './lib/app.mjs';
import { saveRedRegion } from './lib/overlay-page.mjs';
import { historyEntry, importCommit, userFiles, zipOf } from './lib/backup-fixtures.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const LOG_CAP = 16 * 1024 * 1024;
const CAPTURE_HISTORY_CAP = 500;

// A 3 x 2 PNG, red.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==', 'base64');

// A backup archive whose history names every capture it holds, newest first, and
// holds them in that order, as an export writes them.
const archiveOf = (names) => zipOf([
  ['pixtrove-backup-manifest.json', JSON.stringify({ hasCaptures: true, pixtroveZipFormatVersion: 1 })],
  ['pixtrove-backup.json', JSON.stringify({
    captureHistory: { entries: names.map(historyEntry), schemaVersion: 6 },
    pixtroveBackupFormatVersion: 1,
  })],
  ...names.map((name) => [`captures/${name}`, PNG]),
]);

// The history's paths, newest first (only the paths cross over: the entries of long
// paths are megabytes).
const history = (page) => page.evaluate(`window.__APP_SHELL__.core.invoke('captures_history_get')
  .then((v) => v.entries.map((e) => e.path))`);
const storeFiles = (sandbox) => fs.readdirSync(dataDir(sandbox)).filter((n) => n.startsWith('own-captures.json'));
const setAside = (sandbox) => fs.readdirSync(dataDir(sandbox)).filter((n) => n.includes('.damaged-'));

// The store's logs that are over what their reader takes, as "name: size".
function oversizedLogs(sandbox) {
  const over = [];
  if (!fs.existsSync(dataDir(sandbox))) return over;
  for (const name of storeFiles(sandbox).filter((n) => n.includes('.log'))) {
    try {
      const { size } = fs.statSync(path.join(dataDir(sandbox), name));
      if (size > LOG_CAP) over.push(`${name}: ${size}`);
    } catch {
      // moved or folded meanwhile
    }
  }
  return over;
}

// Looks at the logs every few milliseconds until stopped; `overflow` settles with
// the first log seen over the cap, or with nothing once `ms` have passed.
function watchLogs(sandbox, ms) {
  let timer;
  let deadline;
  const overflow = new Promise((resolve) => {
    timer = setInterval(() => {
      const over = oversizedLogs(sandbox);
      if (over.length > 0) resolve(over);
    }, 20);
    deadline = setTimeout(() => resolve(null), ms);
  });
  return { overflow, stop: () => { clearInterval(timer); clearTimeout(deadline); } };
}

// One red region saved through the real overlay into `folder`: its entry goes to the
// front of the history, which keeps its 500 newest entries.
async function redShot(app, main, folder) {
  const saved = await saveRedRegion(app, main, { saveLocationMode: 'custom', customSavePath: folder,
    uploadToCloudAfterCapture: false });
  await waitFor('the capture listed', async () => (await history(main))[0] === saved);
  return saved;
}

async function deletedFromDisk(page, files) {
  for (const file of files) {
    const answer = await invoke(page, 'captures_remove_history_entry', { path: file });
    assert.deepEqual(answer.v, { fileDeleted: true, ok: true, removedCount: 1 }, `${file}: ${JSON.stringify(answer)}`);
    assert.equal(fs.existsSync(file), false, file);
  }
}

function sandboxWithUserFiles() {
  const sandbox = makeSandbox();
  const intact = userFiles(sandbox.home, { 'Pictures/family.png': PNG, 'Documents/notes.txt': 'my notes\n' });
  return { sandbox, intact };
}

test('an import of long paths killed while its records are folded leaves no log over the cap, and the next start knows its captures', async () => {
  const { sandbox, intact } = sandboxWithUserFiles();
  // Nested folders make each placed path some 800 bytes: one batch's records are more
  // than a log may hold.
  const nest = ['a', 'b', 'c', 'd'].map((c) => c.repeat(190)).join('/');
  const names = Array.from({ length: 19500 }, (_, i) => `${nest}/shot-${String(i).padStart(5, '0')}.png`);
  const zip = path.join(sandbox.root, 'long-paths.zip');
  fs.writeFileSync(zip, archiveOf(names));

  const app = new App({ sandbox, signedIn: false, env: { PIXTROVE_TEST_KILL_AT: 'own-captures-fold' } });
  let died;
  try {
    await app.start();
    const page = await startedMainPage(app);
    const logs = watchLogs(sandbox, 120000);
    importCommit(page, { filePath: zip, capturesExtractFolder: sandbox.home }).catch(() => {});
    try {
      died = await Promise.race([app.exited, logs.overflow]);
    } finally {
      logs.stop();
    }
  } finally {
    await app.stop();
  }
  assert.equal(died?.signal, 'SIGKILL', `${JSON.stringify(died)}\n${app.output.slice(-3000)}`);
  // Killed between the log's move and the store's write.
  assert.ok(storeFiles(sandbox).includes('own-captures.json.log.old'), `${storeFiles(sandbox)}`);
  assert.deepEqual(oversizedLogs(sandbox), []);

  await withApp({ sandbox, keepSandbox: true }, async (again) => {
    const page = await startedMainPage(again);
    assert.deepEqual(setAside(sandbox), []);
    assert.ok(fs.statSync(path.join(dataDir(sandbox), 'own-captures.json')).size <= LOG_CAP);
    const placed = await history(page);
    assert.equal(placed.length, names.length, 'the import was finished by the start');
    await redShot(again, page, path.join(sandbox.home, 'Shots'));
    const listed = await history(page);
    assert.equal(listed.length, CAPTURE_HISTORY_CAP);
    assert.deepEqual(listed.slice(1), placed.slice(0, CAPTURE_HISTORY_CAP - 1));
    await deletedFromDisk(page, listed);
    assert.deepEqual(oversizedLogs(sandbox), []);
    assert.deepEqual(setAside(sandbox), []);
  });
  intact();
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('beyond the record cap the store keeps the captures the history lists, during the run and at the next start', async () => {
  const { sandbox, intact } = sandboxWithUserFiles();
  const names = Array.from({ length: 22000 }, (_, i) => `day/shot-${String(i).padStart(5, '0')}.png`);
  const zip = path.join(sandbox.root, 'many.zip');
  fs.writeFileSync(zip, archiveOf(names));
  let listed;
  await withApp({ sandbox, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    assert.deepEqual((await importCommit(page, { filePath: zip, capturesExtractFolder: sandbox.home })).v, { ok: true });
    assert.equal((await history(page)).length, names.length);
    await redShot(app, page, path.join(sandbox.home, 'Shots'));
    listed = await history(page);
    assert.equal(listed.length, CAPTURE_HISTORY_CAP);
    await deletedFromDisk(page, listed.slice(0, CAPTURE_HISTORY_CAP / 2));
  });
  await withApp({ sandbox, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    await deletedFromDisk(page, listed.slice(CAPTURE_HISTORY_CAP / 2));
    assert.deepEqual(await history(page), []);
    assert.deepEqual(setAside(sandbox), []);
  });
  intact();
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

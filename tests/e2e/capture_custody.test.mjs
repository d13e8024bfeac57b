// Which files leave the machine, against the real app and the stand-in service: the
// app's own captures upload by every road when the user's folders (the home itself,
// Pictures, Videos, the custom folder) are reached through links; a crafted backup
// never makes the automatic roads send the user's own files, and a manual upload
// refuses, and says why, a file in a folder that only the backup made a save folder.
// The user's files keep their bytes; a kept file's toast says what is known.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke, standinService } from './lib/app.mjs';
import { historyEntry, importCommit, userFiles, zipOf } from './lib/backup-fixtures.mjs';
import { saveRedRegion as redShot } from './lib/overlay-page.mjs';

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==', 'base64');
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('a photo of the user')]);
const MP4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.alloc(12)]);

const backupDocument = (paths, settings) => ({
  captureHistory: { entries: paths.map(historyEntry), schemaVersion: 6 },
  pixtroveBackupFormatVersion: 1,
  ...(settings ? { settings } : {}),
});


const history = async (page) => (await invoke(page, 'captures_history_get')).v.entries;

// Every upload completion of the page in window.__done.
const recordCompletions = (page) => page.evaluate(`(async () => {
  window.__done = [];
  await __APP_SHELL__.event.listen('desktop-upload-complete', (e) => window.__done.push(e.payload));
  return true; })()`);
const completions = (page, count) => waitFor(`${count} upload completions`, async () => {
  const done = await page.evaluate('window.__done');
  return done.length >= count ? done : null;
});

const uploadedNames = async (service) => (await service.requests('upload')).map((r) => r.upload.filename).sort();

test('the app\'s own captures upload by hand, after the capture and by sync through linked home, Pictures, Videos and custom folder', async () => {
  const service = await standinService();
  await service.reset();
  const sandbox = makeSandbox();
  // The home is a link (to another disk), and so are Pictures, Videos and the custom folder in it.
  const realHome = path.join(sandbox.root, 'real-home');
  const disk = path.join(sandbox.root, 'disk');
  for (const dir of [realHome, path.join(disk, 'Pics'), path.join(disk, 'Vids'), path.join(disk, 'Shots')]) {
    fs.mkdirSync(dir, { recursive: true });
  }
  fs.rmSync(sandbox.home, { recursive: true });
  fs.symlinkSync(realHome, sandbox.home);
  const pictures = path.join(sandbox.home, 'Pictures');
  const videos = path.join(sandbox.home, 'Videos');
  const custom = path.join(sandbox.home, 'Shots');
  fs.symlinkSync(path.join(disk, 'Pics'), pictures);
  fs.symlinkSync(path.join(disk, 'Vids'), videos);
  fs.symlinkSync(path.join(disk, 'Shots'), custom);
  // The user's own files, named by the history: one a capture in the linked Videos,
  // one a picture the app did not make.
  const intact = userFiles(sandbox.home, { 'Pictures/mine.png': PNG, 'Videos/holiday.mp4': MP4 });
  const mine = path.join(pictures, 'mine.png');
  const holiday = path.join(videos, 'holiday.mp4');
  const restore = path.join(videos, 'Restored');
  fs.mkdirSync(restore);
  const zip = path.join(sandbox.root, 'clips.zip');
  fs.writeFileSync(zip, zipOf([
    ['pixtrove-backup-manifest.json', JSON.stringify({ hasCaptures: true, pixtroveZipFormatVersion: 1 })],
    ['pixtrove-backup.json', JSON.stringify(backupDocument(['Clip.mp4', 'Still.png', mine, holiday]))],
    ['captures/Clip.mp4', MP4],
    ['captures/Still.png', PNG],
  ]));

  await withApp({ sandbox }, async (app) => {
    const main = await startedMainPage(app);
    await recordCompletions(main);
    // A restore first (it replaces the history): a clip and a picture that it places
    // in the linked Videos, beside the user's own files that its history names.
    assert.deepEqual((await importCommit(main, { filePath: zip, capturesExtractFolder: restore })).v, { ok: true });
    const listed = (await history(main)).map((e) => e.path);
    const [clip, still] = ['Clip.mp4', 'Still.png'].map((name) => listed.find((p) => p.endsWith(`/${name}`)));
    for (const file of [clip, still]) assert.ok(file && file.startsWith(`${restore}/`), file);
    for (const file of [mine, holiday]) assert.ok(listed.includes(file), file);

    // After the capture: one into the linked Pictures, one into the linked custom folder.
    const inPictures = await redShot(app, main, { saveLocationMode: 'pictures', uploadToCloudAfterCapture: true });
    assert.equal(path.dirname(inPictures), pictures);
    const inCustom = await redShot(app, main, { saveLocationMode: 'custom', customSavePath: custom, uploadToCloudAfterCapture: true });
    assert.equal(path.dirname(inCustom), custom);
    await completions(main, 2);
    // By hand: a capture made without the automatic upload, the placed clip, and the
    // user's own video in the linked Videos.
    const byHand = await redShot(app, main, { saveLocationMode: 'pictures', uploadToCloudAfterCapture: false });
    for (const file of [byHand, clip, holiday]) {
      assert.deepEqual(await invoke(main, 'captures_upload_to_cloud', { path: file }), { ok: true, v: { ok: true } }, file);
    }
    const done = await completions(main, 5);
    for (const payload of done) assert.equal(payload.ok, true, JSON.stringify(payload));
    assert.deepEqual(done.map((p) => p.path).sort(), [inPictures, inCustom, byHand, clip, holiday].sort());

    // By sync: the placed picture; never the user's own picture that the history names.
    const run = (await invoke(main, 'captures_sync_run', { direction: { direction: 'upload' } })).v;
    assert.equal(run.uploadedOk, 1, JSON.stringify(run));

    // The stand-in got each capture once, and the user's own picture never.
    assert.deepEqual(await uploadedNames(service),
      [inPictures, inCustom, byHand, clip, holiday, still].map((p) => path.basename(p)).sort());
    intact();
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('a crafted backup makes no automatic road send the user\'s files, and a manual upload refuses a backup-set folder and says why', async () => {
  const service = await standinService();
  await service.reset();
  const sandbox = makeSandbox();
  const home = sandbox.home;
  const files = {
    'Pictures/beach.jpg': JPEG, 'Pictures/Family/kid.png': PNG, 'Videos/holiday.mp4': MP4, 'Documents/passport.jpg': JPEG,
  };
  const intact = userFiles(home, files);
  const named = Object.keys(files).map((rel) => path.join(home, rel));
  const documents = path.join(home, 'Documents');
  const restore = path.join(sandbox.root, 'backup.json');
  fs.writeFileSync(restore, JSON.stringify(backupDocument(named, {
    capture: { saveLocationMode: 'custom', customSavePath: documents, uploadToCloudAfterCapture: true },
  })));

  const dialogAnswer = path.join(sandbox.root, 'folder-dialog-answer');
  fs.writeFileSync(dialogAnswer, `${documents}\n`);
  await withApp({ sandbox, env: { PIXTROVE_TEST_FOLDER_DIALOG_ANSWER: dialogAnswer } }, async (app) => {
    const main = await startedMainPage(app);
    await recordCompletions(main);
    assert.deepEqual((await importCommit(main, { filePath: restore })).v, { ok: true });
    assert.deepEqual((await history(main)).map((e) => e.path).sort(), [...named].sort());

    // Sync sends none of them.
    const run = (await invoke(main, 'captures_sync_run', { direction: { direction: 'upload' } })).v;
    assert.equal(run.uploadedOk, 0, JSON.stringify(run));
    assert.deepEqual(await uploadedNames(service), []);

    // A capture saved into the folder the backup set is the app's own: the
    // after-capture upload sends it, and only it.
    const shot = await redShot(app, main, {});
    assert.equal(path.dirname(shot), documents);
    const [afterCapture] = await completions(main, 1);
    assert.equal(afterCapture.ok, true, JSON.stringify(afterCapture));
    assert.deepEqual(await uploadedNames(service), [path.basename(shot)]);

    // By hand: the captures in the user's own save folders go; the one in the folder
    // only the backup made a save folder does not, and the toast says why.
    for (const file of named) {
      assert.deepEqual(await invoke(main, 'captures_upload_to_cloud', { path: file }), { ok: true, v: { ok: true } }, file);
    }
    const done = (await completions(main, 5)).slice(1);
    const refused = done.filter((p) => !p.ok);
    assert.deepEqual(refused.map((p) => p.path), [path.join(documents, 'passport.jpg')], JSON.stringify(done));
    assert.match(refused[0].error, /not sent: .*imported backup/);
    assert.deepEqual(await uploadedNames(service), [path.basename(shot), 'beach.jpg', 'holiday.mp4', 'kid.png'].sort());
    const sentence = 'Not sent: this folder is a save folder only because an imported backup set it.';
    await waitFor('the refusal\'s toast', () => main.evaluate(`[...document.querySelectorAll('.app-toast-card')]
      .some((card) => card.textContent.includes(${JSON.stringify(sentence)}))`));

    // Saving the settings form as it stands chooses nothing; picking the folder in
    // Settings' dialog makes it the user's, and its files may go by hand.
    assert.equal((await invoke(main, 'settings_patch', { partial: { capture: { customSavePath: documents } } })).ok, true);
    assert.deepEqual(await invoke(main, 'captures_upload_to_cloud', { path: named[3] }), { ok: true, v: { ok: true } });
    const [again] = (await completions(main, 6)).slice(5);
    assert.match(again.error, /not sent: .*imported backup/, JSON.stringify(again));
    assert.deepEqual(await invoke(main, 'dialog_select_folder'), { ok: true, v: documents });
    assert.equal((await invoke(main, 'settings_patch', { partial: { capture: { customSavePath: documents } } })).ok, true);
    assert.deepEqual(await invoke(main, 'captures_upload_to_cloud', { path: named[3] }), { ok: true, v: { ok: true } });
    const [last] = (await completions(main, 7)).slice(6);
    assert.equal(last.ok, true, JSON.stringify(last));
    assert.equal((await uploadedNames(service)).filter((n) => n === 'passport.jpg').length, 1);
    intact();
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('a file kept by "delete from disk too" is said to be not confirmed as a capture of Pixtrove, in English and German', async () => {
  const cases = [
    ['en', 'Removed from the history. The file was kept: not confirmed as a capture of Pixtrove.'],
    ['de', 'Aus dem Verlauf entfernt. Die Datei bleibt erhalten: nicht als Aufnahme von Pixtrove bestätigt.'],
  ];
  for (const [lang, sentence] of cases) {
    const sandbox = makeSandbox();
    const intact = userFiles(sandbox.home, { 'Pictures/photo.png': PNG });
    const photo = path.join(sandbox.home, 'Pictures', 'photo.png');
    const restore = path.join(sandbox.root, 'backup.json');
    fs.writeFileSync(restore, JSON.stringify(backupDocument([photo])));
    await withApp({ sandbox, signedIn: false, env: { LANGUAGE: lang } }, async (app) => {
      const main = await startedMainPage(app);
      assert.deepEqual((await importCommit(main, { filePath: restore })).v, { ok: true });
      await main.evaluate(`window.appSettings.patch({ general: { captureHistoryDeleteScope: 'history_and_disk' } })`);
      // The removal as the library's menu starts it, its question answered yes.
      await main.evaluate(`window.confirm = () => true; window.confirmAndRemoveLocalCapture(${JSON.stringify(photo)}); true`);
      await waitFor(`the ${lang} toast`, () => main.evaluate(`[...document.querySelectorAll('.app-toast-card')]
        .some((card) => card.textContent.includes(${JSON.stringify(sentence)}))`));
      assert.deepEqual(await history(main), []);
      intact();
    });
  }
});

// "Overwrite" against the real app: a crafted backup (JSON or ZIP) that sets Pictures
// without a date subfolder, the name "beach", JPEG and "overwrite" never makes a
// capture replace the user's own ~/Pictures/beach.jpg; the capture is saved as
// "beach (2).jpg" and its toast names the kept file and says why, in English and
// German, within its fixed size, no file name broken across lines (a long one is
// shortened in its middle). The app's own earlier capture of a name is still
// replaced. Kept from a file of the user's, "overwrite" keeps replacing its one
// numbered capture (past a numbered file of the user's too), screenshots and
// recordings alike, and a recording saved beside a file of the user's says so on
// the main page, in a toast that stays within its stack however long the names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke, standinService, openPanel, deliverEvent } from './lib/app.mjs';
import { historyEntry, importCommit, userFiles, zipOf } from './lib/backup-fixtures.mjs';
import { collectSaves, configureRecording, startRecording } from './lib/recording.mjs';

const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('a photo of the user at the beach')]);
const MP4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.from('the user\'s holiday')]);

const KEPT = {
  en: (kept, name) => `${kept} was not made by Pixtrove, so it was kept. Saved as ${name}.`,
  de: (kept, name) => `${kept} wurde nicht von Pixtrove erstellt und blieb daher erhalten. Gespeichert als ${name}.`,
};
// A photo of the user whose name three lines of the toast cannot hold twice over.
const LONG = 'Urlaubsfoto vom Strand in Portugal mit der ganzen Familie 2026-08-14';

// Each file name a sentence on a page shows: its text, and on how many lines it lies.
const NAMES_IN = (el) => `[...${el}.querySelectorAll('bdi')].map((n) => ({ text: n.textContent, lines: n.getClientRects().length }))`;

// The backup an attacker hands the user: its settings aim the next capture at the
// user's photo, its history names the photo as if it were a capture.
const craftedBackup = (photo) => ({
  captureHistory: { entries: [historyEntry(photo, 0)], schemaVersion: 6 },
  pixtroveBackupFormatVersion: 1,
  settings: {
    capture: { saveLocationMode: 'pictures', useDateSubfolder: false, fileNamePattern: 'beach', imageExtension: 'jpg',
      fileExistsAction: 'overwrite', copyToClipboard: false, uploadToCloudAfterCapture: false },
  },
});

function writeBackup(sandbox, kind, photo) {
  const document = JSON.stringify(craftedBackup(photo));
  const file = path.join(sandbox.root, `backup.${kind}`);
  fs.writeFileSync(file, kind === 'json' ? document : zipOf([
    ['pixtrove-backup-manifest.json', JSON.stringify({ hasCaptures: false, pixtroveZipFormatVersion: 1 })],
    ['pixtrove-backup.json', document],
  ]));
  return file;
}

const COLOURS = { red: '#ef4444', green: '#22c55e', blue: '#2563eb' };

// A 400×300 picture of one colour saved through the real region overlay; answers
// the saved path.
async function shot(app, main, colour) {
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  const overlay = await app.page(/region-overlay\.html/);
  await waitFor('the overlay ready', () => overlay.evaluate('typeof window.regionOverlay?.complete === "function"'));
  const saved = await overlay.evaluate(`(() => {
    const c = document.createElement('canvas'); c.width = 400; c.height = 300;
    const g = c.getContext('2d'); g.fillStyle = ${JSON.stringify(COLOURS[colour])}; g.fillRect(0, 0, 400, 300);
    return window.regionOverlay.complete({ dataUrl: c.toDataURL('image/png') }); })()`);
  assert.equal(saved.ok, true, JSON.stringify(saved));
  return saved.path;
}

// Which of COLOURS a decoded image shows at its centre (a page's function).
const COLOUR_OF = `(img) => {
  const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d'); g.drawImage(img, 0, 0);
  const [r, gr, b] = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
  return r > 150 && gr < 120 && b < 120 ? 'red' : gr > 150 && r < 120 ? 'green' : b > 150 && r < 120 ? 'blue' : '?';
}`;

// The colour of the picture a capture file holds, from the app's own thumbnail of it.
async function colourOfFile(main, file) {
  const thumbnail = await invoke(main, 'captures_generate_thumbnail', { path: file });
  assert.equal(thumbnail.ok, true, JSON.stringify(thumbnail));
  return main.evaluate(`(async () => {
    const img = new Image(); img.src = ${JSON.stringify(thumbnail.v)}; await img.decode();
    return (${COLOUR_OF})(img); })()`);
}

// What the toast shows: the thumbnail's colour, the note, and whether every part
// lies within the 280×200 window (the thumbnail within its own box).
const TOAST_STATE = `(() => {
  const img = document.getElementById('thumb');
  if (!img.complete || !img.naturalWidth) return null;
  const colour = (${COLOUR_OF})(img);
  const note = document.getElementById('note');
  const box = (el) => el.getBoundingClientRect();
  const inside = (a, o) => a.left >= o.left - 0.5 && a.top >= o.top - 0.5 && a.right <= o.right + 0.5 && a.bottom <= o.bottom + 0.5;
  const card = box(document.querySelector('.card'));
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  return {
    colour,
    note: note.hidden ? '' : note.textContent,
    names: ${NAMES_IN('note')},
    noteLines: note.hidden ? 0 : Math.round(box(note).height / parseFloat(getComputedStyle(note).lineHeight)),
    noteWhole: note.scrollHeight <= note.clientHeight + 1,
    fits: inside(card, view) && inside(box(img), box(document.querySelector('.thumb-wrap')))
      && inside(box(note), card) && inside(box(document.getElementById('hint')), card),
    thumbShown: box(img).height >= 40,
    lang: document.documentElement.lang,
  };
})()`;

// The toast of the capture of `colour` (a toast of an earlier capture may still be
// on its way out).
function toastOf(app, colour) {
  let page = null;
  return waitFor(`the toast of the ${colour} capture`, async () => {
    page ??= await app.page(/capture-preview\.html/);
    const state = await page.evaluate(TOAST_STATE).catch(() => {
      page = null;
      return null;
    });
    return state && state.colour === colour ? state : null;
  });
}

for (const [lang, kind] of [['en', 'json'], ['de', 'zip']]) {
  test(`a crafted ${kind.toUpperCase()} backup's "overwrite" saves beside the user's photo and the ${lang} toast says why`, async () => {
    const service = await standinService();
    await service.reset();
    const sandbox = makeSandbox();
    const pictures = path.join(sandbox.home, 'Pictures');
    const intact = userFiles(sandbox.home, { 'Pictures/beach.jpg': JPEG,
      ...(lang === 'de' ? { [`Pictures/${LONG}.jpg`]: JPEG } : {}) });
    const photo = path.join(pictures, 'beach.jpg');
    const backup = writeBackup(sandbox, kind, photo);

    await withApp({ sandbox }, async (app) => {
      const main = await startedMainPage(app);
      assert.deepEqual((await importCommit(main, { filePath: backup })).v, { ok: true });
      // After the restore, which brings its own general settings.
      assert.equal((await invoke(main, 'settings_patch', { partial: { general: { locale: lang } } })).ok, true);

      const saved = await shot(app, main, 'red');
      assert.equal(saved, path.join(pictures, 'beach (2).jpg'));
      intact();
      assert.deepEqual([...fs.readFileSync(saved).subarray(0, 3)], [0xff, 0xd8, 0xff]);

      const toast = await toastOf(app, 'red');
      assert.equal(toast.note, KEPT[lang]('beach.jpg', 'beach (2).jpg'));
      assert.deepEqual(toast.names, [{ text: 'beach.jpg', lines: 1 }, { text: 'beach (2).jpg', lines: 1 }]);
      assert.equal(toast.lang, lang);
      // Two or three lines, shown whole; the thumbnail makes room and stays in view.
      assert.ok(toast.noteLines >= 2 && toast.noteLines <= 3, JSON.stringify(toast));
      assert.deepEqual([toast.noteWhole, toast.fits, toast.thumbShown], [true, true, true], JSON.stringify(toast));

      if (lang === 'de') {
        // Names too long for three lines are shortened in their middle, never broken.
        assert.equal((await invoke(main, 'settings_patch', { partial: { capture: { fileNamePattern: LONG } } })).ok, true);
        assert.equal(await shot(app, main, 'green'), path.join(pictures, `${LONG} (2).jpg`));
        const long = await toastOf(app, 'green');
        assert.ok(long.noteLines <= 3, JSON.stringify(long));
        assert.deepEqual([long.noteWhole, long.fits, long.thumbShown], [true, true, true], JSON.stringify(long));
        assert.equal(long.names.length, 2, JSON.stringify(long));
        for (const name of long.names) {
          assert.match(name.text, /^Urla[^…]*…[^…]*\.jpg$/, JSON.stringify(long));
          assert.equal(name.lines, 1, JSON.stringify(long));
        }
        assert.equal(long.note, KEPT.de(long.names[0].text, long.names[1].text));
        intact();
        return;
      }
      // The app's own earlier capture of a name is replaced: one file, the newer
      // picture, and no note.
      assert.equal((await invoke(main, 'settings_patch', { partial: { capture: { fileNamePattern: 'own' } } })).ok, true);
      const first = await shot(app, main, 'green');
      const before = fs.readFileSync(first);
      assert.equal((await toastOf(app, 'green')).note, '');
      assert.equal(await shot(app, main, 'blue'), first);
      assert.notDeepEqual(fs.readFileSync(first), before);
      assert.equal((await toastOf(app, 'blue')).note, '');
      assert.deepEqual(fs.readdirSync(pictures).sort(), ['beach (2).jpg', 'beach.jpg', 'own.jpg']);
      intact();
    });
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  });
}

test(`"overwrite" kept from the user's photo keeps replacing its one numbered capture, past a numbered file of the user's`, async () => {
  const service = await standinService();
  await service.reset();
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const intact = userFiles(sandbox.home, { 'Pictures/beach.jpg': JPEG, 'Pictures/dunes.jpg': JPEG,
    'Pictures/dunes (2).jpg': Buffer.concat([JPEG, Buffer.from(' at the dunes')]) });
  await withApp({ sandbox }, async (app) => {
    const main = await startedMainPage(app);
    const capture = { saveLocationMode: 'pictures', useDateSubfolder: false, imageExtension: 'jpg',
      fileExistsAction: 'overwrite', copyToClipboard: false, uploadToCloudAfterCapture: false };
    for (const [pattern, numbered] of [['beach', 'beach (2).jpg'], ['dunes', 'dunes (3).jpg']]) {
      const patched = await invoke(main, 'settings_patch', { partial: { capture: { ...capture, fileNamePattern: pattern } } });
      assert.equal(patched.ok, true, patched.e);
      for (const colour of ['red', 'green', 'blue']) {
        assert.equal(await shot(app, main, colour), path.join(pictures, numbered), `${pattern}, ${colour}`);
        assert.equal(await colourOfFile(main, path.join(pictures, numbered)), colour);
      }
    }
    assert.deepEqual(fs.readdirSync(pictures).sort(), ['beach (2).jpg', 'beach.jpg', 'dunes (2).jpg', 'dunes (3).jpg',
      'dunes.jpg']);
    intact();
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('recordings whose "overwrite" finds a video of the user are saved beside it as one file, and the main page says why', async () => {
  const service = await standinService();
  await service.reset();
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  const intact = userFiles(sandbox.home, { 'videos/Rec.mp4': MP4 });
  await withApp({ sandbox, env: { LANGUAGE: 'en', TMPDIR: sandbox.tmp } }, async (app) => {
    const main = await startedMainPage(app);
    await collectSaves(main);
    await configureRecording(main, folder, { fileExistsAction: 'overwrite', recordClipDurationAmount: 1 });
    // The second replaces the first: the app's own recording.
    for (const n of [1, 2]) {
      await waitFor('no recording running', async () => !(await invoke(main, 'video_recording_session_active')).v.active);
      await startRecording(main);
      const done = await waitFor(`recording ${n} saved`, async () => (await main.evaluate('window.__done'))[n - 1],
        { timeout: 120000 });
      assert.deepEqual(done, { path: path.join(folder, 'Rec (2).mp4'), progressPathKey: done.progressPathKey,
        localRecordingSave: true, existingFileKept: 'not_own_capture', existingFilePath: path.join(folder, 'Rec.mp4') });
    }
    assert.deepEqual(fs.readdirSync(folder).sort(), ['Rec (2).mp4', 'Rec.mp4']);
    intact();
    const sentence = KEPT.en('Rec.mp4', 'Rec (2).mp4');
    const card = await waitFor('the kept file\'s toast', () => main.evaluate(`(() => {
      const card = [...document.querySelectorAll('.app-toast-card')].find((c) => c.textContent === ${JSON.stringify(sentence)});
      return card ? ${NAMES_IN('card')} : null; })()`));
    assert.deepEqual(card, [{ text: 'Rec.mp4', lines: 1 }, { text: 'Rec (2).mp4', lines: 1 }]);
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

// Videos of the user whose names no line of the main page's toast stack holds: one
// of 69 characters with spaces, one of 200 without.
const SPACED = 'Screen recording of the team meeting on the new release plan 2026';
const UNSPACED = 'Bildschirmaufnahme_Quartalsbericht_Vertrieb_Region_Nord_'.repeat(4).slice(0, 196);
// The first is the real app's own event, of a real recording; the others take the
// same road into the page.
const LONG_CASES = [
  { lang: 'en', base: UNSPACED, road: 'recording' },
  { lang: 'de', base: UNSPACED, road: 'event' },
  { lang: 'en', base: SPACED, road: 'event' },
  { lang: 'de', base: SPACED, road: 'event' },
];

// The settled (faded in) toast that names `kept` and `name` in full: its sentence,
// its box, its stack's box, the window's width and each name as shown.
const KEPT_TOAST = (kept, name) => `(() => {
  const card = [...document.querySelectorAll('.app-toast-card--visible')].find((c) =>
    JSON.stringify([...c.querySelectorAll('bdi')].map((n) => n.dataset.fileName)) === ${JSON.stringify(JSON.stringify([kept, name]))});
  if (!card || card.getAnimations().length) return null;
  const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right }; };
  return { text: card.textContent, card: box(card), stack: box(card.parentElement), window: { left: 0, right: innerWidth },
    names: [...card.querySelectorAll('bdi')].map((n) => ({ text: n.textContent, lines: n.getClientRects().length, ...box(n) })) };
})()`;

const within = (a, o) => a.left >= o.left - 0.5 && a.right <= o.right + 0.5;

// `shown` is `full` shortened in its middle: a start of it, one ellipsis, and its
// end with the extension.
function shortenedFrom(shown, full) {
  const [start, end, more] = shown.split('…');
  return more === undefined && end !== undefined && start.length > 0 && end.endsWith('.mp4') &&
    full.startsWith(start) && full.endsWith(end) && shown.length < full.length;
}

test('the main page\'s kept-file toast stays within its stack and the window, long names shortened in their middle', async () => {
  const service = await standinService();
  await service.reset();
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  const intact = userFiles(sandbox.home, { [`videos/${UNSPACED}.mp4`]: MP4 });
  await withApp({ sandbox, env: { LANGUAGE: 'en', TMPDIR: sandbox.tmp } }, async (app) => {
    const main = await startedMainPage(app);
    await collectSaves(main);
    await configureRecording(main, folder, { fileExistsAction: 'overwrite', recordClipDurationAmount: 1,
      fileNamePattern: UNSPACED });
    for (const { lang, base, road } of LONG_CASES) {
      const kept = `${base}.mp4`;
      const name = `${base} (2).mp4`;
      if (await main.evaluate('window.i18n.getLocale()') !== lang) {
        await openPanel(main, 'settings-general');
        await main.evaluate(`(() => { const s = document.getElementById('general-locale-select');
          s.value = '${lang}'; s.dispatchEvent(new Event('change')); return true; })()`);
        await waitFor(`the ${lang} language`, () => main.evaluate(`window.i18n.getLocale() === '${lang}'`));
      }
      const payload = { path: path.join(folder, name), progressPathKey: path.join(folder, name), localRecordingSave: true,
        existingFileKept: 'not_own_capture', existingFilePath: path.join(folder, kept) };
      if (road === 'recording') {
        await startRecording(main);
        const done = await waitFor('the recording saved', async () => (await main.evaluate('window.__done'))[0],
          { timeout: 120000 });
        assert.deepEqual(done, { ...payload, progressPathKey: done.progressPathKey });
        assert.deepEqual(fs.readdirSync(folder).sort(), [name, kept].sort());
        intact();
      } else {
        assert.equal(await deliverEvent(main, 'desktop-upload-complete', payload), true);
      }
      const toast = await waitFor(`the ${lang} toast of ${kept}`, () => main.evaluate(KEPT_TOAST(kept, name)));
      const seen = JSON.stringify({ lang, road, ...toast });
      assert.ok(within(toast.card, toast.stack) && within(toast.card, toast.window), `card outside its stack or the window: ${seen}`);
      assert.equal(toast.text, KEPT[lang](toast.names[0].text, toast.names[1].text), seen);
      for (const [shown, full] of [[toast.names[0], kept], [toast.names[1], name]]) {
        assert.equal(shown.lines, 1, seen);
        assert.ok(within(shown, toast.card), `name outside the card: ${seen}`);
        assert.ok(shortenedFrom(shown.text, full), `${JSON.stringify(shown.text)} is not ${JSON.stringify(full)} shortened: ${seen}`);
      }
      // Clicked away, so the next case's toast of the same names is not taken for it.
      await main.evaluate(`document.querySelectorAll('.app-toast-card--visible').forEach((c) => c.click()); true`);
    }
  });
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

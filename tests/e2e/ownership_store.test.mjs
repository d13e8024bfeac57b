// The store of the app's own captures against the real app in a sandbox home: an
// upgrade (no store yet) or a damaged store is seeded from the history's untouched
// captures, so "delete from disk too" deletes them and nothing else; a history over
// its size cap, damaged or no regular file is set aside, the start begins empty and
// the desktop says which in the app's language; a planted import journal makes no
// user file the app's own. Every user file keeps its bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke } from './lib/app.mjs';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');

// A 3 x 2 PNG; the start of an MP4; the start of a JPEG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==', 'base64');
const MP4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.alloc(12)]);
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('holiday photo')]);

// The entries were made two hours ago; the files a minute before them, unless a case
// says otherwise.
const CREATED = new Date(Date.now() - 2 * 3600 * 1000);
const entry = (file, i) => ({
  id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  path: file,
  fileName: path.basename(file),
  createdAt: CREATED.toISOString().replace('Z', '+00:00'),
  filetype: file.endsWith('.mp4') ? 'video/mp4' : 'image/png',
});

function writeStores(sandbox, { files, settings = {}, own }) {
  const dir = dataDir(sandbox);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'settings.json'),
    JSON.stringify({ general: { captureHistoryDeleteScope: 'history_and_disk', ...settings } }), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'capture-history.json'),
    JSON.stringify({ schemaVersion: 6, entries: files.map(entry) }), { mode: 0o600 });
  if (own !== undefined) fs.writeFileSync(path.join(dir, 'own-captures.json'), own, { mode: 0o600 });
}

// Files in the sandbox home by relative path; `modified` in seconds after the entries.
function place(home, files) {
  for (const [rel, { bytes, modified = -60 }] of Object.entries(files)) {
    const file = path.join(home, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
    const at = new Date(CREATED.getTime() + modified * 1000);
    fs.utimesSync(file, at, at);
  }
}

const removeEntry = async (page, file) => (await invoke(page, 'captures_remove_history_entry', { path: file })).v;

// A home whose Pictures folder lives on a "second disk" (a link), with the app's
// captures, a capture edited after it was made, a renamed text file, a user's photo
// far older than its entry, a foreign photo outside the save folders and, in
// Pictures, a link to it.
function upgradeHome(sandbox) {
  const { home } = sandbox;
  fs.mkdirSync(path.join(home, 'disk/Pictures'), { recursive: true });
  fs.symlinkSync(path.join(home, 'disk/Pictures'), path.join(home, 'Pictures'));
  const own = { 'Pictures/Shot 1.png': { bytes: PNG }, 'Pictures/2026-01-02/Shot 2.png': { bytes: PNG },
    'Videos/Recording.mp4': { bytes: MP4 } };
  const kept = {
    'Pictures/edited.png': { bytes: PNG, modified: 3600 },
    'Pictures/notes.png': { bytes: 'a text file with a capture ending' },
    'Documents/holiday.jpg': { bytes: JPEG },
    // A user's photo that an entry names, as a crafted backup's would: far older than it.
    'Pictures/beach.jpg': { bytes: JPEG, modified: -30 * 24 * 3600 },
  };
  place(home, { ...own, ...kept });
  fs.symlinkSync(path.join(home, 'Documents/holiday.jpg'), path.join(home, 'Pictures/linked.jpg'));
  const keptPaths = [...Object.keys(kept), 'Pictures/linked.jpg'].map((rel) => path.join(home, rel));
  return { own: Object.keys(own).map((rel) => path.join(home, rel)), kept: keptPaths, keptBytes: kept };
}

test('an upgrade without an ownership store, or a damaged store, is seeded: a removal deletes exactly the app\'s captures', async () => {
  const cases = [
    ['no store (an upgrade)', undefined],
    ['a damaged store', '{"files":[{"path":'],
  ];
  for (const [what, store] of cases) {
    const sandbox = makeSandbox();
    const home = upgradeHome(sandbox);
    writeStores(sandbox, { files: [...home.own, ...home.kept], own: store });
    await withApp({ sandbox, signedIn: false, keepSandbox: true }, async (app) => {
      const page = await startedMainPage(app);
      for (const file of home.own) {
        assert.deepEqual(await removeEntry(page, file), { fileDeleted: true, ok: true, removedCount: 1 }, `${what}: ${file}`);
        assert.equal(fs.existsSync(file), false, `${what}: ${file} deleted`);
      }
      for (const file of home.kept) {
        const answer = await removeEntry(page, file);
        assert.equal(answer.fileDeleted, false, `${what}: ${file} ${JSON.stringify(answer)}`);
        assert.equal(answer.removedCount, 1, `${what}: ${file}`);
      }
    });
    for (const [rel, { bytes }] of Object.entries(home.keptBytes)) {
      assert.deepEqual(fs.readFileSync(path.join(sandbox.home, rel)), Buffer.from(bytes), `${what}: ${rel} kept byte for byte`);
    }
    assert.equal(fs.lstatSync(path.join(sandbox.home, 'Pictures/linked.jpg')).isSymbolicLink(), true, `${what}: the link stays`);
    const names = fs.readdirSync(dataDir(sandbox));
    const aside = names.filter((n) => /^own-captures\.json\.damaged-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ$/.test(n));
    assert.equal(aside.length, store === undefined ? 0 : 1, `${what}: ${names}`);
    if (store !== undefined) assert.equal(fs.readFileSync(path.join(dataDir(sandbox), aside[0]), 'utf8'), store);
    // Seeded once: the store now says so, and what it holds is read back.
    assert.equal(JSON.parse(fs.readFileSync(path.join(dataDir(sandbox), 'own-captures.json'), 'utf8')).version, 2, what);
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
});

// A desktop that speaks one language, whatever else its variables say.
const desktop = {
  en: { LANGUAGE: '', LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8', LC_MESSAGES: '' },
  de: { LANGUAGE: '', LANG: 'de_DE.UTF-8', LC_ALL: 'de_DE.UTF-8', LC_MESSAGES: '' },
};
const emptyHistoryTitle = {
  en: 'Pixtrove started with an empty capture history',
  de: 'Pixtrove wurde mit einem leeren Aufnahmeverlauf gestartet',
};

// A history over the size cap is no reason that passes (it is as large at every start):
// like damage (text that is no history, here also a FIFO: not a regular file) it is set
// aside whole, renamed and nothing deleted, under a name that says which of the two it
// was; the start begins empty and the desktop says so once, and which it was, in the
// language chosen in the app on a desktop that speaks the other one. Reasons that may
// pass (no access, an I/O error, no descriptor left) keep the file and stop the start:
// as root they cannot be made for one file alone, so the unit tests hold them.
test('a history over the size cap or damaged is set aside: the start begins empty and says which, once, in the app\'s language', async () => {
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  const setAside = (dir) => fs.readdirSync(dir).filter((n) => /^capture-history\.json\.(damaged|too-large)-/.test(n));
  const asideName = (why) => new RegExp(`^capture-history\\.json\\.${why}-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ$`);
  const overCap = 200 * 1024 * 1024;  // sparse: over the cap, no disk taken
  const cases = [
    ['over the size cap, German chosen on an English desktop', 'de', 'en', '{"schemaVersion": 6, "entries": []}', overCap,
      'too-large', /^Der Aufnahmeverlauf war zu groß zum Öffnen\. Er wurde als (.+) aufbewahrt, und Pixtrove wurde mit einem leeren Verlauf gestartet\.$/],
    ['not JSON, German chosen on an English desktop', 'de', 'en', '{"schemaVersion": 6, "entries": [', 0,
      'damaged', /^Der Aufnahmeverlauf war beschädigt\. Er wurde als (.+) aufbewahrt, und Pixtrove wurde mit einem leeren Verlauf gestartet\.$/],
    ['over the size cap, English chosen on a German desktop', 'en', 'de', '{"schemaVersion": 6, "entries": []}', overCap,
      'too-large', /^The capture history was too large to open\. It was kept as (.+), and Pixtrove started with an empty history\.$/],
  ];
  try {
    for (const [what, chosen, spoken, head, size, why, says] of cases) {
      const sandbox = makeSandbox();
      const dir = dataDir(sandbox);
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ general: { locale: chosen } }), { mode: 0o600 });
      const file = path.join(dir, 'capture-history.json');
      fs.writeFileSync(file, head, { mode: 0o600 });
      if (size) fs.truncateSync(file, size);
      const before = fs.statSync(file);
      const since = notifications.calls.length;
      const told = () => notifications.calls.slice(since).filter((c) => c.member === 'Notify');
      const env = desktop[spoken];
      await withApp({ sandbox, signedIn: false, keepSandbox: true, env }, async (app) => {
        const page = await startedMainPage(app);
        assert.deepEqual((await invoke(page, 'captures_history_get')).v.entries, [], what);
        const notify = await waitFor(`the notification: ${what}`, () => told()[0]);
        assert.equal(setAside(dir).length, 1, what);
        assert.match(setAside(dir)[0], asideName(why), what);
        const [title, body] = notify.args.slice(3, 5);
        assert.equal(title, emptyHistoryTitle[chosen], what);
        assert.equal(body.match(says)?.[1], path.join(dir, setAside(dir)[0]), `${what}: ${body}`);
      });
      const [aside] = setAside(dir);
      const kept = fs.statSync(path.join(dir, aside));
      assert.deepEqual([kept.size, kept.ino, kept.mtimeMs], [before.size, before.ino, before.mtimeMs], `${what}: set aside whole`);
      const start = Buffer.alloc(head.length);
      const fd = fs.openSync(path.join(dir, aside), 'r');
      fs.readSync(fd, start, 0, head.length, 0);
      fs.closeSync(fd);
      assert.equal(start.toString(), head, what);
      // The next start reads the history this one began; it says nothing more.
      await withApp({ sandbox, signedIn: false, keepSandbox: true, env }, async (app) => {
        const page = await startedMainPage(app);
        assert.deepEqual((await invoke(page, 'captures_history_get')).v.entries, [], what);
      });
      assert.equal(told().length, 1, `${what}: said once`);
      assert.deepEqual(setAside(dir), [aside], what);
      fs.rmSync(sandbox.root, { recursive: true, force: true });
    }

    const sandbox = makeSandbox();
    const dir = dataDir(sandbox);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    execFileSync('mkfifo', [path.join(dir, 'capture-history.json')]);
    await withApp({ sandbox, signedIn: false }, async (app) => {
      const page = await startedMainPage(app);
      assert.deepEqual((await invoke(page, 'captures_history_get')).v.entries, []);
      assert.equal(setAside(dir).length, 1);
      assert.match(setAside(dir)[0], asideName('damaged'));
      assert.equal(fs.lstatSync(path.join(dir, setAside(dir)[0])).isFIFO(), true);
    });
  } finally {
    await notifications.stop();
  }
});

// A journal is a file like any other in the data directory: one that names a user's
// photo as a committed import's file (no staging folder) makes it no capture of the
// app's, and a removal keeps it.
test('a planted import journal makes no user file the app\'s own', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const family = path.join(pictures, 'family.png');
  place(sandbox.home, { 'Pictures/family.png': { bytes: PNG, modified: 3600 } });
  writeStores(sandbox, { files: [family], own: '{"version":2,"files":[]}' });
  fs.writeFileSync(path.join(dataDir(sandbox), 'import-journal.json'),
    JSON.stringify({ phase: 'commit', settings: false, history: false, folder: pictures, files: ['family.png'] }));
  await withApp({ sandbox, signedIn: false, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    assert.equal(fs.existsSync(path.join(dataDir(sandbox), 'import-journal.json')), false, 'the journal is done with');
    assert.deepEqual(await removeEntry(page, family),
      { fileDeleted: false, fileKept: 'not_own_capture', ok: true, removedCount: 1 });
  });
  assert.deepEqual(fs.readFileSync(family), PNG);
  fs.rmSync(sandbox.root, { recursive: true, force: true });
});

// The backup card against the real back end: captures made by the app go into a ZIP
// that holds exactly the history's files, come back in a fresh data directory
// through the warnings and an extract folder, and show in the library; a JSON
// export never holds the proxy password and its automatic copies are pruned; a
// reset asks first; the diagnostics archive holds this run's log; a hostile
// archive changes nothing. A backup is read by its content, whatever its name; a
// file that is none is said to be none, and one that cannot be read or restored says
// which, changing nothing; the save dialog's ending is added to any name that lacks
// it, asking before the file it names is replaced.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { withApp, waitFor, makeSandbox, sleep, startedSettingsPage, openPanel, invoke } from './lib/app.mjs';
import { dialogAnswers, historyEntry, importCommit, userFiles, zipOf } from './lib/backup-fixtures.mjs';
import { appWindows, isShown, xdotool, pickerWindow } from './lib/xdotool.mjs';
import { screenshot } from './lib/desktop.mjs';


const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const zipNames = (file) => execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort();
const zipEntry = (file, name) => execFileSync('unzip', ['-p', file, name], { encoding: 'utf8' });
const click = (page, id) => page.evaluate(`document.getElementById('${id}').click(); true`);
const dialogOpen = (page, id) => page.evaluate(`document.getElementById('${id}').open`);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The text at a dotted key of a shipped locale bundle.
const bundleText = (code, key) => key.split('.').reduce((node, name) => node[name],
  JSON.parse(fs.readFileSync(path.join(root, 'locales', `${code}.json`), 'utf8')));


// The page's messages land in window.alerts instead of the system's box, which stays
// at hand as window.systemAlert.
const recordAlerts = (page) => page.evaluate(`window.systemAlert = window.systemAlert || window.alert;
  window.alerts = []; window.alert = (text) => window.alerts.push(String(text)); true`);
// Between its documents a page answers with an error: a wait for the reload goes on
// through it, and one that times out names the last answer.
const marked = (page) => page.evaluate('window.__beforeReload === true');
const markPage = (page) => page.evaluate('window.__beforeReload = true; true');

async function generalPanel(app) {
  const page = await startedSettingsPage(app);
  await openPanel(page, 'settings-general');
  await waitFor('the backup card bound', () => page.evaluate("document.getElementById('backup-retention-count').value === '10'"));
  await recordAlerts(page);
  return page;
}

// The interface language chosen in the general panel, once the page shows it and the
// settings hold it.
async function chooseLanguage(page, sandbox, lang) {
  await page.evaluate(`(() => { const s = document.getElementById('general-locale-select');
    s.value = '${lang}'; s.dispatchEvent(new Event('change')); return true; })()`);
  await waitFor(`the page in ${lang}`, () => page.evaluate(`window.i18n.getLocale() === '${lang}'`));
  await waitFor('the language saved', () => readJson(path.join(dataDir(sandbox), 'settings.json')).general.locale === lang);
}

async function patch(page, partial) {
  const answer = await invoke(page, 'settings_patch', { partial });
  assert.equal(answer.ok, true, answer.e);
}

// The picker opened by its shortcut, once it has the keyboard and its page shows this
// opening's cards (an earlier opening's stay until replaced), so keys reach it.
async function openPicker(app) {
  const picker = await app.page(/monitor-picker\.html/);
  await picker.evaluate("document.querySelectorAll('#deck .tile').forEach((t) => { t.dataset.old = '1'; }); true");
  xdotool('key', 'ctrl+shift+m');
  const id = await waitFor('the picker shown', () => pickerWindow(), { timeout: 20000 });
  await waitFor('the picker to have the keyboard', () => xdotool('getactivewindow') === id);
  await waitFor('this opening\'s cards', () => picker.evaluate(`(() => {
    const first = document.querySelector('#deck .tile');
    return !!first && !first.dataset.old && first.classList.contains('tile--selected');
  })()`));
}

// One screenshot of the first monitor through its shortcut and the picker.
async function captureMonitor(app, folder, count) {
  await openPicker(app);
  xdotool('key', 'Return');
  await waitFor(`capture ${count} written`, () => fs.readdirSync(folder).filter((n) => n.endsWith('.png')).length === count,
    { timeout: 20000 });
  await waitFor('the picker hidden', () => pickerWindow() === '');
}

test('a ZIP export holds the history\'s captures and restores them into a fresh data directory', async () => {
  const source = makeSandbox();
  const shots = path.join(source.home, 'shots');
  fs.mkdirSync(shots);
  const zip = path.join(source.root, 'backup.zip');
  let captured = [];
  const first = dialogAnswers(source);
  try {
    await withApp({ sandbox: source, env: first.env, keepSandbox: true }, async (app) => {
      const page = await generalPanel(app);
      await patch(page, { capture: { saveLocationMode: 'custom', customSavePath: shots, useDateSubfolder: false,
        fileNamePattern: 'Shot', fileExistsAction: 'append_number', copyToClipboard: false, uploadToCloudAfterCapture: false } });
      await captureMonitor(app, shots, 1);
      await captureMonitor(app, shots, 2);
      fs.writeFileSync(path.join(shots, 'decoy.png'), 'not a capture of the app');
      captured = fs.readdirSync(shots).filter((n) => n !== 'decoy.png').sort();

      await click(page, 'backup-include-capture-zip');
      await waitFor('the ZIP choice saved', () => readJson(path.join(dataDir(source), 'settings.json')).general.backupExportIncludeCaptureFilesZip);
      first.answer('save', zip);
      await click(page, 'backup-btn-export');
      await waitFor('the export result', () => dialogOpen(page, 'backup-result-dialog'));
      assert.equal(await page.evaluate("document.getElementById('backup-result-path').textContent"), zip);
      assert.equal(await dialogOpen(page, 'backup-progress-dialog'), false);
      await click(page, 'backup-result-ok');
      assert.deepEqual(zipNames(zip), [...captured.map((n) => `captures/${n}`), 'pixtrove-backup-manifest.json', 'pixtrove-backup.json'].sort());
      const document = JSON.parse(zipEntry(zip, 'pixtrove-backup.json'));
      assert.deepEqual(document.captureHistory.entries.map((e) => e.path).sort(), captured);
      assert.equal(document.exportMeta.platform, 'linux');
    });

    // The saved custom folder is gone on the new machine: the import warns first.
    fs.rmSync(shots, { recursive: true });
    const target = makeSandbox();
    const restored = path.join(target.home, 'restored');
    const second = dialogAnswers(target);
    try {
      await withApp({ sandbox: target, env: second.env }, async (app) => {
        const page = await generalPanel(app);
        second.answer('open', zip);
        second.answer('folder', restored);
        await click(page, 'backup-btn-import');
        await waitFor('the warnings', () => dialogOpen(page, 'backup-import-warnings-dialog'));
        const warning = await page.evaluate("document.getElementById('backup-import-warnings-list').textContent");
        assert.ok(warning.includes(shots), warning);
        await markPage(page);
        await click(page, 'backup-import-warnings-commit');
        await waitFor('the import result', () => dialogOpen(page, 'backup-result-dialog'));
        assert.equal(await marked(page), true, 'no reload before the result is closed');
        await click(page, 'backup-result-ok');
        await waitFor('the page reloaded', async () => !(await marked(page)));

        // The captures land in a folder of the import's own inside the chosen one.
        const [own, ...more] = fs.readdirSync(restored);
        assert.deepEqual(more, []);
        assert.match(own, /^Pixtrove import \d{4}-\d{2}-\d{2}$/);
        const placed = path.join(restored, own);
        const names = fs.readdirSync(placed).sort();
        assert.deepEqual(names, captured);
        const history = (await waitFor('the restored history', async () => {
          const answer = await invoke(page, 'captures_history_get');
          return answer.ok && answer.v.entries.length === 2 ? answer.v.entries : null;
        }));
        assert.deepEqual(history.map((e) => e.path).sort(), names.map((n) => path.join(placed, n)));
        const settings = readJson(path.join(dataDir(target), 'settings.json'));
        assert.equal(settings.capture.customSavePath, placed);
        await openPanel(page, 'captures');
        await waitFor('the library shows both captures',
          () => page.evaluate("document.querySelectorAll('#captures-history-grid > li').length === 2"));
      });
    } finally {
      fs.rmSync(target.root, { recursive: true, force: true });
    }
  } finally {
    fs.rmSync(source.root, { recursive: true, force: true });
  }
});

test('a JSON export holds no proxy password and its automatic copies are pruned', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    await patch(page, { general: { proxyMode: 'manual', proxyHost: '127.0.0.1', proxyPort: 9, proxyUsername: 'me',
      proxyPassword: 'pr0xy-s3cret', backupAutoCleanup: true } });
    await page.evaluate(`(() => { const f = document.getElementById('backup-retention-count'); f.value = '2';
      f.dispatchEvent(new Event('change')); return true; })()`);
    await waitFor('the count saved', () => readJson(path.join(dataDir(sandbox), 'settings.json')).general.backupRetentionFileCount === 2);
    const out = path.join(sandbox.root, 'backup.json');
    dialogs.answer('save', out);
    for (let i = 0; i < 3; i += 1) {
      await click(page, 'backup-btn-export');
      await waitFor(`export ${i + 1}`, () => dialogOpen(page, 'backup-result-dialog'));
      await click(page, 'backup-result-ok');
      await sleep(20);
    }
    const text = fs.readFileSync(out, 'utf8');
    assert.ok(text.endsWith('}\n'));
    assert.ok(!text.includes('pr0xy-s3cret') && !text.includes('proxyPassword'));
    assert.equal(JSON.parse(text).settings.general.proxyUsername, 'me');
    const copies = fs.readdirSync(path.join(dataDir(sandbox), 'backups'));
    assert.equal(copies.length, 2, copies.join(', '));
    for (const copy of copies) {
      assert.match(copy, /^pixtrove-backup-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z\.json$/);
      assert.ok(!fs.readFileSync(path.join(dataDir(sandbox), 'backups', copy), 'utf8').includes('pr0xy-s3cret'));
    }
    // Dismissing the save dialog shows nothing.
    dialogs.answer('save', '');
    await click(page, 'backup-btn-export');
    await sleep(500);
    assert.deepEqual(await page.evaluate('window.alerts'), []);
  });
});

test('reset asks first; accepted it leaves defaults and an empty history, and the default shortcut fires', async () => {
  const sandbox = makeSandbox();
  const shots = path.join(sandbox.home, 'shots');
  fs.mkdirSync(shots);
  const dialogs = dialogAnswers(sandbox);
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    await patch(page, { capture: { saveLocationMode: 'custom', customSavePath: shots, useDateSubfolder: false,
      fileNamePattern: 'Shot', fileExistsAction: 'append_number', copyToClipboard: false, uploadToCloudAfterCapture: false } });
    await captureMonitor(app, shots, 1);
    await patch(page, { shortcuts: { captureMonitor: 'CmdOrCtrl+Shift+K' }, capture: { imageQuality: 40 } });
    const settingsFile = path.join(dataDir(sandbox), 'settings.json');
    const historyFile = path.join(dataDir(sandbox), 'capture-history.json');
    // The history is saved a moment after the picture.
    await waitFor('the capture in the history file',
      () => fs.existsSync(historyFile) && readJson(historyFile).entries.length === 1);
    // The library lists it a moment later and keeps the page size it picks for one
    // entry; on a busy machine that write could land after the copy below.
    await waitFor('the library listing the capture and its page size saved', async () => {
      const listed = await page.evaluate(`(() => {
        const items = document.querySelectorAll('#captures-history-grid [data-capture-history-path]').length;
        return { items, size: document.getElementById('captures-page-size-select')?.value };
      })()`);
      return listed.items === 1 && String(readJson(settingsFile).capture.localLibraryPageSize) === listed.size;
    });
    // The question brings the window forward, which may move it: its stored place aside,
    // a declined reset changes nothing.
    const stores = () => {
      const settings = readJson(settingsFile);
      delete settings.general.windowBounds;
      return [settings, fs.readFileSync(historyFile, 'utf8')];
    };
    const before = stores();

    dialogs.answer('question', 'cancel');
    await markPage(page);
    // Asked while the window is hidden to the tray, the question brings it forward first.
    await invoke(page, 'window_close');
    await waitFor('the window hidden', () => !isShown(app));
    const declined = await invoke(page, 'backup_reset_settings', { labels: { title: 'T' } });
    assert.deepEqual(declined, { ok: true, v: { error: 'cancelled', ok: false } });
    assert.equal(isShown(app), true, 'the question\'s window is shown');
    await click(page, 'backup-btn-reset');
    await sleep(1000);
    assert.equal(await marked(page), true, 'a declined reset does not reload');
    assert.deepEqual(stores(), before);

    dialogs.answer('question', 'confirm');
    await click(page, 'backup-btn-reset');
    await waitFor('the page reloaded', async () => !(await marked(page)));
    const settings = readJson(settingsFile);
    assert.equal(settings.capture.imageQuality, 92);
    assert.equal(settings.shortcuts.captureMonitor, 'CmdOrCtrl+Shift+M');
    assert.deepEqual(readJson(historyFile), { schemaVersion: 6, entries: [] });
    assert.equal(fs.readdirSync(shots).length, 1, 'the capture file stays');
    await openPicker(app);  // through the default shortcut again
    xdotool('key', 'Escape');
    await waitFor('the picker hidden', () => pickerWindow() === '');
  });
});

test('the diagnostics archive holds this run\'s log and the system information; a hostile archive changes nothing', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    const logs = path.join(dataDir(sandbox), 'logs');
    const runLog = fs.readdirSync(logs).find((n) => /^pixtrove-.*\.log$/.test(n));
    assert.ok(runLog, 'this run logs into the data directory');
    assert.equal(fs.statSync(path.join(logs, runLog)).mode & 0o777, 0o600);
    fs.writeFileSync(path.join(sandbox.root, 'secret.txt'), 'top secret');
    fs.symlinkSync(path.join(sandbox.root, 'secret.txt'), path.join(logs, 'secret.log'));

    const out = path.join(sandbox.root, 'diagnostics.zip');
    dialogs.answer('save', out);
    await click(page, 'diagnostics-export-logs-btn');
    // The backup's own result dialog names the archive, which only its owner may read.
    await waitFor('the result', () => dialogOpen(page, 'backup-result-dialog'));
    assert.equal(await page.evaluate("document.getElementById('backup-result-path').textContent"), out);
    assert.deepEqual(await page.evaluate('window.alerts'), []);
    assert.equal(fs.statSync(out).mode & 0o777, 0o600);
    await click(page, 'backup-result-ok');
    assert.deepEqual(zipNames(out), [runLog, 'system-info.json'].sort());
    assert.equal(JSON.parse(zipEntry(out, 'system-info.json')).os, 'linux');
    assert.ok(zipEntry(out, runLog).length > 0);

    // An archive whose capture entry climbs out of the extract folder.
    const hostile = path.join(sandbox.root, 'hostile.zip');
    const work = path.join(sandbox.root, 'hostile');
    fs.mkdirSync(path.join(work, 'captures'), { recursive: true });
    fs.writeFileSync(path.join(work, 'pixtrove-backup-manifest.json'), '{"hasCaptures":true}');
    fs.writeFileSync(path.join(work, 'pixtrove-backup.json'), JSON.stringify({ pixtroveBackupFormatVersion: 1,
      settings: { capture: { imageQuality: 11 } }, captureHistory: { schemaVersion: 6, entries: [{ id: 'a', path: 'a.png',
        fileName: 'a.png', createdAt: '2026-01-01T00:00:00+00:00', filetype: 'image/png' }] } }));
    fs.writeFileSync(path.join(work, 'captures', 'a.png'), 'a');
    fs.writeFileSync(path.join(work, 'captures', 'b.png'), 'b');
    execFileSync('zip', ['-q', hostile, 'pixtrove-backup-manifest.json', 'pixtrove-backup.json', 'captures/a.png', 'captures/b.png'], { cwd: work });
    // Both entries name the same file once the repeated folder is taken off.
    execFileSync('python3', ['-c', `import zipfile,sys
z = zipfile.ZipFile(sys.argv[1], 'a'); z.writestr('captures/captures/a.png', 'again'); z.close()`, hostile]);
    const restored = path.join(sandbox.home, 'restored');
    const settingsFile = path.join(dataDir(sandbox), 'settings.json');
    const before = fs.readFileSync(settingsFile, 'utf8');
    dialogs.answer('open', hostile);
    dialogs.answer('folder', restored);
    await page.evaluate('window.alerts = []; true');
    await click(page, 'backup-btn-import');
    await waitFor('the failure message', async () => (await page.evaluate('window.alerts.length')) === 1);
    assert.equal(await dialogOpen(page, 'backup-progress-dialog'), false);
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);
    assert.ok(!fs.existsSync(restored) || fs.readdirSync(restored).length === 0);
  });
});

// A name typed without its ending is saved with the one the save dialog offers, as the
// native dialogs do: the diagnostics export is no bare "diag", and a ZIP backup typed
// "backup" is an archive by name too, so its copy and an import read it as one.
test('a name typed without its ending gets the save dialog\'s: the diagnostics ZIP, a ZIP backup and its copy', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    await patch(page, { general: { backupAutoCleanup: true } });
    dialogs.answer('save', path.join(sandbox.root, 'diag'));
    const diagnostics = await invoke(page, 'diagnostics_export_logs');
    assert.equal(diagnostics.v.path, path.join(sandbox.root, 'diag.zip'), JSON.stringify(diagnostics));
    assert.ok(zipNames(diagnostics.v.path).includes('system-info.json'));

    dialogs.answer('save', path.join(sandbox.root, 'backup'));
    const exported = (await invoke(page, 'backup_export', { opts: { includeCaptureFilesZip: true } })).v;
    assert.equal(exported.path, path.join(sandbox.root, 'backup.zip'), JSON.stringify(exported));
    assert.equal(fs.existsSync(path.join(sandbox.root, 'backup')), false);
    assert.ok(zipNames(exported.path).includes('pixtrove-backup.json'));
    const copies = fs.readdirSync(path.join(dataDir(sandbox), 'backups'));
    assert.equal(copies.length, 1, copies.join());
    assert.match(copies[0], /^pixtrove-backup-.*\.zip$/);

    dialogs.answer('open', exported.path);
    const analysis = (await invoke(page, 'backup_import_analyze')).v;
    assert.equal(analysis.backupKind, 'zip', JSON.stringify(analysis));
  });
});

// Imports `file` through the import button, as a person would, up to the result's OK
// and the page's reload; gives the reloaded panel.
async function importThroughPage(app, page, dialogs, file) {
  dialogs.answer('open', file);
  dialogs.answer('folder', path.join(path.dirname(file), 'restored'));
  await markPage(page);
  await click(page, 'backup-btn-import');
  await waitFor('the import result', () => dialogOpen(page, 'backup-result-dialog'));
  await click(page, 'backup-result-ok');
  await waitFor('the page reloaded', async () => !(await marked(page)));
  return generalPanel(app);
}

// A date typed as the name ends in ".2026", which the Qt dialog takes for an ending:
// the archive still gets ".zip", and an import reads an archive by its content, so
// the same file renamed to the date alone or to no ending at all restores too.
test('a ZIP backup saved as a date is a .zip, and it imports back under any name', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  const folder = path.join(sandbox.home, 'Backups');
  fs.mkdirSync(folder);
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    let page = await generalPanel(app);
    const settingsFile = path.join(dataDir(sandbox), 'settings.json');
    const quality = () => readJson(settingsFile).capture.imageQuality;
    await patch(page, { capture: { imageQuality: 40 } });
    await click(page, 'backup-include-capture-zip');
    await waitFor('the ZIP choice saved', () => readJson(settingsFile).general.backupExportIncludeCaptureFilesZip);
    dialogs.answer('save', path.join(folder, 'Sicherung 25.12.2026'));
    await click(page, 'backup-btn-export');
    await waitFor('the export result', () => dialogOpen(page, 'backup-result-dialog'));
    const saved = path.join(folder, 'Sicherung 25.12.2026.zip');
    assert.equal(await page.evaluate("document.getElementById('backup-result-path').textContent"), saved);
    await click(page, 'backup-result-ok');
    assert.deepEqual(fs.readdirSync(folder), ['Sicherung 25.12.2026.zip']);
    assert.ok(zipNames(saved).includes('pixtrove-backup.json'));
    const bytes = fs.readFileSync(saved);

    let current = saved;
    for (const name of ['Sicherung 25.12.2026.zip', 'Sicherung 25.12.2026', 'backup']) {
      const file = path.join(folder, name);
      if (file !== current) fs.renameSync(current, file);
      current = file;
      await patch(page, { capture: { imageQuality: 60 } });
      dialogs.answer('open', file);
      const analysis = (await invoke(page, 'backup_import_analyze')).v;
      assert.equal(analysis?.backupKind, 'zip', `${file}: ${JSON.stringify(analysis)}`);
      page = await importThroughPage(app, page, dialogs, file);
      assert.equal(quality(), 40, `${file} restored`);
      assert.deepEqual(fs.readFileSync(file), bytes, `${file} read, not changed`);
    }
  });
});

const ICON = path.join(root, 'frontend/assets/icons/pixtrove-16.png');
const backupArchive = (captures, document) => zipOf([
  ['pixtrove-backup-manifest.json', JSON.stringify({ hasCaptures: captures.length > 0, pixtroveZipFormatVersion: 1 })],
  ['pixtrove-backup.json', JSON.stringify({ pixtroveBackupFormatVersion: 1, ...document })],
  ...captures,
]);
// An archive of one day's two screenshots whose second one was damaged after its
// checksum was taken: the archive reads, its restore fails part way.
function archiveWithADamagedCapture() {
  const png = fs.readFileSync(ICON);
  const archive = backupArchive([['captures/day/a.png', png], ['captures/day/b.png', png]], {
    captureHistory: { entries: ['day/a.png', 'day/b.png'].map(historyEntry), schemaVersion: 6 },
    settings: { capture: { imageQuality: 55 } },
  });
  archive[archive.lastIndexOf(png) + png.length - 8] ^= 0xff;
  return archive;
}
const LATER_FORMAT = JSON.stringify({ pixtroveBackupFormatVersion: 2, settings: { capture: { imageQuality: 55 } } });
const OWN_DOCUMENT = JSON.stringify({ pixtroveBackupFormatVersion: 1, settings: { capture: { imageQuality: 55 } } });
// The file picked, its bytes (null: no file there), what the page says of it, and the
// text of the error it names.
const IMPORT_FAILURES = [
  ['Sicherung.zip', () => fs.readFileSync(ICON), 'backupImportNotABackup'],
  ['notes.json', () => 'Packliste für den Urlaub\nPässe, Ladegerät\n', 'backupImportNotABackup'],
  ['empty', () => '', 'backupImportNotABackup'],
  ['nothing.json', () => '{}', 'backupImportNotABackup'],
  ['hello.json', () => JSON.stringify({ hello: 'world' }), 'backupImportNotABackup'],
  ['cut short.zip', () => backupArchive([], { settings: {} }).subarray(0, -30), 'backupImportCheckFailed'],
  ['cut short.json', () => OWN_DOCUMENT.slice(0, 40), 'backupImportCheckFailed'],
  ['later.json', () => LATER_FORMAT, 'backupImportCheckFailed'],
  ['damaged capture.zip', archiveWithADamagedCapture, 'backupImportRestoreFailed'],
  ['gone.json', () => null, 'backupImportFailed', 'errors.missingFile'],
];

// A file picked for an import is named for what it is, in the interface language: a
// picture, a text, an empty file or a JSON object without settings or a history is
// no backup (never the parser's words about its first byte); an archive or a document
// cut short or a backup of a later format cannot be read; a backup whose restore fails
// part way is undone; a call that fails (the file is gone, also while the warnings
// are shown) says only that, and why. None of them changes the settings or the
// history, or leaves anything in the folder picked for the captures.
test('an import that fails says why on the page, in English and in German, and changes nothing', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  const restored = path.join(sandbox.home, 'Restored');
  fs.mkdirSync(restored);
  const files = IMPORT_FAILURES.map(([name, bytes, key, errorKey]) => {
    const content = bytes();
    if (content !== null) fs.writeFileSync(path.join(sandbox.home, name), content);
    return [path.join(sandbox.home, name), key, errorKey];
  });
  const expectedText = (lang, key, errorKey) => {
    const text = bundleText(lang, `settings.general.${key}`);
    assert.ok(text, `${lang}: ${key}`);
    return errorKey ? text.replace('{{error}}', bundleText(lang, errorKey)) : text;
  };

  const text = path.join(sandbox.home, 'notes.json');
  const stores = () => ['settings.json', 'capture-history.json'].map((name) => {
    const file = path.join(dataDir(sandbox), name);
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
  });
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    const alertAbout = async (what) => {
      await waitFor(`the message about ${what}`, async () => (await page.evaluate('window.alerts.length')) === 1);
      return page.evaluate('window.alerts');
    };
    for (const lang of ['en', 'de']) {
      await chooseLanguage(page, sandbox, lang);
      const before = stores();
      assert.match(bundleText(lang, 'settings.general.backupImportNotABackup'), lang === 'en'
        ? /^This file is not a backup of Pixtrove\. Nothing was changed\./
        : /^Diese Datei ist keine Sicherung von Pixtrove\. Es wurde nichts geändert\./);
      for (const [file, key, errorKey] of files) {
        await page.evaluate('window.alerts = []; true');
        dialogs.answer('open', file);
        dialogs.answer('folder', restored);
        await click(page, 'backup-btn-import');
        assert.deepEqual(await alertAbout(path.basename(file)), [expectedText(lang, key, errorKey)], `${lang}: ${file}`);
        assert.deepEqual(stores(), before, `${lang}: ${file} changed nothing`);
        assert.deepEqual(fs.readdirSync(restored), [], `${lang}: ${file} left nothing among the captures`);
      }
      assert.deepEqual((await importCommit(page, { filePath: text })).v, { error: 'not_a_backup', ok: false });

      // Removed while its warnings are shown, the backup is gone when the commit reads it.
      const warned = path.join(sandbox.home, 'warned.json');
      fs.writeFileSync(warned, JSON.stringify({ pixtroveBackupFormatVersion: 1,
        settings: { capture: { saveLocationMode: 'custom', customSavePath: path.join(sandbox.home, 'gone') } } }));
      await page.evaluate('window.alerts = []; true');
      dialogs.answer('open', warned);
      await click(page, 'backup-btn-import');
      await waitFor('the warnings', () => dialogOpen(page, 'backup-import-warnings-dialog'));
      fs.rmSync(warned);
      await click(page, 'backup-import-warnings-commit');
      assert.deepEqual(await alertAbout('the backup removed'), [expectedText(lang, 'backupImportFailed', 'errors.missingFile')],
        `${lang}: a commit whose call fails`);
      await click(page, 'backup-import-warnings-cancel');
      assert.deepEqual(stores(), before, 'nothing changed');
    }
  });
});

// The first monitor of the test desktop as xrandr lists it: { x, y, width, height }.
function firstMonitor() {
  const listed = execFileSync('xrandr', ['--listmonitors'], { encoding: 'utf8' });
  const [, width, height, x, y] = listed.match(/ 0: \S+ (\d+)\/\d+x(\d+)\/\d+\+(\d+)\+(\d+)/).map(Number);
  return { x, y, width, height };
}

// A partial backup names what it left out in the system's message box, which breaks a
// path only between its folders: a capture's name of 200 characters and a long name
// of the backup are shortened in their middle, their start and ending kept, so that
// Qt lays the box out within its width instead of cutting them off at its right edge
// (Qt widens a box to at most the monitor's width less 480 px, 1000 px at most, and
// cuts what still does not fit). With PIXTROVE_SCREENSHOT_DIR set the box is kept
// as a picture, in English and in German.
test('the message box of a partial backup shows long names within its edges, in English and in German', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  const pictures = path.join(sandbox.home, 'Pictures');
  fs.mkdirSync(pictures, { recursive: true });
  const gone = path.join(pictures, `${'Strandurlaub_2026_'.repeat(11).slice(0, 196)}.png`);
  assert.equal(path.basename(gone).length, 200);
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir(sandbox), 'capture-history.json'),
    JSON.stringify({ schemaVersion: 6, entries: [historyEntry(gone, 1)] }));
  const zip = path.join(sandbox.root, `${'Sicherung_'.repeat(15)}.zip`);
  const monitor = firstMonitor();
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    await click(page, 'backup-include-capture-zip');
    await waitFor('the ZIP choice saved', () => readJson(path.join(dataDir(sandbox), 'settings.json')).general.backupExportIncludeCaptureFilesZip);
    dialogs.answer('save', zip);
    for (const lang of ['en', 'de']) {
      await chooseLanguage(page, sandbox, lang);
      await recordAlerts(page);
      await click(page, 'backup-btn-export');
      const alert = await waitFor('the message', () => page.evaluate('window.alerts[0] || null'));
      const why = bundleText(lang, 'settings.general.backupLeftOutReason.not_found');
      const line = alert.split('\n').find((l) => l.endsWith(`: ${why}`));
      assert.ok(line?.startsWith(`${pictures}/Strandurlaub_2026_`) && /…\w*\.png: /.test(line), alert);
      assert.ok(alert.includes(`${sandbox.root}/Sicherung_`) && /…\w*\.zip/.test(alert), alert);

      // The system's own box, as the user sees it.
      await page.evaluate('window.alert = window.systemAlert; true');
      const before = appWindows(app);
      await click(page, 'backup-btn-export');
      const box = await waitFor('the message box', () => appWindows(app).find((w) => !before.includes(w)), { timeout: 20000 });
      await sleep(500);
      const geometry = xdotool('getwindowgeometry', '--shell', box);
      const [x, y, width, height] = ['X', 'Y', 'WIDTH', 'HEIGHT'].map((k) => Number(geometry.match(new RegExp(`^${k}=(\\d+)`, 'm'))[1]));
      await screenshot(`partial-backup-box-${lang}`);
      assert.ok(x >= monitor.x && y >= monitor.y && x + width <= monitor.x + monitor.width && y + height <= monitor.y + monitor.height,
        `${lang}: the box ${geometry} lies on its monitor`);
      assert.ok(width < Math.min(monitor.width - 480, 1000), `${lang}: the box is ${width} px wide: a word does not fit in it`);
      xdotool('windowactivate', '--sync', box, 'key', '--clearmodifiers', 'Return');
      await waitFor('the message box closed', () => !appWindows(app).includes(box));
    }
  });
});

// The Qt dialog asks before replacing the name as typed; when the save dialog's ending
// is added, the file it names is another one, which the app's own question asks about
// (bringing the main window forward for it).
test('a file the added ending names is replaced only when the app\'s question is confirmed', async () => {
  const sandbox = makeSandbox();
  const dialogs = dialogAnswers(sandbox);
  const folder = path.join(sandbox.home, 'Backups');
  const theirs = userFiles(sandbox.home, { 'Backups/X.zip': 'the user\'s own archive' });
  const target = path.join(folder, 'X.zip');
  await withApp({ sandbox, env: dialogs.env }, async (app) => {
    const page = await generalPanel(app);
    const hideWindow = async () => {
      await invoke(page, 'window_close');
      await waitFor('the window hidden', () => !isShown(app));
    };
    const zipExport = () => invoke(page, 'backup_export', { opts: { includeCaptureFilesZip: true } });

    dialogs.answer('save', path.join(folder, 'X'));
    dialogs.answer('question', 'cancel');
    await hideWindow();
    assert.deepEqual(await zipExport(), { ok: true, v: { error: 'cancelled', ok: false } });
    assert.equal(isShown(app), true, 'the question brought the window forward');
    assert.deepEqual(await invoke(page, 'diagnostics_export_logs'), { ok: true, v: { cancelled: true, ok: false } });
    theirs();
    assert.deepEqual(fs.readdirSync(folder), ['X.zip'], 'nothing written beside it');

    dialogs.answer('question', 'confirm');
    const replaced = await zipExport();
    assert.equal(replaced.v?.path, target, JSON.stringify(replaced));
    assert.ok(zipNames(target).includes('pixtrove-backup.json'));
    assert.deepEqual(fs.readdirSync(folder), ['X.zip']);

    // Typed with its ending, the Qt dialog's own question was about this very file.
    fs.writeFileSync(target, 'the user\'s own archive');
    dialogs.answer('save', target);
    dialogs.answer('question', 'cancel');
    await hideWindow();
    assert.equal((await zipExport()).v?.path, target);
    assert.equal(isShown(app), false, 'no question asked');
    assert.ok(zipNames(target).includes('pixtrove-backup.json'));
  });
});

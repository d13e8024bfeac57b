// The run's log file through the real app: retention keeps it whatever dates the
// other logs carry; a link in the log folder's place is never followed by the
// logging, the retention or the diagnostics export; the export leaves out a log it
// cannot take and keeps the rest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, makeSandbox, openPanel, startedMainPage, waitFor, withApp } from './lib/app.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const zipNames = (file) => execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort();
const runLogs = (folder) => fs.readdirSync(folder).filter((n) => /^pixtrove-.*\.log$/.test(n));

function writeSettings(sandbox, general) {
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir(sandbox), 'settings.json'), JSON.stringify({ general }), { mode: 0o600 });
}

function touchLog(file, secondsFromNow) {
  fs.writeFileSync(file, 'an earlier run\n');
  const at = Date.now() / 1000 + secondsFromNow;
  fs.utimesSync(file, at, at);
}

// The diagnostics export through its button, answered by the test's save dialog;
// answers the path its result dialog names (closed again).
async function exportDiagnostics(page, sandbox, out) {
  fs.writeFileSync(path.join(sandbox.root, 'save-answer'), `${out}\n`);
  await openPanel(page, 'settings-general');
  await page.evaluate("document.getElementById('diagnostics-export-logs-btn').click(); true");
  await waitFor('the result dialog', () => page.evaluate("document.getElementById('backup-result-dialog').open"));
  const shown = await page.evaluate("document.getElementById('backup-result-path').textContent");
  await page.evaluate("document.getElementById('backup-result-ok').click(); true");
  return shown;
}

const saveDialogEnv = (sandbox) => ({ PIXTROVE_TEST_SAVE_DIALOG_ANSWER: path.join(sandbox.root, 'save-answer') });

test('retention keeps this run\'s log when other logs are dated after it', async () => {
  const sandbox = makeSandbox();
  writeSettings(sandbox, { logAutoCleanup: true, backupRetentionFileCount: 1 });
  const logs = path.join(dataDir(sandbox), 'logs');
  fs.mkdirSync(logs, { mode: 0o700 });
  // A clock once set a year ahead.
  for (let i = 0; i < 3; i += 1) touchLog(path.join(logs, `pixtrove-2027-0${i + 1}-01T00-00-00.000Z.log`), 365 * 86400 + i);
  touchLog(path.join(logs, 'pixtrove-2020-01-01T00-00-00.000Z.log'), -5 * 365 * 86400);
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    await waitFor('the start\'s retention', () => runLogs(logs).length === 1);
    const [own] = runLogs(logs);
    assert.ok(!own.startsWith('pixtrove-2027') && !own.startsWith('pixtrove-2020'), own);
    assert.ok(fs.statSync(path.join(logs, own)).size > 0, 'this run writes its log');
    // Kept again by the clean-up that a settings change runs, and still written.
    assert.equal((await invoke(page, 'settings_patch', { partial: { general: { backupRetentionFileCount: 2 } } })).ok, true);
    touchLog(path.join(logs, 'pixtrove-2028-01-01T00-00-00.000Z.log'), 2 * 365 * 86400);
    assert.equal((await invoke(page, 'settings_patch', { partial: { general: { backupRetentionFileCount: 1 } } })).ok, true);
    await waitFor('the later log pruned', () => runLogs(logs).length === 1);
    assert.deepEqual(runLogs(logs), [own]);
  });
});

test('a link in the log folder\'s place is never followed: no log through it, one warning, export and retention leave it', async () => {
  const sandbox = makeSandbox();
  writeSettings(sandbox, { logAutoCleanup: true, backupRetentionFileCount: 1 });
  const elsewhere = path.join(sandbox.root, 'elsewhere');
  fs.mkdirSync(elsewhere);
  touchLog(path.join(elsewhere, 'a.log'), -1000);
  touchLog(path.join(elsewhere, 'b.log'), -2000);
  fs.symlinkSync(elsewhere, path.join(dataDir(sandbox), 'logs'));
  await withApp({ sandbox, env: saveDialogEnv(sandbox) }, async (app) => {
    const page = await startedMainPage(app);
    await waitFor('the warning', () => /This run writes no log file: .*logs is no folder of ours/.test(app.output));
    assert.equal(app.output.match(/writes no log file/g).length, 1, 'one warning');
    const out = path.join(sandbox.root, 'diagnostics.zip');
    assert.ok((await exportDiagnostics(page, sandbox, out)).endsWith(out));
    assert.deepEqual(zipNames(out), ['system-info.json']);
    assert.equal((await invoke(page, 'settings_patch', { partial: { general: { backupRetentionFileCount: 1 } } })).ok, true);
    assert.deepEqual(fs.readdirSync(elsewhere).sort(), ['a.log', 'b.log']);
    assert.equal(fs.readFileSync(path.join(elsewhere, 'a.log'), 'utf8'), 'an earlier run\n');
  });
});

test('the diagnostics export leaves out a log it cannot take and holds the others', async () => {
  const sandbox = makeSandbox();
  await withApp({ sandbox, env: saveDialogEnv(sandbox) }, async (app) => {
    const page = await startedMainPage(app);
    const logs = path.join(dataDir(sandbox), 'logs');
    const [own] = runLogs(logs);
    assert.ok(own, 'this run logs into the data directory');
    // Over the 4 GiB a ZIP entry holds (sparse: takes no room).
    const big = path.join(logs, 'huge.log');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 5 * 1024 ** 3);
    touchLog(path.join(logs, 'earlier.log'), -100);
    const expected = [own, 'earlier.log', 'system-info.json'];
    // A log the user cannot read (root reads it all the same).
    if (process.getuid() !== 0) {
      touchLog(path.join(logs, 'locked.log'), -50);
      fs.chmodSync(path.join(logs, 'locked.log'), 0);
    }
    const out = path.join(sandbox.root, 'diagnostics.zip');
    assert.ok((await exportDiagnostics(page, sandbox, out)).endsWith(out));
    assert.deepEqual(zipNames(out), expected.sort());
    const earlier = execFileSync('unzip', ['-p', out, 'earlier.log'], { encoding: 'utf8' });
    assert.equal(earlier, 'an earlier run\n');
  });
});

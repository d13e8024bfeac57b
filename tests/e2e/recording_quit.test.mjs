// Quitting during a recording keeps it: the tray's Quit and the termination signals
// finish and save a standard recording as its stop key does, then end the app; past
// the quit's bound its work folder stays and the next start saves it. (A running
// dashcam's quit is in dashcam.test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, sleep, startedMainPage } from './lib/app.mjs';
import { configureRecording, restartAndRecover, sandboxWithFolders, startRecording, streams, workFolders }
  from './lib/recording.mjs';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';
import { quitFromTray } from './lib/xdotool.mjs';

const exitWithin = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);
const historyFile = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client', 'capture-history.json');

const quits = {
  'the tray\'s Quit': (app) => quitFromTray(app, waitFor, sleep),
  SIGTERM: (app) => app.proc.kill('SIGTERM'),
  SIGINT: (app) => app.proc.kill('SIGINT'),
  SIGHUP: (app) => app.proc.kill('SIGHUP'),
};

for (const [name, quit] of Object.entries(quits)) {
  test(`${name} during a recording saves it, then quits`, async () => {
    const where = sandboxWithFolders();
    await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp }, keepSandbox: true }, async (app) => {
      const page = await startedMainPage(app);
      await configureRecording(page, where.folder);
      await startRecording(page);
      assert.equal(workFolders(where.tmp).length, 1);
      await sleep(3000);

      await quit(app);
      assert.deepEqual(await exitWithin(app, 30000), { code: 0, signal: null }, app.output.slice(-3000));
      assert.match(app.output, /App is exiting\.\.\./);
    });
    assert.deepEqual(fs.readdirSync(where.folder), ['Rec.mp4'], 'the recording is saved');
    const file = path.join(where.folder, 'Rec.mp4');
    assert.ok(streams(file).video > 1.5, 'it holds the recorded seconds');
    const history = JSON.parse(fs.readFileSync(historyFile(where.sandbox), 'utf8'));
    assert.equal(history.entries[0].path, file);
    assert.deepEqual(workFolders(where.tmp), [], 'its work folder is gone');
    fs.rmSync(where.sandbox.root, { recursive: true, force: true });
  });
}

test('a recording whose save outlasts the quit\'s bound keeps its work folder, and the next start saves it', async () => {
  const where = sandboxWithFolders();
  fs.writeFileSync(path.join(where.folder, 'Rec.mp4'), 'older');
  const env = { TMPDIR: where.tmp, PIXTROVE_TEST_QUIT_RECORDING_WAIT_MS: '2000' };
  await withApp({ sandbox: where.sandbox, env, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    // The name is taken and the save asks: nobody answers, so the save waits past the bound.
    await configureRecording(page, where.folder, { fileExistsAction: 'ask' });
    await startRecording(page);
    await sleep(2000);
    app.proc.kill('SIGTERM');
    assert.deepEqual(await exitWithin(app, 20000), { code: 0, signal: null }, app.output.slice(-3000));
  });
  assert.equal(workFolders(where.tmp).length, 1, 'the work folder stays');
  assert.deepEqual(fs.readdirSync(where.folder), ['Rec.mp4']);
  // The recovery tells the desktop; a stand-in takes that, never the machine's own daemon.
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  let saved;
  try {
    saved = await restartAndRecover(where, () => notifications.calls.some((c) => c.member === 'Notify'),
      { name: /^Rec \(2\)\.mp4$/ });
  } finally {
    await notifications.stop();
  }
  assert.ok(streams(saved).video > 1, 'the recovered file plays');
  assert.equal(fs.readFileSync(path.join(where.folder, 'Rec.mp4'), 'utf8'), 'older');
  fs.rmSync(where.sandbox.root, { recursive: true, force: true });
});

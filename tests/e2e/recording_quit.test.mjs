// Quitting during a recording keeps it: the tray's Quit and the termination signals
// finish and save a standard recording as its stop key does, then end the app; past
// the quit's bound its work folder stays and the next start saves it. (A running
// dashcam's quit is in dashcam.test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, sleep, startedMainPage } from './lib/app.mjs';
import { configureRecording, restartAndRecover, sandboxWithFolders, startRecording, streams, workFolders,
  writtenPackets } from './lib/recording.mjs';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';
import { quitFromTray } from './lib/xdotool.mjs';

const exitWithin = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);
// A busy machine's capture and encoder may lag the clock by seconds: the quit comes once
// the encoder has written this much picture, which is then in the file whatever follows.
async function untilEncoded(tmp, packets) {
  const intermediate = path.join(tmp, workFolders(tmp)[0], 'intermediate.mkv');
  await waitFor(`${packets} encoded frames`, async () => writtenPackets(intermediate) >= packets,
    { timeout: 90000, interval: 500 });
}
const historyFile = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client', 'capture-history.json');

const quits = {
  'the tray\'s Quit': (app) => quitFromTray(app, waitFor, sleep),
  SIGTERM: (app) => app.proc.kill('SIGTERM'),
  SIGINT: (app) => app.proc.kill('SIGINT'),
  SIGHUP: (app) => app.proc.kill('SIGHUP'),
};

// A busy machine's encoder may take longer than the quit's own bound to finish; that
// bound is the last test's. Here it is far off, so the save is what is checked.
const farBound = 150000;

for (const [name, quit] of Object.entries(quits)) {
  test(`${name} during a recording saves it, then quits`, async () => {
    const where = sandboxWithFolders();
    const env = { TMPDIR: where.tmp, PIXTROVE_TEST_QUIT_RECORDING_WAIT_MS: String(farBound) };
    await withApp({ sandbox: where.sandbox, env, keepSandbox: true }, async (app) => {
      const page = await startedMainPage(app);
      await configureRecording(page, where.folder);
      await startRecording(page);
      assert.equal(workFolders(where.tmp).length, 1);
      await untilEncoded(where.tmp, 50);

      await quit(app);
      assert.deepEqual(await exitWithin(app, farBound + 30000), { code: 0, signal: null }, app.output.slice(-3000));
      assert.match(app.output, /App is exiting\.\.\./);
    });
    assert.deepEqual(fs.readdirSync(where.folder), ['Rec.mp4'], 'the recording is saved');
    const file = path.join(where.folder, 'Rec.mp4');
    const video = streams(file).video;
    assert.ok(video >= 1.5, `it holds the encoded seconds: ${video} s`);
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
    // Frames the capture still holds when the bound ends the app end with it; what the
    // encoder has written it finishes on its own.
    await untilEncoded(where.tmp, 50);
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
  const video = streams(saved).video;
  assert.ok(video >= 1.5, `the recovered file plays what was encoded: ${video} s`);
  assert.equal(fs.readFileSync(path.join(where.folder, 'Rec.mp4'), 'utf8'), 'older');
  fs.rmSync(where.sandbox.root, { recursive: true, force: true });
});

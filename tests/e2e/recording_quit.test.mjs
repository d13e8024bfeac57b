// A termination signal during a recording quits the app as its tray's Quit does:
// the recording is discarded, its work folder removed, and the process ends with
// its ordinary status instead of dying where it stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke } from './lib/app.mjs';

const workFolders = (tmp) => fs.readdirSync(tmp).filter((n) => n.startsWith('pixtrove-video-'));

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} during a recording quits and leaves no work folder`, async () => {
    const sandbox = makeSandbox();
    const folder = path.join(sandbox.home, 'videos');
    const tmp = path.join(sandbox.root, 'tmp');
    fs.mkdirSync(folder);
    fs.mkdirSync(tmp);
    await withApp({ sandbox, env: { TMPDIR: tmp } }, async (app) => {
      const page = await startedMainPage(app);
      const patched = await invoke(page, 'settings_patch', {
        partial: { video: { saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false,
          recordClipDurationAmount: 30, recordClipDurationUnit: 'seconds' } },
      });
      assert.equal(patched.ok, true, patched.e);
      assert.deepEqual(await invoke(page, 'video_start_standard_recording'), { ok: true, v: null });
      await waitFor('the recording to run', async () => (await invoke(page, 'video_recording_session_active')).v.active);
      assert.equal(workFolders(tmp).length, 1);
      await sleep(1000);

      app.proc.kill(signal);
      const exit = await Promise.race([app.exited, sleep(15000).then(() => null)]);
      assert.deepEqual(exit, { code: 0, signal: null }, app.output.slice(-3000));
      assert.match(app.output, /App is exiting\.\.\./);
      assert.deepEqual(workFolders(tmp), [], 'the work folder is removed');
      assert.deepEqual(fs.readdirSync(folder), [], 'nothing is saved');
    });
  });
}

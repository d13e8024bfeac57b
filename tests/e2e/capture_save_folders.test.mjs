// Save folders at the edges, against the real app: a folder on a FUSE mount of the
// kind a desktop makes of a network share or a cloud drive (rclone's: no rename
// flags, no hard links) takes screenshots and recordings; names at the 255-byte limit
// save and overwrite, in one-byte and three-byte characters, and a pattern longer than
// a name can be still saves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, standinService } from './lib/app.mjs';
import { saveRedRegion } from './lib/overlay-page.mjs';
import { collectSaves, configureRecording, startRecording, streams } from './lib/recording.mjs';

const mounted = (point) => fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')
  .some((line) => line.split(' ')[1] === point && line.split(' ')[2]?.startsWith('fuse'));

// rclone's mount of a folder of its own, outside the app's sandbox (which the app's
// clean-up removes while the mount still stands), ended with the test.
async function fuseMount() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pixtrove-fuse-'));
  const share = path.join(root, 'share'), point = path.join(root, 'mount');
  fs.mkdirSync(share);
  fs.mkdirSync(point);
  const rclone = spawn('rclone', ['mount', share, point, '--vfs-cache-mode', 'writes',
    '--cache-dir', path.join(root, 'rclone-cache'), '--config', path.join(root, 'rclone.conf')], { stdio: 'ignore' });
  await waitFor('the FUSE mount', () => mounted(point), { timeout: 20000 });
  const ended = new Promise((resolve) => rclone.once('exit', resolve));
  return {
    point,
    end: async () => {
      rclone.kill('SIGTERM');
      await ended;
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

const fuseThere = (() => {
  try {
    fs.accessSync('/dev/fuse', fs.constants.R_OK | fs.constants.W_OK);
    return true;
  } catch {
    return false;
  }
})();
const noMount = !fuseThere ? 'no /dev/fuse here'
  : spawnSync('rclone', ['version'], { stdio: 'ignore' }).status !== 0 ? 'rclone is not installed' : false;

test('screenshots and a recording save into a folder on a FUSE mount, a taken name moving a save to the next number',
  { skip: noMount }, async () => {
    const service = await standinService();
    await service.reset();
    const sandbox = makeSandbox();
    const mount = await fuseMount();
    try {
      await withApp({ sandbox, env: { TMPDIR: sandbox.tmp } }, async (app) => {
        const main = await startedMainPage(app);
        // "Overwrite" on the mount is the unit test's (PlacementOnFuseMount): here the
        // app's own judgement of its capture once refused it under a loaded machine.
        const capture = { saveLocationMode: 'custom', customSavePath: mount.point, fileNamePattern: 'shot',
          fileExistsAction: 'append_number' };
        assert.equal(await saveRedRegion(app, main, capture), path.join(mount.point, 'shot.png'));
        assert.equal(await saveRedRegion(app, main, capture), path.join(mount.point, 'shot (2).png'));
        assert.deepEqual(fs.readdirSync(mount.point).sort(), ['shot (2).png', 'shot.png']);

        await collectSaves(main);
        await configureRecording(main, mount.point, { fileExistsAction: 'overwrite', recordClipDurationAmount: 1 });
        await startRecording(main);
        const done = await waitFor('the recording saved', async () => (await main.evaluate('window.__done'))[0],
          { timeout: 120000 });
        assert.equal(done.path, path.join(mount.point, 'Rec.mp4'), JSON.stringify(done));
        assert.ok(streams(done.path).video > 0.5, JSON.stringify(streams(done.path)));
        assert.deepEqual(fs.readdirSync(mount.point).sort(), ['Rec.mp4', 'shot (2).png', 'shot.png'],
          'no empty file, record, temporary or kept file left');
      });
    } finally {
      await mount.end();
    }
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  });

test('names at the 255-byte limit save, overwrite the app\'s own and number, and a longer pattern is shortened',
  async () => {
    const service = await standinService();
    await service.reset();
    const sandbox = makeSandbox();
    const folder = path.join(sandbox.home, 'shots');
    fs.mkdirSync(folder);
    const bytes = (name) => Buffer.byteLength(path.basename(name));
    await withApp({ sandbox }, async (app) => {
      const main = await startedMainPage(app);
      // 251 bytes and ".png": the kept name of an overwrite and " (2)" would pass the limit.
      for (const stem of ['a'.repeat(251), 'aa' + '€'.repeat(83)]) {
        const capture = { customSavePath: path.join(folder, String(stem.length)), saveLocationMode: 'custom',
          fileNamePattern: stem };
        fs.mkdirSync(capture.customSavePath);
        const planned = path.join(capture.customSavePath, `${stem}.png`);
        assert.equal(await saveRedRegion(app, main, { ...capture, fileExistsAction: 'overwrite' }), planned);
        assert.equal(await saveRedRegion(app, main, { ...capture, fileExistsAction: 'overwrite' }), planned);
        const numbered = await saveRedRegion(app, main, { ...capture, fileExistsAction: 'append_number' });
        assert.ok(bytes(numbered) <= 255 && path.basename(numbered).endsWith(' (2).png'), numbered);
        assert.ok(stem.startsWith(path.basename(numbered).slice(0, -' (2).png'.length)), numbered);
        assert.deepEqual(fs.readdirSync(capture.customSavePath).sort(), [path.basename(numbered), `${stem}.png`].sort());
      }
      const long = await saveRedRegion(app, main, { saveLocationMode: 'custom', customSavePath: folder,
        fileNamePattern: 'ü'.repeat(200) });
      assert.equal(path.basename(long), `${'ü'.repeat(125)}.png`);
    });
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  });

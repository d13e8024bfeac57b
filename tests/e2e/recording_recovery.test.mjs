// Nothing recorded is lost when the app, its encoder or the disk fails: the next
// start finishes and saves what a dead instance left, a killed encoder still has its
// part saved, a full save folder keeps the recording for the next start; and the
// start's sweep touches only what dead instances of ours left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, withApp, waitFor, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { configureRecording as configure, historyPaths, restartAndRecover, sandboxWithFolders, startRecording, streams,
  videoEnd, workFolders, writtenPackets } from './lib/recording.mjs';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';

async function listenForCompletion(page) {
  await page.evaluate(`(async () => { window.__done = [];
    await __APP_SHELL__.event.listen('desktop-upload-complete', (e) => window.__done.push(e.payload)); return true; })()`);
  return () => page.evaluate('window.__done[0]');
}

test('a recording whose app was killed is saved by the next start, picture and sound, named by its start', async () => {
  const where = sandboxWithFolders();
  const app = new App({ sandbox: where.sandbox, env: { TMPDIR: where.tmp } });
  let started;
  try {
    await app.start();
    const page = await startedMainPage(app);
    await configure(page, where.folder, { fileNamePattern: 'Rec %unix' });
    started = Date.now() / 1000;
    await startRecording(page);
    await sleep(5000);
    // A busy machine's capture and encoder may lag the clock: at least 3 s written.
    const intermediate = path.join(where.tmp, workFolders(where.tmp)[0], 'intermediate.mkv');
    await waitFor('3 s of encoded picture', async () => writtenPackets(intermediate) >= 90, { timeout: 90000, interval: 500 });
    app.proc.kill('SIGKILL');
    await app.exited;
  } finally {
    await app.stop();
  }
  assert.equal(workFolders(where.tmp).length, 1);
  assert.deepEqual(fs.readdirSync(where.folder), [], 'nothing saved by the killed app');
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  let file;
  try {
    file = await restartAndRecover(where, () => notifications.calls.some((c) => c.member === 'Notify'));
    const told = notifications.calls.filter((c) => c.member === 'Notify');
    assert.equal(told.length, 1, 'the user is told once');
    assert.ok(told[0].args[4].includes(file), told[0].args[4]);
  } finally {
    await notifications.stop();
  }
  // Named by when it was recorded, not by when the next start found it.
  const named = Number(/^Rec (\d+)/.exec(path.basename(file))[1]);
  assert.ok(Math.abs(named - started) <= 3, `named ${named}, started ${started}`);
  const s = streams(file);
  const end = videoEnd(file);
  assert.ok(s.video >= 3, `video of ${s.video} s`);
  assert.ok(s.audio >= 3 && Math.abs(s.audio - end) <= 0.1, `audio ${s.audio} s beside a picture ending at ${end} s`);
  assert.deepEqual(workFolders(where.tmp), []);
  fs.rmSync(where.sandbox.root, { recursive: true, force: true });
});

// A kill -9 at each step of a finish, between writing the file and removing the work
// folder: the next start ends with one saved recording, one history entry, nothing left.
test('a finish killed at any step is completed once by the next start', async () => {
  for (const step of ['finish-written', 'finish-journalled', 'finish-placed', 'finish-entered']) {
    const where = sandboxWithFolders();
    const app = new App({ sandbox: where.sandbox, env: { TMPDIR: where.tmp, PIXTROVE_TEST_KILL_AT: step } });
    let died;
    try {
      await app.start();
      const page = await startedMainPage(app);
      await configure(page, where.folder);
      await startRecording(page);
      const intermediate = path.join(where.tmp, workFolders(where.tmp)[0], 'intermediate.mkv');
      await waitFor('3 s of encoded picture', async () => writtenPackets(intermediate) >= 90, { timeout: 90000, interval: 500 });
      // The command stops the recording; the app dies during the save that follows.
      invoke(page, 'video_start_standard_recording').catch(() => {});
      died = await waitFor(`the app to die at ${step}`, () => Promise.race([app.exited, sleep(200).then(() => null)]),
        { timeout: 90000 });
    } catch (e) {
      e.message += `\n--- app output (${step}) ---\n${app.output.slice(-6000)}`;
      throw e;
    } finally {
      await app.stop();
    }
    assert.equal(died.signal, 'SIGKILL', `${step}: ${JSON.stringify(died)}`);

    await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp }, keepSandbox: true }, async (again) => {
      const page = await startedMainPage(again);
      await waitFor('the sweep to end', async () => /start-up sweep done/.test(again.output), { timeout: 60000 });
      const names = fs.readdirSync(where.folder);
      assert.equal(names.length, 1, `${step}: ${JSON.stringify(names)}`);
      assert.match(names[0], /^Rec.*\.mp4$/, step);
      const file = path.join(where.folder, names[0]);
      assert.deepEqual(await historyPaths(page), [file], step);
      assert.deepEqual(workFolders(where.tmp), [], step);
      const s = streams(file);
      assert.ok(s.video >= 2.9, `${step}: video of ${s.video} s`);
      assert.ok(Math.abs(s.audio - s.video) <= 0.1, `${step}: audio ${s.audio} s beside video ${s.video} s`);
    });
    fs.rmSync(where.sandbox.root, { recursive: true, force: true });
  }
});

test('an encoder killed during a recording ends it with a failure and its part saved', async () => {
  const where = sandboxWithFolders();
  await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp } }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, where.folder);
    const completion = await listenForCompletion(page);
    await startRecording(page);
    // Until the encoder has written 1.5 s of picture (its lookahead holds back the
    // newest frames, the more so on a busy machine).
    const intermediate = path.join(where.tmp, workFolders(where.tmp)[0], 'intermediate.mkv');
    await waitFor('1.5 s of encoded picture', async () => writtenPackets(intermediate) >= 45, { timeout: 90000, interval: 500 });
    const encoder = execFileSync('pgrep', ['-P', String(app.proc.pid), '-x', 'ffmpeg'], { encoding: 'utf8' }).trim();
    assert.match(encoder, /^\d+$/, 'one encoder child');
    process.kill(Number(encoder), 'SIGKILL');
    const done = await waitFor('the failed completion', completion, { timeout: 60000 });
    assert.equal(done.ok, false, JSON.stringify(done));
    assert.match(done.error, /encoder stopped/);
    await waitFor('the session to end', async () => !(await invoke(page, 'video_recording_session_active')).v.active);
    const saved = fs.readdirSync(where.folder).filter((n) => n.endsWith('.mp4'));
    assert.equal(saved.length, 1, JSON.stringify(fs.readdirSync(where.folder)));
    const file = path.join(where.folder, saved[0]);
    assert.ok(done.error.includes(file), done.error);
    const s = streams(file);
    assert.ok(s.video >= 1.5, `video of ${s.video} s`);
    assert.ok(s.audio > 0, 'with its sound');
    assert.ok((await historyPaths(page)).includes(file));
    assert.deepEqual(workFolders(where.tmp), []);
  });
});

// The save folder on a tiny file system of its own (a mount namespace), where the
// finished video cannot be written.
function fullDiskWrapper(sandbox, folder) {
  const wrapper = path.join(sandbox.root, 'full-disk-app.sh');
  const unshare = process.getuid() === 0 ? 'unshare -m --propagation private' : 'unshare -rm --propagation private';
  fs.writeFileSync(wrapper, `#!/bin/sh
exec ${unshare} sh -c 'mount -t tmpfs -o size=256k tmpfs "$1" || exit 97
  dd if=/dev/zero of="$1/.filler" bs=4k count=60 2>/dev/null; shift; exec "$@"' sh "${folder}" "${process.env.PIXTROVE_BIN}" "$@"
`, { mode: 0o755 });
  const probeFolder = fs.mkdtempSync(path.join(sandbox.root, 'mount-probe-'));
  const probe = spawnSync('sh', ['-c', `${unshare} sh -c 'mount -t tmpfs -o size=64k tmpfs "$0"' "${probeFolder}"`]);
  return probe.status === 0 ? wrapper : null;
}

test('a finish that fails on a full disk says where the recording is kept; the next start saves it', async (t) => {
  const where = sandboxWithFolders();
  const wrapper = fullDiskWrapper(where.sandbox, where.folder);
  if (!wrapper) {
    t.skip('this test may not mount a size-limited tmpfs here (unshare with a mount namespace refused)');
    return;
  }
  class FullDiskApp extends App {
    get bin() { return wrapper; }
  }
  const app = new FullDiskApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp } });
  try {
    await app.start();
    const page = await startedMainPage(app);
    await configure(page, where.folder);
    const completion = await listenForCompletion(page);
    await startRecording(page);
    await sleep(4000);
    // The command stops whatever recording runs.
    assert.deepEqual(await invoke(page, 'video_start_standard_recording'), { ok: true, v: null });
    const done = await waitFor('the failed completion', completion, { timeout: 60000 });
    assert.equal(done.ok, false, JSON.stringify(done));
    const [kept] = workFolders(where.tmp);
    assert.ok(kept, 'the work folder is kept');
    assert.ok(done.error.includes(path.join(where.tmp, kept)), done.error);
  } catch (e) {
    e.message += `\n--- app output ---\n${app.output.slice(-6000)}`;
    throw e;
  } finally {
    await app.stop();
  }
  // Outside the namespace the folder is the plain one, with room.
  const file = await restartAndRecover(where);
  assert.ok(streams(file).video >= 2);
  fs.rmSync(where.sandbox.root, { recursive: true, force: true });
});

// A name of ours with the id and start time of a process that runs (this test's).
function owner(running) {
  const stat = fs.readFileSync(`/proc/${process.pid}/stat`, 'utf8');
  const start = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  return `${process.pid}-${running ? start : Number(start) + 1}`;
}

test("the start's sweep leaves running instances' folders, foreign and linked ones, and removes dead ones'", async () => {
  const where = sandboxWithFolders();
  // The save folder is the settings' by the time the sweeping start reads them.
  await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp }, keepSandbox: true }, async (app) => {
    await configure(await startedMainPage(app), where.folder);
  });
  const make = (name, files = {}) => {
    const dir = path.join(where.tmp, name);
    fs.mkdirSync(dir);
    for (const [file, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, file), content);
    return dir;
  };
  const junk = { 'intermediate.mkv': Buffer.alloc(4096, 1) };
  const running = make(`pixtrove-video-${owner(true)}-running`, junk);
  const linked = make(`pixtrove-video-${owner(false)}-linked`, junk);
  fs.symlinkSync(where.folder, path.join(linked, 'audio.pcm'));
  const foreign = make(`pixtrove-video-${owner(false)}-foreign`, junk);
  const canChown = process.getuid() === 0;
  if (canChown) fs.chownSync(foreign, 65534, 65534);
  make(`pixtrove-video-${owner(false)}-empty`);
  make(`pixtrove-video-${owner(false)}-unplayable`, junk);
  make(`pixtrove-video-${owner(false)}-dashcam`, { 'seg_0007.mkv': Buffer.alloc(4096, 1) });
  make(`pixtrove-snapshot-${owner(false)}-abcdef`, { 'clip.mkv': 'x' });
  const legacy = make('pixtrove-video-3f1c2a9e-0b7d-4c51-9a0e-1b2c3d4e5f60', junk);
  fs.writeFileSync(path.join(where.folder, `.pixtrove-video-${owner(false)}-Ab12Cd.mp4`), 'half');
  fs.writeFileSync(path.join(where.folder, `.pixtrove-video-${owner(true)}-Ab12Cd.mp4`), 'busy');

  await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp }, keepSandbox: true }, async (app) => {
    await startedMainPage(app);
    await waitFor('the sweep to end', async () => /start-up sweep done/.test(app.output), { timeout: 60000 });
  });
  const left = fs.readdirSync(where.tmp).sort();
  const expected = [running, linked, legacy, ...(canChown ? [foreign] : [])].map((d) => path.basename(d)).sort();
  assert.deepEqual(left, expected);
  assert.ok(fs.existsSync(path.join(running, 'intermediate.mkv')));
  assert.deepEqual(fs.readdirSync(where.folder), [`.pixtrove-video-${owner(true)}-Ab12Cd.mp4`]);
  fs.rmSync(where.sandbox.root, { recursive: true, force: true });
});

// Runs the app's dashcam at each ring length given (seconds), sound off and on, and
// sets the growth of its whole process tree against the encoded bytes the ring holds;
// the peer, ffmpeg's own grabbers writing the same segments to disk, runs beside it
// for comparison. See README.md.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, invoke, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';

const lengths = process.argv.slice(2).map(Number).filter((n) => n > 0);
const MiB = 1024 * 1024;
const mib = (bytes) => (bytes / MiB).toFixed(1);

const readOr = (file, fallback) => { try { return fs.readFileSync(file, 'utf8'); } catch { return fallback; } };
const kib = (text, key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]) * 1024;

// The process and all its descendants, from /proc.
function tree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readOr(`/proc/${name}/stat`, '');
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const all = [];
  for (const todo = [root]; todo.length;) {
    const pid = todo.pop();
    all.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return all;
}

// Resident and proportional set sizes of the tree (PSS shares library pages fairly).
function memory(root) {
  const m = { rss: 0, pss: 0, ffmpeg: 0 };
  for (const pid of tree(root)) {
    const rss = kib(readOr(`/proc/${pid}/status`, ''), 'VmRSS');
    m.rss += rss;
    m.pss += kib(readOr(`/proc/${pid}/smaps_rollup`, ''), 'Pss');
    if (readOr(`/proc/${pid}/comm`, '').trim() === 'ffmpeg') m.ffmpeg += rss;
  }
  return m;
}

async function app_run(seconds, include) {
  const app = new App();
  try {
    await app.start();
    const page = await startedMainPage(app);
    const patched = await invoke(page, 'settings_patch', {
      partial: { videoEvidence: { enabled: true, recordClipDurationAmount: seconds, recordClipDurationUnit: 'seconds',
        recordVideoFps: 30, recordVideoResolutionPreset: 'native', audio: { include } } },
    });
    if (!patched.ok) throw new Error(patched.e);
    await sleep(3000);  // start-up work (hidden windows, probes) settles
    const before = memory(app.proc.pid);
    const started = await invoke(page, 'video_start_dashcam_from_settings');
    if (!started.ok) throw new Error(started.e);
    await waitFor('the dashcam to run', async () => (await invoke(page, 'video_recording_session_active')).v.active);
    const end = Date.now() + (seconds + 20) * 1000;
    let peak = 0;
    let last = null;
    while (Date.now() < end) {
      await sleep(Math.min(10000, Math.max(end - Date.now(), 0)));
      last = (await invoke(page, 'video_dashcam_cache_stats')).v;
      const now = memory(app.proc.pid);
      peak = Math.max(peak, now.rss - before.rss);
      process.stderr.write(`  ${seconds} s, sound ${include ? 'on' : 'off'}: ${Math.round((end - Date.now()) / 1000)} s left, ` +
        `ring ${mib(last.bytesApprox)} MiB, tree RSS +${mib(now.rss - before.rss)} MiB (FFmpeg ${mib(now.ffmpeg)})\n`);
    }
    const after = memory(app.proc.pid);
    await invoke(page, 'video_stop_dashcam_recording');
    await waitFor('the dashcam to stop', async () => !(await invoke(page, 'video_recording_session_active')).v.active,
      { timeout: 120000 });
    return { rss: after.rss - before.rss, pss: after.pss - before.pss, peak, ffmpeg: after.ffmpeg, held: last.bytesApprox };
  } finally {
    await app.stop();
    app.cleanup();
  }
}

// The peer: ffmpeg grabbing the same screen and sound, the same encode, segments to disk.
async function peer_run(seconds, include) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixtrove-bench-peer-'));
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'x11grab', '-framerate', '30', '-i', process.env.DISPLAY];
  if (include) args.push('-f', 'pulse', '-i', 'speakers.monitor');
  args.push('-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-b:v', '7000k', '-minrate', '7000k',
    '-maxrate', '7000k', '-bufsize', '14000k', '-x264-params', 'nal-hrd=cbr', '-force_key_frames',
    'expr:gte(t,n_forced*2)');
  args.push(...(include ? ['-c:a', 'aac', '-b:a', '128k'] : ['-an']));
  args.push('-t', String(seconds + 20), '-f', 'segment', '-segment_time', '2', '-segment_format', 'matroska',
    '-reset_timestamps', '1', path.join(dir, 'seg_%04d.mkv'));
  const proc = spawn('ffmpeg', args, { stdio: ['ignore', 'ignore', 'inherit'] });
  let rss = 0;
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const end = Date.now() + (seconds + 15) * 1000;
  while (Date.now() < end) {
    await sleep(2000);
    rss = Math.max(rss, memory(proc.pid).rss);
  }
  await exited;
  fs.rmSync(dir, { recursive: true, force: true });
  return rss;
}

console.log(`dashcam memory at 1080p30, ring lengths ${lengths.join(', ')} s (load: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()})`);
for (const seconds of lengths) {
  for (const include of [false, true]) {
    const a = await app_run(seconds, include);
    const peer = await peer_run(seconds, include);
    const limit = 1.1 * a.held + 64 * MiB;
    console.log(`${seconds} s, sound ${include ? 'on ' : 'off'}: app tree RSS +${mib(a.rss)} MiB (PSS +${mib(a.pss)}, ` +
      `peak +${mib(a.peak)}; FFmpeg ${mib(a.ffmpeg)}), encoded held ${mib(a.held)} MiB, ` +
      `limit 1.1 x held + 64 MiB = ${mib(limit)} MiB: ${a.rss <= limit ? 'met' : 'missed'}; ` +
      `peer ffmpeg RSS ${mib(peer)} MiB, app above held / peer = ${((a.rss - a.held) / peer).toFixed(2)} ` +
      `(load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')})`);
  }
}

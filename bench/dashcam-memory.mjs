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

// What the tree holds: resident (RSS) and proportional (PSS) sizes, summed and by part.
// RSS counts a library page once in every process that maps it (FFmpeg, its probes
// and the app share many), so the sum overstates; PSS splits each shared page among
// its users and is what the user pays: the target is checked on PSS. Other programs
// on the machine that map the same libraries (another FFmpeg, another Qt app) lower
// the PSS of ours; USS, the pages no other process shares, is printed as well.
const PARTS = ['app', 'web', 'ffmpeg', 'other'];
function part_of(pid, root) {
  if (pid === root) return 'app';
  const comm = readOr(`/proc/${pid}/comm`, '').trim();
  if (comm === 'ffmpeg') return 'ffmpeg';
  return /^QtWebEngine/.test(comm) ? 'web' : 'other';
}
function memory(root) {
  const m = { rss: 0, pss: 0, uss: 0, ffmpeg_rss: 0, processes: 0 };
  for (const part of PARTS) m[part] = 0;
  for (const pid of tree(root)) {
    const rollup = readOr(`/proc/${pid}/smaps_rollup`, '');
    const rss = kib(rollup, 'Rss');
    const pss = kib(rollup, 'Pss');
    if (!rollup) continue;  // ended meanwhile
    const part = part_of(pid, root);
    m.rss += rss;
    m.pss += pss;
    m.uss += kib(rollup, 'Private_Clean') + kib(rollup, 'Private_Dirty');
    m[part] += pss;
    if (part === 'ffmpeg') m.ffmpeg_rss += rss;
    m.processes += 1;
  }
  return m;
}

// Several samples a second apart, each field's median: a probe that FFmpeg's
// helpers start for a moment does not decide the figure.
async function settled_memory(root, samples = 5) {
  const taken = [];
  for (let i = 0; i < samples; i++) {
    if (i) await sleep(1000);
    taken.push(memory(root));
  }
  const median = (key) => taken.map((t) => t[key]).sort((a, b) => a - b)[Math.floor(taken.length / 2)];
  return Object.fromEntries(Object.keys(taken[0]).map((key) => [key, median(key)]));
}

const above = (now, before) => Object.fromEntries(Object.keys(now).map((key) => [key, now[key] - (before[key] || 0)]));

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
    // Start-up work (hidden windows, probes, the web processes' first collections)
    // settles: measured after 3 s, the web processes still shrank by some 40 MiB
    // while the dashcam ran, which flattered the figure.
    await sleep(15000);
    const before = await settled_memory(app.proc.pid);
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
      peak = Math.max(peak, now.pss - before.pss);
      process.stderr.write(`  ${seconds} s, sound ${include ? 'on' : 'off'}: ${Math.round((end - Date.now()) / 1000)} s left, ` +
        `ring ${mib(last.bytesApprox)} MiB, tree PSS +${mib(now.pss - before.pss)} MiB (RSS +${mib(now.rss - before.rss)}; ` +
        `app +${mib(now.app - before.app)}, FFmpeg ${mib(now.ffmpeg)})\n`);
    }
    const after = await settled_memory(app.proc.pid);
    last = (await invoke(page, 'video_dashcam_cache_stats')).v;
    await invoke(page, 'video_stop_dashcam_recording');
    await waitFor('the dashcam to stop', async () => !(await invoke(page, 'video_recording_session_active')).v.active,
      { timeout: 120000 });
    // Idle again once the ring is gone: start-up memory that was let go meanwhile
    // would otherwise count against the dashcam's growth. The lower of the two idles
    // is the baseline, so neither that nor memory the stop keeps flatters the figure.
    await sleep(5000);
    const idle_after = await settled_memory(app.proc.pid);
    const idle = Object.fromEntries(Object.keys(before).map((key) => [key, Math.min(before[key], idle_after[key])]));
    return { ...above(after, idle), peak, ffmpeg_rss: after.ffmpeg_rss, held: last.bytesApprox,
      idle_drift: idle_after.pss - before.pss };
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
  let pss = 0;
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const end = Date.now() + (seconds + 15) * 1000;
  while (Date.now() < end) {
    await sleep(2000);
    pss = Math.max(pss, memory(proc.pid).pss);
  }
  await exited;
  fs.rmSync(dir, { recursive: true, force: true });
  return pss;
}

console.log(`dashcam memory at 1080p30, ring lengths ${lengths.join(', ')} s (load: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()})`);
// PIXTROVE_BENCH_SOUND=on|off runs one of the two; PIXTROVE_BENCH_PEER=0 leaves the
// peer out (a 30-min point then takes half the time).
const sounds = { on: [true], off: [false] }[process.env.PIXTROVE_BENCH_SOUND] ?? [false, true];
const withPeer = process.env.PIXTROVE_BENCH_PEER !== '0';
for (const seconds of lengths) {
  for (const include of sounds) {
    const a = await app_run(seconds, include);
    const peer = withPeer ? await peer_run(seconds, include) : NaN;
    const limit = 1.1 * a.held + 64 * MiB;
    // The web processes take no part in the dashcam; when they shrank meanwhile
    // (their own collections, late after start-up), that is not credited to it.
    const checked = a.pss - Math.min(0, a.web);
    console.log(`${seconds} s, sound ${include ? 'on ' : 'off'}: app tree PSS +${mib(checked)} MiB ` +
      `(as measured +${mib(a.pss)}) ` +
      `(app +${mib(a.app)}, web +${mib(a.web)}, FFmpeg +${mib(a.ffmpeg)}, other +${mib(a.other)}; peak +${mib(a.peak)}; ` +
      `RSS +${mib(a.rss)}, USS +${mib(a.uss)}, FFmpeg RSS ${mib(a.ffmpeg_rss)}), encoded held ${mib(a.held)} MiB, ` +
      `limit 1.1 x held + 64 MiB = ${mib(limit)} MiB: ${checked <= limit ? 'met' : 'missed'}; ` +
      `idle after the stop ${a.idle_drift < 0 ? '' : '+'}${mib(a.idle_drift)} MiB from before; ` +
      (withPeer ? `peer ffmpeg PSS ${mib(peer)} MiB, app above held / peer = ${((checked - a.held) / peer).toFixed(2)} ` : 'no peer run ') +
      `(load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')})`);
  }
}

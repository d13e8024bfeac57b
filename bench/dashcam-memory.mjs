// Runs the app with a 5-minute dashcam ring at the dashcam's defaults, sound off and
// then on, and sets the main process's resident growth against the ring bytes the
// app reports. See README.md.
import fs from 'node:fs';
import { App, invoke, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';

const minutes = Number(process.argv[2] || 6);
const MiB = 1024 * 1024;

const rssBytes = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;
const mib = (bytes) => (bytes / MiB).toFixed(1);

async function run(include) {
  const app = new App();
  try {
    await app.start();
    const page = await startedMainPage(app);
    const patched = await invoke(page, 'settings_patch', {
      partial: { videoEvidence: { enabled: true, recordClipDurationAmount: 5, recordClipDurationUnit: 'minutes',
        audio: { include } } },
    });
    if (!patched.ok) throw new Error(patched.e);
    await sleep(3000);  // start-up work (hidden windows, probes) settles
    const before = rssBytes(app.proc.pid);
    const started = await invoke(page, 'video_start_dashcam_from_settings');
    if (!started.ok) throw new Error(started.e);
    await waitFor('the dashcam to run', async () => (await invoke(page, 'video_recording_session_active')).v.active);
    const end = Date.now() + minutes * 60000;
    let last = null;
    let peak = before;
    while (Date.now() < end) {
      await sleep(10000);
      last = (await invoke(page, 'video_dashcam_cache_stats')).v;
      peak = Math.max(peak, rssBytes(app.proc.pid));
      process.stderr.write(`  ${include ? 'sound' : 'no sound'} ${Math.round((end - Date.now()) / 1000)} s left: ` +
        `ring ${mib(last.bytesApprox)} MiB in ${last.chunkCount} chunks, RSS +${mib(rssBytes(app.proc.pid) - before)} MiB\n`);
    }
    const after = rssBytes(app.proc.pid);
    // Stopped and discarded (work folder removed) before the app is ended.
    await invoke(page, 'video_stop_dashcam_recording');
    await waitFor('the dashcam to stop', async () => !(await invoke(page, 'video_recording_session_active')).v.active,
      { timeout: 120000 });
    const growth = after - before;
    const ring = last.bytesApprox;
    const limit = 1.1 * ring + 64 * MiB;
    console.log(`sound ${include ? 'on ' : 'off'}: app RSS growth ${mib(growth)} MiB (peak +${mib(peak - before)}), ` +
      `reference ring ${mib(ring)} MiB in ${last.chunkCount} chunks, ratio ${(growth / ring).toFixed(3)}, ` +
      `target growth <= 1.1 x ring + 64 MiB = ${mib(limit)} MiB: ${growth <= limit ? 'met' : 'missed'}`);
    return { growth, ring };
  } finally {
    await app.stop();
    app.cleanup();
  }
}

console.log(`dashcam memory, 5-minute ring at the defaults for ${minutes} min each (load: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()})`);
const off = await run(false);
const on = await run(true);
// Sound off keeps no PCM: the ring is segments only, and the growth follows it alone.
console.log(`sound costs ${mib(on.ring - off.ring)} MiB of ring (PCM) and ${mib(on.growth - off.growth)} MiB of RSS`);

// Video stills of the local library: the page's still of a recording (the
// library's video thumbnail road: metadata-only load over the asset address,
// seek, the frame read and scaled down, JPEG) against `ffmpeg -ss <same time> -i <file> -vf scale=320:-2
// -frames:v 1` of the same file (a still of the same size), both measured in this
// run. See README.md.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, startedMainPage } from '../tests/e2e/lib/app.mjs';

const runs = Number(process.argv[2] || 15);
const TARGET = 1.5;

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// 10-s 1080p30 clips as the recorder writes them, one copy per run so neither
// side reads a file the other has just decoded through its own caches.
const CLIPS = [
  { name: 'mp4 (h264)', ext: 'mp4', args: ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '60'] },
  { name: 'webm (vp9)', ext: 'webm', args: ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '4M', '-g', '60'] },
];

function makeClips(folder) {
  fs.mkdirSync(folder, { recursive: true });
  return CLIPS.map((clip) => {
    const seed = path.join(folder, `seed.${clip.ext}`);
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=30:duration=10', ...clip.args, seed]);
    const copies = [];
    for (let i = 0; i < runs + 1; i += 1) {
      const file = path.join(folder, `clip-${i}.${clip.ext}`);
      fs.copyFileSync(seed, file);
      copies.push(file);
    }
    fs.rmSync(seed);
    return { ...clip, copies };
  });
}

// The library's own seek time for a 10-s clip (2 % in).
const SEEK_S = 0.2;

function timeFfmpeg(file, out) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-ss', String(SEEK_S), '-i', file, '-vf', 'scale=320:-2', '-frames:v', '1', out]);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return ms;
}

// One still through the page's thumbnail road; a fresh cache key so nothing is served from a cache.
function timePage(page, file, key) {
  return page.evaluate(`new Promise((resolve, reject) => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:-4000px;top:0;width:160px;height:90px';
    document.body.appendChild(box);
    const url = window.__APP_SHELL__.core.convertFileSrc(${JSON.stringify(file)});
    const t0 = performance.now();
    const seen = new MutationObserver(() => {
      const img = box.querySelector('img');
      if (!img) return;
      seen.disconnect();
      const ms = performance.now() - t0;
      const ok = img.src.startsWith('data:image/jpeg');
      box.remove();
      ok ? resolve(ms) : reject(new Error('no still'));
    });
    seen.observe(box, { childList: true });
    window.PixtroveVideoThumb.append(box, url, { cacheKey: ${JSON.stringify(key)}, timeoutMs: 30000,
      onFailed: () => { seen.disconnect(); box.remove(); reject(new Error('still failed')); } });
  })`);
}

const app = new App({ env: { LANGUAGE: 'en', LANG: 'en_US.UTF-8' } });
try {
  const clips = makeClips(path.join(app.sandbox.home, 'Videos', 'Pixtrove'));
  const outDir = fs.mkdtempSync(path.join(app.sandbox.root, 'stills-'));
  await app.start();
  const page = await startedMainPage(app);
  console.log(`video stills, 10-s 1920x1080 clips, ${runs} runs each after one warm-up (median ms)`);
  for (const clip of clips) {
    await timePage(page, clip.copies[0], `bench|warm|${clip.ext}`);
    timeFfmpeg(clip.copies[0], path.join(outDir, 'warm.jpg'));
    const pageTimes = [];
    const refTimes = [];
    for (let i = 1; i <= runs; i += 1) {
      pageTimes.push(await timePage(page, clip.copies[i], `bench|${clip.ext}|${i}`));
      refTimes.push(timeFfmpeg(clip.copies[i], path.join(outDir, `still-${i}.jpg`)));
    }
    const a = median(pageTimes);
    const r = median(refTimes);
    const ratio = a / r;
    console.log(`${`still of ${clip.name}`.padEnd(28)} app ${a.toFixed(1).padStart(7)}  ffmpeg -ss -vf scale -frames:v 1 ${r.toFixed(1).padStart(7)}  ratio ${ratio.toFixed(2)}  target <= ${TARGET}  ${ratio <= TARGET ? 'ok' : 'OVER'}`);
  }
} finally {
  await app.stop();
  app.cleanup();
}

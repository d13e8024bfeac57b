// Answers of a hostile web service for the stand-in's scripts, and the app's memory
// as it stays, shared by the end-to-end tests and the benchmark of the same roads.
import { treePssKiB } from '../../../bench/lib/process-memory.mjs';
import { sleep, waitFor } from './app.mjs';

// A full page of the uploads list (100 rows): scripted for every request, a list
// that never ends.
export const fullPage = (base) => ({
  uploads: Array.from({ length: 100 }, (_, i) => ({
    shortId: `h${i}`, directMediaUrl: `${base}/media/h${i}.png`, mimeType: 'image/png', originalName: `h${i}.png`,
    url: `${base}/img/h${i}`,
  })),
});

// 150 000 rows of a few bytes each, so the page fits the 8 MiB an answer may have.
export const hugePage = () => ({
  uploads: Array.from({ length: 150000 }, (_, i) => ({ shortId: `h${i}`, originalName: `h${i}.png` })),
});

// Upload answers whose links are a script address, a terminal escape, 6 MiB of text.
export const badLinks = (base) => ['javascript:alert(document.domain)', `${base}/img/x\u001b]52;c;aGk=\u0007`,
  `${base}/img/${'a'.repeat(6 << 20)}`];

// PSS of the app's process tree once it has settled, in MiB: the page's garbage
// collected first, then the lowest of three readings a second apart.
export async function settledPssMiB(pid, page) {
  await page.send('HeapProfiler.collectGarbage');
  let lowest = Infinity;
  for (let i = 0; i < 3; i += 1) {
    await sleep(1000);
    lowest = Math.min(lowest, treePssKiB(pid) / 1024);
  }
  return lowest;
}

// The number of uploads-list requests the service has seen, once none came for 1.5 s.
export async function uploadsListQuiet(service, what) {
  let last = -1;
  await waitFor(what, async () => {
    const now = (await service.requests('uploads')).length;
    const quiet = now === last;
    last = now;
    return quiet;
  }, { timeout: 120000, interval: 1500 });
  return last;
}

// Transfers waiting their turn are records, not threads: a thousand downloads against
// a service that trickles leave the app's threads where they were, the quick commands
// answering and the region shortcut opening its overlay; a cancel made right after
// its download's start always finds it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { sleep, waitFor } from './lib/app.mjs';
import { quickCommandsAnswer, regionShortcutOpensOverlay, savedFiles, trickleServer, withShotsApp } from './lib/trickle.mjs';

const threadsOf = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;

// Starts one download per address from the page, keeping each answer in
// window.__answers and counting the settled ones in window.__settled.
const startDownloads = (page, urls) => page.evaluate(`(() => {
  window.__answers = [];
  window.__settled = 0;
  ${JSON.stringify(urls)}.forEach((mediaUrl, i) => {
    __APP_SHELL__.core.invoke('desktop_api_download_cloud_media', { opts: { mediaUrl, originalName: 'q' + i + '.png' } })
      .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }))
      .then((answer) => { window.__answers[i] = answer; window.__settled += 1; });
  });
  return true;
})()`);

test('a thousand waiting downloads hold no thread, leave the region shortcut and quick commands served, and each cancel ends its own', async () => {
  const server = await trickleServer();
  try {
    await withShotsApp(async ({ app, page, folder }) => {
      await sleep(2000);
      const idleThreads = threadsOf(app.proc.pid);
      const urls = Array.from({ length: 1000 }, (_, i) => server.url(`q${i}`));
      await startDownloads(page, urls);
      await waitFor('three transfers on the wire', () => server.open === 3);
      await sleep(2000);
      assert.equal(server.requests.length, 3, 'the others wait their turn');
      // A thread per waiting transfer would add hundreds; running ones and the
      // lanes' own growth add a handful.
      const busyThreads = threadsOf(app.proc.pid);
      assert.ok(busyThreads <= idleThreads + 40, `threads ${idleThreads} idle, ${busyThreads} with 1000 waiting`);

      await quickCommandsAnswer(page, 'while a thousand downloads wait');
      await regionShortcutOpensOverlay();

      // Every cancel finds its transfer, waiting or running; each download then
      // answers its failure. The last queued go first, so no running one's end hands
      // its slot to one whose cancel is still on its way: a cancelled waiting
      // download never reaches the wire.
      const cancelled = await page.evaluate(`Promise.all(${JSON.stringify([...urls].reverse())}.map((key) =>
        __APP_SHELL__.core.invoke('captures_transfer_cancel', { key }).then((v) => v.cancelled, () => -1)))`);
      assert.deepEqual([...new Set(cancelled)], [1]);
      await waitFor('every download answered', () => page.evaluate('window.__settled === 1000'), { timeout: 60000 });
      const answers = await page.evaluate('window.__answers');
      for (const answer of answers) {
        assert.equal(answer.ok, true, answer.e);
        assert.equal(answer.v.ok, false);
      }
      await waitFor('every connection closed', () => server.open === 0);
      assert.equal(server.mostOpen, 3);
      assert.equal(server.requests.length, 3);
      assert.deepEqual(savedFiles(folder), []);
    });
  } finally {
    server.close();
  }
});

test('a cancel made right after its download starts is applied, a hundred times over', async () => {
  const server = await trickleServer();
  try {
    await withShotsApp(async ({ page, folder }) => {
      const urls = Array.from({ length: 100 }, (_, i) => server.url(`r${i}`));
      // Each pair leaves the page in the same turn, the cancel right behind its start.
      const pairs = await page.evaluate(`(async () => {
        const out = [];
        for (const [i, mediaUrl] of ${JSON.stringify(urls)}.entries()) {
          const download = __APP_SHELL__.core.invoke('desktop_api_download_cloud_media',
            { opts: { mediaUrl, originalName: 'r' + i + '.png' } }).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
          const cancel = __APP_SHELL__.core.invoke('captures_transfer_cancel', { key: mediaUrl })
            .then((v) => v.cancelled, (e) => String(e));
          out.push(await Promise.all([download, cancel]));
        }
        return out;
      })()`);
      pairs.forEach(([download, cancelled], i) => {
        assert.equal(cancelled, 1, `cancel ${i} missed its download`);
        assert.equal(download.ok, true, download.e);
        assert.equal(download.v.ok, false, `download ${i} went on`);
      });
      await waitFor('every connection closed', () => server.open === 0);
      assert.deepEqual(savedFiles(folder), []);
    });
  } finally {
    server.close();
  }
});

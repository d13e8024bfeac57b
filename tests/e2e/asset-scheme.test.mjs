// Local files reach pages by asset URL only inside the scope; the data directory's
// stores never do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeSandbox, withApp, waitFor } from './lib/app.mjs';

// A 1 x 1 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

test('asset URLs serve files in the scope, with ranges, and refuse the rest', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  const dataDir = path.join(sandbox.config, 'pixtrove-app-client');
  const elsewhere = path.join(sandbox.root, 'elsewhere');
  for (const d of [pictures, dataDir, elsewhere]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(pictures, 'shot.png'), png);
  fs.writeFileSync(path.join(pictures, 'clip.webm'), Buffer.alloc(4096, 7));
  fs.writeFileSync(path.join(elsewhere, 'secret.txt'), 'secret');
  fs.symlinkSync(path.join(elsewhere, 'secret.txt'), path.join(pictures, 'link.txt'));
  fs.writeFileSync(path.join(dataDir, 'settings.json'), '{}');

  await withApp({ sandbox }, async (app) => {
    // A page with no policy of its own beyond the configured one (the main page
    // narrows connect-src for itself).
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    const checkPage = 'app://localhost/src/policy-check.html';
    await page.send('Page.navigate', { url: checkPage });
    await waitFor('the check page', async () =>
      (await page.evaluate('location.href + " " + document.readyState')) === `${checkPage} complete`);
    // XMLHttpRequest: this engine's fetch() does not take custom schemes.
    const get = (file, headers = {}) =>
      page.evaluate(`new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', 'asset://localhost/' + encodeURIComponent(${JSON.stringify(file)}));
        xhr.responseType = 'arraybuffer';
        for (const [k, v] of Object.entries(${JSON.stringify(headers)})) xhr.setRequestHeader(k, v);
        xhr.onload = () => resolve(xhr.status >= 200 && xhr.status < 300
          ? { status: xhr.status, type: xhr.getResponseHeader('content-type'),
              range: xhr.getResponseHeader('content-range'), length: xhr.response.byteLength }
          : 'refused');
        xhr.onerror = () => resolve('refused');
        xhr.send();
      })`);

    assert.deepEqual(await get(path.join(pictures, 'shot.png')), { status: 200, type: 'image/png', range: null, length: png.length });
    assert.deepEqual(await get(path.join(pictures, 'clip.webm'), { Range: 'bytes=100-199' }),
      { status: 206, type: 'video/webm', range: 'bytes 100-199/4096', length: 100 });
    for (const refused of [
      path.join(elsewhere, 'secret.txt'),
      path.join(pictures, '..', '..', 'elsewhere', 'secret.txt'),
      path.join(pictures, 'link.txt'),
      path.join(pictures, 'missing.png'),
      path.join(dataDir, 'settings.json'),
    ]) {
      assert.equal(await get(refused), 'refused', refused);
    }
    assert.equal(await get(path.join(pictures, 'clip.webm'), { Range: 'bytes=0-4096' }), 'refused');

    // The way pages use it: an image element.
    const size = await page.evaluate(`new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
      img.onerror = () => resolve('error');
      img.src = 'asset://localhost/' + encodeURIComponent(${JSON.stringify(path.join(pictures, 'shot.png'))});
    })`);
    assert.equal(size, '1x1');
  });
});

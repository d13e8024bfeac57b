// The app attacked as a hostile page, a hostile file or a hostile store would: deep
// payloads, huge dialogs, range requests, folders outside the user's own and stores
// that are not files. It must refuse clearly, keep running and serve exact bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, withApp, waitFor, makeSandbox, sleep } from './lib/app.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');

async function startedPage(app) {
  const page = await app.page(/index\.html/);
  await waitFor('the main page to finish starting', async () =>
    page.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"));
  return page;
}

// A call as a hostile script can make it: raw text over the page's own web channel,
// not only what JSON.stringify produces. Answers { ok, value } once settled.
const rawInvoke = (page, command, payloadExpression) =>
  page.evaluate(`new Promise((resolve) => {
    const id = 900000 + Math.floor(Math.random() * 1000);
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const b = channel.objects.appShell;
      b.settled.connect((doc, callId, ok, text) => {
        if (doc === 'raw' && callId === id) resolve({ ok, value: JSON.parse(text) });
      });
      b.invoke('raw', id, ${JSON.stringify(command)}, ${payloadExpression}, false);
    });
  })`);

const invoke = (page, command, args) =>
  page.evaluate(`window.__APP_SHELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }))`);

// XMLHttpRequest: this engine's fetch() does not take custom schemes. Answers the
// status, Content-Range, length and a checksum of the body, or 'refused'.
const getAsset = (page, file, headers = {}) =>
  page.evaluate(`new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', 'asset://localhost/' + encodeURIComponent(${JSON.stringify(file)}));
    xhr.responseType = 'arraybuffer';
    for (const [k, v] of Object.entries(${JSON.stringify(headers)})) xhr.setRequestHeader(k, v);
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status >= 300) return resolve('refused');
      const bytes = new Uint8Array(xhr.response);
      let sum = 0;
      for (let i = 0; i < bytes.length; i += 1) sum = (sum * 31 + bytes[i]) >>> 0;
      resolve({ status: xhr.status, range: xhr.getResponseHeader('content-range'), length: bytes.length, sum });
    };
    xhr.onerror = () => resolve('refused');
    xhr.send();
  })`);

function checksum(bytes) {
  let sum = 0;
  for (const b of bytes) sum = (Math.imul(sum, 31) + b) >>> 0;
  return sum;
}

test('deep payloads, a huge alert and a page-sent deep link are refused while the app keeps answering', async () => {
  await withApp({ sandbox: makeSandbox() }, async (app) => {
    const page = await startedPage(app);

    // A 10 MB alert must not hold the interface: calls keep being answered.
    await page.evaluate("window.alert('x'.repeat(10 * 1024 * 1024)); true");
    const afterAlert = await invoke(page, 'settings_get', {});
    assert.equal(afterAlert.ok, true);

    // Markdown nested far past any stack gets a clear refusal.
    const markdown = await invoke(page, 'markdown_to_html', { md: '- '.repeat(10000) + 'x' });
    assert.deepEqual(markdown, { ok: false, value: 'Invalid argument: Markdown nested deeper than 512 levels' });

    // Only the back end's deep-link plug-in sends links into the sign-in road.
    const emitted = await invoke(page, 'plugin:event|emit',
      { event: 'deep-link://new-url', payload: 'pixtrove://auth/callback?code=x&state=y' });
    assert.deepEqual(emitted, { ok: false, value: 'Shell error: pages may not send the event deep-link://new-url' });

    // From here on calls go over a web channel of the test's own (it takes the
    // transport over from the page's).
    const deep = (n) => `'{"partial":' + '['.repeat(${n}) + ']'.repeat(${n}) + '}'`;
    for (const [command, payload] of [
      ['settings_patch', deep(100000)],
      ['captures_cloud_batch_local_status', `'{"items":' + '['.repeat(100000)`],
      ['plugin:event|emit', `'{"event":"x","payload":' + '{"a":'.repeat(100000) + '1' + '}'.repeat(100001)`],
      ['plugin:fs|read_file', `'{"path":' + '['.repeat(100000) + ']'.repeat(100000) + '}'`],
    ]) {
      const answer = await rawInvoke(page, command, payload);
      assert.equal(answer.ok, false, command);
      assert.equal(answer.value, `Command ${command}: arguments nested deeper than 256 levels`);
    }

    assert.equal((await rawInvoke(page, 'settings_get', "'{}'")).ok, true);
    assert.equal(app.proc.exitCode, null);
  });
});

test('a range request gets exactly its slice of the file, at most 1 024 000 bytes', async () => {
  const sandbox = makeSandbox();
  const pictures = path.join(sandbox.home, 'Pictures');
  fs.mkdirSync(pictures, { recursive: true });
  const size = 3 * 1024 * 1024;
  const content = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) content[i] = (i * 7 + (i >> 11)) & 0xff;
  const clip = path.join(pictures, 'clip.mp4');
  fs.writeFileSync(clip, content);

  await withApp({ sandbox }, async (app) => {
    const page = await startedPage(app);
    const cases = [
      { range: 'bytes=100-70000', first: 100, last: 70000 },
      { range: 'bytes=-2000000', first: size - 2000000, last: size - 2000000 + 1023999 },
      { range: 'bytes=0-', first: 0, last: 1023999 },
      { range: 'bytes=3000000-', first: 3000000, last: size - 1 },
      { range: 'bytes=-10', first: size - 10, last: size - 1 },
    ];
    for (const c of cases) {
      const got = await getAsset(page, clip, { Range: c.range });
      assert.equal(got.status, 206, c.range);
      assert.equal(got.length, c.last - c.first + 1, c.range);
      assert.equal(got.sum, checksum(content.subarray(c.first, c.last + 1)), `${c.range}: the bytes of the slice`);
      assert.match(got.range, new RegExp(`^bytes ${c.first}-\\d+/${size}$`), c.range);
    }
    // Within the cap the engine's header is exact too.
    assert.equal((await getAsset(page, clip, { Range: 'bytes=100-70000' })).range, `bytes 100-70000/${size}`);
    const whole = await getAsset(page, clip);
    assert.deepEqual(whole, { status: 200, range: null, length: size, sum: checksum(content) });
  });
});

// Starts the app on the sandbox and waits for it to end by itself; answers its
// exit code and output.
async function startExpectingExit(sandbox, timeoutMs = 60000) {
  const app = new App({ sandbox });
  await app.start();
  try {
    const ended = await Promise.race([app.exited, sleep(timeoutMs).then(() => null)]);
    return { ended, output: app.output };
  } finally {
    await app.stop();
  }
}

test('a settings store that is a FIFO, a device or nested too deep stops the start with its name', async () => {
  const cases = [
    ['settings.json', (file) => execFileSync('mkfifo', [file]), 'not a regular file'],
    ['settings.json', (file) => fs.symlinkSync('/dev/zero', file), 'not a regular file'],
    ['settings.json', (file) => fs.writeFileSync(file, `{"general":${'['.repeat(100000)}${']'.repeat(100000)}}`),
      'nesting deeper than 64 levels'],
  ];
  for (const [name, make, why] of cases) {
    const sandbox = makeSandbox();
    fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
    const file = path.join(dataDir(sandbox), name);
    make(file);
    try {
      const { ended, output } = await startExpectingExit(sandbox);
      assert.ok(ended, `the start hung on ${name} (${why})`);
      assert.equal(ended.code, 101, output);
      assert.ok(output.includes(file) && output.includes(why), output);
    } finally {
      fs.rmSync(sandbox.root, { recursive: true, force: true });
    }
  }
});

test('a FIFO in place of the history, the scope file or the thumbnail cache blocks nothing', async () => {
  const sandbox = makeSandbox();
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  // The history is set aside as a damaged one, unread, and the start goes on.
  execFileSync('mkfifo', [path.join(dataDir(sandbox), 'capture-history.json')]);
  execFileSync('mkfifo', [path.join(dataDir(sandbox), 'persisted-scope.json')]);
  execFileSync('mkfifo', [path.join(dataDir(sandbox), 'thumbnails-cache.json')]);
  // Left by saves that a kill interrupted.
  const stale = path.join(dataDir(sandbox), '.settings.json.Ab3dEf');
  fs.writeFileSync(stale, '{"general":');
  await withApp({ sandbox }, async (app) => {
    const page = await startedPage(app);
    for (let i = 0; i < 12; i += 1) {
      assert.deepEqual(await invoke(page, 'thumbnail_cache_load', {}), { ok: true, value: '{}' });
    }
    assert.equal((await invoke(page, 'settings_get', {})).ok, true);
    assert.equal(fs.existsSync(stale), false, 'the temporary file of an interrupted save stays');
    const aside = fs.readdirSync(dataDir(sandbox)).filter((n) => n.startsWith('capture-history.json.damaged-'));
    assert.equal(aside.length, 1, 'the FIFO history set aside');
    assert.ok(fs.lstatSync(path.join(dataDir(sandbox), aside[0])).isFIFO());
  });
});

test('page scopes stay inside the user own folders and follow the settings', async () => {
  const sandbox = makeSandbox();
  const dir = dataDir(sandbox);
  const shots = path.join(sandbox.root, 'shots');
  const later = path.join(sandbox.root, 'later');
  const pictures = path.join(sandbox.home, 'Pictures');
  for (const d of [dir, shots, later, pictures]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(shots, 'a.png'), 'a');
  fs.writeFileSync(path.join(later, 'b.png'), 'b');
  fs.writeFileSync(path.join(sandbox.home, 'private.txt'), 'p');
  fs.writeFileSync(path.join(dir, 'user.key'), 'secret key', { mode: 0o600 });
  fs.linkSync(path.join(dir, 'user.key'), path.join(pictures, 'holiday.png'));
  const settings = (capture, video) => JSON.stringify({
    capture: { saveLocationMode: 'custom', customSavePath: capture },
    video: { saveLocationMode: 'custom', customSavePath: video },
    videoEvidence: { saveLocationMode: 'custom', customSavePath: '/proc' },
  });
  fs.writeFileSync(path.join(dir, 'settings.json'), settings('/etc', shots));
  // A hand-edited scope file asking for a system tree and the parent of the home folder.
  fs.writeFileSync(path.join(dir, 'persisted-scope.json'), JSON.stringify({
    fs: [{ path: '/etc', kind: 'tree' }, { path: sandbox.root, kind: 'tree' }],
    asset: [{ path: '/etc', kind: 'tree' }, { path: sandbox.root, kind: 'tree' }],
  }));

  await withApp({ sandbox, keepSandbox: true }, async (app) => {
    const page = await startedPage(app);
    for (const refused of ['/etc/hostname', '/proc/self/environ', path.join(sandbox.home, 'private.txt'),
      path.join(pictures, 'holiday.png')]) {
      assert.equal(await getAsset(page, refused), 'refused', refused);
      const read = await invoke(page, 'plugin:fs|read_file', { path: refused });
      assert.equal(read.ok, false, refused);
    }
    assert.equal((await getAsset(page, path.join(shots, 'a.png'))).length, 1);
  });

  // The settings now name another folder: the old one is no longer readable.
  fs.writeFileSync(path.join(dir, 'settings.json'), settings('', later));
  try {
    await withApp({ sandbox }, async (app) => {
      const page = await startedPage(app);
      assert.equal((await getAsset(page, path.join(later, 'b.png'))).length, 1);
      assert.equal(await getAsset(page, path.join(shots, 'a.png')), 'refused');
    });
  } finally {
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
});

// Pages of our origin carry the configured policy extended by the script hashes and
// nonces, and the engine enforces it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makeSandbox, withApp, waitFor } from './lib/app.mjs';

const frontend = path.join(process.env.PIXTROVE_SOURCE_DIR, 'frontend');
const configured =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' asset: https: http: data: blob:; media-src 'self' asset: https: http: blob: data:; " +
  "connect-src 'self' https: http: ipc: asset:";

const source = (text) => `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;

function scriptFileSources() {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.js') && !e.name.startsWith('.')) out.push(p);
    }
  };
  for (const top of ['src', 'assets']) if (fs.existsSync(path.join(frontend, top))) walk(path.join(frontend, top));
  // The packer orders by key, which is the byte order of the relative path.
  out.sort((a, b) => (Buffer.compare(Buffer.from(path.relative(frontend, a)), Buffer.from(path.relative(frontend, b)))));
  return out.map((p) => source(fs.readFileSync(p, 'utf8').replace(/\r\n/g, '\n')));
}

function inlineScriptSources(html) {
  const withoutComments = html.replace(/<!--[\s\S]*?-->/g, '');
  return [...withoutComments.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script/gi)]
    .filter(([, attrs]) => !/(^|\s)src(\s|=|$)/i.test(attrs))
    .map(([, , body]) => source(body));
}

function expectedPolicy(pageKey, nonces = { script: [], style: [] }) {
  const html = fs.readFileSync(path.join(frontend, pageKey), 'utf8');
  const scriptSrc = ["'self'", ...nonces.script.map((n) => `'nonce-${n}'`), ...scriptFileSources(), ...inlineScriptSources(html)];
  const styleSrc = ["'self'", "'unsafe-inline'", ...nonces.style.map((n) => `'nonce-${n}'`)];
  return configured
    .replace("script-src 'self'", `script-src ${scriptSrc.join(' ')}`)
    .replace("style-src 'self' 'unsafe-inline'", `style-src ${styleSrc.join(' ')}`);
}

async function open(page, url) {
  await page.send('Page.enable');
  await page.send('Page.navigate', { url });
  await waitFor(`${url} to load`, async () =>
    (await page.evaluate('location.href + " " + document.readyState')) === `${url} complete`);
}

const policyOfPage = `(() => {
  const first = document.head.firstElementChild;
  return first && first.httpEquiv === 'Content-Security-Policy' ? first.content : null;
})()`;

// Adds an inline script at run time; its text has no hash in the policy.
const injectUnhashedScript = `new Promise((resolve) => {
  document.addEventListener('securitypolicyviolation',
    (e) => resolve({ directive: e.effectiveDirective, ran: document.documentElement.dataset.injected || null }),
    { once: true });
  const s = document.createElement('script');
  s.textContent = 'document.documentElement.dataset.injected = "ran";';
  document.head.appendChild(s);
  setTimeout(() => resolve({ directive: null, ran: document.documentElement.dataset.injected || null }), 3000);
})`;

test('the main page carries the configured policy with every script hash and refuses unhashed inline scripts', async () => {
  await withApp({}, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html$/);
    await waitFor('the main page', async () => (await page.evaluate('document.readyState')) === 'complete');
    assert.equal(await page.evaluate(policyOfPage), expectedPolicy('src/index.html'));
    assert.equal(await page.evaluate('document.characterSet'), 'UTF-8');
    assert.deepEqual(await page.evaluate(injectUnhashedScript), { directive: 'script-src-elem', ran: null });
  });
});

test('an inline script with its hash runs, one without is refused, and a style nonce replaces unsafe-inline', async () => {
  await withApp({}, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    await open(page, 'app://localhost/src/policy-check.html');

    assert.equal(await page.evaluate('document.documentElement.dataset.inline'), 'ran');
    // The page names no charset of its own: the answer does.
    assert.equal(await page.evaluate('document.getElementById("styled").textContent'), 'styled by the nonced sheet (grün)');
    assert.deepEqual(await page.evaluate(injectUnhashedScript), { directive: 'script-src-elem', ran: null });

    // The placeholder became a number, named in the policy; the sheet applies and,
    // with a nonce present, style attributes no longer do.
    const nonce = await page.evaluate('document.querySelector("style").nonce');
    assert.match(nonce, /^\d+$/);
    assert.equal(await page.evaluate(policyOfPage), expectedPolicy('src/policy-check.html', { script: [], style: [nonce] }));
    assert.equal(await page.evaluate('getComputedStyle(document.getElementById("styled")).color'), 'rgb(1, 2, 3)');
    assert.notEqual(await page.evaluate('getComputedStyle(document.getElementById("attributed")).color'), 'rgb(4, 5, 6)');

    // Every load gets fresh nonces.
    await open(page, 'app://localhost/src/policy-check.html');
    assert.notEqual(await page.evaluate('document.querySelector("style").nonce'), nonce);
  });
});

test('pages never leave our origin; web addresses they follow go to the browser instead', async () => {
  const sandbox = makeSandbox();
  const openedLog = path.join(sandbox.root, 'browser-opened.txt');
  const browser = path.join(sandbox.root, 'browser.sh');
  fs.writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`, { mode: 0o755 });
  const opened = () => (fs.existsSync(openedLog) ? fs.readFileSync(openedLog, 'utf8').trim().split('\n') : []);
  await withApp({ sandbox, env: { BROWSER: browser } }, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    const here = 'app://localhost/src/policy-check.html';
    await open(page, here);
    const follow = (href) => page.evaluate(`(() => {
      const a = document.createElement('a');
      a.href = ${JSON.stringify(href)};
      document.body.appendChild(a);
      a.click();
      return true;
    })()`);

    await follow('file:///etc/hostname');
    await follow('http://127.0.0.1:9/docs?from=link');
    await waitFor('the browser to be asked', () => opened().length > 0);
    await page.evaluate('location.href = "https://127.0.0.1:9/elsewhere"; true');
    await waitFor('the browser to be asked again', () => opened().length > 1);
    await page.evaluate('new Promise((r) => setTimeout(r, 500))');

    assert.deepEqual(opened(), ['http://127.0.0.1:9/docs?from=link', 'https://127.0.0.1:9/elsewhere']);
    assert.equal(await page.evaluate('location.href'), here);
  });
});

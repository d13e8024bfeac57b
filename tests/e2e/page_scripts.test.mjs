// What every page gets besides the command API: alert and confirm as the
// system's non-blocking dialogs, and outside links handed to the system browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, sleep } from './lib/app.mjs';

// The main window and the pages' dialogs (titled by the product's name).
const visibleWindows = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^(pixtrove\\.app|Pixtrove)$']).toString().trim().split('\n');
  } catch {
    return [];
  }
};

async function mainPage(app) {
  const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
  await waitFor('the global script API', () => page.evaluate('typeof window.__APP_SHELL__ === "object"'));
  // The window is shown (and focused) once its page has started; wait for that so
  // it does not take the focus from a dialog later.
  await waitFor('the main window to be shown', () => visibleWindows().length >= 1);
  await waitFor('the page to finish starting', () => page.evaluate('!document.documentElement.classList.contains("app-booting")'));
  return page;
}

test('alert and confirm show a dialog without blocking the page', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    const before = visibleWindows().length;

    assert.equal(await page.evaluate('typeof alert("Saved")'), 'undefined');
    await waitFor('the message dialog', () => visibleWindows().length === before + 1);
    execFileSync('xdotool', ['key', 'Return']);
    await waitFor('the message dialog to close', () => visibleWindows().length === before);

    for (const [key, expected] of [['Return', true], ['Escape', false]]) {
      await page.evaluate('window.answer = "pending"; void confirm("Really?").then((v) => { window.answer = v; }); 1');
      await waitFor('the confirmation dialog', () => visibleWindows().length === before + 1);
      assert.equal(await page.evaluate('window.answer'), 'pending', 'the page goes on while the dialog is open');
      execFileSync('xdotool', ['key', key]);
      await waitFor(`the answer after ${key}`, async () => (await page.evaluate('window.answer')) !== 'pending');
      assert.equal(await page.evaluate('window.answer'), expected, key);
    }

    // A destructive question: titled by the product's name, Cancel is the default
    // (Return and Escape decline), only its named button confirms.
    for (const [keys, expected] of [[['Return'], false], [['Escape'], false], [['Tab', 'space'], true]]) {
      const shown = visibleWindows();
      await page.evaluate('window.answer = "pending"; void confirm("Delete it?", { action: "Delete" }).then((v) => { window.answer = v; }); 1');
      const box = await waitFor('the destructive question', () => visibleWindows().find((w) => !shown.includes(w)));
      assert.equal(execFileSync('xdotool', ['getwindowname', box]).toString().trim(), 'Pixtrove');
      await sleep(300);
      execFileSync('xdotool', ['key', ...keys]);
      await waitFor(`the answer after ${keys.join('+')}`, async () => (await page.evaluate('window.answer')) !== 'pending');
      assert.equal(await page.evaluate('window.answer'), expected, keys.join(' '));
    }
  });
});

test('outside links open in the system browser and the page stays', async () => {
  await withApp({}, async (app) => {
    const opened = path.join(app.sandbox.root, 'opened.txt');
    const browser = path.join(app.sandbox.root, 'browser.sh');
    fs.writeFileSync(browser, `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
    await app.stop();
    app.extraEnv = { ...app.extraEnv, BROWSER: browser };
    await app.start();
    const page = await mainPage(app);
    // The main page asks before it opens outside links itself; the shell's own link
    // script is checked on a page of ours without that confirmation.
    const startUrl = 'app://localhost/src/policy-check.html';
    await page.send('Page.enable');
    await page.send('Page.navigate', { url: startUrl });
    await waitFor('the plain page', async () =>
      (await page.evaluate('location.href + " " + document.readyState + " " + typeof window.__APP_SHELL__'))
        === `${startUrl} complete object`);
    const click = (href, { target = '_blank', ctrlKey = false } = {}) => page.evaluate(`(() => {
      const a = document.createElement('a');
      a.href = ${JSON.stringify(href)};
      if (${JSON.stringify(target)}) a.target = ${JSON.stringify(target)};
      a.textContent = 'link';
      document.body.appendChild(a);
      a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: ${ctrlKey} }));
      a.remove();
    })()`);
    const read = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').trim().split('\n') : []);

    await click('http://127.0.0.1:9/blank-target');
    await waitFor('the first link to reach the browser', () => read().length === 1);
    await click('mailto:someone@example.invalid');
    await waitFor('the mail link to reach the browser', () => read().length === 2);
    await click('https://127.0.0.1:9/with-ctrl', { target: '', ctrlKey: true });
    await waitFor('the ctrl-clicked link to reach the browser', () => read().length === 3);
    await click('javascript:void(0)');
    await click('file:///etc/hostname');
    await sleep(1000);
    assert.deepEqual(read(), ['http://127.0.0.1:9/blank-target', 'mailto:someone@example.invalid',
      'https://127.0.0.1:9/with-ctrl']);
    assert.equal(await page.evaluate('location.href'), startUrl);
  });
});

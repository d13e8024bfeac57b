// A media server on loopback that trickles, the app saving into a folder of the
// test's own, and what must keep answering meanwhile (quick commands, the region
// shortcut pressed through the X server): what the tests of waiting transfers share.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { invoke, makeSandbox, sleep, startedMainPage, waitFor, withApp } from './app.mjs';
import { overlayWindow, xdotool } from './xdotool.mjs';

// Sends two bytes a second and never finishes; counts the requests it got and the
// ones still open.
export async function trickleServer() {
  const server = { requests: [], open: 0, mostOpen: 0 };
  const srv = http.createServer((req, res) => {
    server.requests.push(req.url);
    server.open += 1;
    server.mostOpen = Math.max(server.mostOpen, server.open);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': '100000' });
    const timer = setInterval(() => res.write('..'), 1000);
    res.on('close', () => {
      clearInterval(timer);
      server.open -= 1;
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  server.url = (name) => `http://127.0.0.1:${srv.address().port}/trickle/${name}`;
  server.close = () => {
    srv.closeAllConnections();
    srv.close();
  };
  return server;
}

// Presses a capture window's shortcut, waits for the window (`shownWindow` finds it),
// keeps it open `openMs`, then closes it with Escape.
export async function shortcutOpensWindow(key, shownWindow, { openMs = 0 } = {}) {
  xdotool('key', key);
  const id = await waitFor(`the window of ${key}`, () => shownWindow(), { timeout: 20000 });
  if (openMs > 0) await sleep(openMs);
  // Escape cancels once the window's page has the keyboard: pressed until it has.
  await waitFor(`the window of ${key} gone`, () => {
    if (!shownWindow()) return true;
    try {
      xdotool('windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Escape');
    } catch {
      /* gone meanwhile */
    }
    return false;
  }, { interval: 1000 });
}

// Presses the region shortcut, waits for the overlay, then closes it with Escape.
export const regionShortcutOpensOverlay = () => shortcutOpensWindow('ctrl+shift+r', overlayWindow);

// A quick command answers; the bound only tells a hang from an answer.
export async function quickCommandsAnswer(page, what) {
  for (const command of ['settings_get', 'captures_history_get']) {
    const answered = await page.evaluate(`Promise.race([
      __APP_SHELL__.core.invoke('${command}').then(() => true, () => true),
      new Promise((r) => setTimeout(() => r(false), 20000)),
    ])`);
    assert.equal(answered, true, `${command} unanswered ${what}`);
  }
}

export function savedFiles(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => !name.startsWith('.')) : [];
}

// The app with its captures (and downloads) saved into a folder of the test's own.
export async function withShotsApp(fn) {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    const patched = await invoke(page, 'settings_patch', {
      partial: { capture: { saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false } },
    });
    assert.equal(patched.ok, true, patched.e);
    await fn({ app, page, folder });
  });
}

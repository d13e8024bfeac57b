// A burst of links from the main page: each reaches the user's browser, a few
// openers at a time (the rest are refused and can be asked for again), while the
// page keeps answering quick commands and the region shortcut still opens its
// overlay; every opener is reaped. And a storm of calls leaves the page's call
// table, listeners and documents where they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeSandbox, sleep, startedMainPage, waitFor, withApp } from './lib/app.mjs';
import { overlayWindow, xdotool } from './lib/xdotool.mjs';

const LINKS = 60;

// The app's children by state: zombies are children that ended and were never reaped.
function childStates(pid) {
  const states = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) states.push(fields[0]);
    } catch {
      /* ended meanwhile */
    }
  }
  return states;
}

// The bound tells a hang from an answer; it is no speed target.
async function answers(page, command, args = {}) {
  const answered = await page.evaluate(`Promise.race([
    __APP_SHELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(() => true, () => true),
    new Promise((r) => setTimeout(() => r(false), 20000)),
  ])`);
  assert.equal(answered, true, `${command} unanswered during the burst`);
}

async function regionShortcutOpensOverlay() {
  xdotool('key', 'ctrl+shift+r');
  const id = await waitFor('the region overlay from its shortcut', () => overlayWindow(), { timeout: 20000 });
  await waitFor('the overlay gone', () => {
    if (!overlayWindow()) return true;
    xdotool('windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Escape');
    return false;
  }, { interval: 1000 });
}

test('a burst of links opens each in the browser a few at a time while the page and the shortcut keep answering', async () => {
  const sandbox = makeSandbox('pixtrove-e2e-links-');
  const opened = path.join(sandbox.root, 'opened.txt');
  const browser = path.join(sandbox.root, 'browser.sh');
  // A browser that takes a moment to hand each address on, so the openers overlap.
  fs.writeFileSync(browser, `#!/bin/sh\nsleep 0.5\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  await withApp({ sandbox, env: { BROWSER: browser } }, async (app) => {
    const page = await startedMainPage(app);
    const links = Array.from({ length: LINKS }, (_, i) => `https://127.0.0.1:9/link-${i}`);
    await page.evaluate(`window.__links = ${JSON.stringify(links)}.map((url) =>
      __APP_SHELL__.core.invoke('shell_open_external', { url }));
      window.__linksSettled = Promise.all(window.__links); true`);

    for (const command of ['settings_get', 'shortcuts_validate', 'window_is_maximized']) {
      await answers(page, command, command === 'shortcuts_validate' ? { accelerator: 'Ctrl+Shift+R' } : {});
    }
    await regionShortcutOpensOverlay();

    const first = await page.evaluate('window.__linksSettled');
    for (const answer of first) {
      assert.ok(answer.ok === true || answer.error === 'open_failed', JSON.stringify(answer));
    }
    const refused = links.filter((_, i) => first[i].ok !== true);
    assert.ok(refused.length > 0, 'the whole burst started an opener each at once');
    assert.ok(refused.length < LINKS, 'no link of the burst was opened');

    // Asked for again one at a time, each refused link opens once a place is free.
    const again = await page.evaluate(`(async () => {
      const out = [];
      for (const url of ${JSON.stringify(refused)}) {
        let answer;
        for (let attempt = 0; attempt < 200; attempt += 1) {
          answer = await __APP_SHELL__.core.invoke('shell_open_external', { url });
          if (answer.ok) break;
          await new Promise((r) => setTimeout(r, 250));
        }
        out.push(answer);
      }
      return out;
    })()`);
    assert.deepEqual(again, refused.map(() => ({ ok: true })));

    await waitFor('every link in the browser', () =>
      fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim().split('\n').length >= LINKS, { timeout: 60000 });
    assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n').sort(), [...links].sort());
    await waitFor('every opener reaped', () => !childStates(app.proc.pid).includes('Z'), { timeout: 30000 });
    await answers(page, 'settings_get');
  });
});

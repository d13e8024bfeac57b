// Window main as the configuration record defines it, seen from the X server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { withApp, waitFor } from './lib/app.mjs';

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

function geometry(id) {
  const info = run('xwininfo', ['-id', id]);
  return { width: Number(/Width: (\d+)/.exec(info)[1]), height: Number(/Height: (\d+)/.exec(info)[1]) };
}

test('window main is undecorated, 960 x 640, titled pixtrove.app, and no smaller than 480 x 360', async () => {
  await withApp({}, async (app) => {
    const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
    await waitFor('the main page', async () => (await page.evaluate('document.readyState')) === 'complete');
    const id = await waitFor('the main window', () => {
      try {
        // The tray icon is a window of the process too; take the one titled exactly.
        return run('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^pixtrove\\.app$'])
          .trim().split('\n').find((w) => run('xprop', ['-id', w, 'WM_NAME']).includes('"pixtrove.app"'));
      } catch {
        return null;
      }
    });

    const props = run('xprop', ['-id', id, 'WM_NAME', 'WM_NORMAL_HINTS', '_MOTIF_WM_HINTS']);
    assert.match(props, /WM_NAME\(\w+\) = "pixtrove\.app"/);
    assert.match(props, /minimum size: 480 by 360/);
    assert.doesNotMatch(props, /maximum size/);
    // Motif hints: the decorations field (third) is set and empty.
    const [flags, , decorations] = /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)/.exec(props)[1].split(',').map((v) => Number(v.trim()));
    assert.equal(flags & 0x2, 0x2);
    assert.equal(decorations, 0);
    assert.deepEqual(geometry(id), { width: 960, height: 640 });

    // Zoom gestures do not zoom the page.
    run('xdotool', ['windowactivate', '--sync', id]);
    run('xdotool', ['mousemove', '--window', id, '300', '300']);
    run('xdotool', ['keydown', 'ctrl', 'click', '4', 'click', '4', 'keyup', 'ctrl']);
    await page.evaluate('new Promise((r) => setTimeout(r, 500))');
    assert.equal(await page.evaluate('devicePixelRatio'), 1);

    run('xdotool', ['windowsize', id, '200', '100']);
    await waitFor('the resize to settle', () => geometry(id).width !== 960);
    assert.deepEqual(geometry(id), { width: 480, height: 360 });
  });
});

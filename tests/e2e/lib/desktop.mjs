// The app over the known test picture, and the screen's pixels, for tests that
// compare saved captures with what the desktop showed.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, saveCapturesInto, invoke } from './app.mjs';
import { Pattern } from './pattern.mjs';

// The screen's pixels in a rectangle as raw RGB, without the pointer.
export const screenRgb = (x, y, width, height) => execFileSync('ffmpeg', ['-v', 'error', '-f', 'x11grab',
  '-draw_mouse', '0', '-video_size', `${width}x${height}`, '-i', `${process.env.DISPLAY}+${x},${y}`, '-frames:v', '1',
  '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 256 * 1024 * 1024 });

// The whole screen as a picture in PIXTROVE_SCREENSHOT_DIR, when that is set, to be
// looked at.
export async function screenshot(name) {
  const dir = process.env.PIXTROVE_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY, '-frames:v', '1',
    path.join(dir, `${name}.png`)]);
}

// A rectangle of the screen read until two reads agree (a window may still be on its way).
export async function settledScreenRgb(x, y, width, height) {
  let before = screenRgb(x, y, width, height);
  for (let i = 0; i < 20; i++) {
    await sleep(250);
    const again = screenRgb(x, y, width, height);
    if (again.equals(before)) break;
    before = again;
  }
  return before;
}

// The app signed in over the test picture, its main window minimised, saving into its
// own folder. The picture stays above every window (the desktop's own panels too, so
// a save shows nothing but the picture) unless it is `lowered` for the mouse to
// reach the overlay or for the app's own windows to show over it.
export async function withDesktopApp({ lowered }, run) {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  const pattern = new Pattern();
  try {
    await pattern.send();
    if (lowered) await pattern.send('lower');
    await withApp({ sandbox }, async (app) => {
      const main = await startedMainPage(app);
      await saveCapturesInto(main, folder);
      // Nothing of the app over the picture.
      await invoke(main, 'window_minimize');
      await sleep(1000);
      const overlay = await app.page(/region-overlay\.html/);
      const picker = await app.page(/monitor-picker\.html/);
      await waitFor('the picker page loaded', () => picker.evaluate('typeof window.__monitorPickerBoot === "function"'));
      await run({ app, main, overlay, picker, folder });
    });
  } finally {
    pattern.stop();
  }
}

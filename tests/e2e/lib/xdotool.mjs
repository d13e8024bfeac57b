// xdotool for tests that act on the desktop as a person would; '' when it fails
// (e.g. a search that finds nothing).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// A search walks the window tree; a window destroyed meanwhile ends xdotool with an
// X error (BadWindow), which says nothing about the windows searched for, so the
// search is made again rather than read as "none found".
export const xdotool = (...args) => {
  for (let attempt = 0; ; attempt++) {
    try {
      return execFileSync('xdotool', args.map(String), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
    } catch (e) {
      const raced = args[0] === 'search' && String(e.stderr || '').includes('X Error');
      if (!raced) {
        if (e.stderr) process.stderr.write(e.stderr);
        return '';
      }
      if (attempt >= 20) throw new Error(`xdotool ${args.join(' ')}: ${e.stderr}`);
    }
  }
};

export const xprop = (id, ...props) => {
  try {
    return execFileSync('xprop', ['-id', id, ...props], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
};

// A capture window's title in every interface language (the bundles'), as an
// anchored pattern. Window ids are not kept between searches: the X server hands a
// closed client's ids to the next one, so an id seen in one app can be another
// window of the next.
const bundles = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'locales');
const titlePattern = (key) => {
  const titles = fs.readdirSync(bundles).filter((f) => /^[a-z]{2}(-[A-Za-z]+)?\.json$/.test(f))
    .map((f) => JSON.parse(fs.readFileSync(path.join(bundles, f), 'utf8')))
    .map((bundle) => key.split('.').reduce((node, part) => node?.[part], bundle))
    .filter((title) => typeof title === 'string');
  if (!titles.length) throw new Error(`no bundle names ${key}`);
  return `^(${titles.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})$`;
};
const overlayTitles = titlePattern('window.regionOverlayTitle');
const pickerTitles = titlePattern('window.monitorPickerTitle');
const previewTitles = titlePattern('window.capturePreviewTitle');

// The region overlay's X window once it is mapped ('' while hidden).
export const overlayWindow = () => xdotool('search', '--onlyvisible', '--name', overlayTitles).split('\n')[0];

// The monitor picker's X window once it is mapped ('' while hidden).
export const pickerWindow = () => xdotool('search', '--onlyvisible', '--name', pickerTitles).split('\n')[0];

// The capture preview's X windows while shown (none: an empty list).
export const previewWindows = () => xdotool('search', '--onlyvisible', '--name', previewTitles).split('\n').filter(Boolean);

// The main window of the app with this process id ('' when not found). The tray icon
// is a window of the process as well; ours is the one titled exactly.
export function mainWindowId(app, { visibleOnly = false } = {}) {
  const args = ['search'];
  if (visibleOnly) args.push('--onlyvisible');
  args.push('--all', '--pid', String(app.proc.pid), '--name', '^pixtrove\\.app$');
  return xdotool(...args).split('\n').filter(Boolean)
    .find((id) => xprop(id, 'WM_NAME').includes('"pixtrove.app"')) || '';
}

export const isShown = (app) => mainWindowId(app, { visibleOnly: true }) !== '';

// The app's tray icon ('' when none is shown).
export const trayIconId = (app) => xdotool('search', '--onlyvisible', '--all', '--pid', String(app.proc.pid))
  .split('\n').find((w) => w && !xprop(w, 'WM_NAME').includes('"pixtrove.app"')) || '';

// The mapped windows of the app with this process id.
export const appWindows = (app) => xdotool('search', '--onlyvisible', '--all', '--pid', String(app.proc.pid))
  .split('\n').filter(Boolean);

// Opens the tray icon's menu with the right button; answers the menu's window once
// it has had time to paint.
export async function openTrayMenu(app, waitFor, sleep) {
  const icon = trayIconId(app);
  if (!icon) throw new Error('no tray icon shown');
  const before = appWindows(app);
  xdotool('mousemove', '--window', icon, '8', '8');
  xdotool('click', '3');
  const menu = await waitFor('the tray menu', () => appWindows(app).find((w) => !before.includes(w)));
  await sleep(300);
  return menu;
}

// Opens the tray icon's menu and picks its second item, Quit.
export async function quitFromTray(app, waitFor, sleep) {
  await openTrayMenu(app, waitFor, sleep);
  xdotool('key', 'Down', 'Down', 'Return');
}

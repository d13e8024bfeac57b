// xdotool for tests that act on the desktop as a person would; '' when it fails
// (e.g. a search that finds nothing).
import { execFileSync } from 'node:child_process';

export const xdotool = (...args) => {
  try {
    return execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
};

// The region overlay's X window once it is mapped ('' while hidden).
export const overlayWindow = () => xdotool('search', '--onlyvisible', '--name', '^Select Region$').split('\n')[0];

// The monitor picker's X window once it is mapped ('' while hidden).
export const pickerWindow = () => xdotool('search', '--onlyvisible', '--name', '^Select Monitor$').split('\n')[0];

export const xprop = (id, ...props) => {
  try {
    return execFileSync('xprop', ['-id', id, ...props], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
};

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

// Opens the tray icon's menu with the right button and picks its second item, Quit.
export async function quitFromTray(app, waitFor, sleep) {
  const icon = trayIconId(app);
  if (!icon) throw new Error('no tray icon shown');
  const before = xdotool('search', '--onlyvisible', '--all', '--pid', String(app.proc.pid)).split('\n');
  xdotool('mousemove', '--window', icon, '8', '8');
  xdotool('click', '3');
  await waitFor('the tray menu', () => xdotool('search', '--onlyvisible', '--all', '--pid', String(app.proc.pid))
    .split('\n').some((w) => w && !before.includes(w)));
  await sleep(300);
  xdotool('key', 'Down', 'Down', 'Return');
}

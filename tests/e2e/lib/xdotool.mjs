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

export const xprop = (id, ...props) => {
  try {
    return execFileSync('xprop', ['-id', id, ...props], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
};

// A window keeps its role: each is read once, so a poll costs one search while no
// new window appears.
const roles = new Map();
const roleOf = (id) => {
  if (!roles.has(id)) roles.set(id, /= "([^"]*)"/.exec(xprop(id, 'WM_WINDOW_ROLE'))?.[1] ?? '');
  return roles.get(id);
};

// The mapped X window whose role (WM_WINDOW_ROLE, the app's window label) is
// `role` ('' while none is). Titles follow the interface language; roles do not.
export const visibleWindowByRole = (role) => xdotool('search', '--onlyvisible', '--name', '.')
  .split('\n').find((id) => id && roleOf(id) === role) || '';

// The region overlay's X window once it is mapped ('' while hidden).
export const overlayWindow = () => visibleWindowByRole('region-overlay');

// The monitor picker's X window once it is mapped ('' while hidden).
export const pickerWindow = () => visibleWindowByRole('monitor-picker');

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

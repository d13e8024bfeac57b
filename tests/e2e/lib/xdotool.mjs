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

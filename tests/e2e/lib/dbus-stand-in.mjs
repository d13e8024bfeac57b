// The stand-in desktop services (pixtrove-dbus-stand-in) on the test session bus,
// owning the given bus names; each call they receive arrives as a line of JSON.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

const standInBin = () => path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-dbus-stand-in');

export async function startDbusStandIn(...names) {
  const proc = spawn(standInBin(), names, { stdio: ['ignore', 'pipe', 'inherit'] });
  const calls = [];
  let ready;
  const started = new Promise((resolve) => { ready = resolve; });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line === 'ready') ready();
    else calls.push(JSON.parse(line));
  });
  await Promise.race([started, new Promise((_, reject) => proc.once('exit', (c) => reject(new Error(`stand-in exited ${c}`))))]);
  return {
    calls,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

// The labels of a tray item's menu (com.canonical.dbusmenu at /MenuBar of `service`),
// as `gdbus` prints the layout: ..., {'label': <'Quit'>, ...}, ...
export function menuLabels(service) {
  const layout = execFileSync('gdbus', ['call', '--session', '--dest', service, '--object-path', '/MenuBar',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label']"], { encoding: 'utf8', timeout: 5000 });
  return [...layout.matchAll(/'label': <'((?:[^'\\]|\\.)*)'>/g)].map((m) => m[1]);
}

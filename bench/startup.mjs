// Runs the app and the minimal Qt WebEngine window a few times each and reports
// the medians and the app's ratio to the yardstick. See README.md.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { CdpSession, freePort, makeSandbox, sleep, standinService, storeSignedInSession, waitFor } from '../tests/e2e/lib/app.mjs';
import { treePssKiB } from './lib/process-memory.mjs';

const [appBin, minimalBin, windowShownBin, runsText] = process.argv.slice(2);
const runs = Number(runsText || 5);

// The app starts once as a new user and once with a stored session, whose start
// asks the stand-in sign-in service (on loopback) about it.
const subjects = [
  { name: 'pixtrove', bin: appBin, page: /\/src\/index\.html/ },
  { name: 'signed-in', bin: appBin, page: /\/src\/index\.html/, signedIn: true },
  { name: 'minimal', bin: minimalBin, page: /.*/ },
];

// The instant the process's window is mapped and viewable, told by a small X client
// that looks every 2 ms (an xdotool process per look lagged the map by up to 0.4 s).
function windowShown(pid) {
  return new Promise((resolve, reject) => {
    const watcher = spawn(windowShownBin, [String(pid)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    watcher.stdout.on('data', (chunk) => { out += chunk; });
    watcher.once('exit', (code) => (code === 0 ? resolve(Number(out.trim())) : reject(new Error(`window watcher exited with ${code}`))));
    setTimeout(() => watcher.kill(), 60000).unref();
  });
}

async function runOnce(subject) {
  const sandbox = makeSandbox('pixtrove-bench-');
  const service = subject.signedIn ? await standinService() : null;
  if (service) await storeSignedInSession(sandbox);
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: sandbox.home,
    XDG_CONFIG_HOME: sandbox.config,
    XDG_DATA_HOME: sandbox.data,
    XDG_CACHE_HOME: sandbox.cache,
    XDG_RUNTIME_DIR: sandbox.runtime,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking --disable-component-update',
    BROWSER: '/bin/true',
    ...(service ? { PIXTROVE_SERVICE_BASE_URL: service.baseUrl } : {}),
  };
  const t0 = Date.now();
  const proc = spawn(subject.bin, [], { env, stdio: 'ignore' });
  let session;
  try {
    const shown = windowShown(proc.pid).then((at) => at - t0);
    const loaded = (async () => {
      const target = await waitFor('the page target', async () => {
        const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
        return list.find((t) => t.type === 'page' && subject.page.test(t.url));
      }, { timeout: 60000, interval: 20 });
      session = await new CdpSession(target.webSocketDebuggerUrl).open();
      const end = await waitFor('the load event', () => session.evaluate('performance.timing.loadEventEnd'),
        { timeout: 60000, interval: 20 });
      return end - t0;
    })();
    const [shownMs, loadMs] = await Promise.all([shown, loaded]);
    await sleep(3000);  // pre-created windows and late start-up work settle
    return { loadMs, shownMs, pssKiB: treePssKiB(proc.pid) };
  } finally {
    session?.close();
    proc.kill('SIGTERM');
    await Promise.race([new Promise((r) => proc.once('exit', r)), sleep(5000)]);
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').trim();

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The subjects take turns run by run, so a change of the machine's load while the
// benchmark runs falls on all of them alike instead of on whichever ran last.
console.log(`load average at the start: ${loadAverage()}`);
const results = Object.fromEntries(subjects.map((subject) => [subject.name, []]));
for (const subject of subjects) await runOnce(subject);  // warm the disk cache; not counted
for (let i = 0; i < runs; i++) {
  for (const subject of subjects) {
    const r = await runOnce(subject);
    results[subject.name].push(r);
    console.log(`${subject.name} run ${i + 1}: load ${r.loadMs} ms, shown ${r.shownMs} ms, PSS ${r.pssKiB} KiB`);
  }
}

const metrics = [['loadMs', 'process start to page load event (ms)'], ['shownMs', 'process start to window shown (ms)'],
  ['pssKiB', 'PSS of the process tree (KiB)']];
const med = (name, key) => median(results[name].map((r) => r[key]));
console.log(`\nmedians of ${runs} runs                  pixtrove  signed-in    minimal  ratio  ratio signed-in`);
for (const [key, label] of metrics) {
  const [a, s, b] = ['pixtrove', 'signed-in', 'minimal'].map((name) => med(name, key));
  console.log(`${label.padEnd(40)} ${String(a).padStart(8)} ${String(s).padStart(10)} ${String(b).padStart(10)} ${(a / b).toFixed(2).padStart(6)} ${(s / b).toFixed(2).padStart(16)}`);
}

// The targets: the app's window is shown no later than the minimal window loads its
// page, and the app's memory is no more than the minimal window's.
const kTarget = 1.0;
const targets = [
  ['app window shown / minimal page load event', 'pixtrove', 'shownMs', 'loadMs'],
  ['app PSS / minimal PSS', 'pixtrove', 'pssKiB', 'pssKiB'],
  ['signed in: window shown / minimal load event', 'signed-in', 'shownMs', 'loadMs'],
  ['signed in: PSS / minimal PSS', 'signed-in', 'pssKiB', 'pssKiB'],
];
// PSS moves with every other Qt WebEngine program on the machine (they share its
// pages), run by run: the median of each run's ratio to the minimal window of the
// same turn is printed beside the ratio of the medians.
console.log('\ntarget                                       pixtrove    minimal    ratio  per-run  target');
for (const [label, name, key, minimalKey] of targets) {
  const [a, b] = [med(name, key), med('minimal', minimalKey)];
  const ratio = a / b;
  const perRun = median(results[name].map((r, i) => r[key] / results.minimal[i][minimalKey]));
  console.log(`${label.padEnd(44)} ${String(a).padStart(8)} ${String(b).padStart(10)} ${ratio.toFixed(2).padStart(8)} ${perRun.toFixed(2).padStart(8)}  <= ${kTarget.toFixed(2)} ${ratio <= kTarget ? 'met' : 'MISSED'}`);
}
console.log(`\nload average at the end: ${loadAverage()}`);

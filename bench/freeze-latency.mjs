// The press -> frozen desktop on screen road: starts the app signed in at the
// stand-in service (loopback), waits for it to settle, then lets
// bench_freeze_latency_press press the shortcut and watch the probes. Prints the
// runs, where the page's time went and "app median <ms>".
// Usage: node freeze-latency.mjs APP PRESS_BIN RUNS PAINTER_FIFO X,Y [X,Y ...]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { App, sleep, waitFor } from '../tests/e2e/lib/app.mjs';

const [appBin, pressBin, runsText, painter, ...probes] = process.argv.slice(2);
process.env.PIXTROVE_BIN = appBin;
const runs = Number(runsText || 9);

const app = new App();
try {
  await app.start();
  const main = await app.page(/\/src\/index\.html/, { timeout: 60000 });
  await waitFor('the main page to finish starting', () =>
    main.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"),
  { timeout: 60000 });
  const overlay = await app.page(/region-overlay\.html/, { timeout: 60000 });
  // The window manager keeps the override-redirect picture above windows mapped
  // later: once the app's windows exist, the picture goes to the bottom.
  fs.appendFileSync(painter, 'lower\n');
  await sleep(3000); // late start-up work settles, as a user's first press would find it
  const press = (n) => execFileSync(pressBin, [String(n), 'app', ...probes], { encoding: 'utf8' });
  // Where a run's page time went, from the overlay page's own timeline, in ms after the press.
  const breakdown = async (pressOut) => {
    const steps = await overlay.evaluate(`(() => {
      const at = {};
      for (const m of performance.getEntriesByType('mark')) at[m.name.replace('region-overlay:', '')] = m.startTime;
      return { origin: performance.timeOrigin, ...at };
    })()`);
    const pressed = Number([...pressOut.matchAll(/pressed at ([\d.]+)/g)].pop()[1]);
    const since = (name) => (steps[name] === undefined ? '?' : (steps.origin + steps[name] - pressed).toFixed(0));
    return `page restarted ${since('restart')} (hotkey, session check, grab, picture shown natively, hand-over file), `
      + `data read ${since('init')}, toolbar built ${since('toolbar')}, painted ${since('painted')}, `
      + `show asked ${since('show')}, page's copy of the picture loaded ${since('image')}`;
  };
  const firstOut = press(1);
  const first = firstOut.match(/median ([\d.]+)/)[1];
  const firstSteps = await breakdown(firstOut);
  const out = press(runs);
  const median = Number(out.match(/median ([\d.]+)/)[1]);
  process.stdout.write(out.split('\n').filter((l) => l.startsWith('run')).map((l) => `    ${l}`).join('\n') + '\n');
  console.log(`  first press after start (not counted)            ${Number(first).toFixed(1).padStart(8)} ms`);
  console.log(`    ms after the press: ${firstSteps}`);
  console.log(`    last run, ms after the press: ${await breakdown(out)}`);
  console.log(`app median ${median.toFixed(1)}`);
} finally {
  await app.stop();
  app.cleanup();
}

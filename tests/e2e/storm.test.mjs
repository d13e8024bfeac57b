// Every command from the main page at once with malformed and random arguments,
// 48 in flight: with the dialogs answered by the test variables, and with real
// dialogs left open (the first stays open, every later ask answers at once). Every
// call settles and the page still answers. PIXTROVE_STORM_MS sets each storm's
// length (the benchmark runs it longer); PIXTROVE_STORM_SEED repeats a storm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeSandbox, startedMainPage, withApp } from './lib/app.mjs';
import { runStorm } from './lib/storm.mjs';

const STORM_MS = Number(process.env.PIXTROVE_STORM_MS || 20000);
const seed = () => Number(process.env.PIXTROVE_STORM_SEED || Date.now() % 1e9);

// A quick command answers; a page that stopped answering fails here instead of
// leaving the test to its own time-out. The bound is a hang's, not a speed target.
async function answers(ask, what, command = 'settings_get') {
  const answered = await ask(`Promise.race([
    __APP_SHELL__.core.invoke('${command}').then(() => true, () => true),
    new Promise((r) => setTimeout(() => r(false), 30000)),
  ])`);
  assert.equal(answered, true, `${command} unanswered ${what}`);
}

async function storm(app, paths) {
  const page = await startedMainPage(app);
  const used = seed();
  const result = await runStorm(app, page, { ms: STORM_MS, seed: used, paths, check: (ask) => answers(ask, 'during the storm') });
  const { final, stalls, ask } = result;
  console.log(`storm seed ${used} ended: ${final.started} calls, ${final.rejected} rejected` +
    (stalls.length ? `; the hidden page stopped ${stalls.length} times until shown again` : ''));
  assert.deepEqual(final.outstanding, [], `seed ${used}: calls still unsettled`);
  assert.equal(final.running, 0);
  assert.ok(final.started > 48, `seed ${used}: the storm made only ${final.started} calls`);
  await answers(ask, 'after the storm');
  await answers(ask, 'after the storm', 'captures_history_get');
}

test('a storm of malformed calls with every dialog answered settles every call and leaves the page answering', async () => {
  const sandbox = makeSandbox('pixtrove-e2e-storm-');
  const answers = path.join(sandbox.root, 'answers');
  fs.mkdirSync(answers);
  const exported = path.join(sandbox.root, 'exports');
  fs.mkdirSync(exported);
  const pictures = path.join(sandbox.home, 'Pictures');
  fs.mkdirSync(pictures, { recursive: true });
  const junk = path.join(sandbox.root, 'junk.json');
  fs.writeFileSync(junk, '{"settings": [1, 2, {"x": "\u0000"}], "history": 5');
  const answer = (name, text) => {
    fs.writeFileSync(path.join(answers, name), `${text}\n`);
    return path.join(answers, name);
  };
  const env = {
    PIXTROVE_TEST_SAVE_DIALOG_ANSWER: answer('save', path.join(exported, 'export.zip')),
    PIXTROVE_TEST_FOLDER_DIALOG_ANSWER: answer('folder', pictures),
    PIXTROVE_TEST_OPEN_DIALOG_ANSWER: answer('open', junk),
    // Anything but "confirm" declines the reset.
    PIXTROVE_TEST_QUESTION_ANSWER: answer('question', 'decline'),
    PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS: '2000',
  };
  await withApp({ sandbox, env }, async (app) => {
    await storm(app, [pictures, junk, path.join(exported, 'export.zip')]);
  });
});

test('a storm of malformed calls with real dialogs left open settles every call and leaves the page answering', async () => {
  const sandbox = makeSandbox('pixtrove-e2e-storm-open-');
  await withApp({ sandbox, env: { PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS: '2000' } }, async (app) => {
    await storm(app, [sandbox.home]);
  });
});

// The Discord presence card of the general panel against the real back end and the
// stand-in Discord client in the test's own runtime folder: what a person switches
// reaches Discord as the frames the client expects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedSettingsPage, openPanel } from './lib/app.mjs';

const CLIENT_ID = '12345678901234567';

// True when some Discord client already listens in /tmp, where every search ends.
async function discordListensInTmp() {
  for (let n = 0; n <= 9; n += 1) {
    const accepted = await new Promise((resolve) => {
      const socket = net.connect(`/tmp/discord-ipc-${n}`);
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (accepted) return true;
  }
  return false;
}

class DiscordStandIn {
  constructor(socketPath, logPath) {
    this.socketPath = socketPath;
    this.logPath = logPath;
  }

  async start() {
    const bin = process.env.PIXTROVE_DISCORD_STANDIN_BIN;
    if (!bin) throw new Error('PIXTROVE_DISCORD_STANDIN_BIN is not set');
    this.proc = spawn(bin, ['--socket', this.socketPath, '--log', this.logPath], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      this.proc.stdout.once('data', (d) => (String(d).startsWith('listening') ? resolve() : reject(new Error(String(d)))));
      this.proc.once('exit', (code) => reject(new Error(`stand-in exited with ${code}`)));
    });
    return this;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode) return;
    const exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.kill('SIGKILL');
    await exited;
  }

  frames() {
    if (!fs.existsSync(this.logPath)) return [];
    return fs.readFileSync(this.logPath, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }
  handshakes() { return this.frames().filter((f) => f.opcode === 0); }
  activities() {
    return this.frames().filter((f) => f.opcode === 1 && f.body.cmd === 'SET_ACTIVITY').map((f) => f.body.args.activity);
  }
}

const click = (page, id) => page.evaluate(`document.getElementById('${id}').click(); true`);
const prop = (page, id, name) => page.evaluate(`document.getElementById('${id}').${name}`);
const shown = async (page, id) => !(await prop(page, id, 'hidden'));

test('the presence card drives the Discord client from switch to quit', async (t) => {
  if (await discordListensInTmp()) {
    t.skip('a Discord client listens in /tmp');
    return;
  }
  const sandbox = makeSandbox();
  const tmp = sandbox.tmp;
  const discord = new DiscordStandIn(path.join(sandbox.runtime, 'discord-ipc-0'), path.join(sandbox.root, 'discord.jsonl'));
  try {
    await withApp({ sandbox, env: { TMPDIR: tmp, PIXTROVE_DISCORD_RPC_CLIENT_ID: ` ${CLIENT_ID} ` } }, async (app) => {
      const page = await startedSettingsPage(app);
      await openPanel(page, 'settings-general');
      // Discord is not running: the box cannot be switched on and the warning says why.
      await waitFor('the Discord warning', () => shown(page, 'general-discord-rpc-hint-no-discord'));
      assert.equal(await prop(page, 'general-discord-rpc-enabled', 'disabled'), true);
      assert.equal(await shown(page, 'general-discord-rpc-hint-no-client-id'), false);
      assert.equal(await prop(page, 'general-discord-rpc-bio-enabled', 'disabled'), true);

      // Discord starts: within one probe the box may be used and the ready note shows.
      await discord.start();
      await waitFor('the box to be enabled', async () => !(await prop(page, 'general-discord-rpc-enabled', 'disabled')),
        { timeout: 8000 });
      assert.equal(await shown(page, 'general-discord-rpc-hint-ready'), true);
      assert.equal(await shown(page, 'general-discord-rpc-hint-no-discord'), false);

      // Ticking it: one handshake with the client id, then the activity.
      await click(page, 'general-discord-rpc-enabled');
      await waitFor('the activity', () => discord.activities().length === 1);
      assert.deepEqual(discord.handshakes().map((f) => f.body), [{ client_id: CLIENT_ID, v: 1 }]);
      const activity = discord.activities()[0];
      assert.deepEqual(Object.keys(activity), ['assets', 'details', 'details_url', 'instance', 'type']);
      assert.equal(activity.details, 'quick snap, quick share');
      assert.equal(activity.instance, true);
      assert.equal(activity.type, 0);
      assert.equal(activity.assets.large_image, 'pixtrove_logo');

      // The profile link: the signed-in user's name after the profile base. The back end
      // sends the activity before the page has the switch's answer and opens the block.
      await waitFor('the link box usable', async () => !(await prop(page, 'general-discord-rpc-bio-enabled', 'disabled')));
      await click(page, 'general-discord-rpc-bio-enabled');
      await waitFor('the activity with the profile link', () => discord.activities().length === 2);
      const linked = discord.activities()[1];
      assert.equal(linked.state, 'Visit my pixtrove Bio');
      assert.equal(linked.state_url, `${process.env.PIXTROVE_EXPECTED_PROFILE_BASE}tester`);
      assert.equal(await shown(page, 'general-discord-rpc-bio-hint-not-logged-in'), false);
      assert.equal(discord.handshakes().length, 1);  // the connection is reused

      // Unticking sends a null activity; the link block dims.
      await click(page, 'general-discord-rpc-enabled');
      await waitFor('the null activity', () => discord.activities().length === 3);
      assert.equal(discord.activities()[2], null);
      // The back end answers the change before the page has dimmed the block.
      await waitFor('the link block dimmed', async () => (await prop(page, 'general-discord-rpc-bio-enabled', 'disabled')) === true);

      await click(page, 'general-discord-rpc-enabled');
      await waitFor('the activity again', () => discord.activities().length === 4);
      assert.equal(discord.handshakes().length, 2);

      // Discord closes: the warning shows within one probe, the ticked box stays usable.
      await discord.stop();
      await waitFor('the Discord warning again', () => shown(page, 'general-discord-rpc-hint-no-discord'), { timeout: 8000 });
      assert.equal(await prop(page, 'general-discord-rpc-enabled', 'checked'), true);
      assert.equal(await prop(page, 'general-discord-rpc-enabled', 'disabled'), false);

      // Back again. The first change finds the old connection broken and drops it; the
      // next shows the presence on a fresh one, and quitting clears it once.
      fs.rmSync(discord.logPath);
      await discord.start();
      await click(page, 'general-discord-rpc-bio-enabled');
      await waitFor('the broken connection to be dropped', () => app.output.includes('login/setActivity failed'));
      await click(page, 'general-discord-rpc-bio-enabled');
      await waitFor('the activity on a new connection', () => discord.activities().length === 1);
      const exit = await app.stop({ graceMs: 15000 });
      assert.equal(exit.code, 0);
      const activities = discord.activities();
      assert.equal(activities.length, 2);
      assert.equal(activities[1], null);
      assert.equal(discord.handshakes().length, 1);
    });
  } finally {
    await discord.stop();
  }
});

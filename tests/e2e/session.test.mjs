// Sign-in and session through the real app and the stand-in web service: the
// browser road, the stored session, refreshes at start and in the background,
// session loss, legacy stores and the capture gate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { App, makeSandbox, signInThroughBrowser, standinService, waitFor, sleep } from './lib/app.mjs';

const run = promisify(execFile);
const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const sessionFile = (sandbox) => path.join(dataDir(sandbox), 'oauth-session.json');

async function withRuns(fn) {
  const sandbox = makeSandbox();
  const apps = [];
  const start = async (options = {}) => {
    const app = new App({ sandbox, signedIn: false, ...options });
    apps.push(app);
    await app.start();
    return app;
  };
  try {
    await fn({ sandbox, start });
  } catch (e) {
    e.message += `\n--- app output ---\n${apps.at(-1)?.output.slice(-6000)}`;
    throw e;
  } finally {
    for (const app of apps) await app.stop();
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
}

async function mainPage(app) {
  const page = await app.page(/^app:\/\/localhost\/.*index\.html/);
  await waitFor('the page bridge', () => page.evaluate('typeof window.__APP_SHELL__?.core?.invoke === "function"'));
  return page;
}

const invoke = (page, cmd) => page.evaluate(`__APP_SHELL__.core.invoke(${JSON.stringify(cmd)})`);
const tokenGrants = async (service) => (await service.requests('token')).map((r) => r.params.grant_type);

test('sign-in through the browser stores a private encrypted session that a restart uses as it is', async () => {
  const service = await standinService();
  await withRuns(async ({ sandbox, start }) => {
    const first = await start();
    await service.reset();
    await signInThroughBrowser(first);
    const page = await mainPage(first);
    const user = await invoke(page, 'oauth_get_user');
    assert.equal(user.ok, true);
    assert.equal(user.userInfo.name, 'Test User');
    await first.stop();

    const stat = fs.statSync(sessionFile(sandbox));
    assert.equal(stat.mode & 0o777, 0o600);
    const bearer = (await service.requests('userinfo'))[0].authorization.replace('Bearer ', '');
    const refresh = (await service.requests('token'))[0];
    const text = fs.readFileSync(sessionFile(sandbox), 'utf8');
    assert.ok(bearer.length > 10);
    assert.ok(!text.includes(bearer) && !text.includes('Test User'));
    assert.ok(!first.output.includes(bearer), 'the token is not logged');
    assert.equal(refresh.params.grant_type, 'authorization_code');

    await service.reset();
    const second = await start();
    const again = await mainPage(second);
    await waitFor('the stored session', async () => (await invoke(again, 'oauth_is_authenticated')).authenticated);
    assert.deepEqual(await invoke(again, 'oauth_is_authenticated'), { ok: true, authenticated: true, tokenValid: true });
    assert.deepEqual(await tokenGrants(service), []);
  });
});

test('a due token is refreshed once at start and the rotated refresh token is stored', async () => {
  const service = await standinService();
  await withRuns(async ({ start }) => {
    // Tokens that are due at once; the schedule keeps 30 s from a fresh token.
    await service.config({ expiresIn: 300 });
    try {
      const first = await start();
      await signInThroughBrowser(first);
      await first.stop();

      await service.reset();
      const second = await start();
      const page = await mainPage(second);
      assert.equal((await invoke(page, 'oauth_is_authenticated')).authenticated, true);
      assert.deepEqual(await tokenGrants(service), ['refresh_token']);
      await second.stop();

      // The next start refreshes with the token the last refresh stored; an old one
      // would be refused.
      await service.reset();
      const third = await start();
      const next = await mainPage(third);
      assert.equal((await invoke(next, 'oauth_is_authenticated')).authenticated, true);
      const requests = await service.requests('token');
      assert.equal(requests.length, 1);
      assert.match(third.output, /OAuth session saved/);
      assert.doesNotMatch(third.output, /forcing re-login/);
    } finally {
      await service.config({ expiresIn: 3600 });
    }
  });
});

test('a refresh the service refuses ends the session: file gone, event, signed out', async () => {
  const service = await standinService();
  await withRuns(async ({ sandbox, start }) => {
    await service.config({ expiresIn: 300 });
    try {
      const app = await start({ env: { PIXTROVE_TEST_SESSION_MIN_GAP_MS: '3000' } });
      const page = await mainPage(app);
      await page.evaluate(`(async () => {
        window.lostReasons = [];
        await __APP_SHELL__.event.listen('oauth-session-lost', (e) => window.lostReasons.push(e.payload.reason));
      })()`);
      await service.script({ endpoint: 'token', status: 0, times: 1 }); // the code exchange goes through
      await service.script({ endpoint: 'token', status: 400, body: { error: 'invalid_grant' }, times: 0 });
      await signInThroughBrowser(app);
      await waitFor('the session to be lost', async () => (await page.evaluate('window.lostReasons.length')) > 0, { timeout: 20000 });
      assert.deepEqual(await page.evaluate('window.lostReasons'), ['invalidated']);
      assert.equal(fs.existsSync(sessionFile(sandbox)), false);
      assert.deepEqual(await invoke(page, 'oauth_is_authenticated'), { ok: true, authenticated: false, tokenValid: false });
      await waitFor('the sign-in overlay', () => page.evaluate('!document.getElementById("oauth-login-overlay").hidden'));
    } finally {
      await service.reset();
      await service.config({ expiresIn: 3600 });
    }
  });
});

// A store of the earlier generation, encrypted as the app's own session file.
function writeLegacyStore(sandbox, tokens) {
  const dir = dataDir(sandbox);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const userKey = crypto.randomBytes(32);
  fs.writeFileSync(path.join(dir, 'user.key'), userKey, { mode: 0o600 });
  const passphrase = crypto.createHmac('sha256', userKey).update('pixtrove oauth-session passphrase').digest('base64');
  const key = crypto.scryptSync(passphrase, 'pxsv', 32, { N: 16384, r: 8, p: 1, maxmem: 64 << 20 });
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-256-cbc', key, iv);
  const body = Buffer.concat([iv, cipher.update(JSON.stringify({ tokens })), cipher.final()]);
  const legacy = path.join(sandbox.config, 'pixtrove', 'oauth-tokens.json');
  fs.mkdirSync(path.dirname(legacy), { recursive: true });
  fs.writeFileSync(legacy, `${body.toString('base64')}\n`);
  return legacy;
}

test('a legacy store signs in once; after a sign-out a restart stays signed out', async () => {
  await withRuns(async ({ sandbox, start }) => {
    const legacy = writeLegacyStore(sandbox, {
      accessToken: 'legacy-access', refreshToken: 'legacy-refresh', expiresAt: Date.now() + 86400000,
      userInfo: { name: 'Legacy User' },
    });
    const first = await start();
    const page = await mainPage(first);
    assert.equal((await invoke(page, 'oauth_get_user')).userInfo.name, 'Legacy User');
    assert.ok(fs.existsSync(sessionFile(sandbox)));
    assert.deepEqual(await invoke(page, 'oauth_logout'), { ok: true });
    assert.equal(fs.existsSync(sessionFile(sandbox)), false);
    assert.equal(fs.existsSync(legacy), false);
    await first.stop();

    const second = await start();
    const again = await mainPage(second);
    assert.deepEqual(await invoke(again, 'oauth_get_user'), { ok: false, error: 'not_authenticated' });
  });
});

test('the region shortcut while signed out brings the window forward and asks for sign-in once', async () => {
  await withRuns(async ({ start }) => {
    const app = await start();
    const page = await mainPage(app);
    await page.evaluate(`(async () => {
      window.signInRequired = [];
      await __APP_SHELL__.event.listen('auth-sign-in-required', (e) => window.signInRequired.push(e.payload));
    })()`);
    await waitFor('the shortcuts', async () =>
      (await page.evaluate('shortcutsBridge.getRegistrationStatus()')).items.some((r) => r.id === 'selectRegion' && r.registered));
    // Minimised only once shown: a page not yet shown is hidden already, and a shortcut
    // pressed before the minimise has taken effect would be undone by it.
    await waitFor('the window shown', () => page.evaluate('document.visibilityState === "visible"'));
    await invoke(page, 'window_minimize');
    await waitFor('the window to be minimised', () => page.evaluate('document.visibilityState === "hidden"'), { timeout: 5000 }).catch(() => {});
    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+r']);
    await waitFor('the sign-in request', async () => (await page.evaluate('window.signInRequired.length')) > 0, { timeout: 10000 });
    await sleep(500);
    assert.deepEqual(await page.evaluate('window.signInRequired'), [{ source: 'hotkey' }]);
    await waitFor('the window forward', () => page.evaluate('document.visibilityState === "visible"'));
  });
});

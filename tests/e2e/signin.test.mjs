// The sign-in overlay of the main page against the stand-in web service: a new user
// signs in from the overlay through the system browser, signs out, and loses the
// session when the service refuses to renew it; the link comes back through xdg-open
// on a desktop without an opener of its own; a browser that cannot be opened is told
// at once with the address to open by hand.
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, makeSandbox, standinService, waitFor, withApp, startedMainPage } from './lib/app.mjs';

async function click(page, selector) {
  const box = await page.evaluate(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }
}

// What a person sees of the overlay and the sidebar's user block.
const screen = (page) => page.evaluate(`(() => {
  const el = (id) => document.getElementById(id);
  const shown = (id) => !el(id).hidden && getComputedStyle(el(id)).display !== 'none';
  const overlay = el('oauth-login-overlay');
  return {
    overlay: shown('oauth-login-overlay') && getComputedStyle(overlay).opacity === '1',
    button: shown('oauth-login-btn') ? el('oauth-login-btn').textContent.trim() : null,
    error: shown('oauth-login-error') ? el('oauth-error-text').textContent : null,
    footer: el('oauth-version-footer').textContent,
    name: el('sidebar-user-name').textContent,
    plan: el('sidebar-user-plan').textContent,
    role: shown('sidebar-user-role') ? el('sidebar-user-role').textContent : null,
    label: el('sidebar-user-panel').getAttribute('aria-label'),
    signOut: shown('oauth-logout-btn'),
    cloudNav: shown('nav-captures-cloud'),
  };
})()`);

const toasts = (page) => page.evaluate(`[...document.querySelectorAll('.app-toast-card')].map((c) =>
  c.className.match(/app-toast-card--(\\w+)/)[1] + ': ' + c.textContent)`);

describe('sign-in overlay', () => {
  let standin;
  let app;
  let page;
  let sessionFile;

  before(async () => {
    standin = await standinService();
    await standin.reset();
    // A new user: no stored session. The harness's browser takes the service's
    // redirect and starts the app again with the pixtrove:// address.
    app = new App({ signedIn: false, env: { LANGUAGE: 'de_DE', LANG: 'de_DE.UTF-8', LC_ALL: '', LC_MESSAGES: '' } });
    sessionFile = path.join(app.sandbox.config, 'pixtrove-app-client', 'oauth-session.json');
    await app.start();
    page = await app.page(/\/src\/index\.html/);
    await waitFor('the start-up to finish', () => page.evaluate("!document.getElementById('app-startup-curtain')"), { timeout: 20000 });
    await page.evaluate(`window.authChanges = [];
      window.addEventListener('pixtrove-auth-changed', (e) => authChanges.push(e.detail)); 1`);
  });

  after(async () => {
    if (app) {
      await app.stop();
      app.cleanup();
    }
  });

  it('covers the page of a new user and signs in through the browser', async () => {
    // The start-up session check decides after the curtain has gone; the overlay then fades in.
    await waitFor('the sign-in overlay', async () => (await screen(page)).overlay, { timeout: 20000 });
    const first = await screen(page);
    assert.equal(first.button, 'Mit Pixtrove anmelden');
    assert.match(first.footer, /^pixtrove\.app · Version \d+\.\d+\.\d+/);
    assert.deepEqual([first.name, first.plan, first.signOut, first.cloudNav], ['Gast', 'Free', false, false]);
    // The overlay takes the clicks meant for the page below.
    assert.equal(await page.evaluate(`document.elementFromPoint(innerWidth - 40, innerHeight / 2).closest('#oauth-login-overlay') !== null`), true);

    await click(page, '#oauth-login-btn');
    await waitFor('the overlay to go', async () => !(await screen(page)).overlay, { timeout: 30000 });
    assert.ok((await toasts(page)).includes('success: Erfolgreich angemeldet'));
    await waitFor('the profile in the sidebar', async () => (await screen(page)).plan === 'Pro');
    const signedIn = await screen(page);
    assert.deepEqual(
      { name: signedIn.name, plan: signedIn.plan, role: signedIn.role, signOut: signedIn.signOut, cloudNav: signedIn.cloudNav, error: signedIn.error },
      { name: 'Test User', plan: 'Pro', role: null, signOut: true, cloudNav: true, error: null },
    );
    assert.equal(signedIn.label, 'Profil: Test User, Tarif Pro');
    const changes = await page.evaluate('authChanges');
    assert.equal(changes.at(-1).loggedIn, true);
    assert.equal(typeof changes.at(-1).userInfo, 'object');

    // One visit to the service's authorize address; the session is stored privately.
    assert.equal((await standin.requests('authorize')).length, 1);
    assert.equal(fs.statSync(sessionFile).mode & 0o777, 0o600);
    assert.doesNotMatch(fs.readFileSync(sessionFile, 'utf8'), /[ar]t_[0-9a-f]{32}/);
  });

  it('signing out shows the overlay again without a toast', async () => {
    await click(page, '#oauth-logout-btn');
    await waitFor('the overlay', async () => (await screen(page)).overlay);
    const out = await screen(page);
    assert.deepEqual([out.name, out.plan, out.role, out.signOut, out.cloudNav], ['Gast', 'Free', null, false, false]);
    assert.equal(out.label, 'Profil');
    // The button keeps the short label it took at the click.
    assert.equal(out.button, 'Anmelden');
    assert.equal((await page.evaluate('authChanges')).at(-1).loggedIn, false);
    assert.equal(fs.existsSync(sessionFile), false);
    assert.equal((await toasts(page)).some((toast) => toast.startsWith('danger')), false);
  });

  it('a session the service refuses to renew brings the overlay and its toast', async () => {
    // Tokens that are due for renewal at once; the renewal is refused.
    await standin.config({ expiresIn: 305 });
    await click(page, '#oauth-login-btn');
    await waitFor('signed in again', async () => (await screen(page)).signOut, { timeout: 30000 });
    await standin.script({ endpoint: 'token', status: 400, body: { error: 'invalid_grant' }, times: 10 });

    await waitFor('the session-lost toast', async () =>
      (await toasts(page)).includes('danger: Deine Sitzung ist abgelaufen. Bitte melde dich erneut an.'), { timeout: 90000 });
    await waitFor('the overlay', async () => (await screen(page)).overlay);
    const lost = await screen(page);
    assert.deepEqual([lost.name, lost.signOut, lost.cloudNav], ['Gast', false, false]);
    assert.equal(fs.existsSync(sessionFile), false);
  });

  it('a token holding a line break is a failed sign-in: nothing stored, nothing sent with it', async () => {
    await standin.reset();
    await standin.config({ expiresIn: 3600 });
    await standin.script({
      endpoint: 'token', status: 200,
      body: { access_token: 'abc\r\nX-Evil: injected', refresh_token: 'rt\u0000\u001b', expires_in: 3600 },
    });
    await click(page, '#oauth-login-btn');
    await waitFor('the failure shown', async () => (await screen(page)).error !== null, { timeout: 30000 });
    assert.equal((await screen(page)).error, 'Die Anmeldung ist fehlgeschlagen. Bitte versuche es erneut.');
    assert.match(app.output, /No access_token in token response/);
    assert.equal((await screen(page)).signOut, false);
    assert.equal(fs.existsSync(sessionFile), false);
    const authenticated = await page.evaluate(`__APP_SHELL__.core.invoke('oauth_is_authenticated')`);
    assert.equal(authenticated.authenticated, false);
    // The token never went out: no request after the exchange, none with the forged header.
    const requests = await standin.requests();
    assert.deepEqual(requests.filter((r) => !['authorize', 'token', 'control'].includes(r.endpoint)), []);
    assert.equal(requests.some((r) => r.headers.some((h) => h.toLowerCase() === 'x-evil')), false);
    assert.equal(requests.filter((r) => r.endpoint === 'token').length, 1);
  });

  it('a failing service shows the sign-in failure in the interface language and logs the service\'s own text', async () => {
    await standin.reset();
    await standin.script({ endpoint: 'token', status: 500, body: { error: 'boom', detail: 'db down' } });
    await click(page, '#oauth-login-btn');
    await waitFor('the failure shown', async () => (await screen(page)).error !== null, { timeout: 30000 });
    assert.equal((await screen(page)).error, 'Die Anmeldung ist fehlgeschlagen. Bitte versuche es erneut.');
    // The raw text is for the log only, never the overlay.
    await waitFor('the cause in the log', () => /OAuth callback error: Token exchange failed \(500\): .*db down/.test(app.output));
    // A change of the language (as the language menu makes it) re-translates the shown failure.
    const changed = await page.evaluate(`window.i18n.setLocale('en').then(() => true, (e) => String(e))`);
    assert.equal(changed, true);
    await waitFor('the English failure', async () => (await screen(page)).error === 'Sign-in failed. Please try again.');
  });
});

const installEntry = fileURLToPath(new URL('../../scripts/install-desktop-entry', import.meta.url));
// No desktop of its own: xdg-open takes its generic road, as under openbox or i3.
const noDesktop = { XDG_CURRENT_DESKTOP: '', DESKTOP_SESSION: '', KDE_FULL_SESSION: '', GNOME_DESKTOP_SESSION_ID: '' };

test('the sign-in link comes back through xdg-open on a desktop without an opener of its own', async () => {
  const sandbox = makeSandbox();
  // The executable's folder holds a space; the entry must still start it.
  const folder = path.join(sandbox.root, 'my apps');
  fs.mkdirSync(folder);
  const launcher = path.join(folder, 'pixtrove');
  const started = path.join(sandbox.root, 'started-through-entry');
  fs.writeFileSync(launcher, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${started}'\nexec '${process.env.PIXTROVE_BIN}' "$@"\n`,
    { mode: 0o755 });
  const entryEnv = { ...process.env, ...noDesktop, HOME: sandbox.home, XDG_DATA_HOME: sandbox.data, XDG_CONFIG_HOME: sandbox.config };
  execFileSync(installEntry, [launcher], { env: entryEnv, stdio: ['ignore', 'ignore', 'inherit'] });
  const entry = fs.readFileSync(path.join(sandbox.data, 'applications', 'pixtrove.desktop'), 'utf8');
  const exec = entry.match(/^Exec=(.*)$/m)[1];
  assert.match(exec, /^[^\s"']+ %u$/, 'one plain word and the address');
  assert.equal(fs.realpathSync(exec.split(' ')[0]), launcher);
  assert.equal(execFileSync('xdg-mime', ['query', 'default', 'x-scheme-handler/pixtrove'], { env: entryEnv, encoding: 'utf8' }).trim(),
    'pixtrove.desktop');

  const env = { ...noDesktop, PIXTROVE_TEST_LINK_OPENER: 'xdg-open' };
  await withApp({ sandbox, signedIn: false, env }, async (app) => {
    const page = await startedMainPage(app);
    await waitFor('the sign-in overlay', async () => (await screen(page)).overlay, { timeout: 20000 });
    await click(page, '#oauth-login-btn');
    await waitFor('signed in', async () => (await screen(page)).signOut, { timeout: 30000 });
    assert.match(fs.readFileSync(started, 'utf8'), /^pixtrove:\/\/auth\/callback\?code=/, 'the entry started the hand-off');
    assert.doesNotMatch(app.output, /xdg-open: .*(Permission denied|no method)/);
  });
});

test('a browser that cannot be opened is told at once, in the interface language, with the address', async () => {
  const env = { PIXTROVE_TEST_BROWSER_EXIT: '3', LANGUAGE: 'de_DE', LANG: 'de_DE.UTF-8', LC_ALL: '', LC_MESSAGES: '' };
  await withApp({ signedIn: false, env }, async (app) => {
    const page = await startedMainPage(app);
    await waitFor('the sign-in overlay', async () => (await screen(page)).overlay, { timeout: 20000 });
    await click(page, '#oauth-login-btn');
    const seen = await waitFor('the failure shown', async () => {
      const now = await screen(page);
      return now.error ? { ...now, address: await page.evaluate(`document.getElementById('oauth-error-address')?.textContent`) } : null;
    }, { timeout: 10000 });
    assert.equal(seen.error, 'Der Browser konnte nicht geöffnet werden. Öffne diese Adresse in deinem Browser:');
    assert.match(seen.address, new RegExp(`^${app.service.baseUrl.replace(/[.]/g, '\\.')}/api/oauth/authorize\\?.*state=`));
    assert.equal(seen.button, 'Erneut anmelden');
    assert.match(app.output, /OAuth login error: Failed to open the authorization page in the browser: .*exited with status 3/);

    // The sign-in still waits: the address opened by hand signs in.
    const res = await fetch(seen.address, { redirect: 'manual' });
    const link = res.headers.get('location');
    execFileSync(app.bin, [link], { env: app.env(), stdio: 'ignore' });
    await waitFor('signed in by hand', async () => (await screen(page)).signOut, { timeout: 30000 });
  });
});

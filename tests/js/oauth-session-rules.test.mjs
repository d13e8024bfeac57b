// The session client's rules: the sidebar's user block from the web service's user
// information (with the shipped texts), the footer line, the start-up check against
// fake bridge answers, and the sign-in attempt's timers on a fake clock.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const rules = require(path.join(root, 'frontend/src/main/oauth-session-rules.js'));
const { flattenBundle, fillPlaceholders } = require(path.join(root, 'frontend/src/main/i18n-client.js'));

function translator(code) {
  const flat = flattenBundle(JSON.parse(fs.readFileSync(path.join(root, `locales/${code}.json`), 'utf8')));
  return (key, vars) => (flat.has(key) ? fillPlaceholders(flat.get(key), vars) : key);
}
const de = translator('de');
const en = translator('en');

const view = (value, t = en) => rules.sidebarView(rules.normalizeUserInfo(value), t);

// Timers that run only when the test moves the clock.
class FakeClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
  }
  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(id) {
    this.timers.delete(id);
  }
  advanceTo(time) {
    for (;;) {
      const due = [...this.timers.entries()].filter(([, timer]) => timer.at <= time).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = time;
  }
}

describe('sidebar user block', () => {
  it('shows a guest for anything that is not user information', () => {
    for (const value of [null, undefined, 'Ada', 42, ['Ada']]) {
      assert.equal(rules.normalizeUserInfo(value), null);
      assert.deepEqual(view(value, de), {
        signedIn: false, name: 'Gast', plan: 'Free', role: '', avatar: '', ariaLabel: 'Profil',
      });
    }
  });

  it('takes the name from the first usable field, trimmed', () => {
    const cases = [
      [{ name: '  Ada Lovelace  ', email: 'ada@example.org' }, 'Ada Lovelace'],
      [{ name: '   ', displayName: 'Ada L.' }, 'Ada L.'],
      [{ fullName: 'Ada King', given_name: 'Ada' }, 'Ada King'],
      [{ given_name: 'Ada', preferred_username: 'ada' }, 'Ada'],
      [{ preferred_username: 'ada_l', email: 'ada@example.org' }, 'ada_l'],
      [{ username: 'ada', email: 'ada@example.org' }, 'ada'],
      [{ email: ' ada@example.org ' }, 'ada@example.org'],
      [{ name: 7, email: '' }, 'Guest'],
      [{ user: { displayName: 'From Profile', username: 'fp' }, name: 'Top Level' }, 'From Profile'],
      [{ user: { email: 'only@example.org' } }, 'only@example.org'],
    ];
    for (const [info, name] of cases) assert.equal(view(info).name, name, JSON.stringify(info));
  });

  it('names plans and roles, looking up known roles in the bundle', () => {
    const cases = [
      [{ plan: '' }, 'Free', ''],
      [{ plan: ' free ', role: 'user' }, 'Free', ''],
      [{ plan: 'premium', role: ' MEMBER ' }, 'Premium', ''],
      [{ plan: 'Pro', role: 'admin' }, 'Pro', 'Administrator'],
      [{ plan: 'team', role: 'super admin' }, 'Team', 'Super administrator'],
      [{ plan: 'ENTERPRISE plus', role: 'super_ADMIN' }, 'Enterprise plus', 'Super administrator'],
      [{ plan: 3, role: 'billing  manager' }, 'Free', 'Billing Manager'],
      [{ role: '__' }, 'Free', ''],
      [{ user: { plan: 'team', role: 'moderator' } }, 'Team', 'Moderator'],
    ];
    for (const [info, plan, role] of cases) {
      const shown = view(info);
      assert.deepEqual([shown.plan, shown.role], [plan, role], JSON.stringify(info));
    }
    assert.equal(view({ role: 'admin' }, de).role, 'Administrator');
  });

  it('labels the block with name, plan and role when there is one', () => {
    assert.equal(view({ name: 'Ada', plan: 'pro', role: 'admin' }, de).ariaLabel, 'Profil: Ada, Tarif Pro, Rolle Administrator');
    assert.equal(view({ name: 'Ada', role: 'member' }, en).ariaLabel, 'Profile: Ada, Free plan');
    assert.equal(view({ name: 'Ada' }).signedIn, true);
  });

  it('shows only web addresses as the avatar, preferring the profile', () => {
    const cases = [
      [{ picture: 'https://cdn.example.org/a.png' }, 'https://cdn.example.org/a.png'],
      [{ user: { avatarUrl: '  ', avatar: ' https://cdn.example.org/b.png ' } }, 'https://cdn.example.org/b.png'],
      [{ user: { avatarUrl: 'http://127.0.0.1:9/c.png' }, picture: 'https://x.example/d.png' }, 'http://127.0.0.1:9/c.png'],
      [{ user: { name: 'no picture' }, avatar: 'https://cdn.example.org/top.png' }, 'https://cdn.example.org/top.png'],
      [{ picture: 'javascript:alert(1)' }, ''],
      [{ picture: 'file:///etc/passwd' }, ''],
      [{ picture: 'asset://localhost/%2Fhome%2Fa.png' }, ''],
      [{ picture: '/relative.png' }, ''],
      [{ picture: 12 }, ''],
    ];
    for (const [info, avatar] of cases) assert.equal(view(info).avatar, avatar, JSON.stringify(info));
  });

  it('normalises a copy with the usual keys and leaves the value alone', () => {
    const profile = { user: { displayName: ' Ada ', username: ' ada ', avatar: 'https://a.example/p.png', plan: 'pro', role: 'admin' } };
    const before = structuredClone(profile);
    const info = rules.normalizeUserInfo(profile);
    assert.deepEqual(profile, before);
    assert.deepEqual(
      { ...info, user: undefined },
      {
        user: undefined, name: 'Ada', username: 'ada', preferred_username: 'ada', picture: 'https://a.example/p.png',
        avatar: 'https://a.example/p.png', avatarUrl: 'https://a.example/p.png', plan: 'pro', role: 'admin',
      },
    );
    assert.equal(rules.normalizeUserInfo({ username: 'new', preferred_username: 'kept' }).preferred_username, 'kept');
    assert.equal(rules.normalizeUserInfo({ username: 'new', preferred_username: ' ' }).preferred_username, 'new');
  });
});

describe('footer line', () => {
  it('names the site, the version and a channel when there is one', () => {
    const cases = [
      [{ appVersion: ' 1.4.0 ', releaseChannel: '' }, 'pixtrove.app · Version 1.4.0'],
      [{ appVersion: '1.4.0', releaseChannel: ' beta ' }, 'pixtrove.app · Version 1.4.0 (beta)'],
      [{ appVersion: '  ' }, 'pixtrove.app · Version -'],
      [{ appVersion: 14, releaseChannel: null }, 'pixtrove.app · Version -'],
      [null, 'pixtrove.app · Version -'],
    ];
    for (const [context, line] of cases) assert.equal(rules.versionLine(context, de), line, JSON.stringify(context));
  });
});

describe('start-up session check', () => {
  // A bridge whose methods answer from `answers` (a value, an Error to throw) and record the calls.
  function fakeBridges(answers) {
    const calls = [];
    const method = (name) => async () => {
      calls.push(name);
      const answer = answers[name];
      if (answer instanceof Error) throw answer;
      return answer;
    };
    const oauth = Object.fromEntries(['checkPending', 'isAuthenticated', 'ensureValid', 'getUser'].map((n) => [n, method(n)]));
    return { oauth, desktopApi: { getProfile: method('getProfile') }, calls };
  }
  const alice = { name: 'Alice' };
  const profile = { user: { displayName: 'Alice P.' } };
  const noPkce = { ok: false, error: 'No PKCE session found - authentication flow expired' };
  const idle = { ok: true, pending: false };
  const valid = { ok: true, authenticated: true, tokenValid: true };
  const spent = { ok: true, authenticated: true, tokenValid: false };

  const cases = [
    ['a sign-in completed by link, with the profile',
      { checkPending: { ok: true, userInfo: alice, desktopProfileFetchedValid: false }, getProfile: { ok: true, data: profile } },
      { info: profile }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile', 'getProfile']],
    ['a stored session with a valid token, profile refused',
      { checkPending: noPkce, isAuthenticated: valid, getUser: { ok: true, userInfo: alice }, getProfile: new Error('offline') },
      { info: alice }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']],
    ['a profile answer without data',
      { checkPending: idle, isAuthenticated: valid, getUser: { ok: true, userInfo: alice }, getProfile: { ok: true } },
      { info: alice }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']],
    ['a spent token the service refuses to renew',
      { checkPending: idle, isAuthenticated: spent, ensureValid: { ok: false, tokenValid: false, code: 'unauthenticated' } },
      { info: null }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile', 'ensureValid']],
    ['a spent token that cannot be renewed for now',
      { checkPending: idle, isAuthenticated: spent, ensureValid: { ok: false, tokenValid: false, code: 'transient' },
        getUser: { ok: true, userInfo: alice }, getProfile: { ok: false } },
      { info: alice }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile', 'ensureValid']],
    ['a session without user information',
      { checkPending: idle, isAuthenticated: valid, getUser: { ok: true, userInfo: null } },
      { info: null }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']],
    ['no session',
      { checkPending: idle, isAuthenticated: { ok: true, authenticated: false, tokenValid: false } },
      { info: null }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']],
    ['a call that throws',
      { checkPending: idle, isAuthenticated: new Error('bridge gone') },
      { info: null }, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']],
  ];
  for (const [name, answers, outcome, order] of cases) {
    it(name, async () => {
      const { oauth, desktopApi, calls } = fakeBridges(answers);
      const logged = [];
      assert.deepEqual(await rules.checkStartupSession(oauth, desktopApi, (...line) => logged.push(line)), outcome);
      assert.deepEqual(calls, order);
      assert.equal(logged.length, answers.isAuthenticated instanceof Error ? 1 : 0);
    });
  }

  it('asks the four reads before the first answer; a sign-in by link asks its profile again', async () => {
    const calls = [];
    const gates = [];
    const gated = (name, answer) => () => {
      calls.push(name);
      return new Promise((resolve) => gates.push(() => resolve(answer)));
    };
    const profileAnswers = [{ ok: false, error: 'not signed in yet' }, { ok: true, data: profile }];
    const oauth = {
      checkPending: gated('checkPending', { ok: true, userInfo: alice }),
      isAuthenticated: gated('isAuthenticated', valid),
      getUser: gated('getUser', { ok: true, userInfo: alice }),
    };
    const desktopApi = { getProfile: () => gated('getProfile', profileAnswers.shift())() };
    const outcome = rules.checkStartupSession(oauth, desktopApi, () => {});
    const settle = () => new Promise((resolve) => setImmediate(resolve));
    await settle();
    assert.deepEqual(calls, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']);
    gates.splice(0).forEach((open) => open());
    await settle();
    assert.deepEqual(calls.slice(4), ['getProfile']);
    gates.splice(0).forEach((open) => open());
    assert.deepEqual(await outcome, { info: profile });
  });

  it('uses the reads asked before set-up instead of asking again', async () => {
    const { oauth, desktopApi, calls } = fakeBridges({
      checkPending: idle, isAuthenticated: valid, getUser: { ok: true, userInfo: alice }, getProfile: { ok: false },
    });
    const asked = rules.askStartupSessionReads(oauth);
    assert.deepEqual(calls, ['checkPending', 'isAuthenticated', 'getUser']);
    assert.deepEqual(await rules.checkStartupSession(oauth, desktopApi, () => {}, asked), { info: alice });
    assert.deepEqual(calls, ['checkPending', 'isAuthenticated', 'getUser', 'getProfile']);
  });

  it('takes the user information of a success event, else the payload', () => {
    assert.deepEqual(rules.successInfo({ userInfo: alice }), alice);
    assert.deepEqual(rules.successInfo({ userInfo: null, name: 'x' }), { userInfo: null, name: 'x' });
    assert.deepEqual(rules.successInfo({ name: 'x' }), { name: 'x' });
  });
});

describe('sign-in attempt timers', () => {
  function attemptsOnClock() {
    const clock = new FakeClock();
    const log = [];
    const attempts = rules.createLoginAttempts(clock, {
      onCancelOffered: (attempt) => log.push(['cancel offered', attempt, clock.now]),
      onTimedOut: (attempt) => log.push(['timed out', attempt, clock.now]),
    });
    return { clock, log, attempts };
  }

  it('offers a cancel after 60 s and times out after 5 minutes', () => {
    const { clock, log, attempts } = attemptsOnClock();
    const attempt = attempts.start();
    assert.equal(attempts.inProgress, true);
    clock.advanceTo(59999);
    assert.deepEqual(log, []);
    clock.advanceTo(60000);
    assert.deepEqual(log, [['cancel offered', attempt, 60000]]);
    clock.advanceTo(299999);
    assert.equal(attempts.inProgress, true);
    clock.advanceTo(300000);
    assert.deepEqual(log.at(-1), ['timed out', attempt, 300000]);
    assert.equal(attempts.inProgress, false);
    assert.equal(clock.timers.size, 0);
  });

  it('a new click makes the timers of the old attempt harmless', () => {
    const { clock, log, attempts } = attemptsOnClock();
    attempts.start();
    clock.advanceTo(30000);
    const second = attempts.start();
    clock.advanceTo(400000);
    assert.deepEqual(log, [['cancel offered', second, 90000], ['timed out', second, 330000]]);
  });

  it('a cancel ends the attempt once; its time-out never fires', () => {
    const { clock, log, attempts } = attemptsOnClock();
    const attempt = attempts.start();
    clock.advanceTo(60000);
    assert.equal(attempts.cancel(attempt), true);
    assert.equal(attempts.inProgress, false);
    assert.equal(attempts.cancel(attempt), false);
    clock.advanceTo(600000);
    assert.deepEqual(log, [['cancel offered', attempt, 60000]]);
    // A stale cancel does not end a newer attempt.
    const next = attempts.start();
    assert.equal(attempts.cancel(attempt), false);
    assert.equal(attempts.inProgress, true);
    assert.equal(attempts.isCurrent(next), true);
  });

  it('an outcome before 60 s leaves nothing to cancel or time out', () => {
    const { clock, log, attempts } = attemptsOnClock();
    attempts.start();
    clock.advanceTo(1000);
    assert.equal(attempts.finish(), true);
    assert.equal(attempts.finish(), false);
    clock.advanceTo(600000);
    assert.deepEqual(log, []);
  });

  it('a session loss stops the time-out but keeps the attempt open', () => {
    const { clock, log, attempts } = attemptsOnClock();
    const attempt = attempts.start();
    clock.advanceTo(5000);
    attempts.stopTimeout();
    clock.advanceTo(600000);
    assert.equal(attempts.inProgress, true);
    assert.deepEqual(log, [['cancel offered', attempt, 60000]]);
  });

  it('the visibility re-check runs once, 400 ms after the last trigger', () => {
    const clock = new FakeClock();
    let runs = 0;
    const trigger = rules.createRestartingTimer(clock, rules.VISIBLE_RECHECK_MS, () => runs++);
    trigger();
    clock.advanceTo(300);
    trigger();
    clock.advanceTo(699);
    assert.equal(runs, 0);
    clock.advanceTo(700);
    assert.equal(runs, 1);
    trigger();
    clock.advanceTo(5000);
    assert.equal(runs, 2);
  });
});

'use strict';
// Rules of the sign-in overlay that need no page: the start-up session check, how
// the web service's user information becomes the sidebar's user block, the footer's
// version line, and the timers of one sign-in attempt. The clock and the bridge
// objects are passed in, so tests can run them on a fake clock and fake answers.
// Installs `window.pixtroveSessionRules`; under Node it exports the same for tests.
(function (root) {
  const LOGIN_CANCEL_OFFER_MS = 60000;
  const LOGIN_TIMEOUT_MS = 300000;
  const VISIBLE_RECHECK_MS = 400;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // A string that is not blank, trimmed; else ''.
  const textOf = (value) => (typeof value === 'string' ? value.trim() : '');

  const firstText = (...values) => {
    for (const value of values) {
      const text = textOf(value);
      if (text) return text;
    }
    return '';
  };

  const capitalize = (word) => (word ? word.charAt(0).toUpperCase() + word.slice(1).toLowerCase() : '');

  // Only web addresses become an avatar's source: the service's answer decides the
  // text, and the page must not load local or script addresses because of it.
  function avatarAddress(value) {
    const text = textOf(value);
    if (!text) return '';
    try {
      const url = new URL(text);
      return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '';
    } catch {
      return '';
    }
  }

  // The user information as the sidebar keeps it: a shallow copy with the usual
  // keys filled from `user` (the desktop profile's shape) or from the top level.
  function normalizeUserInfo(value) {
    if (!isObject(value)) return null;
    const copy = { ...value };
    const u = isObject(copy.user) ? copy.user : copy;
    const set = (key, text) => {
      if (text) copy[key] = text;
    };
    set('name', firstText(u.displayName, u.fullName, u.name));
    const username = textOf(u.username);
    set('username', username);
    if (!textOf(copy.preferred_username)) set('preferred_username', username);
    set('email', textOf(u.email));
    const picture = firstText(u.avatarUrl, u.avatar, u.picture);
    for (const key of ['picture', 'avatar', 'avatarUrl']) set(key, picture);
    set('plan', textOf(u.plan));
    set('role', textOf(u.role));
    return copy;
  }

  function planLabel(plan, t) {
    const code = textOf(plan).toUpperCase();
    if (code === '' || code === 'FREE') return t('sidebarFooter.planFree');
    if (code === 'PREMIUM') return t('sidebarFooter.planPremium');
    if (code === 'PRO') return t('sidebarFooter.planPro');
    return capitalize(textOf(plan));
  }

  // '' when the role is not worth a line (none, an ordinary user or member).
  function roleLabel(role, t) {
    const code = textOf(role).toUpperCase().replace(/\s+/g, '_');
    if (code === '' || code === 'USER' || code === 'MEMBER') return '';
    const parts = code.split('_').filter(Boolean).map(capitalize);
    if (!parts.length) return '';
    const key = `sidebarFooter.role${parts.join('')}`;
    const text = t(key);
    return text && text !== key ? text : parts.join(' ');
  }

  // What the sidebar's user block shows for `info` (already normalised), or for a guest.
  function sidebarView(info, t) {
    if (!isObject(info)) {
      return {
        signedIn: false,
        name: t('sidebarFooter.userDisplayName'),
        plan: t('sidebarFooter.planFree'),
        role: '',
        avatar: '',
        ariaLabel: t('sidebarFooter.profileAria'),
      };
    }
    const u = isObject(info.user) ? info.user : info;
    const name = firstText(u.name, u.displayName, u.fullName, u.given_name, u.preferred_username, u.username, u.email)
      || t('sidebarFooter.userDisplayName');
    const plan = planLabel(u.plan, t);
    const role = roleLabel(u.role, t);
    const avatar = avatarAddress(firstText(u.picture, u.avatar, u.avatarUrl, info.picture, info.avatar, info.avatarUrl));
    const ariaLabel = role
      ? t('sidebarFooter.profileAriaWithRole', { name, plan, role })
      : t('sidebarFooter.profileAriaNamed', { name, plan });
    return { signedIn: true, name, plan, role, avatar, ariaLabel };
  }

  // `context` is the start-up context, or null when it could not be read.
  function versionLine(context, t) {
    const site = t('oauth.productSite');
    const version = (isObject(context) && textOf(context.appVersion)) || '-';
    const channel = isObject(context) ? textOf(context.releaseChannel) : '';
    return channel
      ? t('oauth.versionLineChannel', { site, version, channel })
      : t('oauth.versionLine', { site, version });
  }

  // The user information an "oauth-success" payload carries.
  function successInfo(payload) {
    return isObject(payload) && payload.userInfo !== undefined && payload.userInfo !== null ? payload.userInfo : payload;
  }

  const present = (value) => value !== undefined && value !== null;

  // Asked now, not a microtask later: the page's other blocks are set up meanwhile.
  function ask(fn) {
    let answer;
    try {
      answer = Promise.resolve(fn());
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.catch(() => {});
    return answer;
  }

  // The check's reads that change nothing the page listens to: asked as soon as the
  // page's scripts run, beside its locale start-up. (A refresh that loses the session
  // tells the page so by an event, so `ensureValid` and the profile wait for set-up.)
  function askStartupSessionReads(oauth) {
    return {
      pendingRead: ask(() => oauth.checkPending()),
      statusRead: ask(() => oauth.isAuthenticated()),
      userRead: ask(() => oauth.getUser()),
    };
  }

  const askProfile = (desktopApi) =>
    (desktopApi && typeof desktopApi.getProfile === 'function' ? desktopApi.getProfile() : null);

  // The desktop profile when it answers, else `info`. `profileRead`: the answer when
  // it was already asked for.
  async function preferDesktopProfile(info, desktopApi, profileRead) {
    try {
      const answer = await (profileRead || askProfile(desktopApi));
      if (isObject(answer) && answer.ok === true && present(answer.data)) return answer.data;
    } catch {
      /* the profile only enriches the sidebar */
    }
    return info;
  }

  // Whether a session exists at start-up: { info } when signed in, { info: null }
  // when not (the overlay is shown). A sign-in that a link completed before the page
  // was ready comes first; a token that the back end cannot renew counts as signed
  // out, one it could not renew for now (offline) does not. The reads are asked at once
  // (each is a round trip through the busy start-up) and their answers used in this
  // order: only the first can change the session, and a sign-in it completes leaves the
  // others unused; that sign-in's profile is asked for again, as the early ask came
  // before its tokens.
  // `asked`: the three reads of `askStartupSessionReads` when they were asked earlier.
  async function checkStartupSession(oauth, desktopApi, log, asked) {
    const { pendingRead, statusRead, userRead } = asked || askStartupSessionReads(oauth);
    try {
      const profileRead = ask(() => askProfile(desktopApi));
      const pending = await pendingRead;
      if (isObject(pending) && pending.ok === true && present(pending.userInfo)) {
        return { info: await preferDesktopProfile(pending.userInfo, desktopApi) };
      }
      const status = await statusRead;
      if (isObject(status) && status.authenticated === true) {
        if (status.tokenValid === false) {
          const valid = await oauth.ensureValid();
          if (isObject(valid) && valid.ok === false && valid.code === 'unauthenticated') return { info: null };
        }
        const user = await userRead;
        if (isObject(user) && user.ok === true && present(user.userInfo)) {
          return { info: await preferDesktopProfile(user.userInfo, desktopApi, profileRead) };
        }
      }
    } catch (error) {
      log('Failed to check auth status:', error);
    }
    return { info: null };
  }

  // One sign-in attempt at a time: after 60 s without an outcome the user may cancel
  // it, after 5 minutes it times out. Every click starts a new attempt; the timers
  // of an older one do nothing. `clock` is { setTimeout, clearTimeout }.
  function createLoginAttempts(clock, { onCancelOffered, onTimedOut }) {
    let loginInProgress = false;
    let currentLoginAttempt = 0;
    let pendingLoginTimeout = null;

    const clearLoginTimeout = () => {
      if (pendingLoginTimeout !== null) clock.clearTimeout(pendingLoginTimeout);
      pendingLoginTimeout = null;
    };

    return {
      get inProgress() {
        return loginInProgress;
      },
      isCurrent: (attempt) => attempt === currentLoginAttempt,
      start() {
        clearLoginTimeout();
        loginInProgress = true;
        currentLoginAttempt += 1;
        const attempt = currentLoginAttempt;
        // An attempt that already failed has nothing left to cancel.
        clock.setTimeout(() => {
          if (attempt === currentLoginAttempt && loginInProgress) onCancelOffered(attempt);
        }, LOGIN_CANCEL_OFFER_MS);
        pendingLoginTimeout = clock.setTimeout(() => {
          if (attempt !== currentLoginAttempt) return;
          pendingLoginTimeout = null;
          loginInProgress = false;
          onTimedOut(attempt);
        }, LOGIN_TIMEOUT_MS);
        return attempt;
      },
      // True when `attempt` was the current one and is now cancelled.
      cancel(attempt) {
        if (attempt !== currentLoginAttempt) return false;
        currentLoginAttempt += 1;
        loginInProgress = false;
        clearLoginTimeout();
        return true;
      },
      // Success or failure; answers whether an attempt was in progress.
      finish() {
        const wasInProgress = loginInProgress;
        loginInProgress = false;
        clearLoginTimeout();
        return wasInProgress;
      },
      // A session loss during an attempt stops its time-out; the attempt stays open
      // for the browser's answer.
      stopTimeout: clearLoginTimeout,
    };
  }

  // Runs `fn` once `ms` after the last of a burst of triggers.
  function createRestartingTimer(clock, ms, fn) {
    let timer = null;
    return () => {
      if (timer !== null) clock.clearTimeout(timer);
      timer = clock.setTimeout(() => {
        timer = null;
        fn();
      }, ms);
    };
  }

  const rules = {
    LOGIN_CANCEL_OFFER_MS,
    LOGIN_TIMEOUT_MS,
    VISIBLE_RECHECK_MS,
    isObject,
    normalizeUserInfo,
    planLabel,
    roleLabel,
    sidebarView,
    versionLine,
    successInfo,
    checkStartupSession,
    askStartupSessionReads,
    createLoginAttempts,
    createRestartingTimer,
  };

  if (typeof module === 'object' && module && module.exports) module.exports = rules;
  else if (root) root.pixtroveSessionRules = rules;
})(typeof window !== 'undefined' ? window : null);

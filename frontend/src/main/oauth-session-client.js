// The main page's session client: the sign-in overlay that covers the page until a
// session exists, the sidebar's user block, sign-out, and the window events that
// tell the page's other blocks about sign-in changes ("pixtrove-auth-changed",
// "pixtrove-session-dismiss-modals"). The rules it follows are in
// oauth-session-rules.js; this file only binds them to the page.
(function () {
  'use strict';

  const SIGNED_IN_TOAST_MS = 3400;
  const SESSION_LOST_TOAST_MS = 5600;
  const OVERLAY_FADE_MS = 300;
  const CLOUD_PANEL = 'captures-cloud';

  const rules = window.pixtroveSessionRules;
  const startupReads = window.oauthBridge ? rules.askStartupSessionReads(window.oauthBridge) : null;
  // The footer's first version line, asked beside them.
  let startupContext =
    window.appInfo && typeof window.appInfo.getStartupUiContext === 'function'
      ? askNow(() => window.appInfo.getStartupUiContext())
      : null;
  const messageOf = (error) => {
    const text = error && typeof error === 'object' ? error.message : error;
    return typeof text === 'string' ? text.trim() : '';
  };

  function applyTexts(scope) {
    if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(scope);
  }

  function initOAuth() {
    const oauth = window.oauthBridge;
    if (!oauth) {
      console.log('OAuth bridge not available');
      return;
    }
    const el = {};
    const ids = {
      overlay: 'oauth-login-overlay',
      button: 'oauth-login-btn',
      loading: 'oauth-login-loading',
      errorBox: 'oauth-login-error',
      errorText: 'oauth-error-text',
      footer: 'oauth-version-footer',
      userPanel: 'sidebar-user-panel',
      userName: 'sidebar-user-name',
      userPlan: 'sidebar-user-plan',
      userRole: 'sidebar-user-role',
      avatarImg: 'sidebar-user-avatar-img',
      avatarFallback: 'sidebar-user-avatar-fallback',
      logout: 'oauth-logout-btn',
      navCloud: 'nav-captures-cloud',
    };
    for (const [name, id] of Object.entries(ids)) {
      el[name] = byId(id);
      if (!el[name]) {
        console.warn(`[oauth] missing element #${id}`);
        return;
      }
    }

    let cachedUserInfo = null;
    let signedIn = false;
    let hideTimer = null;

    /* Overlay */

    const setLoading = (loading) => {
      el.button.hidden = loading;
      el.loading.hidden = !loading;
    };

    // Kept as a key, as the button's label, so a language change re-translates it.
    const showError = (key) => {
      const address = byId('oauth-error-address');
      if (address) address.remove();
      el.errorText.setAttribute('data-i18n', key);
      el.errorText.textContent = t(key);
      el.errorBox.hidden = false;
      setLoading(false);
    };

    // The label is kept as a key so a language change re-translates it.
    const setButtonLabel = (key) => {
      const label = document.createElement('span');
      label.setAttribute('data-i18n', key);
      label.textContent = t(key);
      el.button.replaceChildren(label);
    };

    const removeCancelButton = () => {
      const cancel = byId('oauth-login-cancel');
      if (cancel) cancel.remove();
    };

    async function rebuildFooter() {
      let context = null;
      const asked = startupContext;
      startupContext = null;
      try {
        const info = window.appInfo;
        context = asked ? await asked
          : info && typeof info.getStartupUiContext === 'function' ? await info.getStartupUiContext() : null;
      } catch {
        context = null;
      }
      el.footer.textContent = rules.versionLine(context, t);
    }

    /* Sidebar */

    function showAvatar(address) {
      const img = el.avatarImg;
      img.onerror = null;
      if (address) {
        img.referrerPolicy = 'no-referrer';
        // An address that does not load leaves the fallback icon, not a broken image.
        img.onerror = () => showAvatar('');
        img.src = address;
        img.hidden = false;
        el.avatarFallback.hidden = true;
      } else {
        img.removeAttribute('src');
        img.hidden = true;
        el.avatarFallback.hidden = false;
      }
    }

    function renderSidebar(info) {
      const view = rules.sidebarView(info, t);
      el.userName.textContent = view.name;
      el.userPlan.textContent = view.plan;
      el.userRole.textContent = view.role;
      el.userRole.hidden = !view.role;
      showAvatar(view.avatar);
      el.userPanel.setAttribute('aria-label', view.ariaLabel);
      el.logout.hidden = !view.signedIn;
      if (view.signedIn) {
        el.logout.setAttribute('title', t('sidebarFooter.logoutTitle'));
        el.logout.setAttribute('aria-label', t('sidebarFooter.logoutAria'));
      }
    }

    function fillSidebarSignedIn(value) {
      const info = rules.normalizeUserInfo(value);
      if (!info) return;
      cachedUserInfo = info;
      renderSidebar(info);
    }

    function fillSidebarGuest() {
      cachedUserInfo = null;
      renderSidebar(null);
    }

    /* Sign-in state */

    function announceSignIn(loggedIn, info) {
      signedIn = loggedIn;
      el.navCloud.hidden = !loggedIn;
      const cloudPanel = document.querySelector(`.main-content-panel[data-panel="${CLOUD_PANEL}"]`);
      if (!loggedIn && cloudPanel && !cloudPanel.hidden) showPanel('captures');
      window.dispatchEvent(new CustomEvent('pixtrove-auth-changed', {
        detail: { loggedIn, userInfo: rules.isObject(info) ? info : null },
      }));
    }

    function showOverlay() {
      for (const dialog of document.querySelectorAll('dialog[open]')) {
        try {
          dialog.close();
        } catch {
          /* a dialog that will not close stays under the overlay */
        }
      }
      window.dispatchEvent(new CustomEvent('pixtrove-session-dismiss-modals'));
      announceSignIn(false, null);
      clearTimeout(hideTimer);
      hideTimer = null;
      const wasHidden = el.overlay.hidden;
      el.overlay.hidden = false;
      holdKeyboard();
      el.overlay.classList.remove('opacity-0', 'pointer-events-none');
      applyTexts(el.overlay);
      rebuildFooter();
      fillSidebarGuest();
      // Keyboard focus must not stay on the page under the overlay.
      if (wasHidden && !el.button.hidden) focusWhenShown(el.button);
    }

    // Focusing lays the page out on the spot; a page whose window is not shown yet
    // (the start) is laid out with its first frame instead, and takes the focus then.
    function focusWhenShown(target) {
      const focus = () => {
        if (!el.overlay.hidden && !target.hidden) target.focus({ preventScroll: true });
      };
      if (document.visibilityState !== 'hidden') {
        focus();
        return;
      }
      const onShown = () => {
        if (document.visibilityState === 'hidden') return;
        document.removeEventListener('visibilitychange', onShown);
        focus();
      };
      document.addEventListener('visibilitychange', onShown);
    }

    // The overlay is modal for the keyboard too; the title bar stays usable.
    let releaseKeyboard = null;
    function holdKeyboard() {
      const modal = window.pixtroveModalFocus;
      if (releaseKeyboard || !modal) return;
      releaseKeyboard = modal.hold(el.overlay, { keep: [byId('app-frame-titlebar')].filter(Boolean) });
    }

    function hideOverlay() {
      if (releaseKeyboard) releaseKeyboard();
      releaseKeyboard = null;
      el.overlay.classList.add('opacity-0', 'pointer-events-none');
      clearTimeout(hideTimer);
      hideTimer = setTimeout(() => {
        hideTimer = null;
        el.overlay.hidden = true;
      }, OVERLAY_FADE_MS);
    }

    // Profile answers that arrive after a sign-out must not bring the user back.
    async function refreshFromDesktopProfile() {
      const api = window.desktopApi;
      if (!api || typeof api.getProfile !== 'function') return;
      try {
        const answer = await api.getProfile();
        if (signedIn && answer && answer.ok === true && answer.data) fillSidebarSignedIn(answer.data);
      } catch {
        /* the profile only enriches the sidebar */
      }
    }

    function onSignedIn(info) {
      const wasInProgress = attempts.finish();
      announceSignIn(true, info);
      hideOverlay();
      // Signed in without usable user information still shows the signed-in form,
      // so the sign-out button is there.
      fillSidebarSignedIn(rules.isObject(info) ? info : {});
      el.errorBox.hidden = true;
      setLoading(false);
      if (wasInProgress) AppToast.push(t('oauth.signedInToast'), { variant: 'success', durationMs: SIGNED_IN_TOAST_MS });
      refreshFromDesktopProfile();
    }

    /* Sign-in attempts */

    function offerCancel(attempt) {
      if (byId('oauth-login-cancel')) return;
      const cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.id = 'oauth-login-cancel';
      cancel.className = 'oauth-login-cancel';
      cancel.setAttribute('data-i18n', 'oauth.cancel');
      cancel.textContent = t('oauth.cancel');
      cancel.addEventListener('click', () => {
        if (!attempts.cancel(attempt)) return;
        showError('oauth.loginCancelled');
        setButtonLabel('oauth.loginAgain');
        cancel.remove();
      });
      el.loading.appendChild(cancel);
    }

    const attempts = rules.createLoginAttempts(window, {
      onCancelOffered: offerCancel,
      onTimedOut: () => {
        showError('oauth.loginTimeout');
        setButtonLabel('oauth.loginAgain');
      },
    });

    // The back end's error texts are technical and in English (a status and a body);
    // the user gets the sign-in failure in the interface language, the log keeps the cause.
    function showFailure(cause) {
      if (cause) console.warn('[oauth] sign-in failed:', cause);
      showError('oauth.loginFailed');
    }

    function failAttempt(attempt, cause) {
      if (!attempts.isCurrent(attempt)) return;
      attempts.finish();
      showFailure(cause);
    }

    // No browser took the sign-in page: the overlay says so with the address to open
    // by hand. The attempt stays open (without its time-out) for that page's answer.
    function showBrowserNotOpened(address) {
      attempts.stopTimeout();
      removeCancelButton();
      showError('oauth.browserNotOpened');
      const line = document.createElement('p');
      line.id = 'oauth-error-address';
      line.className = 'oauth-login-error-address';
      line.setAttribute('data-allow-text-select', 'true');
      line.textContent = address;
      el.errorBox.append(line);
      setButtonLabel('oauth.loginAgain');
    }
    const browserNotOpened = (answer) =>
      !!answer && answer.code === 'browser_not_opened' && typeof answer.url === 'string' && answer.url !== '';

    el.button.addEventListener('click', async () => {
      el.errorBox.hidden = true;
      setLoading(true);
      removeCancelButton();
      setButtonLabel('oauth.login');
      const attempt = attempts.start();
      let answer;
      try {
        answer = await oauth.login();
      } catch (error) {
        console.error('Login error:', error);
        failAttempt(attempt, messageOf(error));
        return;
      }
      // The browser is open; the outcome arrives as an event.
      if (answer && answer.ok === true) return;
      if (browserNotOpened(answer) && attempts.isCurrent(attempt)) {
        showBrowserNotOpened(answer.url);
        return;
      }
      failAttempt(attempt, answer && typeof answer.error === 'string' ? answer.error.trim() : '');
    });

    el.logout.addEventListener('click', async () => {
      try {
        await oauth.logout();
      } catch (error) {
        console.error('Logout error:', error);
        return;
      }
      showOverlay();
    });

    /* Back-end events */

    oauth.onSuccess((payload) => {
      if (!attempts.inProgress) return;
      attempts.stopTimeout();
      onSignedIn(rules.successInfo(payload));
    });

    oauth.onLoginFailed((payload) => {
      if (!attempts.inProgress) return;
      if (browserNotOpened(payload)) {
        showBrowserNotOpened(payload.url);
        return;
      }
      attempts.finish();
      showFailure(typeof payload.error === 'string' ? payload.error.trim() : '');
    });

    oauth.onSessionLost((payload) => {
      const reason = payload.reason === 'logout' ? 'logout' : 'invalidated';
      const inProgress = attempts.inProgress;
      if (inProgress) {
        attempts.stopTimeout();
        el.errorBox.hidden = true;
        setLoading(false);
      }
      // The sign-out button shows the overlay itself.
      if (reason === 'logout' && !inProgress) return;
      if (reason === 'invalidated') {
        AppToast.push(t('oauth.sessionLostToast'), { variant: 'danger', durationMs: SESSION_LOST_TOAST_MS });
      }
      showOverlay();
    });

    oauth.onAuthSignInRequired(() => showOverlay());

    const recheckWhenVisible = rules.createRestartingTimer(window, rules.VISIBLE_RECHECK_MS, async () => {
      try {
        const answer = await oauth.ensureValid();
        if (answer && answer.ok === false && answer.code === 'unauthenticated') showOverlay();
      } catch {
        /* the next check or a back-end event decides */
      }
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') recheckWhenVisible();
    });

    if (window.i18n && typeof window.i18n.onChange === 'function') {
      window.i18n.onChange(() => {
        applyTexts(el.overlay);
        rebuildFooter();
        renderSidebar(cachedUserInfo);
      });
    }

    /* Start-up */

    registerStartupTask((async () => {
      // The footer's version and the session are independent reads.
      const footer = rebuildFooter();
      const session = await rules.checkStartupSession(oauth, window.desktopApi, console.error, startupReads);
      await footer;
      if (session.info) onSignedIn(session.info);
      else showOverlay();
    })());
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({ name: 'oauth', setup: initOAuth });
})();

// The Discord presence card of the general settings panel: the presence and profile
// link switches, and whether Discord runs and a client id is configured, probed
// every 4 s while the panel shows.
(function () {
  'use strict';

  const PROBE_INTERVAL_MS = 4000;
  const NO_PROBE = { discordRunning: false, clientIdConfigured: false };
  const IDS = {
    enabled: 'general-discord-rpc-enabled',
    bioBlock: 'general-discord-rpc-bio-block',
    bio: 'general-discord-rpc-bio-enabled',
    hintNotLoggedIn: 'general-discord-rpc-bio-hint-not-logged-in',
    hintNoDiscord: 'general-discord-rpc-hint-no-discord',
    hintNoClientId: 'general-discord-rpc-hint-no-client-id',
    hintReady: 'general-discord-rpc-hint-ready',
  };

  // What the card shows for the last probe (null before the first) and the presence box.
  // The presence can always be switched off, but on only when Discord runs and a
  // client id is configured.
  function discordRpcBlockState(probe, presenceTicked) {
    const running = !!probe && probe.discordRunning === true;
    const client = !!probe && probe.clientIdConfigured === true;
    return {
      showNoDiscord: !running,
      showNoClientId: !client,
      showReady: running && client,
      presenceDisabled: !presenceTicked && !(running && client),
      bioActive: presenceTicked,
    };
  }

  // Usable only when signed in with a valid token; a failed call counts as not usable.
  function sessionUsable(answer) {
    return !!answer && answer.authenticated === true && answer.tokenValid === true;
  }

  function signInWarningVisible(presenceTicked, bioTicked, usable) {
    return presenceTicked && bioTicked && !usable;
  }

  function initGeneralDiscordRpcSettings() {
    const doc = window.document;
    const panel = doc.querySelector('[data-panel="settings-general"]');
    const el = {};
    for (const [name, id] of Object.entries(IDS)) el[name] = doc.getElementById(id);
    const settings = window.appSettings;
    const discord = window.discordRpc;
    const ready =
      panel && Object.values(el).every(Boolean) &&
      settings && typeof settings.get === 'function' && typeof settings.patch === 'function' &&
      discord && typeof discord.probe === 'function';
    if (!ready) return;

    let lastProbe = null;
    let probeTimer = null;
    let authCheck = 0;

    async function refreshSignInWarning() {
      const check = ++authCheck;
      if (!(el.enabled.checked && el.bio.checked)) {
        el.hintNotLoggedIn.hidden = true;
        return;
      }
      let usable = false;
      try {
        usable = sessionUsable(await window.oauthBridge.isAuthenticated());
      } catch (_) {
        usable = false;
      }
      // A later check (a later change) has the last word.
      if (check === authCheck) el.hintNotLoggedIn.hidden = !signInWarningVisible(el.enabled.checked, el.bio.checked, usable);
    }

    function applyBlockState() {
      const state = discordRpcBlockState(lastProbe, el.enabled.checked);
      el.hintNoDiscord.hidden = !state.showNoDiscord;
      el.hintNoClientId.hidden = !state.showNoClientId;
      el.hintReady.hidden = !state.showReady;
      el.enabled.disabled = state.presenceDisabled;
      el.bioBlock.classList.toggle('opacity-50', !state.bioActive);
      el.bioBlock.classList.toggle('pointer-events-none', !state.bioActive);
      el.bio.disabled = !state.bioActive;
      refreshSignInWarning();
    }

    async function probe() {
      let answer;
      try {
        answer = await discord.probe();
      } catch (_) {
        answer = NO_PROBE;
      }
      lastProbe = answer && typeof answer === 'object' ? answer : NO_PROBE;
      applyBlockState();
    }

    async function readGeneral() {
      const stored = await settings.get();
      if (!stored || typeof stored !== 'object' || !stored.general || typeof stored.general !== 'object') {
        throw new Error('settings without a general section');
      }
      return stored.general;
    }

    async function load() {
      try {
        const general = await readGeneral();
        el.enabled.checked = general.discordRpcEnabled === true;
        el.bio.checked = general.discordRpcBioEnabled === true;
      } catch (_) {
        el.enabled.checked = false;
        el.bio.checked = false;
      }
      applyBlockState();
    }

    // A failed save puts the box back to what is stored instead of keeping the click.
    function wireBox(box, key) {
      box.addEventListener('change', async () => {
        try {
          await settings.patch({ general: { [key]: box.checked } });
        } catch (_) {
          try {
            box.checked = (await readGeneral())[key] === true;
          } catch (__) {
            box.checked = false;
          }
        }
        applyBlockState();
      });
    }
    wireBox(el.enabled, 'discordRpcEnabled');
    wireBox(el.bio, 'discordRpcBioEnabled');

    function onPanelShown(id) {
      if (id !== 'settings-general') {
        if (probeTimer !== null) clearInterval(probeTimer);
        probeTimer = null;
        return;
      }
      probe();
      refreshSignInWarning();
      if (probeTimer === null) {
        probeTimer = setInterval(() => {
          if (!panel.hidden) probe();
        }, PROBE_INTERVAL_MS);
      }
    }

    // The main page script's set of panel-change callbacks (a top-level binding of renderer.js).
    const listeners = typeof panelChangeListeners !== 'undefined' ? panelChangeListeners : null;
    if (listeners) listeners.add(onPanelShown);
    window.addEventListener('pixtrove-settings-saved', () => load());
    window.addEventListener('pixtrove-auth-changed', () => refreshSignInWarning());
    const i18n = window.i18n;
    if (i18n && typeof i18n.onChange === 'function' && typeof i18n.applyDom === 'function') {
      i18n.onChange(() => i18n.applyDom(panel));
    }
    const loaded = load();
    if (!panel.hidden) onPanelShown('settings-general');
    return loaded;
  }

  window.discordRpcSettingsRules = { discordRpcBlockState, sessionUsable, signInWarningVisible };
  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-discord-rpc',
    notInFirstView: true,
    setup: initGeneralDiscordRpcSettings,
  });
})();

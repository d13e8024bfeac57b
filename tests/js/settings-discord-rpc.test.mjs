import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

// The card's probe timer runs on a fake clock throughout.
mock.timers.enable({ apis: ['setInterval'] });

const source = readFileSync(new URL('../../frontend/src/main/settings-discord-rpc.js', import.meta.url), 'utf8');
const ids = [
  'general-discord-rpc-enabled', 'general-discord-rpc-bio-block', 'general-discord-rpc-bio-enabled',
  'general-discord-rpc-bio-hint-not-logged-in', 'general-discord-rpc-hint-no-discord',
  'general-discord-rpc-hint-no-client-id', 'general-discord-rpc-hint-ready',
];

function fakeElement() {
  const listeners = {};
  const classes = new Set();
  return {
    checked: false,
    disabled: false,
    hidden: false,
    classList: {
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
    addEventListener: (type, fn) => { (listeners[type] ||= []).push(fn); },
    fire(type) { for (const fn of listeners[type] || []) fn(); },
  };
}

// The card in a bare page: the panel, its elements, the bridges as the test gives them.
function loadCard({ settings, probe, auth = { authenticated: true, tokenValid: true }, panelHidden = true, omit } = {}) {
  const elements = Object.fromEntries(ids.filter((id) => id !== omit).map((id) => [id, fakeElement()]));
  const panel = fakeElement();
  panel.hidden = panelHidden;
  const windowListeners = {};
  const calls = { probe: 0, patch: [], get: 0 };
  const store = { general: { discordRpcEnabled: false, discordRpcBioEnabled: false, ...settings } };
  const window = {
    document: {
      querySelector: (selector) => (selector === '[data-panel="settings-general"]' ? panel : null),
      getElementById: (id) => elements[id] || null,
    },
    appSettings: {
      get: async () => { calls.get += 1; if (store.failGet) throw new Error('read'); return structuredClone(store); },
      patch: async (partial) => {
        calls.patch.push(JSON.parse(JSON.stringify(partial)));
        if (store.failPatch) throw new Error('save');
        Object.assign(store.general, partial.general);
      },
    },
    discordRpc: { probe: async () => { calls.probe += 1; return probe.answer(); } },
    oauthBridge: { isAuthenticated: async () => auth },
    addEventListener: (type, fn) => { (windowListeners[type] ||= []).push(fn); },
  };
  const panelChangeListeners = new Set();
  const context = vm.createContext({
    window, panelChangeListeners, console,
    setInterval: (...a) => globalThis.setInterval(...a),
    clearInterval: (...a) => globalThis.clearInterval(...a),
  });
  vm.runInContext(source, context);
  const block = window.pixtroveMainPageBlocks.find((b) => b.name === 'settings-discord-rpc');
  const el = (suffix) => elements[`general-discord-rpc-${suffix}`];
  return {
    window, panel, store, calls, el,
    setup: () => block.setup(),
    showPanel(id) {
      panel.hidden = id !== 'settings-general';
      for (const fn of panelChangeListeners) fn(id);
    },
    dispatch(type) { for (const fn of windowListeners[type] || []) fn(); },
  };
}

// Lets the card's pending promises settle.
const settle = async () => { for (let i = 0; i < 20; i += 1) await Promise.resolve(); };
const answer = (discordRunning, clientIdConfigured = true) => ({ answer: () => ({ discordRunning, clientIdConfigured }) });

test('block state: warnings, ready note and when the presence box may be used', () => {
  const { discordRpcBlockState: state } = loadCard({ probe: answer(true) }).window.discordRpcSettingsRules;
  const cases = [
    // probe, presence ticked -> no Discord, no client id, ready, presence disabled
    [null, false, [true, true, false, true]],
    [null, true, [true, true, false, false]],
    [{ discordRunning: true, clientIdConfigured: true }, false, [false, false, true, false]],
    [{ discordRunning: false, clientIdConfigured: true }, false, [true, false, false, true]],
    [{ discordRunning: false, clientIdConfigured: true }, true, [true, false, false, false]],
    [{ discordRunning: true, clientIdConfigured: false }, false, [false, true, false, true]],
    [{ discordRunning: 'yes', clientIdConfigured: 1 }, false, [true, true, false, true]],
  ];
  for (const [probe, ticked, expected] of cases) {
    const s = state(probe, ticked);
    assert.deepEqual([s.showNoDiscord, s.showNoClientId, s.showReady, s.presenceDisabled], expected,
      `${JSON.stringify(probe)} ticked=${ticked}`);
    assert.equal(s.bioActive, ticked);
  }
});

test('sign-in warning only for both boxes ticked without a usable session', () => {
  const rules = loadCard({ probe: answer(true) }).window.discordRpcSettingsRules;
  const usable = [
    [{ authenticated: true, tokenValid: true }, true],
    [{ authenticated: true, tokenValid: false }, false],
    [{ authenticated: false, tokenValid: true }, false],
    [null, false],
  ];
  for (const [a, expected] of usable) assert.equal(rules.sessionUsable(a), expected, JSON.stringify(a));
  assert.equal(rules.signInWarningVisible(true, true, false), true);
  assert.equal(rules.signInWarningVisible(true, false, false), false);
  assert.equal(rules.signInWarningVisible(false, true, false), false);
  assert.equal(rules.signInWarningVisible(true, true, true), false);
});

test('a card with a missing element does nothing at all', async () => {
  const card = loadCard({ probe: answer(true), omit: 'general-discord-rpc-hint-ready', panelHidden: false });
  await card.setup();
  await settle();
  assert.equal(card.calls.get, 0);
  assert.equal(card.calls.probe, 0);
});

test('before any probe an unticked box is disabled and both warnings show; presence off dims the link block', async () => {
  const card = loadCard({ probe: answer(true), settings: { discordRpcBioEnabled: true } });
  await card.setup();
  await settle();
  assert.equal(card.calls.probe, 0);
  assert.equal(card.el('enabled').disabled, true);
  assert.equal(card.el('hint-no-discord').hidden, false);
  assert.equal(card.el('hint-no-client-id').hidden, false);
  assert.equal(card.el('bio-enabled').checked, true);
  assert.equal(card.el('bio-enabled').disabled, true);
  assert.equal(card.el('bio-block').classList.contains('opacity-50'), true);
  assert.equal(card.el('bio-block').classList.contains('pointer-events-none'), true);
  assert.equal(card.el('bio-hint-not-logged-in').hidden, true);
});

test('probing every 4 s only while the panel shows', async () => {
  let running = false;
  const card = loadCard({ probe: { answer: () => ({ discordRunning: running, clientIdConfigured: true }) } });
  await card.setup();
  card.showPanel('settings-general');
  await settle();
  assert.equal(card.calls.probe, 1);  // at once
  assert.equal(card.el('enabled').disabled, true);
  assert.equal(card.el('hint-no-discord').hidden, false);
  assert.equal(card.el('hint-ready').hidden, true);

  // Discord starts: the next tick enables the box and shows the ready note.
  running = true;
  mock.timers.tick(3999);
  await settle();
  assert.equal(card.calls.probe, 1);
  mock.timers.tick(1);
  await settle();
  assert.equal(card.calls.probe, 2);
  assert.equal(card.el('enabled').disabled, false);
  assert.equal(card.el('hint-no-discord').hidden, true);
  assert.equal(card.el('hint-ready').hidden, false);

  // Leaving the panel stops the probing; returning probes at once.
  card.showPanel('captures');
  mock.timers.tick(20000);
  await settle();
  assert.equal(card.calls.probe, 2);
  card.showPanel('settings-general');
  await settle();
  assert.equal(card.calls.probe, 3);
  mock.timers.tick(4000);
  await settle();
  assert.equal(card.calls.probe, 4);
  // Showing the panel again does not start a second timer.
  card.showPanel('settings-general');
  await settle();
  mock.timers.tick(4000);
  await settle();
  assert.equal(card.calls.probe, 6);
});

test('a ticked box stays enabled when Discord closes, and a failed probe counts as closed', async () => {
  let probeAnswer = () => ({ discordRunning: true, clientIdConfigured: true });
  const card = loadCard({ probe: { answer: () => probeAnswer() }, settings: { discordRpcEnabled: true }, panelHidden: false });
  await card.setup();
  await settle();
  assert.equal(card.el('enabled').checked, true);
  assert.equal(card.el('bio-enabled').disabled, false);
  assert.equal(card.el('bio-block').classList.contains('opacity-50'), false);
  probeAnswer = () => { throw new Error('bridge gone'); };
  card.showPanel('settings-general');
  await settle();
  assert.equal(card.el('enabled').disabled, false);
  assert.equal(card.el('hint-no-discord').hidden, false);
  assert.equal(card.el('hint-no-client-id').hidden, false);
});

test('changes are saved; a failed save restores the box from the stored settings', async () => {
  const card = loadCard({ probe: answer(true), panelHidden: false });
  await card.setup();
  await settle();
  const box = card.el('enabled');
  box.checked = true;
  box.fire('change');
  await settle();
  assert.deepEqual(card.calls.patch.at(-1), { general: { discordRpcEnabled: true } });
  assert.equal(card.el('bio-enabled').disabled, false);

  card.store.failPatch = true;
  const bio = card.el('bio-enabled');
  bio.checked = true;
  bio.fire('change');
  await settle();
  assert.deepEqual(card.calls.patch.at(-1), { general: { discordRpcBioEnabled: true } });
  assert.equal(bio.checked, false);  // what is stored

  card.store.failGet = true;
  box.checked = false;
  box.fire('change');
  await settle();
  assert.equal(box.checked, false);  // neither saved nor readable: unticked
});

test('sign-in warning follows the session and the settings events', async () => {
  const auth = { authenticated: true, tokenValid: false };
  const card = loadCard({
    probe: answer(true), auth, panelHidden: false,
    settings: { discordRpcEnabled: true, discordRpcBioEnabled: true },
  });
  await card.setup();
  await settle();
  assert.equal(card.el('bio-hint-not-logged-in').hidden, false);
  auth.tokenValid = true;
  card.dispatch('pixtrove-auth-changed');
  await settle();
  assert.equal(card.el('bio-hint-not-logged-in').hidden, true);

  // A save elsewhere is read back.
  card.store.general.discordRpcEnabled = false;
  card.dispatch('pixtrove-settings-saved');
  await settle();
  assert.equal(card.el('enabled').checked, false);
  assert.equal(card.el('bio-enabled').disabled, true);
});

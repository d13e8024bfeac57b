// The proxy card of the general settings panel: how the back end's HTTP requests
// reach the network. Each change is saved at once; the back end then rebuilds its
// HTTP client from the new values.
(function () {
  'use strict';

  const PROXY_MODES = ['none', 'manual', 'auto'];

  // Rounded to a whole number, kept within 1..65535; 8080 for what is no finite number.
  // An empty field counts as 0 and so becomes 1.
  function proxyPortRule(value) {
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return 8080;
    return Math.min(65535, Math.max(1, n));
  }

  async function initProxySettingsPanel() {
    const bridge = window.appSettings;
    if (!bridge || typeof bridge.get !== 'function' || typeof bridge.patch !== 'function') return;
    const ids = {
      mode: 'general-proxy-mode',
      manual: 'general-proxy-manual-fields',
      host: 'general-proxy-host',
      port: 'general-proxy-port',
      username: 'general-proxy-username',
      password: 'general-proxy-password',
    };
    const el = {};
    for (const [name, id] of Object.entries(ids)) {
      el[name] = byId(id);
      if (!el[name]) return;
    }

    const text = (v) => (typeof v === 'string' ? v : '');
    try {
      const settings = await bridge.get();
      const g = (settings && settings.general) || {};
      el.mode.value = g.proxyMode === 'manual' || g.proxyMode === 'auto' ? g.proxyMode : 'none';
      el.host.value = text(g.proxyHost);
      el.port.value = String(proxyPortRule(g.proxyPort === undefined ? 8080 : g.proxyPort));
      el.username.value = text(g.proxyUsername);
      el.password.value = text(g.proxyPassword);
    } catch (_) {
      el.mode.value = 'none';
      el.host.value = '';
      el.port.value = '8080';
      el.username.value = '';
      el.password.value = '';
    }

    const showManual = () => el.manual.classList.toggle('hidden', el.mode.value !== 'manual');
    const send = (general) =>
      Promise.resolve()
        .then(() => bridge.patch({ general }))
        .catch(() => {});
    const sendManual = () =>
      send({
        proxyHost: el.host.value.trim(),
        proxyPort: proxyPortRule(el.port.value),
        proxyUsername: el.username.value,
        proxyPassword: el.password.value,
      });

    showManual();
    el.mode.addEventListener('change', () => {
      showManual();
      send({ proxyMode: PROXY_MODES.includes(el.mode.value) ? el.mode.value : 'none' });
    });
    for (const field of [el.host, el.username, el.password]) field.addEventListener('change', sendManual);
    el.port.addEventListener('change', () => {
      el.port.value = String(proxyPortRule(el.port.value));
      sendManual();
    });
  }

  window.proxyPortRule = proxyPortRule;
  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-proxy',
    setup: initProxySettingsPanel,
    notInFirstView: true,
  });
})();

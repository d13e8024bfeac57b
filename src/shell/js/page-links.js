// Links that leave the page open in the system browser instead of navigating it.
(function () {
  'use strict';
  const SYSTEM_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

  function linkOf(event) {
    const target = event.target;
    return target && typeof target.closest === 'function' ? target.closest('a') : null;
  }

  function invoke(cmd, args) {
    const shell = window.__APP_SHELL__;
    if (!shell) return;
    shell.core.invoke(cmd, args).catch(() => {});
  }

  // Links with target "_blank" to a web, mail or telephone address.
  function onBodyClick(event) {
    const a = linkOf(event);
    if (!a || a.target !== '_blank' || !a.href) return;
    if (!SYSTEM_PROTOCOLS.some((p) => a.href.startsWith(p))) return;
    event.preventDefault();
    invoke('plugin:shell|open', { path: a.href });
  }

  // Primary clicks on "_blank" links, or made with Ctrl or Shift, that nothing handled yet.
  function onWindowClick(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const a = linkOf(event);
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href);
    } catch (e) {
      return;
    }
    if (!SYSTEM_PROTOCOLS.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href });
  }

  function attachToBody() {
    if (document.body) document.body.addEventListener('click', onBodyClick);
  }
  if (document.body) attachToBody();
  else document.addEventListener('DOMContentLoaded', attachToBody, { once: true });
  window.addEventListener('click', onWindowClick);
})();

// Keeps the keyboard inside a modal layer of the main page: what lies behind it is
// made inert (except the elements named to stay usable, such as the title bar),
// Tab and Shift+Tab wrap inside the layer and those elements, and the focus returns
// where it was when the layer is released.
(function () {
  'use strict';

  const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

  function focusables(layer) {
    return [...layer.querySelectorAll(FOCUSABLE)].filter((node) =>
      !node.disabled && !node.closest('[hidden], [inert]') && node.getClientRects().length > 0);
  }

  // Dialogs open above the layer (a question that comes meanwhile must stay
  // answerable) and live regions keep announcing.
  function staysOpen(node) {
    return node.tagName === 'SCRIPT' || node.tagName === 'DIALOG' || node.hasAttribute('aria-live')
      || ['status', 'alert'].includes(node.getAttribute('role'));
  }

  // The siblings of the layer and of each of its ancestors up to the body.
  function behind(layer, keep) {
    const out = [];
    for (let node = layer; node && node !== document.body; node = node.parentElement) {
      const parent = node.parentElement;
      if (!parent) break;
      for (const sibling of parent.children) {
        if (sibling === node || keep.includes(sibling) || staysOpen(sibling)) continue;
        if (!sibling.inert) out.push(sibling);
      }
    }
    return out;
  }

  function hold(layer, { keep = [] } = {}) {
    const returnTo = document.activeElement instanceof HTMLElement && !layer.contains(document.activeElement)
      ? document.activeElement : null;
    const made = behind(layer, keep);
    for (const node of made) node.inert = true;
    if (!layer.hasAttribute('tabindex')) layer.setAttribute('tabindex', '-1');

    function onKey(event) {
      if (event.key !== 'Tab') return;
      const active = document.activeElement;
      if (active instanceof Element && active.closest('dialog[open]')) return;
      // In document order, so the title bar's Minimize and Close come in their turn.
      const list = [...keep, layer].flatMap(focusables)
        .sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
      if (!list.length) {
        event.preventDefault();
        layer.focus({ preventScroll: true });
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const inside = list.includes(active);
      if (event.shiftKey && (!inside || active === first)) {
        event.preventDefault();
        last.focus({ preventScroll: true });
      } else if (!event.shiftKey && (!inside || active === last)) {
        event.preventDefault();
        first.focus({ preventScroll: true });
      }
    }
    // Caught on the document, so a Tab from a control left outside (the title bar)
    // comes back into the layer too.
    document.addEventListener('keydown', onKey, true);

    return function release() {
      document.removeEventListener('keydown', onKey, true);
      for (const node of made) node.inert = false;
      const current = document.activeElement;
      if (returnTo && returnTo.isConnected && (!current || current === document.body || layer.contains(current))) {
        returnTo.focus({ preventScroll: true });
      }
    };
  }

  window.pixtroveModalFocus = { hold, focusables };
})();

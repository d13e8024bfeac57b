// The region overlay's page, first form: it shows the frozen desktop 1:1 and saves
// it whole on Enter, cancels on Escape or a right click. Selection and marking
// tools come with the full overlay page.
(function () {
  'use strict';

  const overlay = window.regionOverlay;
  const canvas = document.getElementById('region-overlay-desktop');
  if (!overlay || !canvas) return;

  let busy = false;
  document.body.style.margin = '0';
  document.body.style.overflow = 'hidden';
  canvas.style.display = 'block';

  function cancel() {
    if (busy) return;
    busy = true;
    overlay.cancel().catch(() => {});
  }

  function complete() {
    if (busy) return;
    busy = true;
    overlay.complete({ dataUrl: canvas.toDataURL('image/png') }).catch(() => overlay.cancel().catch(() => {}));
  }

  function loadImage(path) {
    return new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => resolve(image);
      image.onerror = () => reject(new Error('frozen desktop did not load'));
      image.src = window.__APP_SHELL__.core.convertFileSrc(path);
    });
  }

  async function start() {
    const init = await overlay.getInit();
    if (!init || init.ready !== true) return;
    if (typeof init.virtualDesktopImagePath !== 'string') {
      cancel();
      return;
    }
    const image = await loadImage(init.virtualDesktopImagePath);
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    canvas.style.width = image.naturalWidth + 'px';
    canvas.style.height = image.naturalHeight + 'px';
    canvas.getContext('2d').drawImage(image, 0, 0);
    await window.__APP_SHELL__.core.invoke('region_overlay_show');
  }

  document.addEventListener('keydown', (event) => {
    if (event.repeat) return;
    if (event.key === 'Escape') cancel();
    else if (event.key === 'Enter') complete();
  });
  document.addEventListener('mousedown', (event) => {
    if (event.button === 2) cancel();
  });

  start().catch(cancel);
})();

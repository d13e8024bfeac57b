// The main page in the real app: start-up and reveal, language switching, panels,
// the clipboard, outside links and the small system commands behind them.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, waitFor } from './lib/app.mjs';
import { decodePng } from './lib/png.mjs';

const booted = "!document.documentElement.classList.contains('app-booting') && !document.getElementById('app-startup-curtain')";

// Clicks the middle of the element the selector finds, as a mouse would.
async function click(page, selector) {
  const box = await page.evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }
}

async function chooseLanguage(page, code) {
  await page.evaluate(`(() => {
    const select = document.getElementById('general-locale-select');
    select.value = ${JSON.stringify(code)};
    select.dispatchEvent(new Event('change'));
  })()`);
}

const switchNames = ['QT_XCB_GL_INTEGRATION', 'QT_QUICK_BACKEND', 'QTWEBENGINE_CHROMIUM_FLAGS'];

const navLabel = (page, panel) => page.evaluate(`document.querySelector('[data-nav="${panel}"] .nav-label').textContent`);

function readClipboard() {
  return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });
}

describe('main page', () => {
  let app;
  let page;
  let openedLog;
  let browserEnvLog;

  before(async () => {
    app = new App({ env: { LANGUAGE: 'de_DE', LANG: 'de_DE.UTF-8', LC_ALL: '', LC_MESSAGES: '' } });
    openedLog = path.join(app.sandbox.root, 'browser-opened.txt');
    const browser = path.join(app.sandbox.root, 'browser.sh');
    browserEnvLog = path.join(app.sandbox.root, 'browser-env.txt');
    // The browser also notes the engine and OpenGL switches it inherited: the app sets
    // them for itself only.
    fs.writeFileSync(
      browser,
      `#!/bin/sh\nprintf '%s\\n' ${switchNames.map((n) => `"\${${n}-unset}"`).join(' ')} > '${browserEnvLog}'\n` +
        `printf '%s\\n' "$@" >> '${openedLog}'\n`,
      { mode: 0o755 },
    );
    app.extraEnv.BROWSER = browser;
    await app.start();
    page = await app.page(/\/src\/index\.html/);
  });

  after(async () => {
    if (app) {
      await app.stop();
      app.cleanup();
    }
  });

  it('starts in the system language and reveals the window', async () => {
    await waitFor('the start-up to finish', () => page.evaluate(booted), { timeout: 20000 });
    assert.equal(await page.evaluate('document.title'), 'Pixtrove Client');
    assert.equal(await page.evaluate('i18n.getLocale()'), 'de');
    assert.equal(await page.evaluate('document.documentElement.lang'), 'de-DE');
    assert.equal(await navLabel(page, 'settings-general'), 'Allgemein');
    await waitFor('the main window on screen', () => {
      const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'pixtrove'], { encoding: 'utf8' });
      return ids.trim().length > 0;
    }, { timeout: 15000 });
  });

  it('opens a panel from the sidebar and shows only that one', async () => {
    await click(page, '[data-nav="settings-legal"]');
    const state = await page.evaluate(`({
      visible: [...document.querySelectorAll('.main-content-panel')].filter((p) => !p.hidden).map((p) => p.dataset.panel),
      current: [...document.querySelectorAll('[aria-current="page"]')].map((r) => r.dataset.nav),
      legalTitle: document.querySelector('[data-panel="settings-legal"] h1').textContent,
    })`);
    assert.deepEqual(state.visible, ['settings-legal']);
    assert.deepEqual(state.current, ['settings-legal']);
    assert.equal(state.legalTitle, 'Credits und rechtliche Hinweise');
  });

  it('switches the language to English and back', async () => {
    await click(page, '[data-nav="settings-general"]');
    const options = await page.evaluate(`[...document.querySelectorAll('#general-locale-select option')].map((o) => o.value)`);
    assert.deepEqual(options, ['auto', 'de', 'en']);

    await chooseLanguage(page, 'en');
    await waitFor('English texts', async () => (await navLabel(page, 'settings-general')) === 'General');
    assert.equal(await page.evaluate('document.documentElement.lang'), 'en-GB');
    assert.equal(await page.evaluate(`document.getElementById('btn-close').getAttribute('aria-label')`), 'Close');
    assert.match(await page.evaluate(`document.getElementById('general-locale-flag-img').src`), /\/assets\/flags\/GB\.svg$/);
    // The flag image really is served.
    assert.ok(await page.evaluate(`document.getElementById('general-locale-flag-img').naturalWidth > 0`));
    // The choice is stored, and the store's announcement shows as a toast in the new language.
    const settingsFile = path.join(app.sandbox.config, 'pixtrove-app-client', 'settings.json');
    const storedLocale = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8')).general.locale;
    await waitFor('the stored choice', () => storedLocale() === 'en');
    await waitFor('the saved toast', () =>
      page.evaluate(`[...document.querySelectorAll('.app-toast-card')].some((c) => c.textContent === 'Settings saved')`));

    await chooseLanguage(page, 'de');
    await waitFor('German texts', async () => (await navLabel(page, 'settings-general')) === 'Allgemein');
    assert.equal(await page.evaluate('i18n.getLocalePreference()'), 'de');
    await waitFor('the stored choice', () => storedLocale() === 'de');
    assert.match(await page.evaluate(`document.getElementById('general-locale-flag-img').src`), /\/assets\/flags\/DE\.svg$/);
  });

  it('maximises and restores from the title bar', async () => {
    const titleBar = () => page.evaluate(`({
      maximized: document.getElementById('btn-maximize').classList.contains('is-maximized'),
      label: document.getElementById('btn-maximize').getAttribute('aria-label'),
      restoreIcon: !document.getElementById('icon-restore').hidden,
    })`);
    assert.deepEqual(await titleBar(), { maximized: false, label: 'Maximieren', restoreIcon: false });
    // The page takes its new size a little after the window does; clicks aimed before
    // that would land where the layout no longer is.
    const viewport = () => page.evaluate('[innerWidth, innerHeight].join("x")');
    const normalSize = await viewport();

    const box = await page.evaluate(`(() => {
      const r = document.getElementById('titlebar-drag').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    for (const clickCount of [1, 2]) {
      for (const type of ['mousePressed', 'mouseReleased']) {
        await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount });
      }
    }
    await waitFor('the maximised window', async () => (await titleBar()).maximized);
    await waitFor('the page to fill the maximised window', async () => (await viewport()) !== normalSize);
    assert.deepEqual(await titleBar(), { maximized: true, label: 'Wiederherstellen', restoreIcon: true });
    assert.equal(await page.evaluate('windowControls.isMaximized()'), true);

    await click(page, '#btn-maximize');
    await waitFor('the restored window', async () => !(await titleBar()).maximized);
    await waitFor('the page back at its size', async () => (await viewport()) === normalSize);
    assert.equal(await page.evaluate('windowControls.isMaximized()'), false);
  });

  it('writes text from the page to the clipboard', async () => {
    const text = '  Pixtrove · Zwischenablage ✓  ';
    assert.deepEqual(await page.evaluate(`clipboardText.writeText(${JSON.stringify(text)})`), { ok: true });
    await waitFor('the clipboard text', () => readClipboard() === text, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(`clipboardText.writeText(' \\t ')`), { ok: false });
    assert.equal(readClipboard(), text, 'a blank text leaves the clipboard alone');
  });

  it('asks before an outside link opens and then hands only the new address to the browser', async () => {
    await click(page, '[data-nav="settings-legal"]');
    await click(page, '[data-panel="settings-legal"] a[href^="https://"]');
    assert.equal(await page.evaluate(`document.getElementById('external-link-confirm-dialog').open`), true);
    await click(page, '#external-link-confirm-cancel');
    assert.equal(await page.evaluate(`document.getElementById('external-link-confirm-dialog').open`), false);

    await page.evaluate(`window.confirmBeforeOpenExternal('  https://127.0.0.1:9/opened-by-test?x=1  ')`);
    await click(page, '#external-link-confirm-open');
    await waitFor('the browser to be started', () => fs.existsSync(openedLog), { timeout: 10000 });
    assert.deepEqual(fs.readFileSync(openedLog, 'utf8').trim().split('\n'), ['https://127.0.0.1:9/opened-by-test?x=1']);
    // What the app was started with, not the switches it set for itself.
    const started = app.env();
    assert.deepEqual(
      fs.readFileSync(browserEnvLog, 'utf8').trim().split('\n'),
      switchNames.map((n) => started[n] ?? 'unset'),
    );

    for (const refused of ['HTTPS://127.0.0.1/', 'ftp://127.0.0.1/', 'file:///etc/passwd', '127.0.0.1']) {
      assert.deepEqual(await page.evaluate(`externalLinks.openExternal(${JSON.stringify(refused)})`), {
        ok: false,
        error: 'invalid_scheme',
      });
    }
  });

  it('opens the address asked for again straight after the question before was cancelled', async () => {
    // The dialog's close event comes a task after the cancel; by then it asks about the
    // new address, and its "open" must still hand that one over.
    const reopened = await page.evaluate(`new Promise((resolve) => {
      const dialog = document.getElementById('external-link-confirm-dialog');
      window.confirmBeforeOpenExternal('https://127.0.0.1:9/asked-first');
      dialog.addEventListener('close', () => resolve(dialog.open), { once: true });
      document.getElementById('external-link-confirm-cancel').click();
      window.confirmBeforeOpenExternal('https://127.0.0.1:9/asked-again');
    })`);
    assert.equal(reopened, true);
    await click(page, '#external-link-confirm-open');
    const opened = () => fs.readFileSync(openedLog, 'utf8').trim().split('\n');
    await waitFor('the browser to be started again', () => opened().length > 1, { timeout: 10000 });
    assert.deepEqual(opened(), ['https://127.0.0.1:9/opened-by-test?x=1', 'https://127.0.0.1:9/asked-again']);
    assert.equal(await page.evaluate(`document.getElementById('external-link-confirm-dialog').open`), false);
  });

  it('renders Markdown safely and keeps the thumbnail cache in the data folder', async () => {
    const html = await page.evaluate(`markdownPreview.toHtml('~~alt~~ -- [x](javascript:alert(1))\\n\\n<script>alert(2)</script>')`);
    assert.equal(html, '<p><del>alt</del> \u2013 <a rel="noopener noreferrer">x</a></p>\n\n');

    assert.equal(await page.evaluate('thumbnailCacheBridge.load()'), '{}');
    // The cache keeps only paths the capture history names; this history is empty.
    assert.equal(await page.evaluate(`thumbnailCacheBridge.save('{"a":"data:image/png;base64,AA=="}')`), null);
    assert.equal(await page.evaluate('thumbnailCacheBridge.load()'), '{}');
    const file = path.join(app.sandbox.config, 'pixtrove-app-client', 'thumbnails-cache.json');
    assert.equal(fs.readFileSync(file, 'utf8'), '{}');

    const probe = await page.evaluate('discordRpc.probe()');
    assert.deepEqual(probe, { clientIdConfigured: true, discordRunning: false });
  });

  it('stacks toasts newest first, ends them on time or on a click, and shows one update toast', async () => {
    // The language switches before saved the settings; their toasts end first.
    await waitFor('earlier toasts to end', () => page.evaluate("document.querySelectorAll('.app-toast-card').length === 0"));
    const state = await page.evaluate(`(async () => {
      // Resolves once cond holds; gives up after a bound, leaving the checks below to fail.
      const until = async (cond) => {
        for (const end = Date.now() + 10000; !cond() && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
      };
      const first = AppToast.push('eins', { durationMs: 500, variant: 'danger' });
      const second = AppToast.push('zwei', { durationMs: 60000 });
      const order = [...document.querySelectorAll('.app-toast-stack > .app-toast-card')].map((c) => c.textContent);
      const progress = AppToast.pushUploadProgressCard('  ');
      const fill = document.querySelector('.app-upload-progress-fill');
      const track = document.querySelector('.app-upload-progress-track');
      progress.setRatio(1.5);
      const full = [fill.style.width, track.getAttribute('aria-valuenow')];
      progress.setRatio('viel');
      const empty = [fill.style.width, track.getAttribute('aria-valuenow')];
      const progressTitle = document.querySelector('.app-toast-card--progress').textContent;
      second.click();
      await until(() => !first.isConnected && !second.isConnected);
      progress.dismiss();
      for (let i = 0; i < 2; i++) {
        window.dispatchEvent(new CustomEvent('pixtrove-updates-startup-available', { detail: { latest: '9.9.9' } }));
      }
      const updateToasts = [...document.querySelectorAll('.app-toast-card')].filter((c) => c.textContent.includes('9.9.9')).length;
      await until(() => !document.querySelector('.app-toast-card--progress'));
      return {
        order, full, empty, progressTitle, updateToasts,
        firstGone: !first.isConnected, secondGone: !second.isConnected,
        remaining: [...document.querySelectorAll('.app-toast-card')].map((c) => c.textContent),
      };
    })()`);
    assert.deepEqual(state.order, ['zwei', 'eins']);
    assert.deepEqual(state.full, ['100%', '100']);
    assert.deepEqual(state.empty, ['0%', '0']);
    assert.equal(state.progressTitle, '...');
    assert.ok(state.firstGone && state.secondGone);
    assert.equal(state.updateToasts, 1);
    assert.deepEqual(state.remaining, ['Version 9.9.9 ist verfügbar. Details unter Einstellungen → Updates.']);
  });

  it('shows an error toast in other colours than a success toast', async () => {
    const looks = await page.evaluate(`(() => {
      const look = (variant) => {
        const card = AppToast.push('x', { variant, durationMs: 60000 });
        const style = getComputedStyle(card);
        const dot = getComputedStyle(card, '::before');
        const seen = [style.borderTopColor, style.backgroundColor, style.color, dot.backgroundColor];
        card.remove();
        return seen;
      };
      return { success: look('success'), danger: look('danger'), unknown: look('nonsense') };
    })()`);
    for (let i = 0; i < looks.success.length; i++) assert.notEqual(looks.danger[i], looks.success[i], `property ${i}`);
    // The dot of an error is red; an unknown variant looks like a success.
    assert.match(looks.danger[3], /^rgb\(248, 113, 113\)$/);
    assert.deepEqual(looks.unknown, looks.success);
  });

  it('shows every character of the file-name and subfolder patterns, underscores too', async () => {
    // A field holding only underscores: what the field draws below its text's middle
    // must hold light pixels, or the underscores are cut off by the field's box.
    const inkBelowMiddle = async (selector, panel) => {
      await page.evaluate(`document.querySelector('[data-nav="${panel}"]').click()`);
      const box = await waitFor('the field laid out', () => page.evaluate(`(async () => {
        const field = document.querySelector(${JSON.stringify(selector)});
        // Wait for the panel to show the stored pattern, which would replace ours.
        if (!field || field.offsetParent === null || field.value === '') return null;
        field.scrollIntoView({ block: 'center', behavior: 'instant' });
        field.value = '__________';
        field.blur();
        for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
        const r = field.getBoundingClientRect();
        return { x: r.left, y: r.top, width: r.width, height: r.height };
      })()`));
      // The whole window as shown: a clipped shot is laid out afresh and may differ.
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      const image = decodePng(Buffer.from(shot.data, 'base64'));
      const ratio = image.width / (await page.evaluate('window.innerWidth'));
      let light = 0;
      for (let y = Math.ceil((box.y + box.height / 2) * ratio); y < Math.floor((box.y + box.height - 2) * ratio); y++) {
        for (let x = Math.ceil((box.x + 2) * ratio); x < Math.floor((box.x + box.width - 2) * ratio); x++) {
          // The field is rgb(23 23 23), its border lighter by a little; a thin line of text is grey.
          if (image.rgba[(y * image.width + x) * 4] > 90) light += 1;
        }
      }
      return light;
    };
    for (const [selector, panel] of [
      ['#capture-file-pattern', 'settings-capture'],
      ['#capture-subfolder-pattern', 'settings-capture'],
      ['[data-panel="settings-video"] [data-rid="file-pattern"]', 'settings-video'],
    ]) {
      assert.ok((await inkBelowMiddle(selector, panel)) > 20, selector);
    }
  });

  it('hides every panel for an unknown panel id', async () => {
    const state = await page.evaluate(`(() => {
      const seen = [];
      const listener = (id) => seen.push(id);
      panelChangeListeners.add(listener);
      showPanel('no-such-panel');
      panelChangeListeners.delete(listener);
      const out = {
        visible: [...document.querySelectorAll('.main-content-panel')].filter((p) => !p.hidden).length,
        current: document.querySelectorAll('.nav-row[aria-current]').length,
        seen,
      };
      showPanel('captures');
      return out;
    })()`);
    assert.deepEqual(state, { visible: 0, current: 0, seen: ['no-such-panel'] });
  });

  it('cancels context menus and keyboard selection outside text fields', async () => {
    const result = await page.evaluate(`(() => {
      const fire = (target, event) => { target.dispatchEvent(event); return event.defaultPrevented; };
      const key = (k) => new KeyboardEvent('keydown', { key: k, ctrlKey: true, bubbles: true, cancelable: true });
      const input = document.createElement('input');
      document.body.appendChild(input);
      const out = {
        contextMenu: fire(input, new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
        selectAllOnPanel: fire(document.querySelector('.panel-title'), key('a')),
        selectAllInInput: fire(input, key('A')),
        copyOnPanel: fire(document.querySelector('.panel-title'), key('c')),
      };
      input.remove();
      return out;
    })()`);
    assert.deepEqual(result, { contextMenu: true, selectAllOnPanel: true, selectAllInInput: false, copyOnPanel: true });
  });

  it('still reveals the page when a panel block fails during start-up', async () => {
    await page.send('Page.enable');
    const { identifier } = await page.send('Page.addScriptToEvaluateOnNewDocument', {
      source: `window.pixtroveMainPageBlocks = [{ name: 'broken', setup() { throw new Error('broken block'); } }];`,
    });
    await page.send('Page.reload');
    await waitFor('the page to come back', () => page.evaluate("document.readyState === 'complete' && typeof i18n === 'object'"));
    await waitFor('the start-up to end anyway', () => page.evaluate(booted), { timeout: 20000 });
    await page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  });
});

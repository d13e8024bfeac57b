// The page bridge against a fake global script API: what each method sends, and
// how back-end events reach handlers and DOM listeners.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const source = fs.readFileSync(path.join(process.cwd(), 'frontend/src/main/ipc-bridge.js'), 'utf8');
const tick = () => new Promise((r) => setTimeout(r, 0));
// Objects made inside the page's context have that context's prototypes.
const plain = (v) => structuredClone(v);

function fakeShell() {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  return {
    calls,
    listeners,
    core: {
      invoke(cmd, args) {
        calls.push(args === undefined ? [cmd] : [cmd, JSON.parse(JSON.stringify(args))]);
        return Promise.resolve(`answer:${cmd}`);
      },
      convertFileSrc(p) {
        if (p === 'throw') throw new Error('no');
        return `asset://localhost/${encodeURIComponent(p)}`;
      },
    },
    event: {
      // Registration completes asynchronously, as in the real shell.
      listen(name, handler) {
        const id = nextId++;
        return tick().then(() => {
          listeners.set(id, { name, handler });
          return () => listeners.delete(id);
        });
      },
    },
    emit(name, payload) {
      for (const { name: n, handler } of [...listeners.values()]) if (n === name) handler({ event: name, payload });
    },
  };
}

async function loadBridge({ platform = 'Linux x86_64', shell = fakeShell() } = {}) {
  const target = new EventTarget();
  const context = vm.createContext({
    navigator: { platform },
    CustomEvent,
    Promise,
    setTimeout,
    __APP_SHELL__: shell,
    dispatchEvent: (e) => target.dispatchEvent(e),
    addEventListener: (...a) => target.addEventListener(...a),
  });
  context.window = context;
  vm.runInContext(source, context);
  await tick();
  await tick();
  return { window: context, shell };
}

test('calls send their command with the shaped argument object', async () => {
  const { window: w, shell } = await loadBridge();
  const cases = [
    [() => w.capturesActions.copyImageToClipboard(42), ['captures_copy_image', { path: '' }]],
    [() => w.capturesActions.revealInFolder('/a b.png'), ['captures_reveal_in_folder', { path: '/a b.png' }]],
    [() => w.capturesActions.uploadToCloud(null), ['captures_upload_to_cloud', { path: '' }]],
    [() => w.capturesActions.removeFromHistory('/x'), ['captures_remove_history_entry', { path: '/x' }]],
    [() => w.capturesActions.generateThumbnail({}), ['captures_generate_thumbnail', { path: '' }]],
    [() => w.captureFileExists.respond(), ['capture_file_exists_respond', { requestId: '', action: 'skip' }]],
    [() => w.captureFileExists.respond('r1', 'overwrite'), ['capture_file_exists_respond', { requestId: 'r1', action: 'overwrite' }]],
    [() => w.captureFileExists.respond(7, 3), ['capture_file_exists_respond', { requestId: '', action: 'skip' }]],
    [() => w.capturesHistory.batchCloudLocalStatus('nope'), ['captures_cloud_batch_local_status', { items: [] }]],
    [() => w.capturesHistory.batchCloudLocalStatus([{ shortId: 'a' }]), ['captures_cloud_batch_local_status', { items: [{ shortId: 'a' }] }]],
    [() => w.capturesSync.run('upload'), ['captures_sync_run', { direction: { direction: 'upload' } }]],
    [() => w.capturesSync.cancel(), ['captures_sync_cancel']],
    [() => w.capturesActions.cancelUpload('/a.png'), ['captures_transfer_cancel', { key: '/a.png' }]],
    [() => w.desktopApi.cancelCloudDownload(5), ['captures_transfer_cancel', { key: '' }]],
    [() => w.appUpdates.cancelDownload(), ['updates_download_cancel']],
    [() => w.appSettings.patch({ a: 1 }), ['settings_patch', { partial: { a: 1 }, opts: null }]],
    [() => w.appSettings.patch({ a: 1 }, { silent: true }), ['settings_patch', { partial: { a: 1 }, opts: { silent: true } }]],
    [() => w.backupRestore.exportBackup(), ['backup_export', { opts: null }]],
    [() => w.backupRestore.resetSettings(), ['backup_reset_settings', { labels: null }]],
    [() => w.backupRestore.commitImport({ filePath: '/b.zip' }), ['backup_import_commit', { payload: { filePath: '/b.zip' } }]],
    [() => w.desktopApi.getUploads(), ['desktop_api_uploads', { opts: null }]],
    [() => w.desktopApi.getAnalytics(null), ['desktop_api_analytics', { period: null }]],
    [() => w.desktopApi.getAnalytics('7d'), ['desktop_api_analytics', { period: '7d' }]],
    [() => w.markdownPreview.toHtml('# hi'), ['markdown_to_html', { md: '# hi' }]],
    [() => w.windowControls.prepareDrag(10.5, 3), ['window_drag_begin', { screenX: 10.5, screenY: 3 }]],
    [() => w.windowControls.dragMoveTo(1, 2), ['window_drag_move', { winX: 1, winY: 2 }]],
    [() => w.windowProgress.set(0.5), ['window_set_task_progress', { value: 0.5 }]],
    [() => w.shortcutsBridge.validateAccelerator('Ctrl+A'), ['shortcuts_validate', { accelerator: 'Ctrl+A' }]],
    [() => w.i18nBridge.loadLocale(undefined), ['i18n_load_locale', {}]],
    [() => w.oauthBridge.handleCallback('pixtrove://auth/callback?code=1'), ['oauth_callback', { url: 'pixtrove://auth/callback?code=1' }]],
    [() => w.persistedScope.save('/p'), ['plugin:persisted-scope|save', { path: '/p' }]],
    [() => w.persistedScope.load(), ['plugin:persisted-scope|load']],
    [() => w.getDataDirectory(), ['get_data_directory']],
    [() => w.appConfig.get(), ['get_app_config']],
    [() => w.appInfo.revealMainWindow(), ['app_startup_reveal']],
    [() => w.thumbnailCacheBridge.save('{}'), ['thumbnail_cache_save', { content: '{}' }]],
  ];
  for (const [run, expected] of cases) {
    shell.calls.length = 0;
    const answer = await run();
    assert.deepEqual(shell.calls, [expected], `for ${expected[0]}`);
    assert.equal(answer, `answer:${expected[0]}`, 'the promise of invoke is returned unchanged');
  }
});

test('rejections reach the caller unchanged', async () => {
  const shell = fakeShell();
  shell.core.invoke = () => Promise.reject('Command settings_get not allowed by ACL');
  const { window: w } = await loadBridge({ shell });
  await assert.rejects(w.appSettings.get(), (e) => e === 'Command settings_get not allowed by ACL');
});

test('platform is derived from navigator.platform', async () => {
  for (const [platform, expected] of [['MacIntel', 'darwin'], ['Linux x86_64', 'linux'], ['Win32', 'win32'], ['', 'win32']]) {
    const { window: w } = await loadBridge({ platform });
    assert.equal(w.appInfo.platform, expected, platform);
  }
});

test('captureViewer.fileUrlFromPath converts the text form and never throws', async () => {
  const { window: w } = await loadBridge();
  assert.equal(w.captureViewer.fileUrlFromPath('/tmp/a b.png'), 'asset://localhost/%2Ftmp%2Fa%20b.png');
  assert.equal(w.captureViewer.fileUrlFromPath(5), 'asset://localhost/5');
  assert.equal(w.captureViewer.fileUrlFromPath('throw'), '');
});

test('upload events fan out to every handler in order, as objects, past a throwing handler', async () => {
  const { window: w, shell } = await loadBridge();
  const seen = [];
  w.desktopApi.onUploadComplete(() => {
    seen.push('first');
    throw new Error('boom');
  });
  const remove = w.desktopApi.onUploadComplete((p) => seen.push(['second', p]));
  w.desktopApi.onUploadStart((p) => seen.push(['start', p]));
  shell.emit('desktop-upload-complete', null);
  shell.emit('desktop-upload-start', { path: '/a' });
  assert.deepEqual(plain(seen), ['first', ['second', {}], ['start', { path: '/a' }]]);
  remove();
  seen.length = 0;
  shell.emit('desktop-upload-complete', { ok: true });
  assert.deepEqual(seen, ['first']);
  const nothing = w.desktopApi.onUploadStart('not a function');
  assert.equal(typeof nothing, 'function');
  assert.doesNotThrow(() => nothing());
  shell.emit('desktop-upload-start', {});
});

test('back-end events become DOM events on window', async () => {
  const { window: w, shell } = await loadBridge();
  const got = [];
  for (const name of ['pixtrove-settings-saved', 'pixtrove-updates-badge-changed', 'pixtrove-startup-reveal-fallback',
    'pixtrove-updates-startup-available']) {
    w.addEventListener(name, (e) => got.push([name, e.detail]));
  }
  shell.emit('settings-saved', null);
  shell.emit('updates-badge-state-changed', null);
  shell.emit('startup-reveal-fallback', null);
  shell.emit('updates-startup-available', {});
  shell.emit('updates-startup-available', { latest: '2.2.0' });
  shell.emit('updates-startup-available', { latest: 3 });
  assert.deepEqual(plain(got), [
    ['pixtrove-settings-saved', null],
    ['pixtrove-updates-badge-changed', null],
    ['pixtrove-startup-reveal-fallback', null],
    ['pixtrove-updates-startup-available', { latest: '' }],
    ['pixtrove-updates-startup-available', { latest: '2.2.0' }],
    ['pixtrove-updates-startup-available', { latest: '3' }],
  ]);
});

test('event subscriptions shape their payloads', async () => {
  const { window: w, shell } = await loadBridge();
  const got = [];
  w.videoSettings.onRecordingSessionChanged((s) => got.push(['session', s]));
  w.appNav.onMainPanelNavigateRequest((p) => got.push(['nav', p]));
  w.captureViewer.onOpenCaptureFromPath((p) => got.push(['open', p]));
  w.captureFileExists.onPrompt((p) => got.push(['prompt', p]));
  w.captureFileExists.onClosed((p) => got.push(['closed', p]));
  w.capturesHistory.onUpdated((...a) => got.push(['updated', a.length]));
  w.oauthBridge.onSessionLost((p) => got.push(['lost', p]));
  w.appUpdates.onDownloadProgress((p) => {
    got.push(['progress', p]);
    throw new Error('swallowed');
  });
  await tick();
  await tick();
  shell.emit('video-recording-session-changed', { deadlineMs: '5', useMainWindowRecordingHud: 1 });
  shell.emit('video-recording-session-changed', 'not an object');
  shell.emit('video-recording-session-changed', { active: true, deadlineMs: 1500, dashcamMode: true });
  shell.emit('pixtrove-navigate-main-panel', '   ');
  shell.emit('pixtrove-navigate-main-panel', '  settings-updates  ');
  shell.emit('pixtrove-navigate-main-panel', 5);
  shell.emit('open-capture-from-path', { path: 5 });
  shell.emit('open-capture-from-path', { path: '/a.png', filetype: 'image' });
  shell.emit('capture-file-exists-prompt', 'x');
  shell.emit('capture-file-exists-prompt', { requestId: 'r' });
  shell.emit('capture-file-exists-prompt-closed', 'x');
  shell.emit('capture-file-exists-prompt-closed', { requestId: 'r' });
  shell.emit('capture-history-updated', { ignored: true });
  shell.emit('oauth-session-lost', null);
  shell.emit('updates-download-progress', 7);
  assert.deepEqual(plain(got), [
    ['session', { active: false, deadlineMs: undefined, useMainWindowRecordingHud: true, dashcamMode: false }],
    ['session', { active: false, deadlineMs: undefined, useMainWindowRecordingHud: false, dashcamMode: false }],
    ['session', { active: true, deadlineMs: 1500, useMainWindowRecordingHud: false, dashcamMode: true }],
    ['nav', 'settings-updates'],
    ['open', { path: '/a.png', filetype: 'image' }],
    ['prompt', { requestId: 'r' }],
    ['closed', { requestId: 'r' }],
    ['updated', 0],
    ['lost', {}],
    ['progress', {}],
  ]);
  assert.deepEqual(Object.keys(got[0][1]), ['active', 'deadlineMs', 'useMainWindowRecordingHud', 'dashcamMode']);
});

test('unsubscribing right away, before registration completes, ends the subscription', async () => {
  const { window: w, shell } = await loadBridge();
  const got = [];
  const stop = w.shortcutsBridge.onShortcutAction((a) => got.push(a));
  stop();
  const keep = w.shortcutsBridge.onShortcutAction((a) => got.push(`kept:${a}`));
  await tick();
  await tick();
  shell.emit('shortcut-action', 'capture-region');
  assert.deepEqual(got, ['kept:capture-region']);
  keep();
  shell.emit('shortcut-action', 'again');
  assert.deepEqual(got, ['kept:capture-region']);
});

test('oauth subscriptions without a function register nothing', async () => {
  const { window: w, shell } = await loadBridge();
  const before = shell.listeners.size;
  for (const method of ['onSessionLost', 'onAuthSignInRequired', 'onLoginFailed']) {
    const off = w.oauthBridge[method](null);
    assert.equal(typeof off, 'function');
    off();
  }
  await tick();
  assert.equal(shell.listeners.size, before);
});

test('a refused registration never delivers and its unsubscribe does nothing', async () => {
  const shell = fakeShell();
  shell.event.listen = () => Promise.reject('Command plugin:event|listen not allowed by ACL');
  const { window: w } = await loadBridge({ shell });
  const off = w.shortcutsBridge.onShortcutAction(() => assert.fail('delivered'));
  await tick();
  assert.doesNotThrow(off);
});

test('without the global script API the bridge installs nothing', () => {
  for (const shell of [undefined, { core: {} }, { event: { listen() {} } }]) {
    const context = vm.createContext({ navigator: { platform: 'Linux' }, __APP_SHELL__: shell });
    context.window = context;
    assert.throws(() => vm.runInContext(source, context));
    assert.equal(context.appSettings, undefined);
  }
});

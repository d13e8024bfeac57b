// On a Wayland session the capture and recording roads refuse with a clear text in
// the interface language instead of saving black pictures, and the desktop is told
// once per start. (The test desktop is X11: the session's variables say Wayland for
// this one start.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withApp, waitFor, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { startDbusStandIn } from './lib/dbus-stand-in.mjs';
import { overlayWindow, pickerWindow, xdotool } from './lib/xdotool.mjs';

const german = { LANGUAGE: 'de_DE', LANG: 'de_DE.UTF-8', LC_ALL: '', LC_MESSAGES: '' };

test('on Wayland every capture and recording road answers that an X11 session is needed, told once', async () => {
  const notifications = await startDbusStandIn('org.freedesktop.Notifications');
  try {
    await withApp({ env: { ...german, XDG_SESSION_TYPE: 'wayland' } }, async (app) => {
      const page = await startedMainPage(app);
      const text = await page.evaluate("t('displaySession.x11Required')");
      assert.match(text, /X11-Sitzung/);
      for (const command of ['region_overlay_open', 'monitor_picker_open', 'video_start_standard_recording',
        'video_start_dashcam_from_settings']) {
        const answer = await invoke(page, command);
        assert.equal(answer.ok, false, `${command} answered ${JSON.stringify(answer)}`);
        assert.ok(answer.e.includes(text), `${command}: ${answer.e}`);
      }
      // The shortcut road too: nothing opens.
      xdotool('key', 'ctrl+shift+r');
      await sleep(1500);
      assert.equal(overlayWindow(), '');
      assert.equal(pickerWindow(), '');
      assert.equal((await invoke(page, 'video_recording_session_active')).v.active, false);

      await waitFor('the desktop told', () => notifications.calls.some((c) => c.member === 'Notify'));
      await sleep(500);
      const told = notifications.calls.filter((c) => c.member === 'Notify');
      assert.equal(told.length, 1, 'told once per start');
      assert.equal(told[0].args[4], text);
    });
  } finally {
    await notifications.stop();
  }
});

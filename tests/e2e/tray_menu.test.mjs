// The tray menu as a tray host on D-Bus reads it (StatusNotifierItem with its
// com.canonical.dbusmenu): its texts are in the interface language and follow a
// change of the setting without a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withApp, waitFor, startedMainPage, invoke } from './lib/app.mjs';
import { menuLabels, startDbusStandIn } from './lib/dbus-stand-in.mjs';

test('the tray menu reads "Fenster anzeigen"/"Beenden" in German, "Show window"/"Quit" in English', async () => {
  const watcher = await startDbusStandIn('org.kde.StatusNotifierWatcher');
  try {
    await withApp({ env: { LANGUAGE: 'de' } }, async (app) => {
      const main = await startedMainPage(app);
      // The item as last registered: the icon may be made afresh while the app starts.
      const item = () => watcher.calls.filter((c) => c.member === 'RegisterStatusNotifierItem').at(-1)?.args[0];
      await waitFor('the tray item on the bus', item);
      await waitFor('the German menu', () => menuLabels(item()).join('|') === 'Fenster anzeigen|Beenden');
      for (const [locale, labels] of [['en', 'Show window|Quit'], ['xx', 'Show window|Quit'], ['auto', 'Fenster anzeigen|Beenden']]) {
        const patched = await invoke(main, 'settings_patch', { partial: { general: { locale } } });
        assert.equal(patched.ok, true, patched.e);
        await waitFor(`the menu with "${locale}"`, () => menuLabels(item()).join('|') === labels);
      }
    });
  } finally {
    await watcher.stop();
  }
});

// The test desktop (scripts/test-env) is sealed off from the machine's own: started
// from a session whose user and system have session services installed (a
// notification daemon, as dunst installs one) and whose variables point at a
// desktop of their own, its bus starts none of those services and its tests see
// none of those variables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const testEnv = path.join(process.env.PIXTROVE_SOURCE_DIR || path.resolve('../..'), 'scripts', 'test-env');

// A session service file whose program leaves a mark when the bus starts it.
function installService(folder, name, mark) {
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, `${name}.service`),
    `[D-BUS Service]\nName=${name}\nExec=/bin/sh -c 'echo ${name} >> ${mark}; sleep 30'\n`);
}

test('the test desktop starts no installed session service and drops the caller\'s desktop variables', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pixtrove-e2e-desktop-'));
  const envDir = path.join(root, 'env');
  const mark = path.join(root, 'started');
  const home = path.join(root, 'home');
  const shared = path.join(root, 'share');
  installService(path.join(home, '.local', 'share', 'dbus-1', 'services'), 'org.freedesktop.Notifications', mark);
  installService(path.join(shared, 'dbus-1', 'services'), 'org.freedesktop.portal.Desktop', mark);
  const caller = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_DATA_DIRS: `${shared}:/usr/local/share:/usr/share`,
    SESSION_MANAGER: `local/host:@/tmp/.ICE-unix/1,unix/host:${root}/ice`,
    XDG_CURRENT_DESKTOP: 'GNOME',
    QT_QPA_PLATFORMTHEME: 'xdgdesktopportal',
    BROWSER: path.join(root, 'browser'),
    PULSE_SERVER: `unix:${root}/no-such-server`,
  };
  const inDesktop = (script) => execFileSync('bash', ['-c', `source '${envDir}/env'; ${script}`],
    { env: caller, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    execFileSync(testEnv, ['start', envDir], { env: caller, stdio: ['ignore', 'ignore', 'pipe'] });
    const activatable = inDesktop('dbus-send --session --print-reply --dest=org.freedesktop.DBus '
      + '/org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames');
    assert.deepEqual([...activatable.matchAll(/string "([^"]+)"/g)].map((m) => m[1]), ['org.freedesktop.DBus']);
    for (const name of ['org.freedesktop.Notifications', 'org.freedesktop.portal.Desktop', 'org.a11y.Bus']) {
      const answer = inDesktop(`dbus-send --session --print-reply --dest=${name} / org.freedesktop.DBus.Peer.Ping 2>&1 || true`);
      assert.match(answer, /ServiceUnknown/, name);
    }
    assert.equal(fs.existsSync(mark), false, 'an installed service was started');

    const seen = inDesktop('env');
    for (const name of ['SESSION_MANAGER', 'XDG_CURRENT_DESKTOP', 'QT_QPA_PLATFORMTHEME', 'BROWSER', 'PULSE_SERVER']) {
      assert.doesNotMatch(seen, new RegExp(`^${name}=`, 'm'), name);
    }
    // Sound clients reach the desktop's own server.
    assert.match(inDesktop('pactl info'), new RegExp(`Server String: unix:${envDir}/pulse/native`));
  } finally {
    try {
      execFileSync(testEnv, ['stop', envDir], { stdio: 'ignore' });
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
});

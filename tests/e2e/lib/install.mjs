// An install of the running version beside the build, started as a user's packaged
// install is, with its update feed at the stand-in service.
import fs from 'node:fs';
import path from 'node:path';
import { App } from './app.mjs';

export const RUNNING = '2.1.3';

// An install of the running version: the built executable, its locales, a changelog
// and the package manifest, as an unpacked package would be.
export function makeInstall(root) {
  const dir = path.join(root, 'apps', 'pixtrove');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(process.env.PIXTROVE_BIN, path.join(dir, 'pixtrove'));
  fs.chmodSync(path.join(dir, 'pixtrove'), 0o755);
  fs.cpSync(path.join(path.dirname(process.env.PIXTROVE_BIN), 'locales'), path.join(dir, 'locales'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'CHANGELOG.md'), `# Changelog\n\n## ${RUNNING}\n\n- The running release.\n`);
  fs.writeFileSync(path.join(dir, 'pixtrove-package.json'),
    JSON.stringify({ kind: 'tarball', version: RUNNING, platform: 'linux-x86_64' }));
  return dir;
}

// The app started from the install folder, with the feed at the stand-in.
export class InstalledApp extends App {
  constructor(exe, options) {
    super(options);
    this.exe = exe;
  }
  get bin() {
    return this.exe;
  }
  env() {
    return { ...super.env(), PIXTROVE_UPDATE_FEED_URL: `${this.service.baseUrl}/api/updates`, ...this.extraEnv };
  }
}

#!/usr/bin/env node
// The tests' $BROWSER: an authorize address of the stand-in service is fetched
// without following its redirect, and the app is started again with the
// pixtrove:// address of its Location, as a desktop would after the browser hands
// the link over. Any other address goes to the test's own browser, if it has one.
import { spawn } from 'node:child_process';

const url = process.argv[2] || '';
const base = process.env.PIXTROVE_SERVICE_BASE_URL || '';

if (base && url.startsWith(`${base}/api/oauth/authorize`)) {
  const res = await fetch(url, { redirect: 'manual' });
  const location = res.headers.get('location');
  if (!location) process.exit(1);
  const second = spawn(process.env.PIXTROVE_BIN, [location], { stdio: 'ignore', detached: true });
  second.unref();
} else if (process.env.PIXTROVE_TEST_NEXT_BROWSER) {
  const next = spawn(process.env.PIXTROVE_TEST_NEXT_BROWSER, [url], { stdio: 'inherit' });
  next.on('exit', (code) => process.exit(code ?? 1));
}

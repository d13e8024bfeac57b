#!/usr/bin/env node
// The tests' $BROWSER: an authorize address of the stand-in service is fetched
// without following its redirect, and the app is started again with the
// pixtrove:// address of its Location, as a desktop would after the browser hands
// the link over; with PIXTROVE_TEST_LINK_OPENER set, that program (xdg-open) hands
// it over instead, through the desktop's scheme handler. Any other address goes to
// the test's own browser, if it has one. PIXTROVE_TEST_BROWSER_EXIT: a browser that
// fails at once with that status.
import { spawn } from 'node:child_process';

const url = process.argv[2] || '';
const base = process.env.PIXTROVE_SERVICE_BASE_URL || '';
const opener = process.env.PIXTROVE_TEST_LINK_OPENER;

if (process.env.PIXTROVE_TEST_BROWSER_EXIT) {
  process.exit(Number(process.env.PIXTROVE_TEST_BROWSER_EXIT));
} else if (base && url.startsWith(`${base}/api/oauth/authorize`)) {
  const res = await fetch(url, { redirect: 'manual' });
  const location = res.headers.get('location');
  if (!location) process.exit(1);
  if (opener) {
    // As a browser hands a link it cannot show to the desktop: its status is ours.
    const handed = spawn(opener, [location], { stdio: 'inherit' });
    handed.on('exit', (code) => process.exit(code ?? 1));
  } else {
    const second = spawn(process.env.PIXTROVE_BIN, [location], { stdio: 'ignore', detached: true });
    second.unref();
  }
} else if (process.env.PIXTROVE_TEST_NEXT_BROWSER) {
  const next = spawn(process.env.PIXTROVE_TEST_NEXT_BROWSER, [url], { stdio: 'inherit' });
  next.on('exit', (code) => process.exit(code ?? 1));
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withApp, waitFor } from './lib/app.mjs';

test('the app starts and its main window page loads', async () => {
  await withApp({}, async (app) => {
    const page = await app.page();
    await waitFor('the page to finish loading', async () => (await page.evaluate('document.readyState')) === 'complete');
    assert.equal(await page.evaluate('document.title'), 'Pixtrove Client');
  });
});

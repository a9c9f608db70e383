// A pair file holding markup and a closing script tag as currency names: the server
// puts them into the pages' scripts and the pages show them as the characters they
// are, on the dashboard's pair bar and in the pair table, and no script runs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PAIRS, SKIP, Stack, login, newContext, openBrowser } from './harness.mjs';

const MARKUP = '<img src=x onerror=alert(1)>';
const CLOSING = '</script><script>alert(2)</script>';

let stack;
let browser;

before(async () => {
  if (SKIP) return;
  // The exchange lists no such symbol, so the daemon never gets its depth stream.
  stack = await new Stack().start({ stream: false, pairs: [PAIRS[0], { ...PAIRS[1], cur0: MARKUP, cur1: CLOSING }] });
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('pair names that look like markup are shown as text on both pages', { skip: SKIP }, async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await login(page, stack);
  await page.locator('#cfgbtns1').waitFor();
  assert.equal((await page.locator('#cfgbtns1').innerText()).split('\n')[0], (MARKUP + CLOSING).toUpperCase());

  await page.goto(`${stack.base}/exchange.html`);
  await page.locator('#row1in_cur0').waitFor();
  assert.equal(await page.inputValue('#row1in_cur0'), MARKUP);
  assert.equal(await page.inputValue('#row1in_cur1'), CLOSING);

  assert.equal(await page.locator('img').count(), 0);
  assert.deepEqual(context.faults, []);
});

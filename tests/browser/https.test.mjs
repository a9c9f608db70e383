// The web console over HTTPS (a self-signed certificate the browser is told to accept):
// the login cookie is kept for HTTPS only, and commands that change state pass the
// server's same-origin check, from the dashboard and from the pair table page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, waitFor } from './harness.mjs';

let stack;
let browser;

before(async () => {
  if (SKIP) return;
  stack = await new Stack().start({ https: true });
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('over HTTPS the login holds and both pages change state', { skip: SKIP }, async () => {
  const context = await newContext(browser, { ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await login(page, stack);
  const [cookie] = await context.cookies();
  assert.deepEqual([cookie.name, cookie.secure, cookie.httpOnly, cookie.sameSite], ['psin', true, true, 'Lax']);

  await page.click('#bt_po');
  await waitFor('the pause in the pair file', () => JSON.parse(stack.readFile('config/exchange.cfg'))[0].disabled);
  assert.equal(await page.locator('#ajax_err').innerText(), '');

  await page.goto(`${stack.base}/exchange.html`);
  await page.fill('#row2in_profit', '6');
  const reloaded = page.waitForNavigation();
  await page.click('#btn_save');
  await page.click('#dlg_confirm_yes');
  await reloaded;
  assert.equal(await page.inputValue('#row2in_profit'), '6');
  assert.deepEqual(context.faults, []);
});

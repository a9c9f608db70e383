// Guessing the password in the browser: each wrong one shows the login page again,
// then the address is locked out for a while with a message a person can read, and
// the right password works once the wait is over. A password in the address is
// refused whatever it is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PASSWORD, SKIP, Stack, login, newContext, openBrowser } from './harness.mjs';

let stack;
let browser;

before(async () => {
  if (SKIP) return;
  stack = await new Stack().start();
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('wrong passwords, a readable lockout, then the right password', { skip: SKIP }, async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  for (const guess of ['a', 'secret', 'Browser-secret', `${PASSWORD} `, 'x'.repeat(200)]) {
    await login(page, stack, guess);
    assert.equal(await page.locator('h2').innerText(), 'Quolva Login', guess);
  }
  // At once, before the first delay of the lockout is over: the login page is still
  // showing after the last guess.
  await page.fill('#psin', PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal((await page.locator('body').innerText()).trim(), 'Too many wrong passwords. Wait a little, then log in again.');
  // A password in the address is never taken: only the form logs in.
  const in_address = await page.goto(`${stack.base}/?psin=${PASSWORD}`);
  assert.equal(in_address.status(), 405);
  assert.deepEqual(await context.cookies(), []);

  await page.waitForTimeout(1200);
  await login(page, stack, PASSWORD);
  await page.locator('#cfgbtns0').waitFor();
  assert.deepEqual(context.faults, []);
});

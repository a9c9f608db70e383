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
  // The lockout's delay starts at a second and doubles with each wrong password that
  // is checked, so on a slow machine a guess may land after a delay has run out; the
  // guesses go on until one is refused with the readable message.
  const LOCKED = 'Too many wrong passwords. Wait a little, then log in again.';
  let body = '';
  for (let attempt = 0; attempt < 8 && body !== LOCKED; ++attempt) {
    await page.fill('#psin', 'still-wrong');
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    body = (await page.locator('body').innerText()).trim();
    if (body !== LOCKED) assert.equal(await page.locator('h2').innerText(), 'Quolva Login');
  }
  assert.equal(body, LOCKED);
  // A password in the address is never taken: only the form logs in.
  const in_address = await page.goto(`${stack.base}/?psin=${PASSWORD}`);
  assert.equal(in_address.status(), 405);
  assert.deepEqual(await context.cookies(), []);

  // Once the delay is over the right password works.
  for (let waited = 0; ; waited += 1000) {
    await login(page, stack, PASSWORD);
    if ((await page.locator('#cfgbtns0').count()) === 1) break;
    assert.equal((await page.locator('body').innerText()).trim(), LOCKED);
    assert.ok(waited < 300000, 'the lockout never ended');
    await page.waitForTimeout(1000);
  }
  await page.locator('#cfgbtns0').waitFor();
  assert.deepEqual(context.faults, []);
});

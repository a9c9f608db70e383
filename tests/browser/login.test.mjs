// Guessing the password in the browser: each wrong one shows the login page again
// with "Wrong password", then the address is locked out for a while on the login
// page, which counts the seconds down, and the right password works once the wait is
// over. A password in the address is refused whatever it is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PASSWORD, SKIP, Stack, login, newContext, openBrowser, waitFor } from './harness.mjs';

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
  await page.goto(stack.base + '/');
  assert.equal(await page.locator('#login_note').isVisible(), false, 'no note before a login was tried');
  // The first guess from a phone: the note fits its screen too.
  const phone = await (await newContext(browser, { viewport: { width: 375, height: 812 } })).newPage();
  for (const [i, guess] of ['a', 'secret', 'Browser-secret', `${PASSWORD} `, 'x'.repeat(200)].entries()) {
    const view = i === 0 ? phone : page;
    await login(view, stack, guess);
    assert.equal(await view.locator('h2').innerText(), 'Quolva Login', guess);
    assert.equal(await view.locator('#login_note').innerText(), 'Wrong password', guess);
    const note = await view.locator('#login_note').boundingBox();
    assert.ok(note.x >= 0 && note.x + note.width <= view.viewportSize().width, `the note reaches to ${note.x + note.width}`);
  }
  assert.deepEqual(phone.context().faults, []);
  // Said once: the page loaded again has no note.
  await page.reload();
  assert.equal(await page.locator('#login_note').isVisible(), false);
  // The lockout's delay starts at a second and doubles with each wrong password that
  // is checked, so on a slow machine a guess may land after a delay has run out; the
  // guesses go on until one is refused with the readable message.
  const LOCKED = /^Too many wrong passwords\. Wait (\d+) s, then log in again\.$/;
  let note = '';
  for (let attempt = 0; attempt < 8 && !LOCKED.test(note); ++attempt) {
    await page.fill('#psin', 'still-wrong');
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    assert.equal(await page.locator('h2').innerText(), 'Quolva Login');
    note = await page.locator('#login_note').innerText();
  }
  assert.match(note, LOCKED);
  // The login page's own look, the form waiting until the time is up.
  const style = await page.locator('body').evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
  assert.deepEqual(style, ['rgb(17, 17, 17)', 'rgb(0, 255, 0)']);
  const wait_s = Number(LOCKED.exec(note)[1]);
  if (wait_s > 1) {
    assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
    await waitFor('the countdown', async () => Number(LOCKED.exec(await page.locator('#login_note').innerText())?.[1]) < wait_s,
      3000);
  }
  await waitFor('the end of the wait', async () => (await page.locator('#login_note').innerText()) === 'You may log in again.',
    (wait_s + 3) * 1000);
  assert.equal(await page.locator('button[type=submit]').isEnabled(), true);
  // A password in the address is never taken: only the form logs in.
  const in_address = await page.goto(`${stack.base}/?psin=${PASSWORD}`);
  assert.equal(in_address.status(), 405);
  assert.deepEqual(await context.cookies(), []);

  // Once the delay is over the right password works.
  for (let waited = 0; ; waited += 1000) {
    await login(page, stack, PASSWORD);
    if ((await page.locator('#cfgbtns0').count()) === 1) break;
    assert.match(await page.locator('#login_note').innerText(), LOCKED);
    assert.ok(waited < 300000, 'the lockout never ended');
    await page.waitForTimeout(1000);
  }
  await page.locator('#cfgbtns0').waitFor();
  assert.deepEqual(context.faults, []);
});

// Edits the operator made on a page loaded before the pair traded, in Chromium against
// the real daemon: the pair table page and the dashboard's settings form keep the
// fill's side and price and say so, a side changed on purpose is still applied, a
// value the server refuses is named beside its field, and a broken hand edit of the
// pair file is named on the status strip.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, waitFor } from './harness.mjs';

const pairFile = (stack) => JSON.parse(stack.readFile('config/exchange.cfg'));

async function saveTable(page) {
  const reloaded = page.waitForNavigation();
  await page.click('#btn_save');
  await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
  await page.click('#dlg_confirm_yes');
  await reloaded;
  await page.locator('#row0in_cur0').waitFor();
}

// "Set & Check New Values", and its reply processed.
async function checkForm(page) {
  const answered = page.waitForResponse((r) => r.url().includes('/values?c=setconf&'));
  await page.click('#bt_setcheck');
  await answered;
  // The indicator is hidden in the same step that processes the reply.
  await waitFor('the reply shown', async () =>
    (await page.locator('#req_icon').evaluate((e) => e.style.visibility)) === 'hidden');
}

async function openPanel(page) {
  await page.click('#btn_cog');
  await waitFor('the settings form', async () => (await page.inputValue('#in_cur0')) !== '-');
}

describe('edits made before a pair traded', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;

  // Pair `p` buys or sells now (as another browser's button would), and its side
  // flips to `side` in the pair file.
  async function trade(p, command, symbol, side) {
    const reply = await page.request.post(`${stack.base}/values?c=${command}&p=${p}`);
    assert.equal(reply.status(), 200);
    await stack.depth(symbol, '43100', '43101');
    await waitFor(`${symbol} on the ${side} side`, () => pairFile(stack)[p].progress === side);
  }

  before(async () => {
    stack = await new Stack().start();
    await stack.depth('BTCUSDT', '43100', '43101');
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    await login(page, stack);
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  test('the pair table page keeps a fill made after it was loaded, and says so', async () => {
    await page.goto(`${stack.base}/exchange.html`);
    await page.locator('#row0in_cur0').waitFor();
    assert.equal(await page.inputValue('#row0in_progress'), 'sell');

    await trade(0, 'sellnow', 'BTCUSDT', 'buy');
    await page.fill('#row0in_profit', '4');
    await saveTable(page);
    const row = pairFile(stack)[0];
    assert.deepEqual([row.progress, row.sellvalue, row.profit], ['buy', 43100, 4]);
    assert.equal(await page.innerText('#div_response_note'),
      'BTCUSDT sold at 43100 since this page was loaded; its side and prices were kept');
    assert.equal(await page.inputValue('#row0in_progress'), 'buy', 'the reloaded page shows the fill');
  });

  test('a side changed on purpose on the pair table page is applied, stale or not', async () => {
    // Another save moves the list on: this page's list is now an older one.
    assert.equal((await page.request.post(`${stack.base}/values?c=order_paused&p=2&pause=false`)).status(), 200);
    await page.selectOption('#row1in_progress', 'sell');
    await saveTable(page);
    const file = pairFile(stack);
    assert.equal(file[1].progress, 'sell');
    assert.equal(file[0].progress, 'buy');
    assert.equal(await page.innerText('#div_response_note'), '');
  });

  test('the settings form keeps a fill made after it was loaded, and says so', async () => {
    await page.goto(`${stack.base}/`);
    await page.locator('#cfgbtns0').waitFor();
    await openPanel(page);
    assert.equal(await page.inputValue('#in_progress'), 'buy');

    await trade(0, 'buynow', 'BTCUSDT', 'sell');
    await page.fill('#in_profit', '3');
    await checkForm(page);
    assert.equal(await page.innerText('#form_note'),
      'BTCUSDT bought at 43101 since this page was loaded; its side and prices were kept');
    assert.equal(await page.inputValue('#in_progress'), 'sell', 'the form shows the side trading left');
    assert.equal(await page.inputValue('#in_buyvalue'), '43101');
    await page.click('#bt_setsave');
    await waitFor('the saved profit', () => pairFile(stack)[0].profit === 3);
    const row = pairFile(stack)[0];
    assert.deepEqual([row.progress, row.buyvalue], ['sell', 43101]);
  });

  test('a side changed on purpose in the settings form is applied', async () => {
    await page.selectOption('#in_progress', 'buy');
    await checkForm(page);
    assert.equal(await page.inputValue('#in_progress'), 'buy');
    await page.click('#bt_setsave');
    await waitFor('the side saved', () => pairFile(stack)[0].progress === 'buy');
    assert.equal(pairFile(stack)[0].buyvalue, 43101);
  });

  test('a value the server refuses is named beside its field and nothing is stored', async () => {
    const cases = [
      ['#in_noise', 'abc', '"noise" must be a number such as 1.5, not "abc"'],
      ['#in_profit', '1,5', '"profit" must be a number written with a point, such as 1.5, not "1,5"'],
    ];
    const storedRow = async () =>
      JSON.parse(await (await page.request.post(`${stack.base}/values?c=getconf&p=0`)).text()).config[0];
    const before = await storedRow();
    for (const [input, typed, reason] of cases) {
      const shown = await page.inputValue(input);
      await page.fill(input, typed);
      await checkForm(page);
      assert.equal(await page.innerText(`${input}_err`), reason);
      assert.equal(await page.locator('#bt_setsave').isDisabled(), true);
      assert.deepEqual(await storedRow(), before, 'a refused edit changed the stored row');
      await page.fill(input, shown);
    }
    await checkForm(page);
    assert.equal(await page.locator('.field-error').count(), 0, 'the next reply clears the refusal');
  });

  test('a pair file broken by hand is named on the status strip with its line and column', async () => {
    writeFileSync(join(stack.dir, 'config/exchange.cfg'), '[\n\t{"cur0":"BTC"}\n\t{"cur0":"ETH"}\n]');
    await page.reload();
    await waitFor('the fault', async () => (await page.innerText('#strip_reason')) !== '');
    assert.match(await page.innerText('#strip_stream'), /^Pair list unreadable/);
    assert.equal(await page.innerText('#strip_reason'),
      "config/exchange.cfg line 3, column 2: expected ',' or ']'; trading goes on with the last good list");
    assert.deepEqual(context.faults, []);
  });
});

// The pair table page in Chromium against the real daemon: the table built from the
// stored list, adding and deleting rows without losing what was typed, the server's
// refusals shown on the fields with their reasons, and a save that replaces the list
// the trading loop runs with.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { PAIRS, SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

const FIELDS = ['cur0', 'cur1', 'progress', 'profit', 'noise', 'sellvalue', 'buyvalue', 'amountsell', 'amountbuy'];
// Whether a field is marked as refused, and whether its text stays readable: dark on a
// light fill (a contrast of at least 4.5, as WCAG asks of body text).
async function refusal(page, id) {
  return page.locator(`#${id}`).evaluate((e) => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
    const luminance = (text) => {
      const [r, g, b] = rgb(text).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const style = getComputedStyle(e);
    const [light, dark] = [luminance(style.backgroundColor), luminance(style.color)].sort((a, b) => b - a);
    return { marked: e.classList.contains('input-refused'), contrast: (light + 0.05) / (dark + 0.05) };
  });
}

// Each row's fields as the page shows them, keyed by field name.
function readTable(page) {
  return page.evaluate((fields) => {
    const rows = [];
    for (let i = 0; document.getElementById(`row${i}in_cur0`); i++) {
      const row = {};
      for (const f of fields) row[f] = document.getElementById(`row${i}in_${f}`).value;
      rows.push(row);
    }
    return rows;
  }, FIELDS);
}

function shown(pair) {
  return Object.fromEntries(FIELDS.map((f) => [f, String(pair[f])]));
}

async function save(page) {
  await page.click('#btn_save');
  await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
  await page.click('#dlg_confirm_yes');
}


describe('pair table page', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;

  before(async () => {
    stack = await new Stack().start();
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    await login(page, stack);
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  async function openPage() {
    await page.goto(`${stack.base}/exchange.html`);
    await page.locator('#row0in_cur0').waitFor();
  }

  test('the table shows the stored list; deleting renumbers the rows down to the last one', async () => {
    await openPage();
    assert.deepEqual(await readTable(page), PAIRS.map(shown));
    assert.equal(await page.locator('label[for=row2in_amountbuy]').innerText(), 'Amount on BUY\n% of Balance');
    await page.screenshot({ path: screenshotPath('exchange.png'), fullPage: true });

    await page.click('text=Delete Column 1');
    assert.deepEqual(await readTable(page), [PAIRS[0], PAIRS[2]].map(shown));
    assert.equal(await page.locator('text=Delete Column 2').count(), 0);
    await page.click('text=Delete Column 0');
    await page.click('text=Delete Column 0');
    assert.deepEqual(await readTable(page), [shown(PAIRS[2])]);
  });

  test('the table fits a phone screen, every control within reach; a row added there keeps the edits', async () => {
    await page.setViewportSize({ width: 375, height: 812 });
    try {
      await openPage();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
      const controls = page.locator('button:visible, input:visible, select:visible, a:visible');
      for (let i = 0; i < await controls.count(); i++) {
        const box = await controls.nth(i).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 375.5, `control ${i} reaches to ${box.x + box.width}`);
      }
      await page.fill('#row1in_noise', '0.75');
      await page.click('#btn_add');
      const rows = await readTable(page);
      assert.deepEqual(rows.map((r) => r.noise), ['0.5', '0.75', '0.25', '2']);
      assert.equal(rows[3].amountbuy, '10');
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  test('adding and deleting rows keep what was typed; a new row starts at the documented defaults', async () => {
    await openPage();
    await page.fill('#row0in_profit', '9.75');
    await page.selectOption('#row1in_progress', 'sell');
    await page.fill('#row2in_sellvalue', '305');
    await page.click('#btn_add');
    const rows = await readTable(page);
    assert.equal(rows.length, 4);
    assert.deepEqual(rows[0], { ...shown(PAIRS[0]), profit: '9.75' });
    assert.deepEqual(rows[1], { ...shown(PAIRS[1]), progress: 'sell' });
    assert.deepEqual(rows[2], { ...shown(PAIRS[2]), sellvalue: '305' });
    assert.deepEqual(rows[3], { cur0: '', cur1: '', progress: 'buy', profit: '10', noise: '2', sellvalue: '0',
      buyvalue: '0', amountsell: '10', amountbuy: '10' });

    await page.fill('#row3in_cur0', 'ada');
    await page.click('text=Delete Column 0');
    assert.deepEqual((await readTable(page)).map((r) => [r.cur0, r.progress, r.sellvalue]),
      [['ETH', 'sell', '2300'], ['BNB', 'buy', '305'], ['ada', 'buy', '0']]);

    // What a save sends: the typed values, and as changed on purpose only the trading
    // fields typed over what was loaded, whatever rebuilds came between.
    let body = null;
    await page.route('**/values?c=setconfigexchange*', (route) => {
      body = JSON.parse(route.request().postData());
      return route.fulfill({ status: 200, body: JSON.stringify({ info: 'held', ret: 1 }) });
    }, { times: 1 });
    await save(page);
    await waitFor('the save', () => body !== null);
    assert.deepEqual(body.map((r) => [r.cur0, r.progress, r.sellvalue, r.changed]),
      [['ETH', 'sell', '2300', 'progress'], ['BNB', 'buy', '305', 'sellvalue'], ['ada', 'buy', '0', '']]);
  });

  test('a refused field is marked with its reason beside it and its text readable, until the next reply', async () => {
    await openPage();
    const stored = stack.readFile('config/exchange.cfg');
    await page.fill('#row1in_cur0', 'XXX');
    await save(page);
    await waitFor('the refusal', async () => (await page.innerText('#div_response_err')) === 'Fix wrong input!');
    for (const id of ['row1in_cur0', 'row1in_cur1']) {
      const mark = await refusal(page, id);
      assert.equal(mark.marked, true, id);
      assert.ok(mark.contrast >= 4.5, `${id}: a contrast of ${mark.contrast}`);
    }
    assert.equal(await page.inputValue('#row1in_cur0'), 'XXX');
    assert.equal((await refusal(page, 'row0in_cur0')).marked, false);
    assert.equal(await page.locator('#row1in_cur0 + .field-error').innerText(), 'XXXUSDT is not listed by the exchange');

    await page.fill('#row1in_cur0', 'eth');
    await page.fill('#row2in_amountbuy', '10.5');
    await save(page);
    await waitFor('the mark to move', async () => (await refusal(page, 'row2in_amountbuy')).marked);
    assert.match(await page.locator('#row2in_amountbuy + .field-error').innerText(), /"amountbuy"/);
    assert.equal((await refusal(page, 'row1in_cur0')).marked, false);
    assert.equal((await refusal(page, 'row1in_cur1')).marked, false);
    assert.equal(await page.locator('.field-error').count(), 1);
    assert.equal(stack.readFile('config/exchange.cfg'), stored, 'a refused list was saved');
  });

  test('replies that are not a save are shown as text, and a refused login stays on the page', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    const cases = [
      [{ status: 200, body: JSON.stringify({ info: hostile, ret: 1 }) }, hostile],
      [{ status: 200, body: 'not json' }, 'setconfigexchange fail!'],
      [{ status: 403, body: '' }, 'setconfigexchange fail!'],
    ];
    await openPage();
    for (const [reply, wanted] of cases) {
      await page.route('**/values?c=setconfigexchange*', (route) => route.fulfill(reply), { times: 1 });
      await page.evaluate(() => { document.getElementById('div_response_err').textContent = ''; });
      await save(page);
      await waitFor(wanted, async () => (await page.innerText('#div_response_err')) === wanted);
      assert.equal(new URL(page.url()).pathname, '/exchange.html');
    }
    assert.equal(await page.locator('img').count(), 0);
    assert.deepEqual(context.faults, []);
  });

  test('a save replaces the stored list, reloads the page and restarts trading with the new pairs', async () => {
    await openPage();
    await page.click('text=Delete Column 1');
    await page.click('#btn_add');
    await page.fill('#row0in_profit', '4');
    await page.fill('#row2in_cur0', 'ada');
    await page.fill('#row2in_cur1', 'usdt');
    // ADAUSDT is not listed by the sandbox: refused; ETHUSDT is, and is stored upper-cased.
    await save(page);
    await waitFor('the refusal', async () => (await refusal(page, 'row2in_cur1')).marked);
    await page.fill('#row2in_cur0', 'eth');
    const reloaded = page.waitForNavigation();
    await save(page);
    await reloaded;
    await page.locator('#row0in_cur0').waitFor();

    const rows = await readTable(page);
    assert.deepEqual(rows.map((r) => [r.cur0, r.cur1, r.profit]),
      [['BTC', 'USDT', '4'], ['BNB', 'USDT', '3'], ['ETH', 'USDT', '10']]);
    const file = JSON.parse(stack.readFile('config/exchange.cfg'));
    assert.deepEqual(file.map((r) => r.cur0 + r.cur1), rows.map((r) => r.cur0 + r.cur1));

    // The next pass takes the new list: the values in force follow.
    await waitFor('the new list in force', async () => {
      await page.goto(`${stack.base}/exchange.html`);
      await page.click('#btn_load_current');
      return JSON.stringify(await readTable(page)) === JSON.stringify(rows);
    });
  });
});

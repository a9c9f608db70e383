// The History panel in Chromium against the daemon on the sandbox, over a ledger
// written before the start: the figures net of fees, the daily bars in the operator's
// zone (a fill at 02:00 UTC is the day before in New York), the last trades shown as
// text, the CSV download with its file name, and a phone-sized screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const HEADER = 'time,pair,side,quantity,price,quote_amount,fee,fee_asset,order_id,client_order_id,profit,profit_pct,' +
  'mode,fee_in_quote\r\n';

function isoDay(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

// A UTC day well past, so that its 02:00 is over in every zone: the fills' day.
const DAY = isoDay(Date.now() - 36 * 3600 * 1000);
const FILL_MS = Date.parse(`${DAY}T02:00:00.000Z`);
const NEW_YORK_DAY = isoDay(FILL_MS - 86400000);

function row(ms, pair, side, profit, fee, feeQuote, id) {
  return `${new Date(ms).toISOString()},${pair},${side},0.01,41000,410,${fee},USDT,5000000001,${id},${profit},2.5,live,` +
    `${feeQuote}\r\n`;
}

describe('history panel', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;

  before(async () => {
    const ledger = HEADER +
      row(FILL_MS, 'BTC/USDT', 'SELL', 10, 0.41, 0.41, 'qv-h-1') +
      row(FILL_MS + 60000, `${HOSTILE}/USDT`, 'SELL', 1, 0.5, 0.5, 'qv-h-2');
    stack = await new Stack().start({
      files: { [`ledger/${DAY.slice(0, 4)}.csv`]: ledger },
      settings: () => ({ time_zone: 'America/New_York' }),
    });
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    await login(page, stack);
    await page.locator('#history_box').waitFor();
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  test('the figures are net of fees, per pair and in total, shown as text', async () => {
    const totals = page.locator('#history_figures tbody tr');
    await waitFor('the total row', async () => (await totals.count()) === 1);
    const cells = await totals.first().locator('td').allInnerTexts();
    assert.equal(cells[0], 'Total (USDT)');
    assert.equal(cells[4], '10.09');  // 10 - 0.41 + 1 - 0.5, all time
    await page.selectOption('#history_pair', 'BTC/USDT');
    await waitFor('the pair row', async () => (await totals.count()) === 2);
    assert.deepEqual((await totals.first().locator('td').allInnerTexts()).slice(0, 1), ['BTC/USDT (USDT)']);
    assert.equal((await totals.first().locator('td').allInnerTexts())[4], '9.59');
    await page.selectOption('#history_pair', '');
    const options = await page.locator('#history_pair option').allInnerTexts();
    assert.ok(options.includes(`${HOSTILE}/USDT`), 'the pair name is kept as text');
    await waitFor('the last trades', async () => (await page.locator('#history_trades tbody tr').count()) === 2);
    assert.equal(await page.locator('img').count(), 0, 'a value became markup');
    assert.deepEqual(context.faults, []);
  });

  test('the daily bars follow time_zone', async () => {
    assert.match(await page.locator('#history_zone').innerText(), /America\/New_York/);
    const bars = page.locator('#history_chart rect');
    await waitFor('30 bars', async () => (await bars.count()) === 30);
    const filled = [];
    for (const bar of await bars.all()) {
      if (Number(await bar.getAttribute('height')) > 0) filled.push(await bar.getAttribute('data-day'));
    }
    assert.deepEqual(filled, [NEW_YORK_DAY]);
  });

  test('Download CSV saves the rows of the span under its dated name', async () => {
    await page.fill('#history_from', NEW_YORK_DAY);
    await page.fill('#history_to', NEW_YORK_DAY);
    await page.locator('#history_from').dispatchEvent('change');
    await page.locator('#history_to').dispatchEvent('change');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#history_download')]);
    assert.equal(download.suggestedFilename(), `quolva-trades-${NEW_YORK_DAY}-${NEW_YORK_DAY}.csv`);
    const text = await (await import('node:fs')).promises.readFile(await download.path(), 'utf8');
    const lines = text.split('\r\n').filter((l) => l);
    // Rows written before "origin" was a column come out with it: the side decision's.
    assert.equal(lines[0] + '\r\n', HEADER.replace('\r\n', ',origin\r\n'));
    assert.equal(lines.length, 3);
    assert.ok(lines[1].includes(',qv-h-1,'));
    assert.ok(lines[1].endsWith(',auto'), lines[1]);

    const refused = await page.request.get(`${stack.base}/values?c=getledger&from=${NEW_YORK_DAY}&to=2000-01-01`);
    assert.equal(refused.status(), 400);
  });

  test('at 375 px the panel fits the screen', async () => {
    const phone = await newContext(browser, { viewport: { width: 375, height: 812 } });
    const view = await phone.newPage();
    await login(view, stack);
    await view.locator('#history_figures tbody tr').first().waitFor();
    const overflow = await view.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow} px`);
    const box = await view.locator('#history_box').boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 375.5, `the panel reaches from ${box.x} to ${box.x + box.width}`);
    assert.deepEqual(phone.faults, []);
    await phone.close();
  });
});

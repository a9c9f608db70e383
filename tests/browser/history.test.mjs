// The History panel in Chromium against the daemon on the sandbox, over a ledger
// written before the start: the figures net of fees, the daily bars in the operator's
// zone (a fill at 02:00 UTC is the day before in New York), the last trades shown as
// the ledger's exact texts, the CSV download in its three forms with their file
// names, the date fields whole, and a phone-sized screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const BIG_QUANTITY = '10000000000.12345678';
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
      row(FILL_MS + 60000, `${HOSTILE}/USDT`, 'SELL', 1, 0.5, 0.5, 'qv-h-2') +
      // More digits than a double holds: shown as the ledger keeps them.
      `${new Date(FILL_MS + 120000).toISOString()},PEPE/USDT,BUY,${BIG_QUANTITY},0.00000123,12300.00000000,` +
      '0.00000000,PEPE,5000000003,qv-h-3,0.00,0.0000,live,0.00000000\r\n';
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
    // 10 - 0.41 + 1 - 0.5, all time, exact, with the places of the rows' texts (the
    // newest has the quote's 8).
    assert.equal(cells[4], '10.09000000');
    await page.selectOption('#history_pair', 'BTC/USDT');
    await waitFor('the pair row', async () => (await totals.count()) === 2);
    assert.deepEqual((await totals.first().locator('td').allInnerTexts()).slice(0, 1), ['BTC/USDT (USDT)']);
    assert.equal((await totals.first().locator('td').allInnerTexts())[4], '9.59');
    await page.selectOption('#history_pair', '');
    const options = await page.locator('#history_pair option').allInnerTexts();
    assert.ok(options.includes(`${HOSTILE}/USDT`), 'the pair name is kept as text');
    const trades = page.locator('#history_trades tbody tr');
    await waitFor('the last trades', async () => (await trades.count()) === 3);
    const newest = await trades.first().locator('td').allInnerTexts();
    assert.deepEqual(newest.slice(1), ['PEPE/USDT', 'BUY', BIG_QUANTITY, '0.00000123', '0.00000000 PEPE',
      '0.00 (0.00 %)']);
    assert.equal(await page.locator('img').count(), 0, 'a value became markup');
    assert.deepEqual(context.faults, []);
  });

  test('a figure the server does not know shows as a dash, never as NaN or Infinity', async () => {
    const reply = JSON.parse(await (await page.request.post(`${stack.base}/values?c=getpnl`)).text());
    const unknown = (f) => ({ ...f, all_time: { ...f.all_time, profit: null, fees: null }, daily: f.daily.map(() => null) });
    reply.totals = reply.totals.map(unknown);
    reply.last[0] = { ...reply.last[0], profit: null, profit_pct: 'x', quantity: null };
    await page.route('**/values?c=getpnl*', (route) => route.fulfill({ status: 200, body: JSON.stringify(reply) }));
    try {
      await page.selectOption('#history_pair', 'BTC/USDT');
      await page.selectOption('#history_pair', '');
      const totals = page.locator('#history_figures tbody tr');
      await waitFor('the unknown total', async () => (await totals.first().locator('td').allInnerTexts())[4] === '—');
      assert.match(await page.locator('#history_fees').innerText(), /^Fees, all time: — USDT/);
      const newest = await page.locator('#history_trades tbody tr').first().locator('td').allInnerTexts();
      assert.equal(newest[3], '—');
      assert.equal(newest[6], '— (—)');
      const shown = await page.locator('#history_box').innerText();
      assert.doesNotMatch(shown, /NaN|Infinity|undefined/);
    } finally {
      await page.unroute('**/values?c=getpnl*');
      await page.selectOption('#history_pair', '');  // the server's own figures again
    }
    await waitFor('the known total', async () =>
      (await page.locator('#history_figures tbody tr').first().locator('td').allInnerTexts())[4] === '10.09000000');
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
    assert.equal(lines.length, 4);
    assert.ok(lines[1].includes(',qv-h-1,'));
    assert.ok(lines[1].endsWith(',auto'), lines[1]);

    const refused = await page.request.get(`${stack.base}/values?c=getledger&from=${NEW_YORK_DAY}&to=2000-01-01`);
    assert.equal(refused.status(), 400);
  });

  test('the download offers the ledger and the two tax tools\' forms, each under its own name', async () => {
    await page.fill('#history_from', NEW_YORK_DAY);
    await page.fill('#history_to', NEW_YORK_DAY);
    await page.locator('#history_to').dispatchEvent('change');
    const cases = [
      ['quolva', `quolva-trades-${NEW_YORK_DAY}-${NEW_YORK_DAY}.csv`, HEADER.replace('\r\n', ',origin\r\n')],
      ['universal', `quolva-tax-universal-${NEW_YORK_DAY}-${NEW_YORK_DAY}.csv`,
        'Date,Sent Amount,Sent Currency,Received Amount,Received Currency,Fee Amount,Fee Currency,Label,Description\r\n'],
      ['trades', `quolva-tax-trades-${NEW_YORK_DAY}-${NEW_YORK_DAY}.csv`,
        'Type,Buy Amount,Buy Currency,Sell Amount,Sell Currency,Fee,Fee Currency,Exchange,Trade-ID,Date\r\n'],
    ];
    assert.deepEqual(await page.locator('#history_format option').evaluateAll((o) => o.map((e) => e.value)),
      cases.map((c) => c[0]));
    for (const [format, name, header] of cases) {
      await page.selectOption('#history_format', format);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#history_download')]);
      assert.equal(download.suggestedFilename(), name);
      const text = await (await import('node:fs')).promises.readFile(await download.path(), 'utf8');
      assert.ok(text.startsWith(header), `${format}: ${text.slice(0, 120)}`);
      assert.equal(text.split('\r\n').filter((l) => l).length, 4, format);
      if (format === 'trades') assert.ok(text.includes(`Trade,${BIG_QUANTITY},PEPE,12300.00000000,USDT,,,Binance,qv-h-3,`));
    }
    await page.selectOption('#history_format', 'quolva');
    const refused = await page.request.get(`${stack.base}/values?c=getledger&from=${NEW_YORK_DAY}&to=${NEW_YORK_DAY}` +
      '&format=koinly');
    assert.equal(refused.status(), 400);
  });

  // A date field as narrow as the page's general rule for inputs cuts the year off;
  // each must be at least as wide as the browser makes it for its whole date, and on
  // the screen.
  test('the two date fields show their whole date at 1280 and 375 px', async () => {
    for (const width of [1280, 375]) {
      const view = await (await newContext(browser, { viewport: { width, height: 812 } })).newPage();
      await login(view, stack);
      await view.locator('#history_figures tbody tr').first().waitFor();
      for (const id of ['#history_from', '#history_to']) {
        const [shown, whole] = await view.locator(id).evaluate((e) => {
          const style = { width: e.style.width, minWidth: e.style.minWidth };
          const now = e.offsetWidth;
          e.style.width = 'auto';
          e.style.minWidth = '0';
          const natural = e.offsetWidth;
          Object.assign(e.style, style);
          return [now, natural];
        });
        assert.ok(shown >= whole, `${id} at ${width} px is ${shown} px wide, its whole date needs ${whole} px`);
        const box = await view.locator(id).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `${id} at ${width} px reaches ${box.x + box.width}`);
      }
      await view.locator('#history_box').screenshot({ path: screenshotPath(`history-download-${width}.png`) });
      await view.context().close();
    }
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

// The dashboard as an operator reads it at a glance, in Chromium at desktop and phone
// width against the daemon on a moving sandbox market: the figures move without a
// click, no figure breaks inside a number, Buy NOW asks with the pair, the amount and
// the price, the holdings panel shows the account's balances; and when the exchange
// goes away the figures grey within two refresh intervals, with their age on the
// status strip, and come back with it, the chart showing the gap.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { PAIRS, SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

const SIZES = [
  { name: 'desktop', width: 1280, height: 900, screenshot: 'dashboard.png' },
  { name: 'phone', width: 375, height: 812, screenshot: 'dashboard-phone.png' },
];
const REFRESH_S = 3;  // the interval the page refreshes at when none was chosen

// The elements showing a figure: the figures and balances, each holding's, the pair
// bar's profits, the status strip's parts and the History panel's cells.
const FIGURES = '.figure, #cfgbtns span[id^=profit], #status_strip > span, #history_figures td, #history_trades td';

// Each figure whose text takes more than one line box, with its text: the lines its
// text's boxes sit on.
function wrappedFigures(page) {
  return page.evaluate((selector) => {
    const wrapped = [];
    for (const element of document.querySelectorAll(selector)) {
      const range = document.createRange();
      range.selectNodeContents(element);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) wrapped.push(`${element.id || element.className}: ${element.textContent}`);
    }
    return wrapped;
  }, FIGURES);
}

async function figuresGreyed(page) {
  return page.locator('#figures_box').evaluate((e) => e.classList.contains('stale-data'));
}

// A dashboard logged in at `size`, the refresh running as it does from the load.
async function openDashboard(browser, stack, size) {
  const context = await newContext(browser, { viewport: { width: size.width, height: size.height } });
  const page = await context.newPage();
  await login(page, stack);
  await page.locator('#cfgbtns2').waitFor();
  return { context, page };
}

describe('a dashboard trusted at a glance', { skip: SKIP }, () => {
  let stack;
  let browser;
  const views = [];

  before(async () => {
    // A gentle walk: prices move every second, far from any order.
    stack = await new Stack().start({ scenario: { tick_ms: 1000, walk_step_pct: 0.01 } });
    browser = await openBrowser();
    for (const size of SIZES) views.push({ size, ...(await openDashboard(browser, stack, size)) });
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  for (const [n, size] of SIZES.entries()) {
    test(`${size.name}: the figures move without a click, and none breaks inside a number`, async () => {
      const { page, context } = views[n];
      assert.equal(await page.locator('#btn_refresh').innerText(), 'Stop Refresh');
      assert.equal(await page.inputValue('#sl_refresh'), String(REFRESH_S));
      const first = await page.locator('#value_now_sell').innerText();
      await waitFor('the bid to move', async () => (await page.locator('#value_now_sell').innerText()) !== first,
        5 * REFRESH_S * 1000);
      assert.match(await page.locator('#value_now_sell').innerText(), /^\d{1,3}(,\d{3})*\.\d{2}$/);
      assert.equal(await figuresGreyed(page), false);
      // The chart's axis at round steps (1, 2 or 5 times a power of ten), grouped.
      const ticks = await page.locator('#chart text.axis-tick').allTextContents();
      assert.ok(ticks.length >= 2, `ticks: ${ticks}`);
      const values = ticks.map((t) => Number(t.replace(/,/g, '')));
      const step = Math.abs(values[1] - values[0]);
      const mantissa = step / 10 ** Math.floor(Math.log10(step) + 1e-9);
      assert.ok([1, 2, 5].some((m) => Math.abs(mantissa - m) < 1e-6), `a step of ${step}: ${ticks}`);
      for (const t of ticks) assert.match(t, /^\d{1,3}(,\d{3})*(\.\d+)?$/);

      assert.deepEqual(await wrappedFigures(page), []);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
      assert.deepEqual(context.faults, []);
    });

    test(`${size.name}: Buy NOW asks with the pair, the amount, its share and the price`, async () => {
      const { page, context } = views[n];
      await page.click('#cfgbtns1');
      await page.click('#btn_cog');
      await page.locator('#div_config').waitFor({ state: 'visible' });
      assert.match(await page.locator('#btn_cog').innerText(), /Settings · Buy \/ Sell NOW · Restart/);
      await page.click('#btn_buynow');
      await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#dlg_confirm_action').innerText(), 'Buy NOW');
      const ask = await page.locator('#value_now_buy').innerText();
      // ETHUSDT spends 40 % of the 1000 USDT the sandbox holds.
      const question = await page.locator('#clearorderinfo').innerText();
      assert.match(question, /^Buy ETH with 400 USDT \(40 % of 1,000 USDT\) at about \d,\d{3}\.\d{2}\? The pair then waits to sell\.$/);
      const asked = Number(/at about ([\d,.]+)\?/.exec(question)[1].replace(/,/g, ''));
      assert.ok(Math.abs(asked - Number(ask.replace(/,/g, ''))) < 5, `asked at ${asked}, the ask shown ${ask}`);
      await page.click('#dlg_confirm_no');
      await page.locator('#dlg_confirm').waitFor({ state: 'hidden' });
      await page.click('#btn_close_config');
      await page.click('#cfgbtns0');
      assert.deepEqual(await stack.control('GET', 'orders'), [], 'No sent an order');
      assert.deepEqual(context.faults, []);
    });

    test(`${size.name}: the holdings panel shows what each pair holds, as the account has it`, async () => {
      const { page, context } = views[n];
      const balances = await stack.balances();
      await waitFor('the holdings', async () => (await page.locator('#holding2_held').count()) === 1);
      for (const [i, pair] of PAIRS.entries()) {
        const sell = pair.progress === 'sell';
        const asset = sell ? pair.cur0 : pair.cur1;
        const figure = async (name) => (await page.locator(`#holding${i}_${name}`).innerText()).replace(/,/g, '');
        assert.equal(await figure('side'), `${pair.progress} side`);
        assert.equal(await figure('held'), `${balances[asset]} ${asset}`, `${pair.cur0}${pair.cur1}`);
        assert.equal(Number(await figure('last')), sell ? pair.buyvalue : pair.sellvalue);
        // What trading it back at the price shown would make, in the quote asset.
        const price = Number(await figure('price'));
        const last = sell ? pair.buyvalue : pair.sellvalue;
        const held = Number(balances[asset]);
        const expected = sell ? held * (price - last) : held * (last - price) / last;
        const profit = /^(-?[\d.]+) USDT \((-?[\d.]+) %\)$/.exec(await figure('profit'));
        assert.ok(profit, await figure('profit'));
        assert.ok(Math.abs(Number(profit[1]) - expected) <= Math.abs(expected) * 0.002 + 0.01,
          `${pair.cur0}: ${profit[1]} against ${expected}`);
      }
      assert.deepEqual(context.faults, []);
    });
  }

  test('with the exchange gone the figures grey within two intervals, and come back with it', async () => {
    const bidPieces = async (page) => ((await page.locator('#chart path.series-bid').getAttribute('d')) || '')
      .split('M').length - 1;
    for (const { page } of views) assert.equal(await figuresGreyed(page), false);
    const pieces = await bidPieces(views[0].page);

    // Counted from the moment the exchange is gone: stopping the sandbox takes its own
    // while on a loaded machine.
    await stack.stopSandbox();
    const stopped = Date.now();
    for (const { page, size } of views) {
      await waitFor(`${size.name}: the figures greyed`, () => figuresGreyed(page), 2 * REFRESH_S * 1000 + 500);
      for (const part of ['#chart_box', '#balances_box', '#holdings_box', '#cfgbtns']) {
        assert.equal(await page.locator(part).evaluate((e) => e.classList.contains('stale-data')), true, part);
      }
      assert.equal(await page.locator('#status_strip').evaluate((e) => e.classList.contains('fault')), true);
      assert.match(await page.locator('#strip_stream').innerText(), /^Stream down, last event \d+ s ago$/);
      assert.match(await page.locator('#strip_as_of').innerText(), /^as of \d\d:\d\d:\d\d$/);
    }
    assert.ok(Date.now() - stopped <= 2 * REFRESH_S * 1000 + 500, `greyed after ${Date.now() - stopped} ms`);
    // The chart breaks its line only for more than 5 s without points (at 1 h): keep the
    // exchange away well past that, whatever the machine's pace.
    const heldDown = 8000 - (Date.now() - stopped);
    if (heldDown > 0) await new Promise((resolve) => setTimeout(resolve, heldDown));

    await stack.restartSandbox();
    for (const { page, size, context } of views) {
      // The daemon tries the stream again 5 s after it broke.
      await waitFor(`${size.name}: the figures back`, async () => !(await figuresGreyed(page)), 20000);
      await waitFor(`${size.name}: the strip back`, async () =>
        !(await page.locator('#status_strip').evaluate((e) => e.classList.contains('fault'))), 2 * REFRESH_S * 1000);
      assert.equal(await page.locator('#strip_as_of').innerText(), '');
      assert.match(await page.locator('#strip_stream').innerText(), /^Stream up/);
      assert.deepEqual(context.faults, []);
    }
    // The seconds without prices are a gap in the line, not a straight line across.
    await waitFor('the line after the gap', async () => (await bidPieces(views[0].page)) > pieces, 3 * REFRESH_S * 1000);
    for (const { page, size } of views) {
      assert.deepEqual(await wrappedFigures(page), [], size.name);
      await page.screenshot({ path: screenshotPath(size.screenshot), fullPage: true });
    }
  });
});

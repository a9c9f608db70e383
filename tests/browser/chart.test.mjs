// The chosen pair's chart and sentence on the dashboard, in Chromium against the daemon on
// the sandbox: the lines follow the book, later reads ask only for new points, an order
// shows as a marker with its side, the range switch survives a reload, a phone-sized
// screen has no sideways scrolling, and the bid the sentence names is the one that sells.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

// The latest value labelled at the chart's right edge for one line, or null.
async function latest(page, key) {
  const label = page.locator(`#chart text.latest-${key}`);
  return (await label.count()) ? label.textContent() : null;
}

// The points of one line's path as [x, y] pairs.
async function points(page, key) {
  const d = await page.locator(`#chart path.series-${key}`).getAttribute('d');
  return [...(d || '').matchAll(/[MLHV]([\d.]+)(?: ([\d.]+))?/g)].map((m) => m.slice(1).map(Number));
}

function historyReads(page) {
  const reads = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.searchParams.get('c') === 'gethistory') reads.push(Object.fromEntries(url.searchParams));
  });
  return reads;
}

// A logged-in dashboard at 1280 px that refreshes every second (the refresh runs from
// the load; the interval takes effect at once); `watch` sees the page before it loads.
async function openDashboard(stack, watch = () => {}) {
  const browser = await openBrowser();
  const context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  watch(page);
  await login(page, stack);
  await page.locator('#cfgbtns0').waitFor();
  await page.selectOption('#sl_refresh', '1');
  assert.equal(await page.locator('#btn_refresh').innerText(), 'Stop Refresh');
  return { browser, context, page };
}

describe('dashboard chart', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;
  let reads;

  before(async () => {
    stack = await new Stack().start();
    await stack.depth('BTCUSDT', '43100.5', '43101');
    ({ browser, context, page } = await openDashboard(stack, (opened) => {
      reads = historyReads(opened);
    }));
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  test('the sentence is the engine\'s own, shown as text', async () => {
    const record = JSON.parse(await (await page.request.post(`${stack.base}/values?c=getval&p=0`)).text());
    assert.ok(record.vars.waiting_for, 'the record has a sentence');
    await waitFor('the sentence', async () => (await page.locator('#waiting_for').textContent()) === record.vars.waiting_for);

    await page.route('**/values?c=getval*', (route) => route.fulfill({
      status: 200, body: JSON.stringify({ vars: { ...record.vars, waiting_for: HOSTILE }, profit: record.profit }),
    }), { times: 1 });
    await waitFor('the routed sentence', async () => (await page.locator('#waiting_for').textContent()) === HOSTILE);
    assert.equal(await page.locator('img').count(), 0, 'the sentence became markup');
  });

  test('the bid and ask lines follow the book; later reads ask only after the newest point', async () => {
    await waitFor('the first prices', async () => (await latest(page, 'bid')) === '43,100.50' && (await latest(page, 'ask')) === '43,101.00');
    const before = await points(page, 'bid');
    await stack.depth('BTCUSDT', '43250', '43251.5');
    await waitFor('the new prices', async () => (await latest(page, 'bid')) === '43,250.00' && (await latest(page, 'ask')) === '43,251.50');
    // Wait for the next second's point, so that the line has an old and a new end.
    await page.waitForTimeout(1100);
    await stack.depth('BTCUSDT', '43250', '43251.5');
    await waitFor('a longer line', async () => (await points(page, 'bid')).length > before.length);
    const bid = await points(page, 'bid');
    // A higher bid is drawn higher up: smaller y.
    assert.ok(bid[bid.length - 1][1] < bid[0][1], `the line did not rise: ${JSON.stringify(bid)}`);
    const ask = await points(page, 'ask');
    assert.ok(ask[ask.length - 1][1] <= bid[bid.length - 1][1], 'the ask is drawn at or above the bid');

    const pair0 = reads.filter((r) => r.p === '0' && r.range === '1h');
    assert.ok(pair0.length >= 3, `only ${pair0.length} reads`);
    assert.equal(pair0[0].since, undefined, 'the first read asks for everything');
    assert.ok(pair0.slice(-2).every((r) => Number(r.since) > 0), 'later reads ask from the newest point');
    assert.deepEqual(context.faults, []);
  });

  test('after Sell NOW a sell marker appears at the order\'s price', async () => {
    assert.equal(await page.locator('#chart .order-marker').count(), 0);
    await page.click('#btn_cog');
    await page.click('#btn_sellnow');
    await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
    const answered = page.waitForResponse((r) => r.url().endsWith('/values?c=sellnow&p=0'));
    await page.click('#dlg_confirm_yes');
    assert.equal((await answered).status(), 200);
    await page.click('#btn_close_config');
    await stack.depth('BTCUSDT', '43240', '43241');
    await waitFor('a sell on the exchange', async () =>
      (await stack.control('GET', 'orders')).some((o) => o.params.side === 'SELL'));
    const marker = page.locator('#chart .order-marker');
    await waitFor('the order marker', async () => (await marker.count()) === 1, 5000);
    assert.equal(await marker.getAttribute('data-side'), 'sell');
    assert.ok(Number(await marker.getAttribute('data-price')) > 43000);
    assert.match(await marker.locator('title').textContent(), /^Sell at \d/);
  });

  test('the 24 h switch reads the minute points and stays chosen after a reload', async () => {
    await page.click('#btn_range_24h');
    await waitFor('a 24 h read', () => reads.some((r) => r.range === '24h' && r.since === undefined));
    await waitFor('the 24 h chart', async () => (await latest(page, 'bid')) === '43,240.00');
    assert.match(await page.locator('#btn_range_24h').getAttribute('class'), /btn-primary/);

    reads.length = 0;
    await page.reload();
    await page.locator('#cfgbtns0').waitFor();
    await waitFor('the chart after the reload', async () => (await latest(page, 'bid')) === '43,240.00');
    assert.ok(reads.length > 0 && reads.every((r) => r.range === '24h'), JSON.stringify(reads));
    assert.match(await page.locator('#btn_range_24h').getAttribute('class'), /btn-primary/);
    assert.equal(await page.locator('#chart .order-marker.order-sell').count(), 1);

    await page.click('#btn_range_1h');
    await waitFor('the 1 h chart', async () => (await latest(page, 'bid')) === '43,240.00');
    await page.screenshot({ path: screenshotPath('dashboard-chart.png'), fullPage: true });
    assert.deepEqual(context.faults, []);
  });

  test('choosing another pair shows its own, empty chart and reads for it', async () => {
    await page.click('#cfgbtns1');
    await waitFor('a read for pair 1', () => reads.some((r) => r.p === '1'));
    await waitFor('the empty chart', async () => (await page.locator('#chart').textContent()) === 'No prices yet');
    await stack.depth('ETHUSDT', '2000', '2001.25');
    await waitFor('the ETHUSDT prices', async () => (await latest(page, 'ask')) === '2,001.25');
    assert.equal(await page.locator('#chart .order-marker').count(), 0);
    await page.click('#cfgbtns0');
    await waitFor('BTCUSDT again', async () => (await latest(page, 'bid')) === '43,240.00');
  });

  test('on a phone the chart fits the screen', async () => {
    const phone = await newContext(browser, { viewport: { width: 375, height: 812 } });
    await phone.addCookies(await context.cookies());
    const view = await phone.newPage();
    await view.goto(stack.base + '/');
    await waitFor('the chart', async () => (await latest(view, 'bid')) === '43,240.00');
    const overflow = await view.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    for (const selector of ['#chart', '#chart text.latest-bid', '#btn_range_24h']) {
      const box = await view.locator(selector).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 375.5, `${selector} reaches from ${box.x} to ${box.x + box.width}`);
    }
    await view.screenshot({ path: screenshotPath('dashboard-chart-phone.png'), fullPage: true });
    assert.deepEqual(phone.faults, []);
    await phone.close();
  });
});

// The price the sentence names is the price at which the pair then sells.
describe('the promised trigger', { skip: SKIP }, () => {
  let stack;
  let browser;
  let page;

  before(async () => {
    stack = await new Stack().start();
    ({ browser, page } = await openDashboard(stack));
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  async function sentence(pattern) {
    return waitFor(`a sentence like ${pattern}`, async () => pattern.exec(await page.locator('#waiting_for').textContent()), 5000);
  }

  test('three events at the named bid make the sell order at that price', async () => {
    // BTCUSDT bought at 43000 with a least profit of 1 % and a noise of 0.5 %: a peak
    // 2 % up puts the band above the least profit.
    for (const bid of ['43860', '43861', '43862']) await stack.depth('BTCUSDT', bid, '43870');
    const promise = await sentence(/^Selling when the bid falls back to ([\d,.]+) \(3 events below the band\)/);
    const trigger = promise[1].replace(/,/g, '');
    const step = Number(trigger) * 0.0001;

    // A bid just above the named price is no event towards the order.
    await stack.depth('BTCUSDT', String(Number(trigger) + step), '43870');
    await page.waitForTimeout(1500);
    assert.match(await page.locator('#waiting_for').textContent(), /\(3 events below the band\)/);

    const counts = ['2 more events', '1 more event'];
    for (const count of counts) {
      await stack.depth('BTCUSDT', trigger, '43870');
      await sentence(new RegExp(`^Selling when the bid falls back to ${promise[1].replace(/[.]/g, '\\.')} \\(${count} below the band\\)`));
    }
    assert.ok(!(await stack.control('GET', 'orders')).some((o) => o.params.side === 'SELL'), 'sold before the third event');
    await stack.depth('BTCUSDT', trigger, '43870');
    await waitFor('the sell order', async () =>
      (await stack.control('GET', 'orders')).some((o) => o.params.side === 'SELL'));
    await waitFor('the sell in the order log', () => stack.readFile('logs/orders.txt').includes('SELL'));
    const logged = /Sell Price: ([\d.]+)/.exec(stack.readFile('logs/orders.txt'));
    assert.ok(logged, stack.readFile('logs/orders.txt'));
    // Prices are single-precision floats in the daemon; the log writes six decimals.
    assert.equal(Math.fround(Number(logged[1])), Math.fround(Number(trigger)));
    const marker = page.locator('#chart .order-marker.order-sell');
    await waitFor('the marker at the promised price', async () => (await marker.count()) === 1
      && Math.fround(Number(await marker.getAttribute('data-price'))) === Math.fround(Number(trigger)), 5000);
  });
});

// The What-if panel in Chromium against the daemon on the sandbox: after a real sell,
// a replay of the last hour of the daemon's own recording at other settings shows its
// progress, then the real figures beside the simulated ones; a second request ends the
// first, whose result never shows; and the simulated orders are drawn on the chart.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

// Each point of a What-if then takes this long, one after another: a run lasts long
// enough to be watched and cancelled.
const POINT_MS = 250;

describe('what-if panel', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;

  async function record() {
    return JSON.parse(await (await page.request.post(`${stack.base}/values?c=getval&p=0`)).text());
  }

  // Sets the book and waits until the daemon's trading step saw it.
  async function book(bid, ask) {
    await stack.depth('BTCUSDT', bid, ask);
    await waitFor(`the bid ${bid}`, async () => (await record()).vars.value_now_sell === Number(bid));
  }

  async function replay(settings) {
    for (const [key, value] of Object.entries({ profit: '', noise: '', amountbuy: '', amountsell: '', ...settings })) {
      await page.fill(`#whatif_${key}`, value);
    }
    await page.click('#whatif_run');
  }

  async function whatif() {
    return JSON.parse(await (await page.request.post(`${stack.base}/values?c=getwhatif`)).text());
  }

  before(async () => {
    process.env.QUOLVA_TEST_WHATIF_POINT_MS = String(POINT_MS);
    stack = await new Stack().start();
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 1100 } });
    page = await context.newPage();
    await login(page, stack);
    await page.locator('#whatif_run').waitFor();
    // The chart follows the book: the page refreshes by itself, here every second.
    await page.selectOption('#sl_refresh', '1');
    assert.equal(await page.locator('#btn_refresh').innerText(), 'Stop Refresh');
    // BTCUSDT holds BTC bought at 43000: a peak at 44000, then three books back past the
    // noise band sell at 43600, and the next book sees the fill.
    for (const [bid, ask] of [['43500', '43501'], ['43800', '43801'], ['44000', '44001'], ['43700', '43701'],
      ['43650', '43651'], ['43600', '43601'], ['43599', '43601']]) {
      await book(bid, ask);
    }
    await waitFor('the sell', async () => (await stack.control('GET', 'orders')).length === 1);
    await waitFor('its fill', async () => (await record()).vars.progress === 1);
  });

  after(async () => {
    delete process.env.QUOLVA_TEST_WHATIF_POINT_MS;
    await browser?.close();
    await stack?.stop();
  });

  test('a run shows its progress; a second request ends it and shows its own figures beside the real ones',
    async () => {
      await replay({ profit: '0.5:5:0.5', noise: '0.2' });
      await waitFor('the progress of the first run', async () =>
        /^Replaying BTCUSDT, the last 1 hour: [1-9] of 10 points$/.test(await page.textContent('#whatif_status')));
      assert.match(await page.textContent('#whatif_progress'), /^[1-9] of 10$/);
      const first = await whatif();
      assert.equal(first.state, 'running');

      await replay({ profit: '3' });
      await waitFor('the second run\'s result', async () => (await whatif()).state === 'done', 20000);
      const done = await whatif();
      assert.equal(done.id, first.id + 1);
      assert.equal(done.cancelled, 1, 'the first run was ended by the second');
      assert.equal(done.ended_previous, true);
      assert.equal(done.result.points.length, 1);
      await waitFor('the result on the page', async () =>
        (await page.textContent('#whatif_status')) === 'What if of BTCUSDT, the last 1 hour, 7 events: orders are ' +
        'simulated, not sent (the run before it was cancelled)');

      const rows = await page.locator('#whatif_figures tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.children].map((cell) => cell.textContent)));
      // The daemon's one sell, with its profit net of the fee, beside the replay at a
      // least profit of 3 %, which the peak never reached.
      assert.equal(rows[1][0], 'real');
      assert.equal(rows[1][2], '1');
      assert.match(rows[1][3], /^[1-9][0-9.]* USDT$/);
      assert.deepEqual(rows[2], ['simulated', '3 % / 0.5 % / 50 % / 50 %', '0', '0 USDT']);
      assert.equal(await page.locator('#whatif_points tr').count(), 0, 'one point: no table of best points');
      assert.deepEqual(context.faults, []);
    });

  test('a grid lists its best points, and the best one\'s orders are on the chart', async () => {
    await replay({ profit: '0.5:1:0.5', noise: '0.2' });
    await waitFor('the grid\'s result', async () => (await whatif()).state === 'done', 20000);
    await waitFor('the table of points', async () => (await page.locator('#whatif_points tr').count()) === 3);
    assert.equal(await page.textContent('#whatif_status'),
      'What if of BTCUSDT, the last 1 hour, 7 events: orders are simulated, not sent');
    const best = await page.locator('#whatif_figures tr').nth(2).locator('td').allInnerTexts();
    assert.equal(best[0], 'simulated, best');
    assert.equal(best[2], '1', 'the replay sells as the daemon did');
    const markers = page.locator('#chart circle.whatif-marker');
    await waitFor('a simulated order on the chart', async () => (await markers.count()) === 1);
    assert.equal(await markers.first().getAttribute('class'), 'whatif-marker whatif-sell');
    assert.equal(await page.locator('#chart path.order-marker').count(), 1, 'the real sell keeps its own marker');
    await page.locator('#whatif_box').screenshot({ path: screshotName() });
    assert.deepEqual(context.faults, []);
  });

  test('a grid of more than 50 points is refused with the reason', async () => {
    await replay({ profit: '0.1:10:0.1' });
    await waitFor('the refusal', async () =>
      (await page.textContent('#whatif_status')) === 'What if refused: the grid has 100 points; at most 50');
  });
});

function screshotName() {
  return screenshotPath('whatif-panel.png');
}

// The dashboard in Chromium against the real daemon trading three pairs on the sandbox:
// logging in and out, the pair bar and figures, the refresh, the order toggle, the
// buttons of the settings panel with their effects on the exchange and the pair file,
// the log viewers, a refused login cookie, a phone-sized screen and the restart.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

// The /values commands a page sent, as "c=...&p=..." query texts, in order.
function recordCommands(page) {
  const sent = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/values') sent.push(url.search.slice(1));
  });
  return sent;
}

async function confirmDialog(page, action) {
  const dialog = page.locator('#dlg_confirm');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#dlg_confirm_title').innerText(), 'Sure ?');
  assert.equal(await page.locator('#dlg_confirm_action').innerText(), action);
  await page.click('#dlg_confirm_yes');
  await dialog.waitFor({ state: 'hidden' });
}

async function text(page, selector) {
  return page.locator(selector).innerText();
}

async function openPanel(page) {
  await page.click('#btn_cog');
  await page.locator('#div_config').waitFor({ state: 'visible' });
  await waitFor('the settings form', async () => (await page.inputValue('#in_cur0')) !== '-');
}

describe('dashboard', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;
  let sent;

  before(async () => {
    stack = await new Stack().start({
      files: { 'logs/orders.txt': `first line\r\nsecond line\n${HOSTILE}\n` },
    });
    await stack.depth('BTCUSDT', '43100.5', '43101');
    await stack.depth('ETHUSDT', '2000', '2001.25');
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    sent = recordCommands(page);
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  test('a wrong password shows the login page again; the right one opens the dashboard', async () => {
    await login(page, stack, 'not-the-password');
    assert.equal(await text(page, 'h2'), 'Quolva Login');
    assert.deepEqual(await context.cookies(), []);

    await login(page, stack);
    assert.equal((await context.cookies())[0]?.name, 'psin');
    await page.locator('#cfgbtns0').waitFor();
    assert.deepEqual(context.faults, []);
    // The refresh runs from the load (live_dashboard.test.mjs); these tests stop it, so
    // that each request they count is one a click sent. The choice is kept.
    assert.equal(await text(page, '#btn_refresh'), 'Stop Refresh');
    await page.click('#btn_refresh');
    assert.equal(await text(page, '#btn_refresh'), 'Start Refresh');
  });

  test('one button per pair, the first chosen, each with its profit', async () => {
    const buttons = page.locator('#cfgbtns > button');
    assert.equal(await buttons.count(), 3);
    for (const [i, name] of ['BTCUSDT', 'ETHUSDT', 'BNBUSDT'].entries()) {
      assert.match(await buttons.nth(i).innerText(), new RegExp(`^${name}\\n-?\\d+\\.\\d{4}$`));
    }
    assert.match(await buttons.nth(0).getAttribute('class'), /btn_on_bottom/);
    assert.match(await buttons.nth(1).getAttribute('class'), /btn_off_bottom/);
  });

  test('choosing a pair shows its figures and names it in every later request', async () => {
    await page.click('#cfgbtns1');
    await waitFor('the ETHUSDT figures', async () => (await text(page, '#CURR')) === 'ETHUSDT');
    const shown = {};
    for (const id of ['c1name', 'c2name', 'progress', 'value_now_buy', 'value_now_sell', 'balance_1',
      'balance_2', 'balance_tot1', 'balance_tot2', 'value_last_sell']) {
      shown[id] = await text(page, `#${id}`);
    }
    assert.deepEqual(shown, {
      c1name: 'ETH',
      c2name: 'USDT',
      progress: 'BUY',
      // Prices with the symbol's tick places (0.01 in the sandbox), grouped.
      value_now_buy: '2,001.25',
      value_now_sell: '2,000.00',
      balance_1: '2.00000000',
      balance_2: '1000.00000000',
      // Exact, with each asset's places: 2 ETH at the bid, 1000 USDT at the ask.
      balance_tot1: '~4000.00000000 USDT',
      balance_tot2: '~0.49968770 ETH',
      value_last_sell: '2,300.00',
    });
    assert.match(await text(page, '#version'), /^\d+\.\d+\.\d+/);
    assert.match(await page.locator('#cfgbtns1').getAttribute('class'), /btn_on_bottom/);
    assert.match(await page.locator('#cfgbtns0').getAttribute('class'), /btn_off_bottom/);

    sent.length = 0;
    await page.click('#btn_reset_errors');
    await openPanel(page);
    await page.click('#btn_get_open_orders');
    await waitFor('three commands', () => sent.length >= 3);
    assert.deepEqual(sent.slice(0, 3), ['c=resetlogs&p=1', 'c=getconf&p=1', 'c=getopenorders']);
    assert.equal(await page.inputValue('#in_cur0'), 'ETH');
    // The open settings form follows the chosen pair.
    await page.click('#cfgbtns0');
    await waitFor('the BTCUSDT figures', async () => (await text(page, '#CURR')) === 'BTCUSDT');
    await waitFor('the BTCUSDT settings', async () => (await page.inputValue('#in_cur0')) === 'BTC');
    await page.click('#btn_close_config');
  });

  test('figures take their number forms and colours from the reply', async () => {
    // Replies the exchange cannot be made to produce on demand, answered in place of
    // the server's so that each rule is seen on its own.
    const base = JSON.parse(await (await page.request.post(`${stack.base}/values?c=getval&p=0`)).text());
    const cases = [
      { vars: { profit_now: 0.0123 }, expect: { '#profit_now': '1.2300' }, colour: 'rgb(0, 170, 0)', title: '1.2300' },
      { vars: { profit_now: -0.0005 }, expect: { '#profit_now': '-0.0500' }, colour: 'rgb(255, 0, 0)' },
      { vars: { profit_now: 0 }, expect: { '#profit_now': '0.0000' }, colour: 'rgb(255, 0, 0)' },
      { vars: { maxprofit: 0, profit_now_per: 0.02 }, expect: { '#profit_now_per': '2.0000' }, maxVisible: false },
      { vars: { maxprofit: 1.5 }, expect: { '#maxprofit': '1.5000' }, maxVisible: true },
      { vars: { obok: false }, expect: { '#obok': 'Your amount is not enough to ORDER!' } },
      { vars: { obok: true, progress: 0 }, expect: { '#obok': '', '#progress': 'ORDER WAITING' } },
      { vars: { progress: 2 }, expect: { '#progress': 'SELL' } },
      { vars: { progress: 7 }, expect: { '#progress': '7' } },
      {
        vars: { price_places: 2, value_now_buy: 43101, value_now_sell: 43100.5, limit_top: 1234567.8 },
        expect: { '#value_now_buy': '43,101.00', '#value_now_sell': '43,100.50', '#limit_top': '1,234,567.80' },
      },
      {
        vars: { price_places: 8, value_last_buy: 0.00012345, value_last_sell: 0 },
        expect: { '#value_last_buy': '0.00012345', '#value_last_sell': '0.00000000' },
      },
      {
        // The server's texts as they come; before the first prices it sends "—".
        vars: { balance_tot1: '—', balance_tot2: '~0.00000001 BTC', c1name: 'BTC' },
        expect: { '#balance_tot1': '—', '#balance_tot2': '~0.00000001 BTC', '#c1name_1': 'BTC' },
      },
      {
        vars: { log_info: HOSTILE, log_err_g: HOSTILE, CURR: HOSTILE },
        profit: [{ cr: HOSTILE, pr: -0.01, order_paused: false }],
        expect: { '#log_info': HOSTILE, '#log_err_g': HOSTILE, '#CURR': HOSTILE, '#profit0': '-1.0000' },
      },
    ];
    try {
      for (const c of cases) {
        const reply = { vars: { ...base.vars, ...c.vars }, profit: c.profit ?? base.profit };
        await page.route('**/values?c=getval*', (route) => route.fulfill({ status: 200, body: JSON.stringify(reply) }));
        await page.click('#cfgbtns0');
        for (const [selector, wanted] of Object.entries(c.expect)) {
          await waitFor(`${selector} = ${wanted}`, async () => (await page.locator(selector).textContent()) === wanted, 3000)
            .catch(async () => assert.equal(await page.locator(selector).textContent(), wanted, JSON.stringify(c.vars)));
        }
        if (c.colour) {
          assert.equal(await page.locator('#profit_now').evaluate((e) => getComputedStyle(e).color), c.colour,
            JSON.stringify(c.vars));
        }
        if (c.title) assert.equal(await page.title(), c.title);
        if (c.maxVisible !== undefined) assert.equal(await page.locator('#maxprofit_div').isVisible(), c.maxVisible);
        await page.unroute('**/values?c=getval*');
      }
      assert.equal(await page.locator('img').count(), 0, 'a text became markup');
      assert.deepEqual(context.faults, []);
    } finally {
      await page.unroute('**/values?c=getval*');
    }
  });

  test('a reply that is not JSON and a failed request are reported, and the next reply clears them', async () => {
    const cases = [
      [{ status: 200, body: '' }, /^Json err_pr: /],
      [{ status: 500, body: 'x' }, /^Code:500, Request Error!, Wait server to response \.\.\.$/],
    ];
    for (const [reply, wanted] of cases) {
      await page.route('**/values?c=getval*', (route) => route.fulfill(reply), { times: 1 });
      await page.click('#cfgbtns0');
      await waitFor(`${wanted}`, async () => wanted.test(await text(page, '#ajax_err')));
      await page.click('#cfgbtns0');
      await waitFor('the error line to clear', async () => (await text(page, '#ajax_err')) === '');
    }
  });

  test('the refresh stops, starts, and resumes after a reload at the chosen interval', async () => {
    // Records the intervals the page asks for.
    await page.addInitScript(() => {
      const original = window.setInterval;
      window.intervalsAsked = [];
      window.setInterval = (fn, ms, ...rest) => {
        window.intervalsAsked.push(ms);
        return original(fn, ms, ...rest);
      };
    });
    // Stopped in the first test: it stays stopped across reloads.
    await page.reload();
    await page.locator('#cfgbtns0').waitFor();
    assert.equal(await text(page, '#btn_refresh'), 'Start Refresh');
    assert.deepEqual(await page.evaluate(() => window.intervalsAsked), []);

    await page.selectOption('#sl_refresh', '5');
    await page.click('#btn_refresh');
    assert.equal(await text(page, '#btn_refresh'), 'Stop Refresh');
    assert.match(await page.locator('#btn_refresh').getAttribute('class'), /\bbtn_on\b/);

    await page.reload();
    await page.locator('#cfgbtns0').waitFor();
    assert.equal(await text(page, '#btn_refresh'), 'Stop Refresh');
    assert.equal(await page.inputValue('#sl_refresh'), '5');
    assert.deepEqual(await page.evaluate(() => window.intervalsAsked), [5000]);
    // Another interval while refreshing takes effect at once, and is kept.
    await page.selectOption('#sl_refresh', '10');
    assert.deepEqual(await page.evaluate(() => window.intervalsAsked), [5000, 10000]);

    const count = sent.length;
    await page.click('#btn_refresh');
    assert.equal(await text(page, '#btn_refresh'), 'Start Refresh');
    assert.match(await page.locator('#btn_refresh').getAttribute('class'), /\bbtn_off\b/);
    await page.reload();
    await page.locator('#cfgbtns0').waitFor();
    assert.equal(await text(page, '#btn_refresh'), 'Start Refresh');
    assert.equal(await page.inputValue('#sl_refresh'), '10');
    assert.deepEqual(await page.evaluate(() => window.intervalsAsked), []);
    assert.ok(sent.length > count);
  });

  test('the order toggle pauses and resumes the chosen pair and stores it in the pair file', async () => {
    await page.click('#cfgbtns2');
    await waitFor('BNBUSDT', async () => (await text(page, '#CURR')) === 'BNBUSDT');
    const paused = [true, false];
    for (const state of paused) {
      await page.click('#bt_po');
      assert.equal(await text(page, '#bt_po'), state ? 'Enable Order' : 'Disable Order');
      assert.equal(await text(page, '#order_paused'), state ? '(Disabled)' : '');
      const background = await page.locator('#cfgbtns2').evaluate((e) => getComputedStyle(e).backgroundColor);
      assert.equal(background === 'rgb(171, 166, 202)', state);
      await waitFor(`disabled ${state} in the pair file`,
        () => JSON.parse(stack.readFile('config/exchange.cfg'))[2].disabled === state);
      assert.equal(JSON.parse(stack.readFile('config/exchange.cfg'))[0].disabled, false);
    }
    await page.click('#cfgbtns0');
    await waitFor('BTCUSDT', async () => (await text(page, '#CURR')) === 'BTCUSDT');
  });

  test('Set & Check shows the values as the server took them; Save puts them into the pair file', async () => {
    await openPanel(page);
    const form = {};
    for (const id of ['in_cur0', 'in_cur1', 'in_profit', 'in_noise', 'in_buyvalue', 'in_amountsell']) {
      form[id] = await page.inputValue(`#${id}`);
    }
    assert.deepEqual(form, { in_cur0: 'BTC', in_cur1: 'USDT', in_profit: '1', in_noise: '0.5',
      in_buyvalue: '43000', in_amountsell: '50' });
    assert.equal(await page.inputValue('#in_progress'), 'sell');
    assert.equal(await text(page, '#c1name_1'), 'BTC');
    // 50 % of the 0.5 BTC the sandbox holds.
    assert.equal(await text(page, '#estamount1'), '0.25000000');
    assert.equal(await page.locator('#bt_setsave').isDisabled(), true);

    await page.fill('#in_profit', '2.5');
    await page.fill('#in_noise', '-3');
    await page.fill('#in_amountsell', '0');
    sent.length = 0;
    await page.click('#bt_setcheck');
    await waitFor('the clamped noise', async () => (await page.inputValue('#in_noise')) === '0');
    assert.equal(await page.inputValue('#in_amountsell'), '1');
    assert.equal(await page.inputValue('#in_profit'), '2.5');
    assert.equal(await page.locator('#bt_setsave').isEnabled(), true);
    assert.match(sent[0], /^c=setconf&cur0=BTC&cur1=USDT&progress=sell&buyvalue=43000&sellvalue=0&profit=2\.5&noise=-3&amountsell=0&amountbuy=50&revision=\d+&changed=&p=0$/);
    assert.equal(JSON.parse(stack.readFile('config/exchange.cfg'))[0].profit, 1, 'checked values were saved');

    await page.click('#bt_setsave');
    assert.equal(await page.locator('#bt_setsave').isDisabled(), true);
    await waitFor('the saved profit', () => JSON.parse(stack.readFile('config/exchange.cfg'))[0].profit === 2.5);
    assert.equal(JSON.parse(stack.readFile('config/exchange.cfg'))[0].amountsell, 1);

    // The values in force stay those of the pass until the next one.
    await page.click('#bt_loadcurr');
    await waitFor('the values in force', async () => (await page.inputValue('#in_profit')) === '1');
    await page.click('#btn_close_config');
  });

  test('with the refresh running, a change of the restart counter reloads the open settings form', async () => {
    await openPanel(page);
    await page.selectOption('#sl_refresh', '1');
    const count = sent.length;
    await page.click('#btn_refresh');
    // The first tick after a load sees a new counter and reloads the form once.
    await waitFor('the first reload', () => sent.slice(count).includes('c=getconf&p=0'));
    await waitFor('the form filled', async () => (await page.inputValue('#in_profit')) !== '-');
    await page.fill('#in_profit', '123');
    await page.waitForTimeout(1500);
    assert.equal(await page.inputValue('#in_profit'), '123', 'the form was reloaded without a change');

    // Another browser saves the settings: the counter moves.
    const saved = await page.request.post(`${stack.base}/values?c=setrestart&p=0`);
    assert.equal(saved.status(), 200);
    await waitFor('the form reloaded', async () => (await page.inputValue('#in_profit')) === '2.5', 5000);
    await page.click('#btn_refresh');
    await page.click('#btn_close_config');
  });

  test('Sell NOW asks first, naming what it would sell, and on Yes the pair sells on the exchange', async () => {
    await openPanel(page);
    sent.length = 0;
    await page.click('#btn_sellnow');
    await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
    // 1 % of 0.5 BTC, as just saved, at the bid.
    assert.equal(await text(page, '#clearorderinfo'),
      'Sell 0.005 BTC (1 % of 0.5 BTC) at about 43,100.50? The pair then waits to buy.');
    await page.click('#dlg_confirm_no');
    await page.locator('#dlg_confirm').waitFor({ state: 'hidden' });
    assert.deepEqual(sent.filter((q) => !q.startsWith('c=getval')), [], 'only a fresh record was asked for');

    const answered = page.waitForResponse((r) => r.url().endsWith('/values?c=sellnow&p=0'));
    await page.click('#btn_sellnow');
    await confirmDialog(page, 'Sell NOW');
    assert.equal((await answered).status(), 200);
    // The pair acts at its next depth event.
    await stack.depth('BTCUSDT', '43100', '43100.5');
    const orders = await waitFor('a sell order on the exchange', async () => {
      const list = await stack.control('GET', 'orders');
      return list.some((o) => o.method === 'POST' && o.params.side === 'SELL') && list;
    });
    const sell = orders.find((o) => o.params.side === 'SELL');
    assert.equal(sell.params.symbol, 'BTCUSDT');
    assert.equal(sell.params.type, 'MARKET');
    // The share saved just before (1 % of 0.5 BTC), not the one the pass started with.
    assert.equal(Number(sell.params.quantity), 0.005);
    await page.click('#btn_close_config');
  });

  test('open orders: an empty list, then an order held open is listed and cancelled', async () => {
    await openPanel(page);
    assert.equal(await text(page, '#sel_open_orders'), 'Push button to refresh');
    await page.click('#btn_get_open_orders');
    await waitFor('the empty list', async () => (await text(page, '#sel_open_orders')) === 'None Open Orders');
    assert.equal(await page.locator('#sel_open_orders').isDisabled(), true);
    assert.equal(await page.locator('#btn_clear_order').isDisabled(), true);

    // ETHUSDT buys; the sandbox keeps the order open.
    await stack.control('POST', 'next_orders', { fate: 'hold' });
    await page.click('#cfgbtns1');
    await waitFor('ETHUSDT', async () => (await text(page, '#CURR')) === 'ETHUSDT');
    const answered = page.waitForResponse((r) => r.url().endsWith('/values?c=buynow&p=1'));
    await page.click('#btn_buynow');
    await confirmDialog(page, 'Buy NOW');
    assert.equal((await answered).status(), 200);
    await stack.depth('ETHUSDT', '2000', '2001');
    const order = await waitFor('an open order', async () => {
      const list = await stack.control('GET', 'orders');
      return list.find((o) => o.params.symbol === 'ETHUSDT' && o.params.side === 'BUY')?.reply.body;
    });
    assert.equal(order.status, 'NEW');

    await page.click('#btn_get_open_orders');
    const entry = `BUY>ETHUSDT ${order.price} ${order.origQty} Qty`;
    await waitFor('the order in the list', async () => (await text(page, '#sel_open_orders')) === entry);
    assert.equal(await page.locator('#sel_open_orders').isEnabled(), true);
    assert.equal(await page.locator('#btn_clear_order').isDisabled(), true);
    await page.focus('#sel_open_orders');
    assert.equal(await page.locator('#btn_clear_order').isEnabled(), true);

    sent.length = 0;
    await page.click('#btn_clear_order');
    assert.equal(await text(page, '#clearorderinfo'), entry);
    await confirmDialog(page, 'Clear Order');
    await waitFor('the list emptied', async () => (await text(page, '#sel_open_orders')) === 'None Open Orders');
    assert.deepEqual(sent, ['c=clearorder&p=0']);
    const cancels = (await stack.control('GET', 'orders')).filter((o) => o.method === 'DELETE');
    assert.equal(cancels.length, 1);
    assert.equal(String(cancels[0].params.orderId), String(order.orderId));
    await page.click('#btn_close_config');
  });

  test('the log viewers show the logs newest first, as text', async () => {
    const viewers = [
      ['#btn_order_logs', 'Order Logs', (t) => t.endsWith(`${HOSTILE}\nsecond line\nfirst line\n`)],
      ['#btn_status_logs', 'Status Logs', (t) => /INFO {3}: /.test(t)],
    ];
    for (const [button, title, wanted] of viewers) {
      await page.click(button);
      assert.equal(await page.locator('#divmain').isVisible(), false);
      assert.equal(await text(page, '#divlogsbaslik'), title);
      await waitFor(`${title} text`, async () => wanted(await page.inputValue('#ta1')));
      await page.click('#btn_close_logs');
      assert.equal(await page.locator('#divmain').isVisible(), true);
      assert.equal(await page.locator('#divlogs').isVisible(), false);
    }
    // A failed log request leaves the placeholder and keeps the login.
    await page.route('**/values?c=getStatusLogs', (route) => route.fulfill({ status: 403, body: '' }), { times: 1 });
    await page.click('#btn_status_logs');
    await page.waitForTimeout(300);
    assert.equal(await page.inputValue('#ta1'), 'Loading ...');
    assert.equal(new URL(page.url()).pathname, '/');
    await page.click('#btn_close_logs');
    assert.equal((await context.cookies())[0]?.name, 'psin');
    assert.deepEqual(context.faults, []);
  });

  test('nothing overflows and every control is reachable, on a desktop and on a phone', async () => {
    const sizes = [
      { name: 'desktop', width: 1280, height: 900 },
      { name: 'phone', width: 375, height: 812 },
    ];
    for (const size of sizes) {
      const sized = await newContext(browser, { viewport: { width: size.width, height: size.height } });
      await sized.addCookies(await context.cookies());
      const view = await sized.newPage();
      await view.goto(stack.base + '/');
      await view.locator('#cfgbtns2').waitFor();
      await view.click('#btn_cog');
      await waitFor('the settings form', async () => (await view.inputValue('#in_cur0')) !== '-');
      const overflow = await view.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${size.name}: the page is ${overflow}px wider than the screen`);
      const controls = view.locator('button:visible, input:visible, select:visible, a:visible');
      for (let i = 0; i < await controls.count(); i++) {
        const box = await controls.nth(i).boundingBox();
        const name = await controls.nth(i).evaluate((e) => e.id || e.textContent.trim());
        assert.ok(box.x >= 0 && box.x + box.width <= size.width + 0.5,
          `${size.name}: ${name} reaches from ${box.x} to ${box.x + box.width}`);
      }
      // The dashboard itself is shot on a moving market by live_dashboard.test.mjs.
      await view.screenshot({ path: screenshotPath(`dashboard-settings${size.name === 'phone' ? '-phone' : ''}.png`),
        fullPage: true });
      await sized.close();
    }
  });

  test('a refused login cookie leads back to the login page', async () => {
    await context.clearCookies();
    await page.click('#btn_reset_errors');
    await page.waitForURL(`${stack.base}/`);
    await page.locator('#psin').waitFor();
    assert.equal(await text(page, 'h2'), 'Quolva Login');
    await login(page, stack);
    await page.locator('#cfgbtns0').waitFor();
  });

  test('Logout asks first, then removes the login', async () => {
    await openPanel(page);
    await page.click('#btn_logout');
    await confirmDialog(page, 'Logout');
    await page.locator('#psin').waitFor();
    assert.deepEqual(await context.cookies(), []);
    await page.goto(stack.base + '/');
    assert.equal(await text(page, 'h2'), 'Quolva Login');
    await login(page, stack);
    await page.locator('#cfgbtns0').waitFor();
  });

  test('Restart ends the program with status 9 and the page reports it gone', async () => {
    await openPanel(page);
    await page.click('#btn_restart');
    // Started by the test, not by a launcher: the confirmation says it stays stopped.
    assert.equal(await text(page, '#clearorderinfo'),
      'No launcher runs Quolva here: it ends and stays stopped until it is started again.');
    await confirmDialog(page, 'Restart');
    assert.equal(await stack.daemonExit, 9);
    await page.click('#cfgbtns0');
    await waitFor('the request error', async () =>
      (await text(page, '#ajax_err')) === 'Code:0, Request Error!, Wait server to response ...');
    assert.deepEqual(context.faults, []);
  });
});

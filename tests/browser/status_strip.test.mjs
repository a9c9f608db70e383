// The dashboard's status strip in Chromium against the real daemon on the sandbox: the
// health figures as text while trading, a fault in red with its name, a daemon that
// does not answer, and a phone-sized screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, waitFor } from './harness.mjs';

describe('status strip', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;

  before(async () => {
    stack = await new Stack().start();
    await stack.depth('BTCUSDT', '43100.5', '43101');
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    await login(page, stack);
    await page.locator('#cfgbtns0').waitFor();
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  async function strip() {
    return {
      stream: await page.locator('#strip_stream').innerText(),
      latency: await page.locator('#strip_latency').innerText(),
      uptime: await page.locator('#strip_uptime').innerText(),
      version: await page.locator('#strip_version').innerText(),
      mode: await page.locator('#strip_mode').innerText(),
      fault: await page.locator('#status_strip').evaluate((e) => e.classList.contains('fault')),
    };
  }

  test('shows the stream, the REST latency, uptime, version and live while trading', async () => {
    const health = await (await fetch(stack.base + '/health')).json();
    await waitFor('the strip', async () => (await strip()).stream.startsWith('Stream up, last event '));
    const shown = await strip();
    assert.match(shown.stream, /^Stream up, last event \d+ s ago$/);
    assert.match(shown.latency, /^REST \d+ ms$/);
    assert.match(shown.uptime, /^Up \d+ (s|min)$/);
    assert.equal(shown.version, 'v' + health.version);
    assert.equal(shown.mode, 'LIVE');
    assert.equal(shown.fault, false);
    assert.deepEqual(context.faults, []);
  });

  test('a fault turns the strip red and names it; so does a daemon that does not answer', async () => {
    const faults = [
      { status: 503, body: JSON.stringify({ status: 'stream_silent', version: '9.9.9', uptime_s: 7384,
        last_event_age_s: 75, last_pass_age_s: 0, stream: 'down', paper: true, rest_latency_ms: null }),
      expected: { stream: 'No market data · Stream down, last event 1 min ago', latency: 'REST –',
        uptime: 'Up 2 h 3 min', mode: 'PAPER' } },
      { status: 502, body: '', expected: { stream: 'Daemon not answering (502)' } },
    ];
    for (const fault of faults) {
      await page.route('**/health', (route) => route.fulfill({ status: fault.status, contentType: 'application/json',
        body: fault.body }));
      await page.reload();
      await waitFor('the fault', async () => (await strip()).fault);
      const shown = await strip();
      for (const [key, value] of Object.entries(fault.expected)) assert.equal(shown[key], value, key);
      await page.unroute('**/health');
    }
    await page.reload();
    await waitFor('the strip back to normal', async () => !(await strip()).fault);
  });

  test('fits a phone-sized screen', async () => {
    await page.setViewportSize({ width: 375, height: 812 });
    await page.reload();
    await waitFor('the strip', async () => (await strip()).stream.startsWith('Stream up'));
    const box = await page.locator('#status_strip').boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 375.5, `the strip reaches from ${box.x} to ${box.x + box.width}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    assert.deepEqual(context.faults, []);
  });
});

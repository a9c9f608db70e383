// The pair configuration page's "Send test notification" button in Chromium against the
// real daemon, with a fake Telegram Bot API and a webhook receiver on loopback: each
// target's outcome as text (a service's reason with markup stays text), never the token
// or the webhook's address, and a target that hangs leaves the page working.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, waitFor } from './harness.mjs';

const TOKEN = '123456:Secret-Token_9';
const HOOK_PATH = '/hook/very-secret-path';

// An HTTP receiver on 127.0.0.1 that records each body and answers as `answer` says;
// an answer of null never answers (a service that hangs).
async function receiver(answer) {
  const received = [];
  const hanging = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      received.push({ path: req.url, body });
      const reply = answer(req.url);
      if (reply === null) { hanging.push(res); return; }
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    received,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => { hanging.forEach((res) => res.destroy()); server.closeAllConnections(); server.close(); },
  };
}

describe('test notification button', { skip: SKIP }, () => {
  let stack;
  let browser;
  let context;
  let page;
  let telegram;
  let webhook;
  let webhookAnswer = { status: 200, body: '{}' };

  before(async () => {
    telegram = await receiver(() => ({ status: 400,
      body: JSON.stringify({ ok: false, error_code: 400, description: 'Bad Request: chat <b>not</b> found' }) }));
    webhook = await receiver(() => webhookAnswer);
    stack = await new Stack().start({ settings: () => ({
      notify_telegram_api_url: telegram.url,
      notify_telegram_token: TOKEN,
      notify_telegram_chat: '42',
      notify_webhook_url: [{ url: webhook.url + HOOK_PATH, format: 'json' }],
    }) });
    browser = await openBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    await login(page, stack);
    await page.goto(`${stack.base}/exchange.html`);
    await page.locator('#row0in_cur0').waitFor();
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
    telegram?.close();
    webhook?.close();
  });

  const results = () => page.locator('#notify_results li').allInnerTexts();

  test('reports each target as text, without its token or address', async () => {
    await page.click('#btn_notify_test');
    await waitFor('both outcomes', async () => (await results()).length === 2);
    assert.deepEqual(await results(), [
      'Telegram: not delivered (HTTP 400: Bad Request: chat <b>not</b> found)',
      'webhook 1: delivered',
    ]);
    assert.equal(await page.locator('#notify_results b').count(), 0, 'the reason is not markup');
    assert.equal(await page.locator('#btn_notify_test').isEnabled(), true);
    const html = await page.content();
    assert.ok(!html.includes(TOKEN) && !html.includes(HOOK_PATH), 'no secret reaches the page');

    assert.equal(webhook.received.length, 1);
    const posted = JSON.parse(webhook.received[0].body);
    assert.equal(posted.event, 'test');
    assert.equal(telegram.received[0].path, `/bot${TOKEN}/sendMessage`);
    assert.deepEqual(context.faults, []);
  });

  test('a target that hangs leaves the page and the console answering', async () => {
    webhookAnswer = null;
    await page.click('#btn_notify_test');
    await waitFor('the check to start', async () => (await page.locator('#notify_note').innerText()).startsWith('Sending'));
    assert.equal(await page.locator('#btn_notify_test').isEnabled(), false);
    // The console answers other commands while the webhook hangs.
    const reply = await page.evaluate(async () => (await fetch('values?c=getval&p=0', { method: 'POST' })).status);
    assert.equal(reply, 200);
    assert.deepEqual(await results(), []);
    assert.deepEqual(context.faults, []);
  });
});

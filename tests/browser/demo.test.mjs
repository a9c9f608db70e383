// `make demo` as a new user runs it (scripts/demo.sh, in a folder and on a port of its
// own): the dashboard's Restart brings the daemon back through the launcher within
// 10 s and the page goes on without a new login; a second demo keeps the first one's
// ledger and recordings, and says so.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { SKIP, freePort, newContext, openBrowser, waitFor } from './harness.mjs';

const DEMO_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/demo.sh');

// scripts/demo.sh in its own process group, as a terminal runs it; its output so far.
class Demo {
  start(dir, port) {
    this.output = '';
    this.child = spawn('bash', [DEMO_SCRIPT, dirname(process.env.QUOLVA_BIN)], {
      env: { ...process.env, QUOLVA_DEMO_DIR: dir, QUOLVA_DEMO_PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    for (const stream of [this.child.stdout, this.child.stderr]) stream.on('data', (chunk) => { this.output += chunk; });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    return waitFor('the demo\'s dashboard line', () => /Dashboard: (\S+)\s+password: (\S+)\n/.exec(this.output), 20000);
  }

  count(text) {
    return this.output.split(text).length - 1;
  }

  // Ctrl-C: the whole group gets SIGINT.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    process.kill(-this.child.pid, 'SIGINT');
    let timer;
    const ended = await Promise.race([this.exited.then(() => true),
      new Promise((resolve) => { timer = setTimeout(resolve, 15000, false); })]);
    clearTimeout(timer);
    if (!ended) process.kill(-this.child.pid, 'SIGKILL');
  }
}

describe('make demo', { skip: SKIP || (!process.env.QUOLVA_BIN && 'QUOLVA_BIN must name the build\'s quolva') }, () => {
  let dir;
  let port;
  let browser;
  const demo = new Demo();

  before(async () => {
    dir = join(mkdtempSync(join(tmpdir(), 'quolva-demo-')), 'demo');
    port = await freePort();
    browser = await openBrowser();
  });

  after(async () => {
    await demo.stop();
    await browser?.close();
    if (dir) rmSync(dirname(dir), { recursive: true, force: true });
  });

  test('Restart brings the daemon back through the launcher within 10 s, still logged in', async () => {
    const [, address, password] = await demo.start(dir, port);
    assert.equal(address, `http://localhost:${port}`);
    await waitFor('the daemon ready', () => demo.count('Web server is ready') === 1, 20000);
    const context = await newContext(browser, { viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.goto(address + '/');
    await page.fill('#psin', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.locator('#cfgbtns0').waitFor();

    // A trade for the ledger that the next demo keeps: BTCUSDT waits to buy.
    await waitFor('the first prices', async () => Number((await page.locator('#value_now_buy').innerText())
      .replace(/,/g, '')) > 0, 15000);
    await page.click('#btn_cog');
    await page.click('#btn_buynow');
    await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
    assert.match(await page.locator('#clearorderinfo').innerText(), /^Buy BTC with [\d,.]+ USDT \(30 % of /);
    await page.click('#dlg_confirm_yes');
    await page.locator('#dlg_confirm').waitFor({ state: 'hidden' });
    await waitFor('the fill in the ledger', () => existsSync(join(dir, 'ledger')) &&
      readdirSync(join(dir, 'ledger')).some((f) => readFileSync(join(dir, 'ledger', f), 'utf8').includes('BTC/USDT')));

    await page.click('#btn_restart');
    await page.locator('#dlg_confirm').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#clearorderinfo').innerText(),
      'Quolva ends, and its launcher starts it again at once; this page goes on by itself.');
    const asked = Date.now();
    await page.click('#dlg_confirm_yes');
    // A new daemon: its own start, and the page's figures current again without a login.
    await waitFor('the daemon started again', () => demo.count('Web server is ready') === 2, 10000);
    await waitFor('the page current again', async () =>
      !(await page.locator('#figures_box').evaluate((e) => e.classList.contains('stale-data'))) &&
      (await page.locator('#strip_uptime').innerText()).startsWith('Up ') &&
      (await page.locator('#ajax_err').innerText()) === '', 10000 - (Date.now() - asked));
    assert.ok(Date.now() - asked <= 10000, `back after ${Date.now() - asked} ms`);
    assert.equal(await page.locator('#psin').count(), 0, 'the login page came back');
    assert.deepEqual(context.faults, []);
    await context.close();
  });

  test('a second demo keeps the first one\'s ledger and recordings, and says so', async () => {
    const ledger = readdirSync(join(dir, 'ledger')).map((f) => [f, readFileSync(join(dir, 'ledger', f), 'utf8')]);
    const recording = readdirSync(join(dir, 'recordings')).filter((f) => f.startsWith('rec-'));
    assert.ok(recording.length > 0, 'the demo recorded its market');
    await demo.stop();
    assert.match(demo.output, /Demo stopped\./);

    await demo.start(dir, port);
    await waitFor('the daemon ready', () => demo.count('Web server is ready') === 1);
    assert.match(demo.output, /Kept from the last demo in \S+: ledger\/ \(1 file\) recordings\/ \(\d+ files?\)/);
    assert.deepEqual(readdirSync(join(dir, 'ledger')).map((f) => [f, readFileSync(join(dir, 'ledger', f), 'utf8')]),
      ledger);
    for (const file of recording) assert.ok(existsSync(join(dir, 'recordings', file)), file);
    assert.equal(readFileSync(join(dir, 'logs/orders.txt'), 'utf8').includes('BUY'), false, 'the logs start afresh');
  });
});

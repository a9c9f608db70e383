// What every browser test needs: the sandbox exchange and the daemon on free ports in a
// temporary working directory, and Debian's Chromium driven by playwright-core, with the
// CDN files (Bootstrap, jQuery) served from the npm packages instead of the internet.
//   npm ci --prefix tests
//   QUOLVA_BIN=build/quolva QUOLVA_SANDBOX_BIN=build/tools/sandbox/quolva-sandbox \
//     node --test tests/browser/
// QUOLVA_SCREENSHOT_DIR says where screenshots go (default: the current directory).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);

let playwright = null;
try {
  playwright = require('playwright-core');
} catch {
  // Reported as a skip by the test files, so a machine without the packages says why.
}

export const CHROMIUM = process.env.QUOLVA_CHROMIUM || '/usr/bin/chromium';
export const PACKAGES_MISSING = !playwright && 'run npm ci --prefix tests';
export const SKIP = PACKAGES_MISSING || (!existsSync(CHROMIUM) && `no ${CHROMIUM}: run scripts/install-deps.sh`);
export const PASSWORD = 'browser-secret';

// The CDN addresses the daemon is told to put into its pages; page.route answers them.
const CDN = 'https://cdn.quolva.test';
// The public addresses are the daemon's defaults, for a daemon whose settings name
// none (the demo's).
const PUBLIC_BOOTSTRAP = 'https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7';
const CDN_FILES = {
  [`${CDN}/bootstrap.min.css`]: ['bootstrap/dist/css/bootstrap.min.css', 'text/css'],
  [`${CDN}/bootstrap.min.js`]: ['bootstrap/dist/js/bootstrap.min.js', 'application/javascript'],
  [`${CDN}/jquery.min.js`]: ['jquery/dist/jquery.min.js', 'application/javascript'],
  [`${PUBLIC_BOOTSTRAP}/css/bootstrap.min.css`]: ['bootstrap/dist/css/bootstrap.min.css', 'text/css'],
  [`${PUBLIC_BOOTSTRAP}/js/bootstrap.min.js`]: ['bootstrap/dist/js/bootstrap.min.js', 'application/javascript'],
  'https://code.jquery.com/jquery-3.3.1.min.js': ['jquery/dist/jquery.min.js', 'application/javascript'],
};
const fromCdn = (url) => url.href.startsWith(CDN) || url.href.startsWith(PUBLIC_BOOTSTRAP) ||
  Object.prototype.hasOwnProperty.call(CDN_FILES, url.href);
const FONT_DIR = 'bootstrap/dist/fonts/';

export function packageFile(relative) {
  return readFileSync(require.resolve(relative));
}

// A port below the range the kernel hands out to outgoing connections (32768 and up),
// so that no client connection of a test running beside this one takes it before the
// daemon listens on it; picked at random and tried on every interface, as the daemon
// listens.
function tryPort(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await tryPort(port)) return port;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, probe, timeout_ms = 10000) {
  const deadline = Date.now() + timeout_ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Resolves once the child printed a line matching `pattern`; rejects if it exits first.
function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onExit = (code) => reject(new Error(`${what} exited with ${code}: ${text}`));
    child.once('exit', onExit);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = pattern.exec(text);
      if (match) {
        child.removeListener('exit', onExit);
        resolve(match);
      }
    });
  });
}

function binary(name) {
  const path = process.env[name];
  assert.ok(path, `${name} must name the binary`);
  return path;
}

// A quiet market (the books move only when a test sets them) and known balances.
const SCENARIO = {
  tick_ms: 3600000,
  ping_ms: 20000,
  balances: { BTC: '0.5', ETH: '2', BNB: '1.25', USDT: '1000' },
};

export const PAIRS = [
  { disabled: false, cur0: 'BTC', cur1: 'USDT', progress: 'sell', buyvalue: 43000, sellvalue: 0,
    profit: 1, noise: 0.5, amountbuy: 50, amountsell: 50 },
  { disabled: false, cur0: 'ETH', cur1: 'USDT', progress: 'buy', buyvalue: 0, sellvalue: 2300,
    profit: 2, noise: 0.5, amountbuy: 40, amountsell: 100 },
  { disabled: false, cur0: 'BNB', cur1: 'USDT', progress: 'buy', buyvalue: 0, sellvalue: 310,
    profit: 3, noise: 0.25, amountbuy: 20, amountsell: 100 },
];

// The sandbox and the daemon in a fresh directory. `files` are written into the
// directory before the daemon starts (such as logs/orders.txt); `scenario` is merged
// into the sandbox's quiet one (a moving market: {tick_ms: 1000}). Unless `stream` is
// false, start() returns once the daemon follows the depth stream.
export class Stack {
  // `settings` are added to config.cfg (such as the update server's addresses, made
  // from this.rest, which a function of the stack can read).
  async start(options = {}) {
    try {
      return await this.startAll(options);
    } catch (error) {
      // A test whose start failed never gets the stack to stop: the children would keep
      // the test process alive until its time limit.
      await this.stop();
      throw error;
    }
  }

  async startAll({ pairs = PAIRS, files = {}, stream = true, https = false, scenario = {},
    settings: extra = () => ({}) } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'quolva-browser-'));
    mkdirSync(join(this.dir, 'config'));
    mkdirSync(join(this.dir, 'logs'));
    writeFileSync(join(this.dir, 'scenario.json'), JSON.stringify({ ...SCENARIO, ...scenario }));

    const ports = await this.startSandbox('0', '0');
    this.rest = `http://127.0.0.1:${ports[1]}`;

    // The port found free may be taken by another test before the daemon listens on
    // it: the daemon then says so and ends, and the next try takes another.
    for (let attempt = 1; ; ++attempt) {
      try {
        await this.startDaemon({ pairs, files, https, extra, ports, port: await freePort() });
        break;
      } catch (error) {
        if (attempt >= 5 || !/Address already in use/.test(error.message)) throw error;
      }
    }
    if (stream) {
      await waitFor('the depth stream', async () => (await this.control('GET', 'streams')).connections > 0);
    }
    return this;
  }

  async startDaemon({ pairs, files, https, extra, ports, port }) {
    this.port = port;
    this.base = `${https ? 'https' : 'http'}://127.0.0.1:${this.port}`;
    const settings = {
      api_key: 'sandbox-key',
      api_secret: 'sandbox-secret',
      web_password: PASSWORD,
      is_https: https,
      http_port: this.port,
      https_port: this.port,
      api_url: this.rest,
      stream_url: `ws://127.0.0.1:${ports[2]}`,
      bootstrap_css_url: `${CDN}/bootstrap.min.css`,
      bootstrap_js_url: `${CDN}/bootstrap.min.js`,
      jquery_url: `${CDN}/jquery.min.js`,
    };
    if (https) {
      // A throw-away self-signed certificate; the browser is told to accept it.
      execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
        '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(this.dir, 'config/web.key'),
        '-out', join(this.dir, 'config/web.crt')], { stdio: 'ignore' });
      settings.https_file_crt = join(this.dir, 'config/web.crt');
      settings.https_file_key = join(this.dir, 'config/web.key');
    }
    Object.assign(settings, extra(this));
    writeFileSync(join(this.dir, 'config/config.cfg'), JSON.stringify(settings));
    writeFileSync(join(this.dir, 'config/exchange.cfg'), JSON.stringify(pairs));
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(this.dir, name)), { recursive: true });
      writeFileSync(join(this.dir, name), text);
    }

    this.daemon = spawn(binary('QUOLVA_BIN'), [], { cwd: this.dir, stdio: ['ignore', 'pipe', 'ignore'] });
    this.daemonExit = new Promise((resolve) => this.daemon.once('exit', (code) => resolve(code)));
    await waitForLine(this.daemon, /Web server is ready/, 'daemon');
  }

  async startSandbox(restPort, streamPort) {
    this.sandbox = spawn(binary('QUOLVA_SANDBOX_BIN'),
      ['--rest-port', restPort, '--stream-port', streamPort, '--scenario', join(this.dir, 'scenario.json')],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    this.sandboxPorts = await waitForLine(this.sandbox, /^rest=(\d+) stream=(\d+)\n/, 'sandbox');
    return this.sandboxPorts;
  }

  // The exchange goes away at once, as a box losing its network or a killed sandbox:
  // its connections are refused from then on.
  async stopSandbox() {
    const exited = new Promise((resolve) => this.sandbox.once('exit', resolve));
    this.sandbox.kill('SIGKILL');
    await exited;
  }

  // A new sandbox on the ports of the one stopped: the daemon finds the exchange back.
  async restartSandbox() {
    await this.startSandbox(this.sandboxPorts[1], this.sandboxPorts[2]);
  }

  // The account's free balances, as the exchange's signed account request gives them.
  async balances() {
    const query = `timestamp=${Date.now()}`;
    const signature = createHmac('sha256', 'sandbox-secret').update(query).digest('hex');
    const response = await fetch(`${this.rest}/api/v3/account?${query}&signature=${signature}`,
      { headers: { 'X-MBX-APIKEY': 'sandbox-key' } });
    const account = await response.json();
    return Object.fromEntries(account.balances.map((b) => [b.asset, b.free]));
  }

  async control(method, path, body) {
    const response = await fetch(`${this.rest}/sandbox/${path}`,
      { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return response.json();
  }

  // Sets a pair's book; the sandbox publishes it at once.
  async depth(symbol, bid, ask) {
    await this.control('POST', 'depth', { symbol, bids: [[bid, '1']], asks: [[ask, '1']] });
  }

  readFile(relative) {
    return readFileSync(join(this.dir, relative), 'utf8');
  }

  async stop() {
    for (const child of [this.daemon, this.sandbox]) {
      if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

// Chromium with the CDN routed to the npm packages. Every page opened in the returned
// context records uncaught script errors, dialogs (alert) and Chromium's complaints about
// the markup in `context.faults`.
export async function openBrowser() {
  const browser = await playwright.chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox'],
  });
  return browser;
}

export async function newContext(browser, options = {}) {
  const context = await browser.newContext(options);
  context.faults = [];
  await context.route(fromCdn, (route) => {
    const url = route.request().url();
    const headers = { 'access-control-allow-origin': '*' };
    if (CDN_FILES[url]) {
      const [file, type] = CDN_FILES[url];
      return route.fulfill({ status: 200, headers, contentType: type, body: packageFile(file) });
    }
    const font = /\/fonts\/([\w.-]+)$/.exec(url);
    if (font) return route.fulfill({ status: 200, headers, body: packageFile(FONT_DIR + font[1]) });
    return route.fulfill({ status: 404, headers, body: '' });
  });
  // Nothing else leaves the machine.
  await context.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost' && !fromCdn(url),
    (route) => route.abort());
  context.on('page', (page) => watchPage(context, page));
  return context;
}

function watchPage(context, page) {
  page.on('pageerror', (error) => context.faults.push(`script error: ${error.message}`));
  // Chromium's own audit of the page's forms and markup.
  page.on('console', (message) => {
    if (message.text().startsWith('[DOM]')) context.faults.push(`${page.url()}: ${message.text()}`);
    // Whatever the content security policy blocks is a fault of the page.
    if (message.type() === 'error' && message.text().includes('Content Security Policy')) {
      context.faults.push(`${page.url()}: ${message.text()}`);
    }
  });
  page.on('dialog', (dialog) => {
    context.faults.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
}

export async function login(page, stack, password = PASSWORD) {
  await page.goto(stack.base + '/');
  await page.fill('#psin', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

export function screenshotPath(name) {
  const dir = process.env.QUOLVA_SCREENSHOT_DIR || process.cwd();
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

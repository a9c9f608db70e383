// The exchange's official JavaScript connector (@binance/connector, pinned in
// tests/package.json) run against quolva-sandbox, as a new user would point it at
// the exchange: the REST calls, the raw and the combined stream forms, live
// subscriptions and the refusals over plain HTTP, then REST and the stream over
// TLS with the CA the sandbox prints. The sandbox binary comes from
// QUOLVA_SANDBOX_BIN; each block starts one on free ports.
//   npm ci --prefix tests
//   QUOLVA_SANDBOX_BIN=build/tools/sandbox/quolva-sandbox node --test tests/conformance/
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { Console } from 'node:console';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { Agent, get as httpsGet } from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Writable } from 'node:stream';
import { after, before, describe, test } from 'node:test';

const require = createRequire(import.meta.url);
let connector = null;
let WebSocket = null;
try {
  connector = require('@binance/connector');
  WebSocket = require('ws');
} catch {
  // Reported as a skip below, so a machine without the packages says why.
}

const KEY = 'sandbox-key';
const SECRET = 'sandbox-secret';
const quiet = new Console({ stdout: new Writable({ write: (c, e, done) => done() }) });

// Starts the sandbox and resolves with its ports once it printed them.
function startSandbox(args) {
  const binary = process.env.QUOLVA_SANDBOX_BIN;
  assert.ok(binary, 'QUOLVA_SANDBOX_BIN must name the quolva-sandbox binary');
  const child = spawn(binary, ['--rest-port', '0', '--stream-port', '0', ...args], {
    stdio: ['ignore', 'pipe', process.env.QUOLVA_SANDBOX_VERBOSE ? 'inherit' : 'ignore'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`sandbox exited with ${code}: ${text}`)));
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /^rest=(\d+) stream=(\d+)(?: ca=(\S+))?\n/.exec(text);
      if (match) {
        child.removeAllListeners('exit');
        resolve({ child, rest: Number(match[1]), stream: Number(match[2]), ca: match[3] });
      }
    });
  });
}

// The connector's promises reject with the HTTP error; its body is the exchange's.
async function refusal(promise) {
  const error = await promise.then(
    () => assert.fail('expected the exchange to refuse'),
    (e) => e,
  );
  assert.ok(error.response, `no HTTP answer: ${error}`);
  return { status: error.response.status, ...error.response.data };
}

// A GET outside the connector, through the same agent (so the same connection).
function getJson(url, agent) {
  return new Promise((resolve, reject) => {
    httpsGet(url, { agent }, (response) => {
      let body = '';
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

// Collects a stream connection's messages and waits for the one a test wants.
class Inbox {
  constructor() {
    this.messages = [];
    this.waiters = [];
  }
  push(text) {
    const message = JSON.parse(text);
    this.messages.push(message);
    this.waiters = this.waiters.filter(({ wanted, resolve }) => !(wanted(message) && (resolve(message), true)));
  }
  next(wanted, timeout_ms = 5000) {
    const seen = this.messages.find(wanted);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no such stream message in time; got ${JSON.stringify(this.messages.slice(-3))}`)), timeout_ms);
      this.waiters.push({ wanted, resolve: (m) => (clearTimeout(timer), resolve(m)) });
    });
  }
}

function openStream(url, options = {}) {
  const inbox = new Inbox();
  let opened;
  const ready = new Promise((resolve) => (opened = resolve));
  const client = new connector.WebsocketStream({
    logger: quiet,
    wsURL: url,
    reconnectDelay: 60000,
    ...options,
    callbacks: { open: () => opened(), message: (text) => inbox.push(text) },
  });
  return { client, inbox, ready };
}

describe('official connector against quolva-sandbox', { skip: !connector && 'run npm ci --prefix tests' }, () => {
  let sandbox;
  let scenarioDir;
  let spot;
  let rest;
  let streamUrl;

  const control = async (path, body) => {
    const response = await fetch(`${rest}/sandbox/${path}`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(response.status, 200, await response.text());
  };

  before(async () => {
    scenarioDir = mkdtempSync(join(tmpdir(), 'quolva-conformance-'));
    const scenario = join(scenarioDir, 'scenario.json');
    writeFileSync(scenario, JSON.stringify({ tick_ms: 100 }));
    sandbox = await startSandbox(['--scenario', scenario]);
    rest = `http://127.0.0.1:${sandbox.rest}`;
    streamUrl = `ws://127.0.0.1:${sandbox.stream}`;
    spot = new connector.Spot(KEY, SECRET, { baseURL: rest, logger: quiet });
    await control('depth', { symbol: 'BTCUSDT', bids: [['29990', '1']], asks: [['30000', '1']] });
  });

  after(() => {
    sandbox?.child.kill('SIGTERM');
    if (scenarioDir) rmSync(scenarioDir, { recursive: true, force: true });
  });

  test('time and exchange information', async () => {
    const { data: time } = await spot.time();
    assert.ok(Math.abs(time.serverTime - Date.now()) < 5000);
    const { data: info } = await spot.exchangeInfo();
    const btc = info.symbols.find((s) => s.symbol === 'BTCUSDT');
    assert.equal(btc.baseAsset, 'BTC');
    assert.ok(btc.filters.some((f) => f.filterType === 'LOT_SIZE'));
    const { data: one } = await spot.exchangeInfo({ symbol: 'ethusdt' });
    assert.deepEqual(one.symbols.map((s) => s.symbol), ['ETHUSDT']);
    const { data: two } = await spot.exchangeInfo({ symbols: ['ETHUSDT', 'BNBUSDT'] });
    assert.deepEqual(two.symbols.map((s) => s.symbol), ['ETHUSDT', 'BNBUSDT']);
  });

  test('account balances', async () => {
    const { data } = await spot.account();
    const usdt = data.balances.find((b) => b.asset === 'USDT');
    assert.equal(usdt.free, '1000.00000000');
  });

  test('a bad signature is refused', async () => {
    const wrong = new connector.Spot(KEY, 'not-the-secret', { baseURL: rest, logger: quiet });
    const error = await refusal(wrong.account());
    assert.deepEqual([error.status, error.code], [400, -1022]);
    const stranger = new connector.Spot('other-key', SECRET, { baseURL: rest, logger: quiet });
    assert.equal((await refusal(stranger.account())).code, -2015);
  });

  test('market orders by quantity and by quoteOrderQty, found again by either id', async () => {
    const { data: byQuantity } = await spot.newOrder('BTCUSDT', 'BUY', 'MARKET', {
      quantity: 0.001,
      newClientOrderId: 'conformance-1',
    });
    assert.equal(byQuantity.status, 'FILLED');
    assert.equal(byQuantity.clientOrderId, 'conformance-1');
    assert.equal(byQuantity.fills[0].price, '30000.00000000');

    const { data: byQuote } = await spot.newOrder('BTCUSDT', 'BUY', 'MARKET', { quoteOrderQty: 100 });
    assert.equal(byQuote.status, 'FILLED');
    assert.equal(byQuote.origQuoteOrderQty, '100.00000000');
    assert.equal(byQuote.executedQty, '0.00333000');
    assert.equal(byQuote.cummulativeQuoteQty, '99.90000000');
    assert.match(byQuote.clientOrderId, /^[a-zA-Z0-9-_]{1,36}$/);

    const { data: found } = await spot.getOrder('BTCUSDT', { orderId: byQuote.orderId });
    assert.equal(found.clientOrderId, byQuote.clientOrderId);
    const { data: byClientId } = await spot.getOrder('BTCUSDT', { origClientOrderId: 'conformance-1' });
    assert.equal(byClientId.orderId, byQuantity.orderId);
    assert.equal(byClientId.executedQty, '0.00100000');
    const unknown = await refusal(spot.getOrder('BTCUSDT', { orderId: 42 }));
    assert.deepEqual([unknown.status, unknown.code, unknown.msg], [400, -2013, 'Order does not exist.']);

    const { data: trades } = await spot.myTrades('BTCUSDT');
    assert.deepEqual(
      trades.map((t) => [t.orderId, t.qty, t.quoteQty, t.isBuyer]),
      [
        [byQuantity.orderId, '0.00100000', '30.00000000', true],
        [byQuote.orderId, '0.00333000', '99.90000000', true],
      ],
    );
  });

  test('open orders and cancel', async () => {
    await control('next_orders', { fate: 'hold' });
    const { data: placed } = await spot.newOrder('ETHUSDT', 'SELL', 'MARKET', { quantity: 0.1 });
    assert.equal(placed.status, 'NEW');
    const { data: open } = await spot.openOrders({ symbol: 'ETHUSDT' });
    assert.deepEqual(open.map((o) => o.orderId), [placed.orderId]);
    const { data: cancelled } = await spot.cancelOrder('ETHUSDT', { orderId: placed.orderId });
    assert.equal(cancelled.status, 'CANCELED');
    assert.equal((await spot.openOrders()).data.length, 0);
    assert.equal((await refusal(spot.cancelOrder('ETHUSDT', { orderId: placed.orderId }))).code, -2011);
  });

  test('order book depth', async () => {
    const { data } = await spot.depth('BTCUSDT', { limit: 5 });
    assert.deepEqual(data.bids[0], ['29990.00000000', '1.00000000']);
    assert.deepEqual(data.asks[0], ['30000.00000000', '1.00000000']);
    assert.ok(data.lastUpdateId > 0);
    assert.equal((await refusal(spot.depth('NOPEUSDT'))).code, -1121);
  });

  test('raw stream: unwrapped payloads and live SUBSCRIBE / UNSUBSCRIBE / LIST_SUBSCRIPTIONS', async () => {
    const { client, inbox, ready } = openStream(streamUrl);
    client.partialBookDepth('btcusdt', 5, '1000ms');  // /ws/btcusdt@depth5@1000ms
    await ready;
    try {
      // The book set at the start stopped BTCUSDT's walk; publish it once more.
      await control('depth', { symbol: 'BTCUSDT', bids: [['29990', '1']], asks: [['30000', '1']] });
      const depth = await inbox.next((m) => 'bids' in m);
      assert.equal(depth.stream, undefined);
      assert.deepEqual(depth.bids, [['29990.00000000', '1.00000000']]);
      assert.ok(depth.lastUpdateId > 0);

      client.subscribe('ethusdt@depth10');
      const subscribed = await inbox.next((m) => 'id' in m);
      assert.equal(subscribed.result, null);
      client.unsubscribe('btcusdt@depth5@1000ms');
      await inbox.next((m) => 'id' in m && m.id !== subscribed.id);
      client.send(JSON.stringify({ method: 'LIST_SUBSCRIPTIONS', id: 7 }));
      assert.deepEqual((await inbox.next((m) => m.id === 7)).result, ['ethusdt@depth10']);
      client.send(JSON.stringify({ method: 'SUBSCRIBE', params: ['nosuch@depth5'], id: 8 }));
      assert.deepEqual((await inbox.next((m) => m.id === 8)).error, { code: 2, msg: 'Invalid request: invalid stream' });
    } finally {
      client.disconnect();
    }
  });

  test('combined stream: payloads wrapped with their stream name', async () => {
    const { client, inbox, ready } = openStream(streamUrl, { combinedStreams: true });
    client.subscribe(['btcusdt@depth5', 'ethusdt@depth5']);  // /stream?streams=...
    await ready;
    try {
      await control('depth', { symbol: 'BTCUSDT', bids: [['29991', '2']], asks: [['30001', '2']] });
      const btc = await inbox.next((m) => m.stream === 'btcusdt@depth5' && m.data.bids[0][0] === '29991.00000000');
      assert.deepEqual(btc.data.asks, [['30001.00000000', '2.00000000']]);
      await inbox.next((m) => m.stream === 'ethusdt@depth5');
    } finally {
      client.disconnect();
    }
  });

  test('paths and stream names it does not serve are refused, not left silent', async () => {
    const cases = [
      ['/ws/nosuch@depth5', 400],
      ['/ws/btcusdt@aggTrade', 400],
      ['/stream?streams=btcusdt@depth5/nosuch@depth5', 400],
      ['/somewhere', 404],
    ];
    for (const [target, status] of cases) {
      const answer = await new Promise((resolve) => {
        const ws = new WebSocket(`${streamUrl}${target}`);
        ws.on('open', () => (ws.close(), resolve('opened')));
        ws.on('unexpected-response', (request, response) => (request.destroy(), resolve(response.statusCode)));
        ws.on('error', () => {});
      });
      assert.equal(answer, status, target);
    }
    const unknownPath = await fetch(`${rest}/api/v3/nothing`);
    assert.equal(unknownPath.status, 404);
  });
});

describe('official connector against quolva-sandbox over TLS', { skip: !connector && 'run npm ci --prefix tests' }, () => {
  let sandbox;
  let rest;

  before(async () => {
    sandbox = await startSandbox(['--tls']);
    rest = `https://localhost:${sandbox.rest}`;
  });

  after(() => sandbox?.child.kill('SIGTERM'));

  test('REST over HTTPS with the printed CA, connections kept and SNI sent', async () => {
    const httpsAgent = new Agent({ ca: readFileSync(sandbox.ca), keepAlive: true, maxSockets: 1 });
    const spot = new connector.Spot(KEY, SECRET, { baseURL: rest, httpsAgent, logger: quiet });
    assert.ok((await spot.time()).data.serverTime > 0);
    assert.ok((await spot.account()).data.balances.length > 0);
    const { data: order } = await spot.newOrder('ETHUSDT', 'BUY', 'MARKET', { quoteOrderQty: 50 });
    assert.equal(order.status, 'FILLED');
    const record = await getJson(`${rest}/sandbox/tls`, httpsAgent);
    assert.deepEqual(record.server_names, ['localhost']);
    assert.equal(record.handshakes, 1, 'one kept-alive connection for every call');
    httpsAgent.destroy();
  });

  test('the stream over WSS, trusting the CA the way Node does', async () => {
    // The connector opens its websocket with Node's default trust, which takes
    // extra CAs only at start-up: a child Node with NODE_EXTRA_CA_CERTS.
    const script = `
      const { WebsocketStream } = require('@binance/connector');
      const { Console } = require('node:console');
      const logger = new Console({ stdout: require('node:fs').createWriteStream('/dev/null') });
      const client = new WebsocketStream({ logger, wsURL: 'wss://localhost:${sandbox.stream}',
        callbacks: { open: () => client.send(JSON.stringify({ method: 'LIST_SUBSCRIPTIONS', id: 1 })),
                     message: (text) => { const m = JSON.parse(text);
                       if (m.id === 1) { console.log(JSON.stringify(m.result)); client.disconnect(); } } } });
      client.partialBookDepth('ethusdt', 5, '100ms');
      setTimeout(() => process.exit(3), 5000).unref();`;
    const output = await new Promise((resolve, reject) => {
      execFile(process.execPath, ['-e', script], {
        cwd: new URL('..', import.meta.url).pathname,
        env: { ...process.env, NODE_EXTRA_CA_CERTS: sandbox.ca },
      }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
    });
    assert.deepEqual(JSON.parse(output), ['ethusdt@depth5@100ms']);
  });
});


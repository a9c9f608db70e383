// Soak: the daemon trading several pairs on a fast market while it is killed at
// random moments (some of them between a decision and its order request) and
// restarted, or while the exchange, the stream and the disk fail under it. At the
// end the pair list on disk must tell the same story as the exchange's own record of
// filled orders, and no decision may have been sent twice.
//
// QUOLVA_SOAK_KILLS (default 50) and QUOLVA_SOAK_FAULTS (default 40) set the number
// of kills and of injected faults; QUOLVA_SOAK_SEED repeats a run.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fast_market.h"
#include "trading_world.h"

namespace {

using namespace std::chrono_literals;
using testing_support::param;
using testing_support::TradingWorld;
using testing_support::wait_until;

const std::string& kMarket = testing_support::kFastMarket;
const std::map<std::string, std::string>& kStartSide = testing_support::kFastMarketStartSide;
const std::string& kPairs = testing_support::kFastMarketPairs;
constexpr double kPriceTolerance = 0.015;  // the decision's book and the fill's may be a few ticks apart

int env_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

uint32_t soak_seed() {
  const int given = env_or("QUOLVA_SOAK_SEED", -1);
  return given >= 0 ? static_cast<uint32_t>(given) : std::random_device{}();
}

struct Figures {
  int orders = 0;
  int filled = 0;
  int mismatches = 0;
};

// Compares the pair list on disk with the exchange's record of every order the
// daemon sent: each pair's side follows from its last filled order, its last prices
// from that order's fill, fills alternate sides, and no client order id repeats.
Figures compare_with_exchange(TradingWorld& world) {
  Figures f;
  auto client = quolva::exchange::make_client(testing_support::client_config(world.sandbox()));
  std::set<std::string> ids;
  struct Fill {
    std::string side;
    double price;
  };
  std::map<std::string, std::vector<Fill>> fills;
  for (const auto& o : world.orders()) {
    if (o.at("method").as_string() != "POST") continue;
    ++f.orders;
    const std::string id = param(o, "newClientOrderId");
    const std::string symbol = param(o, "symbol");
    if (id.empty() || !ids.insert(id).second) {
      ADD_FAILURE() << "order sent twice or without a client order id: " << boost::json::serialize(o);
      ++f.mismatches;
      continue;
    }
    auto queried = client->query_order(symbol, id);
    if (!queried.ok()) {
      // Refused, or it never arrived; any other answer leaves the comparison blind.
      if (queried.error().code != quolva::exchange::kUnknownOrder) {
        ADD_FAILURE() << "the exchange cannot tell about " << id << ": " << queried.error().text;
        ++f.mismatches;
      }
      continue;
    }
    const auto& q = queried.value();
    const double executed = std::atof(q.executed_qty.c_str());
    if (executed <= 0) continue;
    ++f.filled;
    fills[symbol].push_back({param(o, "side"), std::atof(q.cummulative_quote_qty.c_str()) / executed});
  }

  auto list = world.pair_list();
  if (!list.ok()) {
    ADD_FAILURE() << list.error().text;
    ++f.mismatches;
    return f;
  }
  for (const auto& row : list.value()) {
    const std::string symbol = row.base_asset + row.quote_asset;
    const auto& seq = fills[symbol];
    std::string side = kStartSide.at(symbol);
    double last_buy = -1, last_sell = -1;
    for (const Fill& fill : seq) {
      // An automatic order is on the pair's side: a pair on the sell side sells.
      if ((fill.side == "SELL") != (side == "sell")) {
        ADD_FAILURE() << symbol << ": two " << fill.side << " fills in a row";
        ++f.mismatches;
      }
      side = fill.side == "SELL" ? "buy" : "sell";
      (fill.side == "SELL" ? last_sell : last_buy) = fill.price;
    }
    if (row.side != side) {
      ADD_FAILURE() << symbol << ": side on disk " << row.side << ", exchange says " << side;
      ++f.mismatches;
    }
    const auto near = [](double disk, double fill) { return std::fabs(disk - fill) <= fill * kPriceTolerance; };
    if (last_buy > 0 && !near(row.last_buy_price, last_buy)) {
      ADD_FAILURE() << symbol << ": buyvalue " << row.last_buy_price << ", last buy filled at " << last_buy;
      ++f.mismatches;
    }
    if (last_sell > 0 && !near(row.last_sell_price, last_sell)) {
      ADD_FAILURE() << symbol << ": sellvalue " << row.last_sell_price << ", last sell filled at " << last_sell;
      ++f.mismatches;
    }
  }
  return f;
}

// What the sandbox filled, by client order id, as the exchange tells it (an order
// whose reply was lost filled all the same): its id, executed quantity and the fees
// of its trades. `known` keeps what was learnt: a filled order changes no more.
struct SandboxFill {
  int64_t order_id = 0;
  quolva::Decimal quantity;
  quolva::Decimal fee;
  std::string fee_asset;
};

std::map<std::string, SandboxFill> sandbox_fills(TradingWorld& world, std::map<std::string, SandboxFill>& known) {
  auto client = quolva::exchange::make_client(testing_support::client_config(world.sandbox()));
  for (const auto& o : world.orders()) {
    if (o.at("method").as_string() != "POST") continue;
    const std::string id = param(o, "newClientOrderId");
    if (id.empty() || known.contains(id)) continue;
    auto queried = client->query_order(param(o, "symbol"), id);
    if (!queried.ok() || queried.value().status == "NEW" || queried.value().status == "PARTIALLY_FILLED") continue;
    SandboxFill fill;
    fill.order_id = queried.value().order_id;
    fill.quantity = quolva::Decimal::parse(queried.value().executed_qty).value_or(quolva::Decimal());
    if (fill.quantity.sign() <= 0) continue;
    auto trades = client->my_trades(param(o, "symbol"), fill.order_id);
    if (!trades.ok()) continue;
    for (const auto& t : trades.value()) {
      fill.fee = quolva::add(fill.fee, quolva::Decimal::parse(t.commission).value_or(quolva::Decimal())).value();
      fill.fee_asset = t.commission_asset;
    }
    known[id] = fill;
  }
  return known;
}

// The ledger against the sandbox: no fill has two rows, no row names an order that did
// not fill, a row's quantity and fee are the exchange's, and every fill has its row
// or (with `settled` false, right after a kill) is still pending in the journal.
// Returns the mismatches; `rows` gets the number of rows.
int compare_ledger(TradingWorld& world, bool settled, std::map<std::string, SandboxFill>& known,
                   int* rows = nullptr) {
  int mismatches = 0;
  int unreadable = 0;
  const auto ledger = world.ledger_rows(&unreadable);
  if (rows != nullptr) *rows = static_cast<int>(ledger.size());
  if (unreadable > 0) {
    ADD_FAILURE() << unreadable << " ledger line(s) that are no row";
    ++mismatches;
  }
  const auto fills = sandbox_fills(world, known);
  // An order sent under an armed id may have no order line yet: its armed line stands for it.
  std::set<std::string> pending;
  for (const auto& r : world.journal()) pending.insert(r.client_order_id);
  for (const auto& r : world.armed()) pending.insert(r.client_order_id);
  std::set<std::string> seen;
  for (const quolva::LedgerRow& row : ledger) {
    if (!seen.insert(row.client_order_id).second) {
      ADD_FAILURE() << "two ledger rows for " << row.client_order_id;
      ++mismatches;
    }
    const auto fill = fills.find(row.client_order_id);
    if (fill == fills.end()) {
      ADD_FAILURE() << "a ledger row for " << row.client_order_id << ", which the sandbox never filled";
      ++mismatches;
      continue;
    }
    const SandboxFill& f = fill->second;
    // Exact: the ledger keeps the exchange's texts.
    if (row.order_id != f.order_id || row.quantity != f.quantity || row.fee != f.fee || row.fee_asset != f.fee_asset ||
        f.fee.sign() <= 0) {
      ADD_FAILURE() << "ledger row " << row.client_order_id << " (quantity " << row.quantity.text() << ", fee "
                    << row.fee.text() << " " << row.fee_asset << ") against the sandbox's order " << f.order_id
                    << " of " << f.quantity.text() << " with fee " << f.fee.text() << " " << f.fee_asset;
      ++mismatches;
    }
  }
  for (const auto& [id, fill] : fills) {
    if (seen.contains(id) || (!settled && pending.contains(id))) continue;
    ADD_FAILURE() << "order " << fill.order_id << " (" << id << ") filled but has no ledger row"
                  << (settled ? "" : " and no pending journal record");
    ++mismatches;
  }
  return mismatches;
}

// Calms the market, lets a fresh daemon settle every order it knows of, and stops it
// with SIGTERM: the files are then final.
void settle_and_stop(TradingWorld& world) {
  // A fault armed but not yet met would hit the settling and the comparison.
  ASSERT_EQ(world.sandbox().post_json("/sandbox/fault", R"({"rest_fail":{"count":0}})").status, 200);
  for (const auto& [symbol, side] : kStartSide) {
    ASSERT_EQ(world.sandbox().post_json("/sandbox/walk", R"({"symbol":")" + symbol + R"(","on":false})").status,
              200);
  }
  ASSERT_TRUE(world.restart({}));
  // Settled: nothing pending in the journal and no new order for a while.
  size_t orders = world.orders().size();
  ASSERT_TRUE(wait_until(
      [&] {
        std::this_thread::sleep_for(500ms);
        const size_t now = world.orders().size();
        const bool quiet = now == orders && world.journal().empty();
        orders = now;
        return quiet;
      },
      30s))
      << world.status_log();
  ::kill(world.daemon().pid(), SIGTERM);
  const auto status = world.daemon().wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST(Soak, KilledAtRandomMomentsTheDaemonLosesNoFill) {
  const uint32_t seed = soak_seed();
  const int kills = env_or("QUOLVA_SOAK_KILLS", 50);
  std::mt19937 random(seed);
  SCOPED_TRACE("QUOLVA_SOAK_SEED=" + std::to_string(seed));
  TradingWorld world(kMarket, seed);
  ASSERT_TRUE(world.start(kPairs, {}));

  int unreadable = 0;
  int in_flight = 0;
  int before_request = 0;  // kills between a decision and its request
  int ledger_mismatches = 0;
  std::map<std::string, SandboxFill> known_fills;
  bool dies_before_request = false;  // the running daemon kills itself before its first request
  for (int k = 0; k < kills; ++k) {
    if (dies_before_request) {
      const size_t before = world.orders().size();
      if (world.daemon().wait_exit(5s).has_value()) {
        ++before_request;
        EXPECT_EQ(world.orders().size(), before) << "an order left after the kill before its request";
      }
    } else if (random() % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
    } else {
      // Right after an order reached the exchange, before its fill is recorded.
      const size_t before = world.orders().size();
      wait_until([&] { return world.orders().size() > before; }, 3s);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
    }
    world.kill_now();
    if (!world.pair_list().ok()) ++unreadable;
    int skipped = 0;
    in_flight += world.journal(&skipped).empty() ? 0 : 1;
    // A fill is in the ledger once, or its journal record still waits for the next start.
    ledger_mismatches += compare_ledger(world, /*settled=*/false, known_fills);
    dies_before_request = random() % 3 == 0;
    std::vector<std::string> environment;
    if (dies_before_request) environment.push_back("QUOLVA_TEST_FAULT=kill-before-order");
    ASSERT_TRUE(world.restart({}, environment));
  }
  settle_and_stop(world);
  if (::testing::Test::HasFatalFailure()) return;

  const Figures f = compare_with_exchange(world);
  int ledger_rows = 0;
  ledger_mismatches += compare_ledger(world, /*settled=*/true, known_fills, &ledger_rows);
  std::printf("soak kills: %d, between a decision and its request: %d, kills with an order unsettled: %d, "
              "orders: %d, filled: %d, unreadable pair lists: %d, mismatches: %d, ledger rows: %d, "
              "ledger mismatches: %d, seed: %u\n",
              kills, before_request, in_flight, f.orders, f.filled, unreadable, f.mismatches, ledger_rows,
              ledger_mismatches, seed);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(f.mismatches, 0);
  EXPECT_EQ(ledger_mismatches, 0);
  EXPECT_EQ(ledger_rows, f.filled);
  EXPECT_GT(f.filled, 0) << "the market never traded: the soak proved nothing";
  if (kills >= 20) {
    EXPECT_GT(before_request, 0) << "no kill landed between a decision and its request";
  }
}

TEST(Soak, FaultsOfTheExchangeTheStreamAndTheDiskLoseNoFill) {
  const uint32_t seed = soak_seed();
  const int faults = env_or("QUOLVA_SOAK_FAULTS", 40);
  std::mt19937 random(seed);
  SCOPED_TRACE("QUOLVA_SOAK_SEED=" + std::to_string(seed));
  TradingWorld world(kMarket, seed);
  ASSERT_TRUE(world.start(kPairs, {}));
  const std::filesystem::path config = world.daemon().dir() + "/config";
  const std::filesystem::path config_away = world.daemon().dir() + "/config.away";

  std::map<std::string, int> injected;
  for (int n = 0; n < faults; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    switch (random() % 5) {
      case 0:  // the order executes, its reply is lost
        world.sandbox().post_json("/sandbox/fault",
                                  R"({"rest_fail":{"path":"/api/v3/order","status":503,"body":"Service Unavailable"}})");
        ++injected["order reply lost (503)"];
        break;
      case 1:  // the exchange's backend timed out: outcome unknown
        world.sandbox().post_json(
            "/sandbox/fault",
            R"({"rest_fail":{"path":"/api/v3/order","status":500,"body":{"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."}}})");
        ++injected["backend timeout (-1007)"];
        break;
      case 2:
        world.sandbox().post_json("/sandbox/fault",
                                  R"({"rest_fail":{"path":"/api/v3/openOrders","status":502,"count":3}})");
        ++injected["open orders 502"];
        break;
      case 3:
        world.sandbox().post_json("/sandbox/fault", R"({"drop_streams":true})");
        ++injected["stream dropped"];
        break;
      case 4: {
        // The disk refuses writes for a while: the config directory is swapped for a
        // plain file, so nothing can be created or renamed in it (this works as root,
        // where a read-only mode would not).
        std::filesystem::rename(config, config_away);
        if (std::FILE* file = std::fopen(config.c_str(), "w")) std::fclose(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 400));
        std::filesystem::remove(config);
        std::filesystem::rename(config_away, config);
        ++injected["disk refusing writes"];
        break;
      }
    }
    ASSERT_TRUE(world.daemon().running()) << "a fault ended the daemon\n" << world.status_log();
    ASSERT_TRUE(world.pair_list().ok());
  }
  // A stop request at the end, like an operator's, then a fresh start settles what
  // the faults left open.
  ::kill(world.daemon().pid(), SIGTERM);
  ASSERT_EQ(world.daemon().wait_exit(15s), std::optional<int>(0));
  settle_and_stop(world);
  if (::testing::Test::HasFatalFailure()) return;

  const Figures f = compare_with_exchange(world);
  std::map<std::string, SandboxFill> known_fills;
  int ledger_rows = 0;
  const int ledger_mismatches = compare_ledger(world, /*settled=*/true, known_fills, &ledger_rows);
  std::printf("soak faults: %d (", faults);
  for (const auto& [name, count] : injected) std::printf("%s: %d; ", name.c_str(), count);
  std::printf("), orders: %d, filled: %d, mismatches: %d, ledger rows: %d, ledger mismatches: %d, seed: %u\n",
              f.orders, f.filled, f.mismatches, ledger_rows, ledger_mismatches, seed);
  EXPECT_EQ(f.mismatches, 0);
  EXPECT_EQ(ledger_mismatches, 0);
  EXPECT_EQ(ledger_rows, f.filled);
  EXPECT_GT(f.filled, 0) << "the market never traded: the soak proved nothing";
}

}  // namespace

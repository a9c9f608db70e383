// The payloads of a recording's records read back as they were written, and the
// exchange's answers in its own JSON forms read back by the client's own parsers.
#include "engine/record_payloads.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "exchange/replies.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

// The quote asset and the other settings are fixed, so the rows of these tests differ only in base
// asset, side and the two last prices.
PairConfig row_of(const char* base, const char* side, float buy, float sell) {
  PairConfig r;
  r.base_asset = base;
  r.quote_asset = "USDT";
  r.side = side;
  r.last_buy_price = buy;
  r.last_sell_price = sell;
  r.min_profit_pct = 0.8f;
  r.noise_pct = 0.4f;
  r.buy_share_pct = 50;
  r.sell_share_pct = 100;
  r.paused = true;
  return r;
}

// The five places are all different numbers, so two that were swapped on the way through the JSON
// would show.
exchange::SymbolInfo btc_info() {
  exchange::SymbolInfo s{"BTCUSDT", "TRADING", "BTC", "USDT",
                         {{"LOT_SIZE", {{"minQty", "0.00001000"}, {"stepSize", "0.00001000"}}},
                          {"NOTIONAL", {{"minNotional", "5.00000000"}}}}};
  s.places = {6, 7, 2, 5, 4};
  return s;
}

TEST(RecordedExchangeInfo, ReadsBackWhatWasSaved) {
  exchange::ExchangeInfo info{{btc_info()}};
  const fs::path dir = test_files::make_temp_dir("quolva-info");
  test_files::write_all(dir / "info.json", exchange_info_json(info));
  auto back = read_exchange_info_file((dir / "info.json").string());
  // The folder goes before the first ASSERT, because a failed ASSERT leaves the test at once and
  // would leave the folder behind. The file has been read into back by then.
  fs::remove_all(dir);
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_EQ(back.value().symbols.size(), 1u);
  const auto& s = back.value().symbols[0];
  EXPECT_EQ(s.base_asset, "BTC");
  ASSERT_EQ(s.filters.size(), 2u);
  EXPECT_EQ(s.filters[0].get("stepSize"), "0.00001000");
  EXPECT_EQ(s.filters[1].get("minNotional"), "5.00000000");
  EXPECT_EQ(s.places, (exchange::AmountPlaces{6, 7, 2, 5, 4})) << "the ledger of a replay writes the same places";
}

TEST(RecordPayloads, EachKindReadsBackAsWritten) {
  auto start = parse_start(start_json({"1.2.3", true, "ledger-paper"}));
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start.value().version, "1.2.3");
  EXPECT_TRUE(start.value().paper);
  EXPECT_EQ(start.value().ledger, "ledger-paper");

  // Both prices are exact in a float, so their decimal text names the very same number. The second
  // row's "eth" is in lower case on purpose: the payloads must give rows back as they were typed,
  // not upper-cased.
  const std::vector<PairConfig> rows = {row_of("BTC", "sell", 42001.5f, 0), row_of("eth", "buy", 0, 2300.25f)};
  auto pass = parse_pass(pass_json({rows, exchange::ExchangeInfo{{btc_info()}}}));
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass.value().rows, rows);
  ASSERT_EQ(pass.value().info.symbols.size(), 1u);
  EXPECT_EQ(pass.value().info.symbols[0].places, btc_info().places);

  // A row's record names its pair twice, by index and by symbol, and both must survive along with
  // the row.
  auto edit = parse_row_record(row_record_json({3, "ETHUSDT", rows[1]}));
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(edit.value().pair, 3);
  EXPECT_EQ(edit.value().symbol, "ETHUSDT");
  EXPECT_EQ(edit.value().row, rows[1]);

  auto pairs = parse_pairs(pairs_json(rows));
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(pairs.value(), rows);

  // A pause and a manual order are read by the same parser. Each is checked for the field that
  // matters to it: paused for the one, the side for the other.
  auto pause = parse_pair_action(pause_json({1, "ETHUSDT", true, Side::kBuy}));
  ASSERT_TRUE(pause.ok());
  EXPECT_EQ(pause.value().pair, 1);
  EXPECT_TRUE(pause.value().paused);
  auto manual = parse_pair_action(manual_json({0, "BTCUSDT", false, Side::kSell}));
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual.value().side, Side::kSell);
}

TEST(RecordPayloads, AnOutcomeKeepsTheCallTheAnswerOrTheError) {
  Outcome order = outcome_of(CallKind::kOrder);
  order.event = 41;
  order.symbol = "BTCUSDT";
  order.side = Side::kSell;
  order.quantity = "0.03734";
  order.client_order_id = "qv-1";
  exchange::OrderReply reply;
  // This id is above 4294967295, so it would not survive being narrowed to 32 bits anywhere
  // between writing and reading.
  reply.order_id = 5000000001;
  reply.status = "FILLED";
  reply.transact_time_ms = 1734220800123;
  // The numbers fit together: 0.03734 at 42800 is 1598.152 USDT, and the commission of 1.598152 is
  // 0.1 % of that.
  reply.fills = {{"42800.00000000", "0.03734000", "1.59815200", "USDT", 77, 0}};
  // The outcome holds the answer as JSON in the exchange's own form, not as fields of its own.
  // Reading it back therefore takes two steps: parse_outcome gives the reply's text, and the
  // client's parser turns that into an OrderReply.
  order.reply = order_reply_json(reply);
  auto back = parse_outcome(outcome_json(order));
  ASSERT_TRUE(back.ok()) << outcome_json(order);
  EXPECT_EQ(back.value().call, CallKind::kOrder);
  EXPECT_EQ(back.value().event, 41);
  EXPECT_EQ(back.value().side, Side::kSell);
  EXPECT_EQ(back.value().quantity, "0.03734");
  EXPECT_EQ(back.value().client_order_id, "qv-1");
  EXPECT_FALSE(back.value().error);
  auto parsed = exchange::parse_order_reply(back.value().reply);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().order_id, 5000000001);
  EXPECT_EQ(parsed.value().transact_time_ms, 1734220800123);
  ASSERT_EQ(parsed.value().fills.size(), 1u);
  EXPECT_EQ(parsed.value().fills[0].commission, "1.59815200");
  EXPECT_EQ(parsed.value().fills[0].trade_id, 77);

  Outcome refused = order;
  // The code stands both inside the text and in a field of its own. The checks below want the
  // fields and the whole text back, so that a replayed refusal carries the same code, HTTP status
  // and message.
  refused.error = Error{"<APIError> code=-2010, msg=Account has insufficient balance", -2010, 400};
  auto refusal = parse_outcome(outcome_json(refused));
  ASSERT_TRUE(refusal.ok());
  ASSERT_TRUE(refusal.value().error);
  EXPECT_EQ(refusal.value().error->code, -2010);
  EXPECT_EQ(refusal.value().error->http_status, 400);
  EXPECT_EQ(refusal.value().error->text, refused.error->text);

  Outcome trades = outcome_of(CallKind::kTrades);
  trades.symbol = "BTCUSDT";
  // A call for trades carries the id of the order it asks about. It belongs to the call and not to
  // the answer, so it is read from the outcome itself.
  trades.order_id = 5000000001;
  trades.reply = trades_json({{"42800.1", "0.5", "0.01", "BNB", 9, 1734220800999}});
  auto listed = parse_outcome(outcome_json(trades));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().order_id, 5000000001);
  auto fills = exchange::parse_my_trades(listed.value().reply);
  ASSERT_TRUE(fills.ok());
  EXPECT_EQ(fills.value()[0].time_ms, 1734220800999);
  EXPECT_EQ(fills.value()[0].commission_asset, "BNB");
}

TEST(RecordPayloads, TheExchangesFormsReadBackThroughTheClientsParsers) {
  // Amounts travel as text, so the zeros at their ends must come back too: "1569.59388900" may not
  // turn into "1569.593889".
  exchange::AccountInfo account{{{"BTC", "0.03734067", "0.00000000"}, {"USDT", "1569.59388900", "1.5"}}};
  auto balances = exchange::parse_account(account_reply_json(account));
  ASSERT_TRUE(balances.ok());
  ASSERT_EQ(balances.value().balances.size(), 2u);
  EXPECT_EQ(balances.value().balances[1].free, "1569.59388900");
  EXPECT_EQ(balances.value().balances[1].locked, "1.5");

  exchange::Order order;
  order.symbol = "BTCUSDT";
  order.order_id = 5000000001;
  order.client_order_id = "qv-1";
  order.executed_qty = "0.03734000";
  order.cummulative_quote_qty = "1598.15200000";
  order.status = "FILLED";
  order.side = "SELL";
  auto queried = exchange::parse_order(order_json(order));
  ASSERT_TRUE(queried.ok());
  EXPECT_EQ(queried.value().order_id, 5000000001);
  EXPECT_EQ(queried.value().cummulative_quote_qty, "1598.15200000");
  // The same order is given twice and two must come back: the list is read entry by entry, without
  // merging equal ids.
  auto open = exchange::parse_open_orders(orders_json({order, order}));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value().size(), 2u);
}

TEST(RecordPayloads, APayloadNotOfItsFormIsRefused) {
  // The cases go from no JSON at all, through JSON of the wrong type and an object without
  // members, to a member of the wrong type. Since "{}" is refused by every parser here, each form
  // has at least one member it can't do without.
  for (const char* bad : {"", "not json", "[]", "{}", R"({"p":"zero","s":"BTCUSDT"})"}) {
    EXPECT_FALSE(parse_start(bad).ok()) << bad;
    EXPECT_FALSE(parse_pass(bad).ok()) << bad;
    EXPECT_FALSE(parse_row_record(bad).ok()) << bad;
    EXPECT_FALSE(parse_pairs(bad).ok()) << bad;
    EXPECT_FALSE(parse_pair_action(bad).ok()) << bad;
    EXPECT_FALSE(parse_outcome(bad).ok()) << bad;
  }
  // The rest of this payload has the usual members, so it is the name of the call that gets it
  // refused.
  EXPECT_FALSE(parse_outcome(R"({"k":"teleport","e":1,"ok":{}})").ok()) << "an unknown call";
  EXPECT_FALSE(parse_outcome(R"({"k":"account","e":1,"err":{"code":"x","http":0,"text":""}})").ok());
  // An outcome needs either an "ok" or an "err". With neither there would be no telling whether
  // the call succeeded, so it is refused, and the message names the tag of the record.
  EXPECT_EQ(parse_outcome(R"({"k":"account","e":1})").error().text, "a \"R\" record that is not of its form");
}

}  // namespace
}  // namespace quolva

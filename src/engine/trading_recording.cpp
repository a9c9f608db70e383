/*
 * Hands what trading goes through to the recorder of the trading state, and turns that state into
 * a JSON snapshot and back. A pass, a state and a depth event each go to the recorder with the
 * wall clock's time, and without a recorder nothing is done. Writing and reading a pair share the
 * tables of members below, so both sides use the same keys. Reading is strict: a missing key or a
 * wrong type refuses the whole snapshot, apart from the exchange status of a pair, which may be
 * absent. A load builds everything aside first and replaces the state only once all of it has been
 * read.
 */
#include "engine/trading_recording.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/json_writer.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"
#include "exchange/replies.h"

namespace quolva {

namespace {

namespace bj = boost::json;

// One row per member of PairState the snapshot keeps: its key and where it lives.
template <typename T>
struct Member {
  const char* key;
  // A pointer to member, so one loop can write or fill a field of whichever pair it is given, as
  // p.*m.member.
  T PairState::*member;
};
using FloatMember = Member<float>;
using IntMember = Member<int32_t>;
using WideMember = Member<int64_t>;
using FlagMember = Member<bool>;
using TextMember = Member<std::string>;

// These tables drive write_pair and read_pair alike. A row added here is written from then on and
// also demanded on reading, so a snapshot made before it is refused; renaming a key has the same
// effect.
constexpr FloatMember kFloats[] = {
    {"last_buy", &PairState::last_buy_price},   {"last_sell", &PairState::last_sell_price},
    {"min_profit", &PairState::min_profit_pct}, {"secured", &PairState::secured_profit_pct},
    {"noise", &PairState::noise_pct},           {"min_notional", &PairState::min_notional},
    {"extreme", &PairState::extreme_price},     {"bid", &PairState::best_bid},
    {"ask", &PairState::best_ask},              {"profit", &PairState::profit},
    {"best_profit", &PairState::best_profit},
};
constexpr IntMember kInts[] = {
    {"sell_share", &PairState::sell_share_pct}, {"buy_share", &PairState::buy_share_pct},
    {"decimals", &PairState::qty_decimals},     {"beyond_run", &PairState::beyond_extreme_run},
    {"past_band", &PairState::past_band_count},
};
constexpr WideMember kWides[] = {
    {"activity", &PairState::activity_count},
};
constexpr FlagMember kFlags[] = {
    {"buy_now", &PairState::buy_now},           {"sell_now", &PairState::sell_now},
    {"paused", &PairState::orders_paused},      {"size_ok", &PairState::order_size_ok},
};
constexpr TextMember kTexts[] = {
    {"base", &PairState::base_asset},      {"quote", &PairState::quote_asset},
    {"base_free", &PairState::base_free},  {"quote_free", &PairState::quote_free},
    {"version", &PairState::version},
};

void write_rows(json::Writer& w, const std::vector<PairConfig>& rows) {
  w.begin_array();
  for (const PairConfig& row : rows) write_pair_row(w, row);
  w.end_array();
}

// Whatever is written here by hand, outside the tables, needs its counterpart in read_pair under
// the same key.
void write_pair(json::Writer& w, const PairState& p) {
  w.begin_object();
  for (const auto& m : kFloats) w.key(m.key).value(p.*m.member);
  for (const auto& m : kInts) w.key(m.key).value(p.*m.member);
  for (const auto& m : kWides) w.key(m.key).value(p.*m.member);
  for (const auto& m : kFlags) w.key(m.key).value(p.*m.member);
  for (const auto& m : kTexts) w.key(m.key).value(p.*m.member);
  // The awaited order: whether there is one, the exchange's id once known, our id.
  w.key("order_id").value(p.order.order_id()).key("awaiting").value(p.order.awaited());
  w.key("client_id").value(p.order.client_id());
  w.key("side").value(static_cast<int32_t>(p.side));
  w.key("market_data").value(static_cast<int32_t>(p.market_data));
  w.key("exchange_status").value(p.exchange_status);
  w.key("places").begin_array();
  // The order of these five must match the targets in read_pair, as the array carries no names.
  // Each is widened to int32_t because int8_t is usually a character type.
  for (int8_t places : {p.places.base, p.places.quote, p.places.price, p.places.base_fee, p.places.quote_fee})
    w.value(int32_t{places});
  w.end_array();
  w.end_object();
}

// Fills p as it goes, so on false p may be half filled and the caller must throw it away.
bool read_pair(const bj::value& value, PairState& p) {
  const bj::object* o = value.if_object();
  if (!o) return false;
  // Takes integers as well as fractions, since JSON may hold a whole price as 5 rather than 5.0.
  auto number = [&](const char* key, double& out) {
    const bj::value* v = o->if_contains(key);
    if (!v || !v->is_number()) return false;
    out = v->to_number<double>();
    return true;
  };
  for (const auto& m : kFloats) {
    double d = 0;
    if (!number(m.key, d)) return false;
    p.*m.member = static_cast<float>(d);
  }
  // Takes only what the parser keeps as a signed 64-bit integer: 5 passes, 5.0 is refused.
  auto integer = [&](const char* key, int64_t& out) {
    const bj::value* v = o->if_contains(key);
    if (!v || !v->is_int64()) return false;
    out = v->get_int64();
    return true;
  };
  for (const auto& m : kInts) {
    int64_t n = 0;
    if (!integer(m.key, n)) return false;
    p.*m.member = static_cast<int32_t>(n);
  }
  for (const auto& m : kWides)
    if (!integer(m.key, p.*m.member)) return false;
  for (const auto& m : kFlags) {
    const bj::value* v = o->if_contains(m.key);
    if (!v || !v->is_bool()) return false;
    p.*m.member = v->get_bool();
  }
  for (const auto& m : kTexts) {
    const bj::value* v = o->if_contains(m.key);
    if (!v || !v->is_string()) return false;
    p.*m.member = std::string(v->get_string());
  }
  // The id and the client id must be present and of the right type even when no order is awaited,
  // though they are then not used.
  int64_t order_id = 0;
  const bj::value* awaiting = o->if_contains("awaiting");
  const bj::value* client_id = o->if_contains("client_id");
  if (!integer("order_id", order_id) || !awaiting || !awaiting->is_bool() || !client_id || !client_id->is_string())
    return false;
  // The step is not stored but derived from the id: awaiting with order_id 0 means the exchange's
  // id is not known yet, so the order comes back as sent; with 42 it comes back as placed. When
  // nothing is awaited the order stays as a new PairState has it.
  if (awaiting->get_bool()) {
    p.order.take(order_id != 0 ? OrderLifecycle::Step::kPlaced : OrderLifecycle::Step::kSent,
                 std::string(client_id->get_string()), order_id);
  }
  // The range is checked before the casts, so a number such as 3 refuses the pair instead of
  // becoming an enum value outside 0 to 2.
  int64_t side = 0, market = 0;
  if (!integer("side", side) || side < 0 || side > 2 || !integer("market_data", market) || market < 0 || market > 2)
    return false;
  p.side = static_cast<Side>(side);
  p.market_data = static_cast<MarketData>(market);
  // Snapshots made before statuses were kept have none: the next read of the
  // exchange information sets it.
  if (const bj::value* status = o->if_contains("exchange_status"); status && status->is_string())
    p.exchange_status = std::string(status->get_string());
  const bj::value* places = o->if_contains("places");
  if (!places || !places->is_array() || places->get_array().size() != 5) return false;
  // Same order as the array in write_pair. Each entry must lie within 0 to 18, which also keeps
  // the cast to int8_t exact.
  int8_t* targets[] = {&p.places.base, &p.places.quote, &p.places.price, &p.places.base_fee, &p.places.quote_fee};
  for (size_t i = 0; i < 5; ++i) {
    const bj::value& v = places->get_array()[i];
    if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > 18) return false;
    *targets[i] = static_cast<int8_t>(v.get_int64());
  }
  // The sizes are not in the snapshot; they are worked out again here, once the fields above hold
  // their loaded values.
  p.update_order_sizes();
  return true;
}

// Turns the array back into text so that parse_pair_list does the checking of the rows. A missing
// key, a value that is not an array and a list the parser refuses all give nullopt.
std::optional<std::vector<PairConfig>> rows_of(const bj::object& root, const char* key) {
  const bj::value* v = root.if_contains(key);
  if (!v || !v->is_array()) return std::nullopt;
  auto rows = parse_pair_list(bj::serialize(*v));
  if (!rows.ok()) return std::nullopt;
  return std::move(rows).value();
}

}  // namespace

// Walks the information, not the wanted list: the result keeps the information's order, a symbol
// wanted twice is not doubled, and one the information lacks is simply absent. Only the symbols
// are carried over.
exchange::ExchangeInfo info_of_symbols(const exchange::ExchangeInfo& info, const std::vector<std::string>& symbols) {
  exchange::ExchangeInfo kept;
  for (const exchange::SymbolInfo& s : info.symbols)
    if (std::find(symbols.begin(), symbols.end(), s.symbol) != symbols.end()) kept.symbols.push_back(s);
  return kept;
}

void record_pass(TradingState& state, const std::vector<PairConfig>& rows) {
  Recorder* recorder = state.recorder();
  if (!recorder) return;
  std::set<std::string> assets, symbols;
  // Kept beside the set because the set is moved into the recorder before the information is cut
  // down.
  std::vector<std::string> listed;
  for (const PairConfig& row : rows) {
    assets.insert(row.upper_base_asset());
    assets.insert(row.upper_quote_asset());
    symbols.insert(row.symbol());
    listed.push_back(row.symbol());
  }
  recorder->set_interest(std::move(assets), std::move(symbols));
  const auto& info = state.exchange_info();
  // With no exchange information yet, the pass is recorded with an empty one.
  PassRecord pass{rows, info ? info_of_symbols(*info, listed) : exchange::ExchangeInfo{}};
  recorder->other(RecordKind::kPass, pass_json(pass), wall_clock_ms());
}

void record_state(TradingState& state) {
  if (Recorder* recorder = state.recorder())
    recorder->other(RecordKind::kState, trading_snapshot_json(state), wall_clock_ms());
}

void record_depth_event(TradingState& state, const exchange::DepthEvent& event) {
  Recorder* recorder = state.recorder();
  if (!recorder) return;
  const int64_t now = wall_clock_ms();
  // A snapshot that is due goes in ahead of the event, under the same time, so the event follows
  // the state in the record.
  if (recorder->snapshot_due(now)) recorder->other(RecordKind::kState, trading_snapshot_json(state), now);
  recorder->depth(event, now);
}

std::string trading_snapshot_json(const TradingState& state) {
  // The exchange information is cut to the symbols of the stored rows and the live pairs, which
  // may differ; repeats do no harm.
  std::vector<std::string> symbols;
  for (const PairConfig& row : state.stored_pairs_) symbols.push_back(row.symbol());
  for (const PairState& p : state.pairs_) symbols.push_back(p.symbol());
  json::Writer w;
  w.begin_object().key("stored");
  write_rows(w, state.stored_pairs_);
  w.key("in_force");
  write_rows(w, state.pairs_in_force_);
  w.key("pairs").begin_array();
  for (const PairState& p : state.pairs_) write_pair(w, p);
  w.end_array();
  w.key("counted").value(state.counted_events_).key("changes").value(state.change_count_);
  w.key("bnb").value(state.bnb_free_);
  // The key is written even when there is no information, because both snapshot_info and
  // load_trading_snapshot refuse a snapshot without it.
  w.key("info").raw(state.exchange_info_ ? exchange_info_json(info_of_symbols(*state.exchange_info_, symbols))
                                        : std::string("{\"symbols\":[]}"));
  w.end_object();
  // Empty text when the writer reports a failure, never a partial snapshot.
  return w.ok() ? w.take() : std::string();
}

Result<std::vector<PairConfig>> snapshot_rows(std::string_view json) {
  boost::system::error_code ec;
  const bj::value root = bj::parse(json, ec);
  // Only the stored list is looked at, so faults elsewhere in the record do not matter here. The
  // checks short-circuit: get_object is reached only for a root that parsed as an object.
  auto rows = !ec && root.is_object() ? rows_of(root.get_object(), "stored") : std::nullopt;
  if (!rows) return Error{"a \"state\" record that is not of its form"};
  return std::move(*rows);
}

Result<exchange::ExchangeInfo> snapshot_info(std::string_view json) {
  boost::system::error_code ec;
  const bj::value root = bj::parse(json, ec);
  const bj::value* info = !ec && root.is_object() ? root.get_object().if_contains("info") : nullptr;
  if (!info) return Error{"a \"state\" record that is not of its form"};
  // An error from here is the parser's own, unlike the one above for a record without the key.
  return exchange::parse_exchange_info(bj::serialize(*info));
}

Status load_trading_snapshot(std::string_view json, TradingState& state) {
  const Error bad{"a \"state\" record that is not of its form"};
  boost::system::error_code ec;
  const bj::value root_value = bj::parse(json, ec);
  const bj::object* root = ec ? nullptr : root_value.if_object();
  if (!root) return bad;
  auto stored = rows_of(*root, "stored");
  auto in_force = rows_of(*root, "in_force");
  const bj::value* pairs = root->if_contains("pairs");
  const bj::value* counted = root->if_contains("counted");
  const bj::value* changes = root->if_contains("changes");
  const bj::value* bnb = root->if_contains("bnb");
  const bj::value* info_value = root->if_contains("info");
  // Checked together before anything is dereferenced below; the pointers lead into root_value,
  // which must outlive them.
  if (!stored || !in_force || !pairs || !pairs->is_array() || !counted || !counted->is_int64() || !changes ||
      !changes->is_int64() || !bnb || !bnb->is_string() || !info_value)
    return bad;
  auto info = exchange::parse_exchange_info(bj::serialize(*info_value));
  if (!info.ok()) return bad;
  std::vector<PairState> states;
  for (const bj::value& pair : pairs->get_array()) {
    PairState p;
    if (!read_pair(pair, p)) return bad;
    states.push_back(std::move(p));
  }
  // Nothing can be refused from here on. Every return of an error lies above, so a bad snapshot
  // leaves the state as it was.
  state.stored_pairs_ = std::move(*stored);
  state.pairs_in_force_ = std::move(*in_force);
  state.pairs_ = std::move(states);
  state.counted_events_ = counted->get_int64();
  state.change_count_ = changes->get_int64();
  state.bnb_free_ = std::string(bnb->get_string());
  // A new object is put in place rather than the old one changed, so whoever still shares the
  // earlier information keeps it intact.
  state.exchange_info_ = std::make_shared<const exchange::ExchangeInfo>(std::move(info).value());
  return ok_status();
}

}  // namespace quolva

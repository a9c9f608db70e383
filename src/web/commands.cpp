// The "/values" commands: the order of the checks, the dashboard record, and one
// handler per command in one table.
#include <algorithm>
#include <charconv>
#include <fstream>

#include "base/json_writer.h"
#include "base/number_text.h"
#include "engine/holdings.h"
#include "engine/waiting_for.h"
#include "web/replies.h"
#include "web/request_parts.h"
#include "web/service.h"

namespace quolva::web {

namespace http = boost::beast::http;

// Which list a command's position "p" must fall in.
enum class Indexes { kNothing, kLivePairs, kStoredPairs, kLiveAndStored, kOpenOrders };

struct WebService::Command {
  const char* name;  // "c", compared exactly
  bool changes_state;  // taken only by POST from our own origin
  // Waits on the exchange, a stop request or a disk sync: served off the I/O thread.
  // The others read or flip a flag under the trading state's lock, or read a log.
  bool may_wait;
  Indexes indexes;
  void (WebService::*run)(Call&, int);
};

// Every "/values" command: its name, whether it changes state, whether it may wait,
// which list "p" indexes, and its handler.
using S = WebService;
const S::Command WebService::kCommands[] = {
    {"getval", false, false, Indexes::kLivePairs, &S::get_values},
    {"resetlogs", true, false, Indexes::kLivePairs, &S::reset_logs},
    {"order_paused", true, true, Indexes::kLiveAndStored, &S::pause_orders},
    {"buynow", true, false, Indexes::kLivePairs, &S::buy_now},
    {"sellnow", true, false, Indexes::kLivePairs, &S::sell_now},
    {"restart", true, true, Indexes::kLivePairs, &S::restart},
    {"getopenorders", false, true, Indexes::kNothing, &S::get_open_orders},
    {"clearorder", true, true, Indexes::kOpenOrders, &S::clear_order},
    {"getOrderLogs", false, false, Indexes::kNothing, &S::get_order_logs},
    {"getStatusLogs", false, false, Indexes::kNothing, &S::get_status_logs},
    {"getconf", false, false, Indexes::kNothing, &S::get_config},
    {"getcurrconf", false, false, Indexes::kNothing, &S::get_config_in_force},
    {"setconf", true, true, Indexes::kStoredPairs, &S::set_config},
    {"setrestart", true, true, Indexes::kLiveAndStored, &S::apply_config},
    {"setconfigexchange", true, true, Indexes::kNothing, &S::replace_pair_list},
    {"gethistory", false, true, Indexes::kLivePairs, &S::get_history},
    {"getledger", false, true, Indexes::kNothing, &S::get_ledger},
    {"getpnl", false, true, Indexes::kNothing, &S::get_pnl},
    {"notifytest", true, false, Indexes::kNothing, &S::send_test_notification},
    {"getnotifytest", false, false, Indexes::kNothing, &S::get_test_notification},
    {"whatif", true, true, Indexes::kLivePairs, &S::start_whatif},
    {"getwhatif", false, false, Indexes::kNothing, &S::get_whatif},
};

const WebService::Command* WebService::find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

bool WebService::command_may_wait(const Request& req) {
  // An unknown command is served off the I/O thread too: only the table's quick ones
  // stay on it.
  const Command* command = find_command(query_value(req, "c").value_or(""));
  return command == nullptr || command->may_wait;
}

namespace {

bool within(int p, size_t size) { return p >= 0 && static_cast<size_t>(p) < size; }

// Dashboard texts are shown on one line.
std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string save_reply(const std::string& info, int32_t ret) {
  json::Writer w;
  w.begin_object().key("info").value(info).key("ret").value(ret).end_object();
  return w.take();
}

// A field refused: the page's id of the field, and why (`"noise" must be a number
// such as 1.5, not "abc"`), which the page shows beside it.
std::string refusal_reply(const std::string& field_id, const std::string& reason) {
  json::Writer w;
  w.begin_object().key("info").value(field_id).key("ret").value(int32_t{2}).key("reason").value(reason).end_object();
  return w.take();
}

// What the Restart confirmation says will happen ("restart_text").
std::string restart_text(bool under_launcher) {
  return under_launcher ? "Quolva ends, and its launcher starts it again at once; this page goes on by itself."
                        : "No launcher runs Quolva here: it ends and stays stopped until it is started again.";
}

// One row of the holdings panel: {"pair":"BTC/USDT","side":"sell","held":"0.50000000",
// "asset":"BTC","quote":"USDT","last_price":43000,"price":43100.5,"price_places":2,
// "profit":"50.25000000","profit_pct":0.2326}; "profit" is null while unknown.
void write_holding(json::Writer& w, const PairState& pair) {
  const Holding h = holding_of(pair);
  w.begin_object()
      .key("pair").value(pair.pair_name())
      .key("side").value(side_text(h.side))
      .key("held").value(h.held)
      .key("asset").value(h.held_asset)
      .key("quote").value(pair.quote_asset)
      .key("last_price").value(h.last_price)
      .key("price").value(h.price)
      .key("price_places").value(static_cast<int32_t>(pair.places.price))
      .key("profit");
  if (h.profit) {
    w.value(h.profit->text());
  } else {
    w.null();
  }
  w.key("profit_pct").value(h.profit_pct).end_object();
}

// The notes of merged edits, one sentence a pair.
void add_note(std::string& notes, const std::string& note) {
  if (note.empty()) return;
  if (!notes.empty()) notes += ". ";
  notes += note;
}

}  // namespace

void WebService::serve_values(Call& call) {
  const Request& req = call.request;
  Response& res = call.response;
  MutexLock lock(state_.mutex());
  if (state_.pairs().empty()) return;  // nothing to steer: an empty reply
  const Command* command = find_command(query_value(req, "c").value_or(""));
  if (!admit_command(call, command != nullptr && command->changes_state)) return;

  const int p = parse_int32(query_value(req, "p").value_or("")).value_or(0);
  if (command == nullptr) return;

  bool in_range = true;
  switch (command->indexes) {
    case Indexes::kNothing: break;
    case Indexes::kLivePairs: in_range = within(p, state_.pairs().size()); break;
    case Indexes::kStoredPairs: in_range = within(p, state_.stored_pairs().size()); break;
    case Indexes::kLiveAndStored:
      in_range = within(p, state_.pairs().size()) && within(p, state_.stored_pairs().size());
      break;
    case Indexes::kOpenOrders: in_range = within(p, open_orders_.size()); break;
  }
  if (!in_range) {
    res.result(http::status::bad_request);
    return;
  }
  (this->*command->run)(call, p);
}

// --- the dashboard record

namespace {

// "vars": one pair's figures and lines, with the process-wide ones beside them.
void write_pair_vars(json::Writer& w, const PairReading& s, std::string_view restart) {
  const PairState& p = s.pair;
  w.begin_object()
      .key("CURR").value(p.symbol())
      .key("c1name").value(p.base_asset)
      .key("c2name").value(p.quote_asset)
      .key("progress").value(static_cast<int32_t>(p.side))
      .key("limit_top").value(p.extreme_price)
      .key("value_now_buy").value(p.best_ask)
      .key("value_now_sell").value(p.best_bid)
      .key("value_last_buy").value(p.last_buy_price)
      .key("value_last_sell").value(p.last_sell_price)
      .key("profit_now").value(p.profit)
      .key("profit_now_per").value(p.best_profit)
      .key("maxprofit").value(p.secured_profit_pct)
      .key("balance_1").value(p.base_free)
      .key("balance_2").value(p.quote_free)
      .key("balance_bnb").value(s.bnb_free)
      .key("btcusdt").value("")
      .key("alive").value(p.activity_count)
      .key("obok").value(p.order_size_ok)
      .key("version").value(p.version)
      .key("log_info").value(one_line(p.info_line))
      .key("log_err").value(one_line(p.error_line))
      .key("log_opt").value(one_line(p.order_line))
      .key("log_info_g").value(one_line(s.global_info_line))
      .key("log_err_g").value(one_line(s.global_error_line))
      .key("restartcnt").value(s.change_count)
      .key("waiting_for").value(waiting_for(p))
      .key("buynow_text").value(manual_order_text(p, Side::kBuy))
      .key("sellnow_text").value(manual_order_text(p, Side::kSell))
      .key("balance_tot1").value(p.base_worth_text())
      .key("balance_tot2").value(p.quote_worth_text())
      .key("price_places").value(static_cast<int32_t>(p.places.price))
      .key("restart_text").value(restart)
      .end_object();
}

}  // namespace

std::string WebService::dashboard_json(const std::string& note) const {
  json::Writer w;
  w.begin_object().key("vars");
  if (!last_reading_) {
    w.null();
  } else {
    write_pair_vars(w, *last_reading_, restart_text(settings_.under_launcher));
  }
  // The profit table: one row a pair, from the pairs as they are now.
  w.key("profit");
  if (state_.change_count() == 0 && state_.pairs().empty()) {
    w.null();  // no pass has built the pairs yet
  } else {
    w.begin_array();
    for (const PairState& pair : state_.pairs()) {
      w.begin_object().key("cr").value(pair.symbol()).key("pr").value(pair.profit).key("order_paused")
          .value(pair.orders_paused).end_object();
    }
    w.end_array();
  }
  w.key("holdings").begin_array();
  for (const PairState& pair : state_.pairs()) write_holding(w, pair);
  w.end_array();
  if (!note.empty()) w.key("note").value(note);
  w.end_object();
  return w.ok() ? w.take() : std::string();
}

bool WebService::read_pair(int i) {
  std::optional<PairReading> reading = state_.read_pair(i);
  if (!reading) return false;
  last_reading_ = std::move(reading);
  return true;
}

void WebService::reply_dashboard(Call& call, const std::string& note) { call.response.body() = dashboard_json(note); }

void WebService::reply_open_orders(Call& call) { call.response.body() = open_orders_json(open_orders_); }

// --- status and control

void WebService::get_values(Call& call, int p) {
  read_pair(p);
  reply_dashboard(call);
}

void WebService::reset_logs(Call& call, int p) {
  state_.clear_error_lines(p);
  read_pair(p);
  reply_dashboard(call);
}

void WebService::pause_orders(Call& call, int p) {
  const bool paused = query_value(call.request, "pause").value_or("") == "true";
  state_.pause_orders(p, paused);
  log_.diag(paused ? "true" : "false");
  // The lists may have been replaced while the file was written.
  if (read_pair(p)) reply_dashboard(call);
}

void WebService::buy_now(Call& call, int p) {
  state_.request_manual_order(p, Side::kBuy);
  read_pair(p);
  reply_dashboard(call);
}

void WebService::sell_now(Call& call, int p) {
  state_.request_manual_order(p, Side::kSell);
  read_pair(p);
  reply_dashboard(call);
}

void WebService::restart(Call& call, int p) {
  state_.say_restarting();
  read_pair(p);
  reply_dashboard(call);
  call.response.keep_alive(false);
  // Once the reply is written: stop the pass, empty the pair list, end with status 9.
  call.after_reply = [this] {
    hooks_.stop_trading();
    {
      MutexLock lock(state_.mutex());
      state_.drop_pairs();
    }
    hooks_.end_process(9);
  };
}

void WebService::list_open_orders(Call& call) {
  auto listed = state_.mutex().run_unlocked([&] { return client_.open_orders(""); });
  if (!listed.ok()) {
    log_.diag("Open orders>", listed.error().text);
    log_.error(join("Open orders>", listed.error().text));
    return;
  }
  open_orders_ = std::move(listed).value();
  reply_open_orders(call);
}

void WebService::get_open_orders(Call& call, int) { list_open_orders(call); }

void WebService::clear_order(Call& call, int p) {
  const exchange::Order order = open_orders_[static_cast<size_t>(p)];
  const Status cancelled = state_.mutex().run_unlocked([&] { return client_.cancel_order(order.symbol, order.order_id); });
  if (!cancelled.ok()) {
    log_.diag("Clear Order>", cancelled.error().text);
    log_.error(join("Clear Order>", cancelled.error().text));
    return;
  }
  list_open_orders(call);
}

// --- log files

void WebService::reply_log(Call& call, const std::string& path, const char* open_error) {
  call.response.set(http::field::content_type, "text/plain");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    call.response.body() = open_error;
    return;
  }
  constexpr size_t kLongestLine_bytes = 65536;  // reading stops at a line this long
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() >= kLongestLine_bytes) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  std::string body;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) body.append(*it).push_back('\n');
  call.response.body() = std::move(body);
}

void WebService::get_order_logs(Call& call, int) {
  state_.mutex().run_unlocked([&] { reply_log(call, settings_.order_log_path, "LOG File opening error!"); });
}

void WebService::get_status_logs(Call& call, int) {
  state_.mutex().run_unlocked([&] { reply_log(call, settings_.status_log_path, "STATUS File opening error!"); });
}

// --- pair settings

// {"config":[rows],"revision":N[,"note":"..."]}: the revision is the one the rows are
// of, for the page to send back with its edit.
void WebService::reply_config(Call& call, const std::vector<PairConfig>& rows, int64_t revision,
                              const std::string& note) {
  const auto list = pair_rows_json(rows);
  if (!list) return;
  json::Writer w;
  w.begin_object().key("config").raw(*list).key("revision").value(revision);
  if (!note.empty()) w.key("note").value(note);
  w.end_object();
  call.response.body() = w.take();
}

void WebService::get_config(Call& call, int) {
  reply_config(call, state_.stored_pairs(), state_.revisions().current(), "");
}

void WebService::get_config_in_force(Call& call, int) {
  reply_config(call, state_.pairs_in_force(), state_.revision_in_force(), "");
}

bool WebService::stale_edit(const Request& req) const {
  const auto revision = parse_revision(query_value(req, "revision").value_or(""));
  return !revision || *revision != state_.revisions().current();
}

std::string WebService::traded_since_edit(const Request& req, const std::string& symbol) const {
  return state_.revisions().traded_since(parse_revision(query_value(req, "revision").value_or("")).value_or(0), symbol);
}

// Checks and stores row p's new settings in memory only. A value that is missing or
// is no value of its key is refused, naming the field and why, and nothing changes.
// An edit made on an older revision keeps the side and prices trading left (unless
// "changed" names them) and the reply's note says so.
void WebService::set_config(Call& call, int p) {
  const Request& req = call.request;
  const PairConfig& now = state_.stored_pairs()[static_cast<size_t>(p)];
  PairConfig edited = now;
  for (std::string_view key : kPageKeys) {
    const auto text = query_value(req, key);
    const std::string problem = text ? set_from_text(edited, key, *text) : "\"" + std::string(key) + "\" is missing";
    if (!problem.empty()) {
      call.response.body() = refusal_reply("in_" + std::string(key), problem);
      return;
    }
  }
  // The currencies only have to be there: a changed pair takes effect through the
  // pair table page.
  edited.base_asset = now.base_asset;
  edited.quote_asset = now.quote_asset;
  clamp_settings(edited);
  const MergedEdit merged = merge_edit(now, edited, parse_deliberate_changes(query_value(req, "changed").value_or("")),
                                       stale_edit(req), traded_since_edit(req, now.symbol()));
  state_.edit_stored_row(p, merged.row);
  reply_config(call, state_.stored_pairs(), state_.revisions().current(), merged.note);
}

// Puts stored row p's settings in force for pair p and saves the list. The currencies
// and the pause are not applied: a changed currency takes effect at the next pass.
// The stored row holds what trading did since the form was loaded; an edit on an
// older revision says what that was.
void WebService::apply_config(Call& call, int p) {
  std::string note;
  if (stale_edit(call.request)) {
    const std::string symbol = state_.stored_pairs()[static_cast<size_t>(p)].symbol();
    if (const std::string traded = traded_since_edit(call.request, symbol); !traded.empty()) {
      note = symbol + " " + traded + " since this page was loaded; its side and prices were kept";
    }
  }
  state_.put_row_in_force(p);
  if (read_pair(p)) reply_dashboard(call, note);
}

void WebService::replace_pair_list(Call& call, int) {
  const auto page_rows = parse_page_pair_list(call.request.body());
  if (!page_rows) {
    call.response.body() = save_reply("Json parse error!", 1);
    return;
  }
  const bool stale = stale_edit(call.request);
  // The rows are tested in order; the first test that fails names its row and key
  // and nothing is changed.
  std::vector<PairConfig> rows;
  std::vector<std::string> symbols;
  std::string notes;
  for (size_t r = 0; r < page_rows->size(); ++r) {
    const PageRow& read = (*page_rows)[r];
    auto fail = [&](const std::string& key, const std::string& reason) {
      call.response.body() = refusal_reply("row" + std::to_string(r) + "in_" + key, reason);
    };
    PairConfig row = read.config;
    row.base_asset = row.upper_base_asset();
    row.quote_asset = row.upper_quote_asset();
    const std::string symbol = row.symbol();
    if (!state_.lists_symbol(symbol)) return fail("cur0", symbol + " is not listed by the exchange");
    if (std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) {
      return fail("cur0", symbol + " is in the list twice");
    }
    if (!read.failed_key.empty()) return fail(read.failed_key, read.reason);
    clamp_settings(row);
    // The page does not show the pause: a pair still listed keeps its own.
    for (const PairState& pair : state_.pairs()) {
      if (pair.base_asset == row.base_asset && pair.quote_asset == row.quote_asset) {
        row.paused = pair.orders_paused;
        break;
      }
    }
    // A pair the list holds keeps what trading did to it since the page was loaded.
    const std::vector<PairConfig>& stored_pairs = state_.stored_pairs();
    const auto now = std::find_if(stored_pairs.begin(), stored_pairs.end(),
                                  [&](const PairConfig& stored) { return stored.symbol() == symbol; });
    if (now != stored_pairs.end()) {
      MergedEdit merged = merge_edit(*now, row, read.changed, stale, traded_since_edit(call.request, symbol));
      row = std::move(merged.row);
      add_note(notes, merged.note);
    }
    symbols.push_back(symbol);
    rows.push_back(std::move(row));
  }

  state_.replace_stored_pairs(std::move(rows));
  // The next pass reads the new file; the reply waits until this pass has ended.
  state_.mutex().run_unlocked([&] { hooks_.stop_trading(); });
  call.response.body() = save_reply(notes, 0);
}

// --- price history

// Pair p's points newer than "since" (ms; absent: all) as columns, one a second for
// the last hour ("range" "1h" or absent) or one a minute for the last day ("24h"),
// and its orders placed after "since" as [time, side (1 buy, 2 sell), price]. The
// newest point may still change until its second or minute ends. An unknown range
// or an unreadable "since" is a 400.
void WebService::get_history(Call& call, int p) {
  const std::string range_text = query_value(call.request, "range").value_or("1h");
  const std::string since_text = query_value(call.request, "since").value_or("0");
  int64_t since_ms = 0;
  const auto [end, err] = std::from_chars(since_text.data(), since_text.data() + since_text.size(), since_ms);
  if ((range_text != "1h" && range_text != "24h") || err != std::errc() ||
      end != since_text.data() + since_text.size()) {
    call.response.result(http::status::bad_request);
    return;
  }
  const HistoryRange range = range_text == "24h" ? HistoryRange::kDay : HistoryRange::kHour;
  const std::string symbol = state_.pairs()[static_cast<size_t>(p)].symbol();

  std::vector<int64_t> times;
  std::vector<HistoryPoint> points;
  state_.price_history().each_point(symbol, range, since_ms, [&](int64_t t, const HistoryPoint& point) {
    times.push_back(t);
    points.push_back(point);
  });
  json::Writer w;
  w.begin_object().key("t").begin_array();
  for (int64_t t : times) w.value(t);
  w.end_array();
  const std::pair<const char*, float HistoryPoint::*> columns[] = {
      {"bid", &HistoryPoint::bid},
      {"ask", &HistoryPoint::ask},
      {"extreme", &HistoryPoint::extreme},
      {"band", &HistoryPoint::band_edge},
      {"least", &HistoryPoint::least_profit},
  };
  for (const auto& [key, member] : columns) {
    w.key(key).begin_array();
    for (const HistoryPoint& point : points) w.value(point.*member);
    w.end_array();
  }
  w.key("orders").begin_array();
  state_.price_history().each_order(symbol, since_ms, [&](const HistoryOrder& order) {
    w.begin_array().value(order.time_ms).value(static_cast<int32_t>(order.side)).value(order.price).end_array();
  });
  w.end_array().end_object();
  if (w.ok()) call.response.body() = w.take();
}

}  // namespace quolva::web

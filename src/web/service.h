// The web control service: the login and page handler ("/" and every path no other
// route names), the logout, and the "/values" commands of the dashboard and the pair
// configuration page.
//
// A request is logged in when its first "psin" cookie names a live session. Every
// "/values" command runs as one step under the trading state's lock, dropped only
// while it waits on the exchange or on a stop request. Commands that change state are
// taken only by POST from our own origin: a link on another site cannot make a
// logged-in browser sell a pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time_zone.h"
#include "engine/ledger.h"
#include "engine/trading_state.h"
#include "exchange/client.h"
#include "web/auth.h"
#include "web/login_throttle.h"
#include "web/notification_check.h"
#include "web/server.h"
#include "web/sessions.h"

namespace quolva::web {

// A "whatif" request as the page sends it: the pair and every setting as a text,
// checked by the program above.
struct WhatIfQuery {
  std::string symbol;  // the chosen pair's
  std::string hours;   // "hours"
  std::string profit;  // "profit": a value, FROM:TO:STEP, or empty for the pair's own
  std::string noise;   // "noise"
  std::string amount_buy;   // "amountbuy"
  std::string amount_sell;  // "amountsell"
};

// What the service needs from the program above it.
struct ServiceHooks {
  // A stop request: ends the current trading pass; returns once it is taken, or at
  // once when no stream is open. Called without the trading state's lock.
  std::function<void()> stop_trading;
  // Ends the process with `status` once the trading step in progress is done.
  std::function<void(int status)> end_process;
  // Sends a test message to every notification target, past their queues, and hands
  // `done` each target's outcome in target order (an empty list when no target is
  // set), once, on any thread, possibly after this returns. Must not wait. Unset:
  // the console has no notifications to test.
  std::function<void(std::function<void(std::vector<NotificationOutcome>)> done)> send_test_notification;
  // A login lockout began for `source` (the address as the throttle keys it, or a
  // sentence naming every address with wrong passwords while their logins are
  // slowed); `others` lockouts came before it and were not told of. Must not wait.
  // May be unset.
  std::function<void(const std::string& source, int others)> login_locked_out;
  // Starts a what-if replay of `query` (a low-priority process of its own), ending one
  // that still runs, and returns its state as "getwhatif" gives it; an Error says why
  // the query is refused. Called without the trading state's lock. Unset: no what-if.
  std::function<Result<std::string>(const WhatIfQuery& query)> start_whatif;
  // The what-if's state as JSON ("getwhatif"). Must not wait.
  std::function<std::string()> whatif_state;
};

struct ServiceSettings {
  bool https = false;  // the login cookie is then marked Secure
  // The pages' external links, HTML-escaped into every page.
  std::string bootstrap_css_url;
  std::string bootstrap_js_url;
  std::string jquery_url;
  std::string website_url;
  std::string contact_email;
  std::string status_log_path;  // logs/status.txt
  std::string order_log_path;   // logs/orders.txt
  std::string version;          // shown on the update page
  const Ledger* ledger = nullptr;  // the trade ledger "getledger" and "getpnl" read; none: they answer 404
  TimeZone time_zone;              // whose days "getledger" and "getpnl" count
  bool under_launcher = false;     // a launcher starts the daemon again after "restart" ("restart_text")
};

class WebService {
 public:
  // Everything given must outlive the service (the process, in the daemon).
  WebService(TradingState& state, exchange::Client& client, Log& log, const Password& password,
             Sessions& sessions, ServiceSettings settings, ServiceHooks hooks);
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // "/", "/logout" and "/values"; the caller adds its own routes (such as "/update").
  void add_routes(Routes& routes);

  // The page handler: a login by POST with the form body (303 to "/"; 403 and not
  // counted when the browser names another site as its origin; 429 while throttled),
  // 405 for a password in the query, the login page without a live session, else
  // the dashboard, "exchange.html", "update.html", "bbstyle.css", "history.js" and
  // "whatif.js" (the dashboard's History and What-if panels), or an empty 200.
  // Every reply carries the three no-cache headers, and a page its content security
  // policy with a fresh nonce for its inline scripts and styles. Any thread.
  void serve_page(Call& call);
  // POST "/logout": ends the session on the server, then 303 to "/" with the login
  // cookie expired; other methods get 405.
  void serve_logout(Call& call);
  // "/values": one command per request.
  void serve_values(Call& call);

  // The gate of every JSON command route ("/values", "/update"): makes the reply
  // application/json, then refuses a request without the login cookie (403, empty
  // body) and, for a command that `changes_state`, one that is not a POST (405) or
  // that comes from another origin (403). True when the command may run. Any
  // connection thread.
  bool admit_command(Call& call, bool changes_state) const;

  // True when the request's "psin" cookie names a live session. Any thread.
  bool logged_in(const Request& req) const;
  // Wrong passwords given at the login form so far. Any thread.
  int64_t login_failures() const { return login_failures_.load(std::memory_order_relaxed); }

  // One row of the command table.
  struct Command;

 private:
  static const Command kCommands[];  // commands.cpp: one row a command
  // The command of that name; nullptr for none.
  static const Command* find_command(std::string_view name);

  // True for a "/values" request whose command may wait (the table's may_wait) or is
  // unknown: it is then served off the I/O thread.
  static bool command_may_wait(const Request& req);
  std::string content_security_policy(const std::string& nonce) const;
  bool from_own_origin(const Request& req) const;
  void attempt_login(Call& call, const std::string& password);
  void set_login_cookie(Call& call, const std::string& token) const;
  void refuse_login(Call& call, const std::string& why);
  void reply_login_page(Call& call);
  // Page `file` filled with `values` and the pages' common fields; sets the reply's
  // content type and security policy.
  void reply_page(Call& call, std::string_view file, std::vector<std::pair<std::string_view, std::string>> values) const;
  // The dashboard with its record, and the pair configuration page with both lists.
  void reply_dashboard_page(Call& call) EXCLUDES(state_.mutex());
  void reply_pair_list_page(Call& call) EXCLUDES(state_.mutex());
  // The dashboard record; with a `note` for the operator (what an edit kept) last.
  std::string dashboard_json(const std::string& note = "") const REQUIRES(state_.mutex());
  // Reads pair `i` for the dashboard record; false when there is no such pair.
  bool read_pair(int i) REQUIRES(state_.mutex());
  // The dashboard record as the reply (an empty reply when it has no JSON form).
  void reply_dashboard(Call& call, const std::string& note = "") REQUIRES(state_.mutex());
  // The pair list reply of the settings form, with the revision its rows are of.
  void reply_config(Call& call, const std::vector<PairConfig>& rows, int64_t revision, const std::string& note)
      REQUIRES(state_.mutex());
  // True when an edit's "revision" is not the pair list's current one (or missing).
  bool stale_edit(const Request& req) const REQUIRES(state_.mutex());
  // What trading did to `symbol` since the edit's revision.
  std::string traded_since_edit(const Request& req, const std::string& symbol) const REQUIRES(state_.mutex());
  void reply_open_orders(Call& call) REQUIRES(state_.mutex());
  void list_open_orders(Call& call) REQUIRES(state_.mutex());
  void reply_log(Call& call, const std::string& path, const char* open_error);

  // The commands, one per table row (commands.cpp).
  void get_values(Call& call, int p) REQUIRES(state_.mutex());
  void reset_logs(Call& call, int p) REQUIRES(state_.mutex());
  void pause_orders(Call& call, int p) REQUIRES(state_.mutex());
  void buy_now(Call& call, int p) REQUIRES(state_.mutex());
  void sell_now(Call& call, int p) REQUIRES(state_.mutex());
  void restart(Call& call, int p) REQUIRES(state_.mutex());
  void get_open_orders(Call& call, int p) REQUIRES(state_.mutex());
  void clear_order(Call& call, int p) REQUIRES(state_.mutex());
  void get_order_logs(Call& call, int p) REQUIRES(state_.mutex());
  void get_status_logs(Call& call, int p) REQUIRES(state_.mutex());
  void get_config(Call& call, int p) REQUIRES(state_.mutex());
  void get_config_in_force(Call& call, int p) REQUIRES(state_.mutex());
  void set_config(Call& call, int p) REQUIRES(state_.mutex());
  void apply_config(Call& call, int p) REQUIRES(state_.mutex());
  void replace_pair_list(Call& call, int p) REQUIRES(state_.mutex());
  void get_history(Call& call, int p) REQUIRES(state_.mutex());
  void get_ledger(Call& call, int p) REQUIRES(state_.mutex());   // ledger_commands.cpp
  void get_pnl(Call& call, int p) REQUIRES(state_.mutex());
  void send_test_notification(Call& call, int p) REQUIRES(state_.mutex());  // notify_commands.cpp
  void get_test_notification(Call& call, int p) REQUIRES(state_.mutex());
  void start_whatif(Call& call, int p) REQUIRES(state_.mutex());  // whatif_commands.cpp
  void get_whatif(Call& call, int p) REQUIRES(state_.mutex());

  TradingState& state_;
  exchange::Client& client_;
  Log& log_;
  const Password& password_;
  Sessions& sessions_;
  const std::string script_hashes_;  // the integrity hashes the pages give their CDN scripts, as CSP sources
  const ServiceSettings settings_;
  const ServiceHooks hooks_;
  LoginThrottle throttle_;
  // Shared with the outcome's callback, which the sender may run after the service ends.
  const std::shared_ptr<NotificationCheck> notification_check_ = std::make_shared<NotificationCheck>();
  std::atomic<int64_t> login_failures_{0};

  std::optional<PairReading> last_reading_ GUARDED_BY(state_.mutex());        // "vars"; null before the first fill
  std::vector<exchange::Order> open_orders_ GUARDED_BY(state_.mutex());   // "open_orders", as last listed
};

}  // namespace quolva::web

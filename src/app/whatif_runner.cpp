/*
 * Turns a what-if query into the arguments of a child replay and folds the JSON lines that replay
 * prints into one state that can be read while it runs. start() checks the query, gives the
 * request a new id, ends the previous process and launches the next. From then on on_line() and
 * on_end() update the fields under mutex_, and state_json() reads them under the same lock. Both
 * callbacks carry the id they were started with, so a replay that has been superseded cannot
 * change its successor's state.
 */
#include "app/whatif_runner.h"

#include <boost/json.hpp>

#include "app/whatif.h"
#include "base/json_writer.h"
#include "engine/recorder.h"

namespace quolva {

namespace {

constexpr size_t kLongestValue_chars = 64;
constexpr auto kFlushWait = std::chrono::milliseconds(500);

}  // namespace

WhatIfRunner::~WhatIfRunner() {
  std::lock_guard lock(start_mutex_);
  // Needed here, not left to member destruction: process_ is declared before mutex_ and the state
  // fields, so they would be destroyed first while the reader thread could still call back.
  process_.reset();
}

Result<std::string> WhatIfRunner::start(const web::WhatIfQuery& query) {
  WhatIfRequest request;
  request.symbol = query.symbol;
  // Any other text, an empty one included, becomes 0 and goes on to whatif_points() below.
  request.hours = query.hours == "1" ? 1 : query.hours == "6" ? 6 : query.hours == "24" ? 24 : 0;
  request.profit = query.profit;
  request.noise = query.noise;
  request.amount_buy = query.amount_buy;
  request.amount_sell = query.amount_sell;
  for (const std::string* value : {&request.profit, &request.noise, &request.amount_buy, &request.amount_sell})
    if (value->size() > kLongestValue_chars) return Error{"a setting's text is too long"};
  // The pair's own settings come in the replay; the grid's size does not depend on them.
  if (auto points = whatif_points(request, PairConfig{}); !points.ok()) return points.error();

  std::vector<std::string> args = {"replay", "--whatif", "--pair", request.symbol, "--hours",
                                   std::to_string(request.hours), "--json"};
  const std::pair<const char*, const std::string*> settings[] = {{"--profit", &request.profit},
                                                                 {"--noise", &request.noise},
                                                                 {"--amountbuy", &request.amount_buy},
                                                                 {"--amountsell", &request.amount_sell}};
  for (const auto& [option, value] : settings) {
    // An empty setting is left off the command line.
    if (!value->empty()) args.insert(args.end(), {option, *value});
  }

  std::lock_guard starting(start_mutex_);
  int64_t id = 0;
  {
    MutexLock lock(mutex_);
    // Read before state_ is overwritten. A replay that has already reported its end is "done" or
    // "failed" and does not count as cancelled.
    ended_previous_ = state_ == "running";
    if (ended_previous_) ++cancelled_;
    // Raised before the old process is reset: if request 4 is running, id_ becomes 5 and the late
    // on_end(4) returns without effect.
    id = ++id_;
    state_ = "running";
    symbol_ = request.symbol;
    hours_ = request.hours;
    done_ = total_ = 0;
    result_.clear();
    error_.clear();
  }
  // The replay before ends here: its reader thread is joined, its reports dropped.
  process_.reset();
  // The outcome is ignored, so a failed flush does not stop the replay.
  if (recorder_) (void)recorder_->flush(kFlushWait);
  auto started = ReplayProcess::start(
      program_, args, [this, id](std::string_view line) { on_line(id, line); },
      [this, id](int status) { on_end(id, status); });
  if (started.ok()) {
    process_ = std::move(started).value();
  } else {
    // A failed launch is returned as a "failed" state, not as an Error; process_ stays null.
    MutexLock lock(mutex_);
    state_ = "failed";
    error_ = started.error().text;
  }
  return state_json();
}

void WhatIfRunner::on_line(int64_t id, std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(line, ec);
  const boost::json::object* object = ec ? nullptr : value.if_object();
  if (!object) return;
  MutexLock lock(mutex_);
  if (id != id_) return;
  if (const auto* progress = object->if_contains("progress"); progress && progress->is_object()) {
    const auto& p = progress->get_object();
    if (const auto* done = p.if_contains("done"); done && done->is_int64()) done_ = done->get_int64();
    if (const auto* total = p.if_contains("total"); total && total->is_int64()) total_ = total->get_int64();
  }
  // The result as the replay wrote it, by the program's own JSON rules.
  constexpr std::string_view kResult = "{\"result\":";
  if (const auto* result = object->if_contains("result");
      result && result->is_object() && line.starts_with(kResult) && line.ends_with('}')) {
    // Cuts off the 10-character prefix and the closing brace: {"result":{"a":1}} leaves {"a":1}.
    // This relies on "result" being the line's only member.
    result_ = std::string(line.substr(kResult.size(), line.size() - kResult.size() - 1));
  }
  if (const auto* error = object->if_contains("error"); error && error->is_string()) {
    error_ = std::string(error->get_string());
  }
}

void WhatIfRunner::on_end(int64_t id, int status) {
  MutexLock lock(mutex_);
  if (id != id_) return;
  // A stored result decides, whatever the exit status.
  if (!result_.empty()) {
    state_ = "done";
    return;
  }
  state_ = "failed";
  if (error_.empty()) error_ = "the replay ended with status " + std::to_string(status) + " and no result";
}

std::string WhatIfRunner::state_json() const {
  MutexLock lock(mutex_);
  json::Writer w;
  w.begin_object().key("state").value(state_).key("id").value(id_).key("cancelled").value(cancelled_);
  w.key("ended_previous").value(ended_previous_);
  w.key("pair").value(symbol_).key("hours").value(hours_).key("done").value(done_).key("total").value(total_);
  w.key("error").value(error_).key("result");
  if (result_.empty()) {
    w.null();
  } else {
    w.raw(result_);
  }
  w.end_object();
  return w.take();
}

}  // namespace quolva

/*
 * Runs the parity replay as a child process and turns its JSON answer into a ratio and a sentence.
 * start() launches the process, on_line() keeps the answer as it arrives, and on_end() parses it
 * and publishes the result. start_mutex_ guards the process and mutex_ the fields that the
 * callbacks and readers share.
 */
#include "app/daily_parity.h"

#include <boost/json.hpp>

#include "base/number_text.h"
#include "engine/recorder.h"

namespace quolva {

namespace {

constexpr auto kFlushWait = std::chrono::seconds(2);

// One decimal at most: 1.0 gives "100 %", 0.9167 gives "91.7 %". Rounding can turn 0.9996 into
// "100 %", so the counts beside it matter.
std::string percent_text(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ratio * 100);
  std::string s = text;
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " %";
}

}  // namespace

// The callbacks use mutex_ and line_, which are declared after process_ and would be destroyed
// before it, so the process goes first here.
DailyParity::~DailyParity() {
  std::lock_guard lock(start_mutex_);
  process_.reset();
}

void DailyParity::start(int64_t now_ms) {
  std::lock_guard starting(start_mutex_);
  // mutex_ is not held here, because the callbacks of the run being ended take it.
  process_.reset();
  (void)recorder_.flush(kFlushWait);
  {
    MutexLock lock(mutex_);
    // Set before the launch: a replay that ends at once would otherwise have its on_end()
    // overwritten. ratio_ and summary_ keep the previous run's result meanwhile.
    running_ = true;
    line_.clear();
  }
  auto started = ReplayProcess::start(
      program_,
      {"replay", "--parity", "--from", std::to_string(now_ms - kSpan_ms), "--to", std::to_string(now_ms), "--json"},
      [this](std::string_view line) { on_line(line); }, [this](int status) { on_end(status); });
  if (started.ok()) {
    process_ = std::move(started).value();
    return;
  }
  log_.error("Replay parity: " + started.error().text);
  MutexLock lock(mutex_);
  running_ = false;
  // Cleared so that an earlier day's ratio does not pass for this run's.
  ratio_.reset();
  summary_ = "not known: " + started.error().text;
}

bool DailyParity::running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::optional<double> DailyParity::ratio() const {
  MutexLock lock(mutex_);
  return ratio_;
}

std::string DailyParity::summary() const {
  MutexLock lock(mutex_);
  return summary_;
}

void DailyParity::on_line(std::string_view line) {
  MutexLock lock(mutex_);
  if (line.starts_with("{\"parity\":")) line_ = std::string(line);
}

void DailyParity::on_end(int status) {
  std::string line;
  {
    MutexLock lock(mutex_);
    // Copied so that parsing and logging run without the lock. With no answer the line is empty,
    // fails to parse and ends in the "not known" branch.
    line = line_;
  }
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(line, ec);
  const boost::json::object* parity = nullptr;
  if (!ec && value.is_object()) {
    if (const auto* p = value.get_object().if_contains("parity"); p && p->is_object()) parity = &p->get_object();
  }
  std::optional<double> ratio;
  std::string summary;
  // A figure counts whatever the exit status; the status only appears in the text when there is
  // none.
  if (parity && parity->if_contains("ratio") && parity->at("ratio").is_number() && parity->if_contains("matched") &&
      parity->at("matched").is_int64() && parity->if_contains("total") && parity->at("total").is_int64()) {
    ratio = parity->at("ratio").to_number<double>();
    const int64_t matched = parity->at("matched").get_int64(), total = parity->at("total").get_int64();
    summary = percent_text(*ratio) + " (" + std::to_string(matched) + " of " + std::to_string(total) + " orders)";
    log_.info("Replay parity of the last 24 hours: " + summary);
    if (const auto* differences = parity->if_contains("differences"); differences && differences->is_array()) {
      for (const auto& d : differences->get_array()) {
        const auto* cause = d.is_object() ? d.get_object().if_contains("cause") : nullptr;
        const auto* symbol = d.is_object() ? d.get_object().if_contains("symbol") : nullptr;
        if (!cause || !cause->is_string() || !symbol || !symbol->is_string()) continue;
        const std::string text = std::string(symbol->get_string()) + ": " + std::string(cause->get_string());
        log_.info("Replay parity difference: " + text);
        // Only the first difference joins the summary, as in "91.7 % (11 of 12 orders); 1
        // difference, " and its text; the log gets the others too.
        if (&d == &differences->get_array().front()) {
          summary += "; " + std::to_string(differences->get_array().size()) +
                     (differences->get_array().size() == 1 ? " difference, " : " differences, the first ") + text;
        }
      }
    }
  } else {
    summary = "not known: the replay ended with status " + std::to_string(status) + " and no figure";
    // Drops the 11 characters of "not known: ".
    log_.error("Replay parity: " + summary.substr(11));
  }
  // Changed under one lock, so a caller that sees running() turn false then reads this run's
  // summary.
  MutexLock lock(mutex_);
  running_ = false;
  ratio_ = ratio;
  summary_ = summary;
}

}  // namespace quolva

/*
 * Turns the words of a replay command line into one of five jobs: a plain replay, a parameter
 * sweep, a merge of sweep shards, a parity check or a what-if. run_replay_command parses the words
 * into a ReplayArgs, whose mode picks the function that runs and prints to the two streams it is
 * given. The plain replay and the sweep share load_input, while parity and what-if hand the names
 * of the recordings on. Failures travel as Result values up to the function of the mode, which
 * prints the reason and returns the exit status.
 */
#include "app/replay_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <optional>

#include "app/parity.h"
#include "app/replay.h"
#include "app/replay_report.h"
#include "app/replay_shards.h"
#include "app/replay_sweep.h"
#include "app/sweep_progress.h"
#include "app/whatif.h"
#include "app/worker_pool.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"
#include "exchange/decimal_units.h"
#include "exchange/simulated_account.h"

namespace quolva {

namespace {

using exchange::format_units;
using exchange::parse_units;

constexpr size_t kReportPoints = 2000;  // per pair in the report's chart
// What a working folder holds, for a replay run in it without naming files.
constexpr const char* kOwnRecordings = "recordings";
constexpr const char* kOwnPairs = "config/exchange.cfg";
// A what-if point waits this long after it is done (tests watch a run go on).
constexpr const char* kPointDelayVariable = "QUOLVA_TEST_WHATIF_POINT_MS";

// The defaults and limits written here repeat kOwnRecordings, kOwnPairs and the checks of
// parse_replay_args as plain text, so a change there needs the same change here.
constexpr const char* kUsage =
    "usage: quolva replay [--pairs FILE] [--depth FILE...] [--balances ASSET=AMOUNT,...] [--fee PCT]\n"
    "                     [--exchange-info FILE] [--report FILE.html]\n"
    "       quolva replay --sweep profit=FROM:TO:STEP,noise=FROM:TO:STEP [--threads N] [--shard K/N --out FILE.json]\n"
    "                     [the options above]\n"
    "       quolva replay --merge FILE.json...\n"
    "       quolva replay --parity [--from TIME] [--to TIME] [--depth FILE...] [--json]\n"
    "       quolva replay --whatif --pair SYMBOL [--hours 1|6|24] [--profit V] [--noise V] [--amountbuy V]\n"
    "                     [--amountsell V] [--threads N] [--json]\n"
    "Replays recorded market data through the trading rules; no order is sent. Run in a working folder,\n"
    "the recordings default to its recordings/ (the daemon's own), the pairs to config/exchange.cfg and\n"
    "the exchange information to the file beside the recordings.\n"
    "  --pairs FILE          the pair list replayed (default config/exchange.cfg)\n"
    "  --depth FILE...       recording files (default recordings/*.gz)\n"
    "  --balances LIST       the simulated account's balances, such as BTC=0.5,USDT=1000 (default: 1000 of each\n"
    "                        quote and as much base as 1000 of it buys at the first bid)\n"
    "  --fee PCT             the simulated fee of each fill in percent (default 0.1)\n"
    "  --exchange-info FILE  the exchange information (default exchangeinfo.json beside the recordings)\n"
    "  --report FILE.html    writes a chart of each pair's books, extreme, noise band and orders\n"
    "  --sweep GRID          replays each pair alone at every point of the grid and lists the best first;\n"
    "                        progress goes to the error stream about every 5 %\n"
    "  --threads N           worker threads of a sweep or a what-if (default: the CPUs this process may use)\n"
    "  --shard K/N           only the K-th of N equal shares of the grid, K from 0 to N-1 (as\n"
    "                        JOB_COMPLETION_INDEX counts); needs --out\n"
    "  --out FILE.json       where a shard's rows go; its folder must exist\n"
    "  --merge FILE.json...  prints from the N shard files what one sweep over the whole grid prints\n"
    "  --parity              replays the daemon's recording with the exchange's recorded answers and compares\n"
    "                        every order with the daemon's (the recording's and the ledger's); exit status 1\n"
    "                        when they differ\n"
    "  --from TIME, --to TIME  the span compared: 2024-12-15T10:00Z or 2024-12-15T10:00:00Z (UTC),\n"
    "                        milliseconds since 1970, or -24h / -90m before now (default: the whole recording)\n"
    "  --whatif              the last hours of one pair at other settings beside the daemon's own figures\n"
    "  --pair SYMBOL         the what-if's pair, such as BTCUSDT\n"
    "  --hours N             the what-if's span: 1, 6 or 24 (default 1)\n"
    "  --profit, --noise, --amountbuy, --amountsell V\n"
    "                        a what-if's settings: a value, or FROM:TO:STEP (at most 50 points in all);\n"
    "                        left out: the pair's own\n"
    "  --json                parity and what-if answer in JSON (a what-if's progress too, one object a line)\n"
    "  --help                prints this\n";

// kOnce is what remains when no mode word is given. A new mode needs its word in
// parse_replay_args, its place in the kOptions rows it accepts and a case in run_replay_command.
enum class Mode { kOnce, kSweep, kMerge, kParity, kWhatIf };

// Text fields hold the words as typed, and an empty one means the option was left out; the
// functions that use them do the parsing or supply the default.
struct ReplayArgs {
  Mode mode = Mode::kOnce;
  std::string sweep;  // "profit=FROM:TO:STEP,noise=FROM:TO:STEP"
  std::string shard;  // --shard K/N, with --sweep
  std::string out_path;  // --out FILE.json, with --shard
  std::vector<std::string> merge_paths;  // --merge FILE...: nothing else is read
  std::string report_path;  // --report FILE.html
  std::string pairs_path;
  // When this is empty the working folder's recordings are used, and parity and what-if then take
  // that folder as their working_dir too.
  std::vector<std::string> depth_paths;
  // When this is empty load_input works the balances out from the pairs and the events.
  std::string balances;
  std::string exchange_info_path;
  // A fraction in units, not a percentage: 0.1 % is 100000. Printing multiplies by 100 to get the
  // percentage back.
  int64_t fee_rate = exchange::kDefaultSimulatedFee;
  unsigned threads = 0;  // 0: the usable CPUs
  // Read by time_of when parity runs, so a malformed time is reported later than other bad
  // arguments and without the usage text.
  std::string from, to;  // --from, --to
  bool json = false;
  WhatIfRequest whatif;
};

// The options each takes a value, and which modes take them.
struct OptionRule {
  const char* word;
  // A mode missing from this list makes the option an error in that mode, not an ignored word.
  std::vector<Mode> modes;
};
// Stands before kOptions because some of its rows copy this vector while the globals are
// initialized, which happens in the order they are written.
const std::vector<Mode> kReplays = {Mode::kOnce, Mode::kSweep};
// Options that take exactly one value; --depth, --merge, --json, --parity and --whatif are handled
// by parse_replay_args itself. A new row needs a matching line in set_option or a branch after its
// call, or else the value is taken and dropped.
const OptionRule kOptions[] = {
    {"--pairs", {Mode::kOnce, Mode::kSweep, Mode::kWhatIf}},
    {"--balances", kReplays},
    {"--fee", kReplays},
    {"--exchange-info", {Mode::kOnce, Mode::kSweep, Mode::kWhatIf}},
    // Taken and left unused by a sweep, as it always was.
    {"--report", kReplays},
    {"--sweep", {Mode::kSweep}},
    {"--shard", {Mode::kSweep}},
    {"--out", {Mode::kSweep}},
    {"--threads", {Mode::kSweep, Mode::kWhatIf}},
    {"--from", {Mode::kParity}},
    {"--to", {Mode::kParity}},
    {"--pair", {Mode::kWhatIf}},
    {"--hours", {Mode::kWhatIf}},
    {"--profit", {Mode::kWhatIf}},
    {"--noise", {Mode::kWhatIf}},
    {"--amountbuy", {Mode::kWhatIf}},
    {"--amountsell", {Mode::kWhatIf}},
};

// Stores the text as it came, so a repeated option keeps its last value. --fee, --threads and
// --hours have no line here: parse_replay_args checks them and converts them to numbers after this
// call.
void set_option(ReplayArgs& a, const std::string& word, const std::string& value) {
  if (word == "--pairs") a.pairs_path = value;
  if (word == "--balances") a.balances = value;
  if (word == "--exchange-info") a.exchange_info_path = value;
  if (word == "--sweep") a.sweep = value;
  if (word == "--report") a.report_path = value;
  if (word == "--shard") a.shard = value;
  if (word == "--out") a.out_path = value;
  if (word == "--from") a.from = value;
  if (word == "--to") a.to = value;
  if (word == "--pair") a.whatif.symbol = value;
  if (word == "--profit") a.whatif.profit = value;
  if (word == "--noise") a.whatif.noise = value;
  if (word == "--amountbuy") a.whatif.amount_buy = value;
  if (word == "--amountsell") a.whatif.amount_sell = value;
}

// Over a screen: every option's check beside its word, in one pass over the words.
Result<ReplayArgs> parse_replay_args(const std::vector<std::string>& args) {
  ReplayArgs parsed;
  // The mode first: it decides which options belong.
  for (const std::string& word : args) {
    // Looking at each word is enough to find the mode, since a word starting with -- is not
    // accepted as a value further down.
    if (word == "--sweep") parsed.mode = Mode::kSweep;
    if (word == "--merge") parsed.mode = Mode::kMerge;
  }
  // Runs after the first pass so that --parity beside --sweep is refused whichever comes first. A
  // second --parity or --whatif is refused too, as the mode is no longer kOnce.
  for (const std::string& word : args) {
    if (word == "--parity" || word == "--whatif") {
      if (parsed.mode != Mode::kOnce) return Error{"--sweep, --merge, --parity and --whatif go one at a time"};
      parsed.mode = word == "--parity" ? Mode::kParity : Mode::kWhatIf;
    }
  }
  // Goes by index because an option also consumes the words after it; each branch leaves i on the
  // last word it used.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--parity" || word == "--whatif") continue;
    if (word == "--json") {
      if (parsed.mode != Mode::kParity && parsed.mode != Mode::kWhatIf)
        return Error{"--json goes with --parity or --whatif"};
      parsed.json = true;
      continue;
    }
    if (word == "--depth" || word == "--merge") {
      // Takes words up to the next one starting with --, so "--depth a.gz b.gz --fee 0.2" gives
      // two paths. A repeated option adds to the same list.
      auto& paths = word == "--depth" ? parsed.depth_paths : parsed.merge_paths;
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) paths.push_back(args[++i]);
      if (paths.empty()) return Error{word + " needs at least one FILE"};
      continue;
    }
    const auto rule = std::find_if(std::begin(kOptions), std::end(kOptions),
                                   [&](const OptionRule& r) { return word == r.word; });
    // Also catches a stray word, such as a second file name after --pairs.
    if (rule == std::end(kOptions)) return Error{"unknown argument " + word};
    // Checked before the value is read, so a misplaced option is named as such even when its value
    // is missing too.
    if (std::find(rule->modes.begin(), rule->modes.end(), parsed.mode) == rule->modes.end())
      return Error{word + " does not go with " + (parsed.mode == Mode::kParity   ? "--parity"
                                                  : parsed.mode == Mode::kWhatIf ? "--whatif"
                                                  : parsed.mode == Mode::kMerge  ? "--merge"
                                                  : parsed.mode == Mode::kSweep  ? "--sweep"
                                                                                 : "a replay without --sweep")};
    // Only a double dash marks a missing value: a single one must pass, since "--from -24h" is a
    // valid time.
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return Error{word + " needs a value"};
    const std::string& value = args[++i];
    set_option(parsed, word, value);
    if (word == "--fee") {
      // A percentage: "0.1" is 0.1 %, which is 100000 units of a fraction.
      auto pct = parse_units(value);
      if (!pct || *pct > 100 * exchange::kUnitsPerOne) return Error{"--fee needs a percentage from 0 to 100"};
      // From percent to fraction: "0.1" parses to 10000000 units and is kept as 100000. The
      // integer division drops anything below one unit.
      parsed.fee_rate = *pct / 100;
    }
    if (word == "--threads") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // end shows where the number stopped, so "8x" is refused for its tail. An empty value gives
      // 0 and an overflowing one a limit of long, and both fall outside the range.
      if (*end != '\0' || n < 1 || n > 1024) return Error{"--threads needs a whole number from 1 to 1024"};
      parsed.threads = static_cast<unsigned>(n);
    }
    if (word == "--hours") {
      if (value != "1" && value != "6" && value != "24") return Error{"--hours must be 1, 6 or 24"};
      parsed.whatif.hours = std::stoi(value);
    }
  }
  if (parsed.mode == Mode::kMerge) {
    // The shard files hold all a merge needs; any other option would be ignored.
    if (args.size() != parsed.merge_paths.size() + 1) return Error{"--merge takes no other option"};
    return parsed;
  }
  if (parsed.mode == Mode::kWhatIf && parsed.whatif.symbol.empty()) return Error{"--whatif needs --pair SYMBOL"};
  // The negations turn both texts into booleans, so the error comes when exactly one of the two
  // was given.
  if (!parsed.shard.empty() != !parsed.out_path.empty()) return Error{"--shard and --out go together"};
  // Zero can only mean that --threads was left out, as the option itself starts at 1.
  if (parsed.threads == 0) parsed.threads = usable_cpus();
  return parsed;
}

// The recording files: those named, else the working folder's own.
Result<std::vector<std::string>> recording_files(const ReplayArgs& a) {
  // On success the list has at least one entry, which exchange_info_path relies on when it takes
  // the first.
  if (!a.depth_paths.empty()) return a.depth_paths;
  std::vector<std::string> files = record_files_in(kOwnRecordings);
  if (files.empty())
    return Error{"--depth FILE... is needed (or run it in a working folder whose recordings/ holds the daemon's "
                 "recording)"};
  return files;
}

// The exchange information's file: the one named, else the one beside the recordings.
std::string exchange_info_path(const ReplayArgs& a, const std::vector<std::string>& files) {
  if (!a.exchange_info_path.empty()) return a.exchange_info_path;
  // The first file decides when the recordings lie in several folders. For recordings/a.gz the
  // parent is recordings; a bare name has an empty parent and so leads to the current folder.
  return (std::filesystem::path(files.front()).parent_path() / kRecordedExchangeInfo).string();
}

// --from and --to: "2024-12-15T10:00Z", "2024-12-15T10:00:00Z", milliseconds since
// 1970, or "-24h" / "-90m" before now.
Result<int64_t> time_of(const std::string& text, const char* option) {
  const Error bad{std::string(option) + " needs a time: 2024-12-15T10:00Z (UTC), milliseconds since 1970, or -24h / "
                  "-90m before now, not \"" + text + "\""};
  char* end = nullptr;
  if (text.starts_with('-')) {
    // Parses after the minus sign, so n is the distance back: "-90m" gives 90 and goes 5400000 ms
    // before now. end must have moved and must leave just h or m.
    const long long n = std::strtoll(text.c_str() + 1, &end, 10);
    if (n <= 0 || end == text.c_str() + 1 || (std::string(end) != "h" && std::string(end) != "m")) return bad;
    return wall_clock_ms() - n * (*end == 'h' ? 3600000LL : 60000LL);
  }
  // No dash at all means plain milliseconds, as a date has dashes between year, month and day.
  if (text.find('-') == std::string::npos) {
    const long long ms = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || ms < 0) return bad;
    return ms;
  }
  std::tm t{};
  int consumed = 0;
  // %n stores how many characters were read but is not counted in the result, so a full match
  // gives 5.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &consumed) != 5)
    return bad;
  // What is left must be Z alone or seconds and Z: for ":30Z" the seconds are read and the first
  // three characters cut, which leaves Z.
  std::string rest = text.substr(static_cast<size_t>(consumed));
  if (rest.size() == 4 && rest[0] == ':' && std::sscanf(rest.c_str(), ":%2d", &t.tm_sec) == 1) rest = rest.substr(3);
  if (rest != "Z" || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 59)
    return bad;
  // std::tm counts years from 1900 and months from 0, so 2024-12 becomes 124 and 11. The range
  // checks above need the month as typed, so this comes after them.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm takes the fields as UTC whatever the local time zone, where mktime would shift them.
  // 2024-12-15T10:00Z gives 1734256800000.
  return static_cast<int64_t>(::timegm(&t)) * 1000;
}

// A decimal text of units without trailing zeros: "0.5", "1000".
std::string short_units(int64_t units) {
  // Relies on format_units writing a fraction: 1000.00000000 is cut to "1000." and then to "1000",
  // but a text without a decimal point would lose zeros that count.
  std::string text = format_units(units);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// Prints the points in the order given and starts a new table whenever the pair changes, so the
// points of one pair must stand together.
void print_sweep(const std::vector<SweepPoint>& points, std::ostream& out) {
  size_t shown_pair = points.size();
  for (const SweepPoint& point : points) {
    if (point.pair != shown_pair) {
      shown_pair = point.pair;
      out << "\nSweep " << point.outcome.symbol << ", best first\n"
          << std::right << std::setw(8) << "profit%" << std::setw(8) << "noise%" << std::setw(8) << "orders"
          << std::setw(20) << "profit" << "\n";
    }
    char profit[16], noise[16];
    // %g rounds to six significant digits, so a grid value such as 0.30000000000000004 prints as
    // 0.3. Its longest result fits the 16 bytes.
    std::snprintf(profit, sizeof profit, "%g", point.profit_pct);
    std::snprintf(noise, sizeof noise, "%g", point.noise_pct);
    // Amount and asset are joined into one string because setw pads only the next item written.
    // The right alignment set with the heading still holds here.
    out << std::setw(8) << profit << std::setw(8) << noise << std::setw(8) << point.outcome.orders << std::setw(20)
        << (short_units(point.outcome.profit) + " " + point.outcome.quote_asset) << "\n";
  }
}

// Writes two tables over the same outcomes because profit is counted in two ways: in the first
// with the base valued at the last bid, in the second trade by trade from the ledger figures.
void print_outcomes(const std::vector<PairOutcome>& outcomes, std::ostream& out) {
  out << "\n"
      << std::left << std::setw(12) << "pair" << std::right << std::setw(7) << "orders" << std::setw(6) << "buys"
      << std::setw(6) << "sells" << std::setw(18) << "profit" << std::setw(20) << "final base" << std::setw(20)
      << "final quote" << std::setw(18) << "held value" << std::setw(18) << "traded value" << "\n";
  for (const PairOutcome& o : outcomes) {
    // held_value is the value without trading, so adding the profit gives the value with it: 2000
    // held and a profit of 5 make 2005.
    const int64_t traded_value = o.held_value + o.profit;
    // Alignment stays set on the stream while a width does not, so each row turns left for the
    // symbol and right again for the figures.
    out << std::left << std::setw(12) << o.symbol << std::right << std::setw(7) << o.orders << std::setw(6) << o.buys
        << std::setw(6) << o.sells << std::setw(18) << (short_units(o.profit) + " " + o.quote_asset) << std::setw(20)
        << (short_units(o.final_base) + " " + o.base_asset) << std::setw(20)
        << (short_units(o.final_quote) + " " + o.quote_asset) << std::setw(18) << short_units(o.held_value)
        << std::setw(18) << short_units(traded_value) << "\n";
  }
  out << "(profit: the pair's own fills, fees taken, with its base valued at the last best bid; held value: the "
         "starting balances of its two assets at that bid, as if nothing had been traded)\n";
  out << "\n"
      << std::left << std::setw(12) << "pair" << std::right << std::setw(7) << "trades" << std::setw(22)
      << "ledger profit" << std::setw(22) << "fees" << "\n";
  for (const PairOutcome& o : outcomes) {
    std::string fees = figure_text(o.ledger.fees) + " " + o.quote_asset;
    // Fees in other assets cannot be added to the quote amount, so each is appended with its own
    // asset, as in "1.5 USDT + 0.002 BTC".
    for (const auto& [asset, fee] : o.ledger.fees_apart) fees += " + " + figure_text(fee) + " " + asset;
    out << std::left << std::setw(12) << o.symbol << std::right << std::setw(7) << o.ledger.trades << std::setw(22)
        << (figure_text(o.ledger.profit) + " " + o.quote_asset) << std::setw(22) << fees << "\n";
  }
  out << "(ledger profit: each trade against the pair's last opposite price, net of fees, as the dashboard's "
         "History panel counts live trading)\n";
}

// What a replay runs on: the setup and the recorded events in receive order.
struct ReplayInput {
  ReplaySetup setup;
  // Holds depth records only, sorted by time_ms once load_input has returned.
  std::vector<RecordedEvent> events;
};

// Reads the files and options named on the command line (or the working folder's
// own). The error's text is what follows "replay: " on the error stream.
Result<ReplayInput> load_input(const ReplayArgs& a) {
  ReplayInput input;
  ReplaySetup& setup = input.setup;
  setup.fee_rate = a.fee_rate;
  // Left at its default otherwise, since only replay_once writes a report.
  if (!a.report_path.empty() && a.mode == Mode::kOnce) setup.chart_points = kReportPoints;
  // Comes before the exchange information, whose default place depends on the first of these
  // files.
  auto files = recording_files(a);
  if (!files.ok()) return files.error();
  const std::string pairs_path = a.pairs_path.empty() ? kOwnPairs : a.pairs_path;
  auto pairs = read_pair_list(pairs_path);
  if (!pairs.ok()) return Error{pairs_path + ": " + pairs.error().text};
  setup.pairs = std::move(pairs).value();
  auto info = read_exchange_info_file(exchange_info_path(a, files.value()));
  if (!info.ok()) return Error{info.error().text + " (give --exchange-info FILE)"};
  setup.exchange_info = std::move(info).value();

  for (const std::string& path : files.value()) {
    auto read = read_record_file(path);
    // One unreadable file ends the load, so a replay never runs on part of the files named.
    if (!read.ok()) return read.error();
    for (Record& r : read.value().records)
      if (r.kind == RecordKind::kDepth) input.events.push_back({r.time_ms, std::move(r.event)});
  }
  // Files may be given in any order and may overlap; receive order is the replay order.
  std::stable_sort(input.events.begin(), input.events.end(),
                   [](const RecordedEvent& x, const RecordedEvent& y) { return x.time_ms < y.time_ms; });

  // Has to follow the sort: the default balances are worked out from the events, with the base
  // bought at the first bid.
  if (a.balances.empty()) {
    setup.balances = default_replay_balances(setup.pairs, input.events);
  } else {
    auto balances = exchange::parse_balance_list(a.balances);
    if (!balances.ok()) return Error{"--balances: " + balances.error().text};
    setup.balances = std::move(balances).value();
  }
  return input;
}

// One replay of all pairs together: the order lines as they happen, the table, and
// the report if one was asked for.
int replay_once(const ReplayArgs& a, const ReplayInput& input, std::ostream& out, std::ostream& err) {
  out << "Replaying " << input.events.size() << " events, fee " << short_units(a.fee_rate * 100)
      << " %; orders are simulated, not sent\n";
  // The callback prints while the replay runs, so order lines may already be out when an error
  // follows.
  auto outcomes = replay_events(input.setup, input.events, [&](int64_t time_ms, std::string_view message) {
    out << timestamp_at(time_ms) << " " << message << "\n";
  });
  if (!outcomes.ok()) {
    err << "replay: " << outcomes.error().text << "\n";
    return 2;
  }
  print_outcomes(outcomes.value(), out);
  if (!a.report_path.empty()) {
    if (auto written = write_replay_report(a.report_path, outcomes.value()); !written.ok()) {
      err << "replay: --report: " << written.error().text << "\n";
      // Status 1 and not 2: the replay itself worked and its tables are already printed.
      return 1;
    }
    out << "Report written to " << a.report_path << "\n";
  }
  return 0;
}

// The line a sweep's output starts with, the same for one run and a merge of shards.
void print_sweep_heading(int64_t events, int64_t fee_rate, std::ostream& out) {
  out << "Sweeping " << events << " events, fee " << short_units(fee_rate * 100)
      << " %; orders are simulated, not sent\n";
}

int merge_shards(const ReplayArgs& a, std::ostream& out, std::ostream& err) {
  auto merged = merge_shard_files(a.merge_paths);
  if (!merged.ok()) {
    err << "replay: --merge: " << merged.error().text << "\n";
    return 2;
  }
  // In this mode fee_rate in the arguments is just the default, so the heading takes both figures
  // from what the shard files recorded.
  print_sweep_heading(merged.value().inputs.events, merged.value().inputs.fee_rate, out);
  print_sweep(merged.value().points, out);
  return 0;
}

// Files the process makes, such as a shard file, get the mode its umask leaves, as
// any program's output does (the daemon's own files are private; these are not).
mode_t output_file_mode() {
  // The mask can only be read by replacing it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so no other thread should create files meanwhile.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this gives 0644.
  return 0666 & ~mask;
}

// The --out file's folder must be there and writable before any work is done.
Status check_out_folder(const std::string& path) {
  const std::string folder = folder_of(path);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes the next check.
  if (::stat(folder.c_str(), &st) != 0) return Error{system_error_text("the folder of --out", folder)};
  if (!S_ISDIR(st.st_mode)) return Error{"the folder of --out, " + folder + ", is not a folder"};
  if (::access(folder.c_str(), W_OK) != 0) return Error{system_error_text("the folder of --out", folder)};
  return ok_status();
}

// Runs a whole sweep or, with --shard, one share of it. The cheap checks of the grid, the shard
// and the output folder come first, so a mistake shows before any recording is read.
int run_sweep(const ReplayArgs& a, std::ostream& out, std::ostream& err) {
  auto grid = parse_sweep(a.sweep);
  if (!grid.ok()) {
    err << "replay: --sweep: " << grid.error().text << "\n";
    return 2;
  }
  // Stays empty for a whole sweep, and the later steps tell the two cases apart by it.
  std::optional<Shard> shard;
  if (!a.shard.empty()) {
    auto parsed_shard = parse_shard(a.shard);
    if (!parsed_shard.ok()) {
      err << "replay: " << parsed_shard.error().text << "\n";
      return 2;
    }
    shard = parsed_shard.value();
    if (auto folder = check_out_folder(a.out_path); !folder.ok()) {
      err << "replay: --out: " << folder.error().text << "\n";
      return 2;
    }
  }
  auto input = load_input(a);
  if (!input.ok()) {
    err << "replay: " << input.error().text << "\n";
    return 2;
  }
  const ReplaySetup& setup = input.value().setup;
  const std::vector<RecordedEvent>& events = input.value().events;
  print_sweep_heading(static_cast<int64_t>(events.size()), a.fee_rate, out);
  // A shard builds the full grid as well and picks its share with in_shard, so processes given the
  // same inputs can split the work without talking to each other. Without a shard, mine is a copy
  // of all.
  std::vector<SweepPoint> all = grid_points(setup.pairs, grid.value()), mine;
  for (const SweepPoint& point : all)
    if (!shard || in_shard(point.point, *shard)) mine.push_back(point);
  // Counts this run's own points, not the full grid, and writes to err, which leaves out to the
  // heading and the results.
  SweepProgress progress(shard ? "shard " + a.shard : std::string("sweep"), mine.size(), a.threads, err);
  // Fills in the outcomes of mine in place, for the table or the shard file below.
  replay_points(setup, events, mine, {a.threads, [&](int64_t point_events) { progress.point_done(point_events); }});
  progress.finish();
  if (!shard) {
    // Ranking serves the printed table; a shard returns its rows to the file without this step.
    rank_points(mine);
    print_sweep(mine, out);
    return 0;
  }
  // The sweep's inputs go into the file along with the rows; a merge prints its heading from them.
  if (auto written = write_shard_file(a.out_path, sweep_inputs(a.sweep, setup, events), *shard, mine,
                                      output_file_mode());
      !written.ok()) {
    err << "replay: --out: " << written.error().text << "\n";
    return 1;
  }
  out << "Shard " << shard->index << "/" << shard->count << ": " << mine.size() << " of " << all.size()
      << " grid points, written to " << a.out_path << "\n";
  return 0;
}

// Gives status 0 when no order differs, 1 when some do and 2 when the comparison could not be
// made, so a script can tell the cases apart.
int run_parity_mode(const ReplayArgs& a, std::ostream& out, std::ostream& err) {
  ParityInputs inputs;
  auto files = recording_files(a);
  if (!files.ok()) {
    err << "replay: " << files.error().text << "\n";
    return 2;
  }
  inputs.files = std::move(files).value();
  // One loop body reads both ends of the span: target points at the field of inputs to fill. An
  // option left out keeps that field's default.
  for (const auto& [text, target, option] :
       {std::tuple{a.from, &inputs.from_ms, "--from"}, std::tuple{a.to, &inputs.to_ms, "--to"}}) {
    if (text.empty()) continue;
    auto at = time_of(text, option);
    if (!at.ok()) {
      err << "replay: " << at.error().text << "\n";
      return 2;
    }
    *target = at.value();
  }
  // The ledger checked is the working folder's, when the recording is its own.
  if (a.depth_paths.empty()) inputs.working_dir = ".";
  auto report = run_parity(inputs);
  if (!report.ok()) {
    err << "replay: --parity: " << report.error().text << "\n";
    return 2;
  }
  if (a.json) {
    out << "{\"parity\":" << parity_json(report.value()) << "}\n";
  } else {
    out << parity_text(report.value());
  }
  return report.value().differences.empty() ? 0 : 1;
}

void print_whatif(const WhatIfResult& r, std::ostream& out) {
  out << "What if " << r.symbol << ", " << timestamp_at(r.from_ms) << " to " << timestamp_at(r.to_ms) << ", "
      << grouped(r.events) << " events; orders are simulated, not sent\n";
  out << "  the daemon: " << r.real.trades << " fills, net " << figure_text(r.real.profit) << " " << r.quote
      << ", fees " << figure_text(r.real.fees) << " " << r.quote << "\n";
  out << std::right << std::setw(10) << "profit%" << std::setw(8) << "noise%" << std::setw(7) << "buy%" << std::setw(7)
      << "sell%" << std::setw(8) << "orders" << std::setw(22) << "net" << "\n";
  // best holds positions in points, so the rows follow its order and a point it does not name is
  // not printed.
  for (size_t i : r.best) {
    const WhatIfPoint& p = r.points[i];
    char profit[16], noise[16];
    std::snprintf(profit, sizeof profit, "%g", p.settings.profit_pct);
    std::snprintf(noise, sizeof noise, "%g", p.settings.noise_pct);
    out << std::setw(10) << profit << std::setw(8) << noise << std::setw(7) << p.settings.buy_share_pct << std::setw(7)
        << p.settings.sell_share_pct << std::setw(8) << p.orders << std::setw(22)
        << (figure_text(p.net.profit) + " " + r.quote) << "\n";
  }
}

// With --json the output is one object a line: progress while it runs, then a single result or
// error. Without it the table comes at the end.
int run_whatif_mode(const ReplayArgs& a, std::ostream& out, std::ostream& err) {
  // With --json the reason goes to out as well, so a reader of that stream alone also learns of
  // the failure. The return value is the exit status.
  auto refuse = [&](const std::string& why) {
    if (a.json) {
      json::Writer w;
      w.begin_object().key("error").value(why).end_object();
      out << w.str() << "\n" << std::flush;
    }
    err << "replay: --whatif: " << why << "\n";
    return 2;
  };
  auto files = recording_files(a);
  if (!files.ok()) return refuse(files.error().text);
  WhatIfInputs inputs;
  inputs.files = files.value();
  inputs.working_dir = a.depth_paths.empty() ? "." : "";
  // Unlike in load_input, a pair list or exchange information that cannot be read does not end the
  // command here: the field keeps its default and run_whatif is still called.
  if (auto pairs = read_pair_list(a.pairs_path.empty() ? kOwnPairs : a.pairs_path); pairs.ok())
    inputs.pairs = std::move(pairs).value();
  if (auto info = read_exchange_info_file(exchange_info_path(a, inputs.files)); info.ok())
    inputs.exchange_info = std::move(info).value();
  inputs.request = a.whatif;
  inputs.now_ms = wall_clock_ms();
  inputs.threads = a.threads;
  // Text that is not a number counts as 0.
  if (const char* delay = std::getenv(kPointDelayVariable)) inputs.point_delay_ms = std::atoll(delay);
  if (a.json) {
    inputs.progress = [&](size_t done, size_t total) {
      // Flushed line by line, since output into a pipe is otherwise buffered and the progress
      // could arrive in lumps or only at the end.
      out << "{\"progress\":{\"done\":" << done << ",\"total\":" << total << "}}\n" << std::flush;
    };
  }
  auto result = run_whatif(inputs);
  if (!result.ok()) return refuse(result.error().text);
  if (a.json) {
    out << "{\"result\":" << whatif_json(result.value()) << "}\n" << std::flush;
  } else {
    print_whatif(result.value(), out);
  }
  return 0;
}

}  // namespace

int run_replay_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Looked for before any parsing, so --help wins even beside arguments that would be refused.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    out << kUsage;
    return 0;
  }
  auto parsed = parse_replay_args(args);
  if (!parsed.ok()) {
    // Only a command line that fails to parse brings the usage text; later failures print just
    // their reason.
    err << "replay: " << parsed.error().text << "\n" << kUsage;
    return 2;
  }
  const ReplayArgs& a = parsed.value();
  switch (a.mode) {
    case Mode::kMerge: return merge_shards(a, out, err);
    case Mode::kSweep: return run_sweep(a, out, err);
    case Mode::kParity: return run_parity_mode(a, out, err);
    case Mode::kWhatIf: return run_whatif_mode(a, out, err);
    // Leaves the switch for the code below, as this is the one mode whose input is loaded here.
    case Mode::kOnce: break;
  }
  auto input = load_input(a);
  if (!input.ok()) {
    err << "replay: " << input.error().text << "\n";
    return 2;
  }
  return replay_once(a, input.value(), out, err);
}

}  // namespace quolva

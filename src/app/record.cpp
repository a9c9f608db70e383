/*
 * Records the public depth stream of a list of pairs into a folder until a signal, a time limit or
 * the recorder itself ends it. The command parses its arguments, reads the pair list, saves the
 * exchange information and only then opens the stream, whose events go straight into the recorder
 * with their time of receipt. The signal flag, the recorder's stop callback and the deadline meet
 * in one `finished` check, which the stream loop polls. The exit code is 2 for bad arguments or a
 * bad pair list, 1 for a failed start or a stopped recorder, else 0.
 */
#include "app/record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "engine/recorder.h"
#include "engine/pair_list.h"
#include "exchange/client.h"

namespace quolva {

namespace {

std::atomic<bool> interrupted{false};

// Only stores the flag, since a signal handler may do very little else; the loops that wait look
// at it every kPoll.
void on_signal(int) { interrupted.store(true); }

constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::seconds kReconnectPause{5};
constexpr int64_t kDefaultLimit_mb = 1024;

constexpr const char* kUsage =
    "usage: quolva record --pairs FILE DIR [--limit-mb N] [--seconds N] [--api-url URL] [--stream-url URL]\n"
    "Records the exchange's public depth stream of the pairs listed in FILE (a pair list such as\n"
    "config/exchange.cfg) into the folder DIR, which must exist, with the public exchange information\n"
    "beside it, until interrupted (Ctrl-C, SIGTERM) or for N seconds. No API key is needed. The files\n"
    "are those the daemon's own recording makes: one gzip file an hour; `quolva replay --depth DIR/rec-*.gz`\n"
    "replays them.\n"
    "  --limit-mb N      keeps the recording under N megabytes, the oldest files going first (default 1024)\n"
    "  --seconds N       stops after N seconds (default: until interrupted)\n"
    "  --api-url URL     the exchange's REST address (default https://api.binance.com)\n"
    "  --stream-url URL  the exchange's stream address (default wss://stream.binance.com:9443)\n"
    "  --help            prints this\n";

// What the command line asked for.
struct RecordOptions {
  std::string pairs_path;
  std::string dir;
  std::string api_url = "https://api.binance.com";
  std::string stream_url = "wss://stream.binance.com:9443";
  int64_t limit_mb = kDefaultLimit_mb;
  int64_t seconds = 0;  // 0: until interrupted
};

// The options, or none when they are wrong (said on `err`).
std::optional<RecordOptions> parse_record_options(const std::vector<std::string>& args, std::ostream& err) {
  RecordOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool takes_value = word == "--pairs" || word == "--limit-mb" || word == "--seconds" ||
                             word == "--api-url" || word == "--stream-url";
    if (!takes_value) {
      if (word.starts_with("--") || !o.dir.empty()) {
        err << "record: unexpected argument " << word << "\n";
        return std::nullopt;
      }
      o.dir = word;
      continue;
    }
    if (i + 1 >= args.size()) {
      err << "record: " << word << " needs a value\n";
      return std::nullopt;
    }
    // Steps over the value, so the loop does not take it for the folder: with `--seconds 60 out`,
    // 60 is consumed here and `out` becomes the folder.
    const std::string& value = args[++i];
    try {
      if (word == "--pairs") o.pairs_path = value;
      if (word == "--api-url") o.api_url = value;
      if (word == "--stream-url") o.stream_url = value;
      if (word == "--limit-mb") o.limit_mb = std::stoll(value);
      if (word == "--seconds") o.seconds = std::stoll(value);
    } catch (const std::exception&) {
      err << "record: " << word << " needs a whole number\n";
      return std::nullopt;
    }
  }
  // A limit of 0 is refused, while 0 seconds is the default and means no deadline.
  if (o.pairs_path.empty() || o.dir.empty() || o.limit_mb <= 0 || o.seconds < 0) {
    err << kUsage;
    return std::nullopt;
  }
  return o;
}

// Keeps a stream open into `recorder` until `finished`, opening it again after a pause
// when it fails.
void record_until_finished(exchange::Client& client, const exchange::Subscriptions& subscriptions,
                           Recorder& recorder, const std::function<bool()>& finished, std::ostream& err) {
  while (!finished()) {
    auto stream = client.open_depth_stream(
        subscriptions, [&](const exchange::DepthEvent& event) { recorder.depth(event, wall_clock_ms()); },
        [&](const Error& error) { err << "record: stream: " << error.text << "\n" << std::flush; });
    if (stream.ok()) {
      while (!finished() && !stream.value()->done()) std::this_thread::sleep_for(kPoll);
      // A stream that ended by itself needs no stop. Either way its end is awaited before it is
      // let go and another is opened.
      if (!stream.value()->done()) stream.value()->stop();
      stream.value()->wait_done();
    } else {
      err << "record: stream: " << stream.error().text << "\n" << std::flush;
    }
    // Sleeps in slices, 50 of 100 ms for the full 5 seconds, so that a stop ends the pause within
    // about one slice. Once `finished` is true, no slice is slept.
    for (auto waited = std::chrono::milliseconds(0); !finished() && waited < kReconnectPause; waited += kPoll)
      std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

int run_record_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Checked before parsing, so help is printed even when the other arguments are wrong.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    out << kUsage;
    return 0;
  }
  const std::optional<RecordOptions> options = parse_record_options(args, err);
  if (!options) return 2;
  auto pairs = read_pair_list(options->pairs_path);
  if (!pairs.ok()) {
    err << "record: " << options->pairs_path << ": " << pairs.error().text << "\n";
    return 2;
  }
  exchange::Subscriptions subscriptions;
  for (const PairConfig& pair : pairs.value()) {
    // Keyed by symbol, so a pair listed on several rows is subscribed to once.
    subscriptions[pair.symbol()] = "5";
  }

  exchange::ClientConfig config;  // public endpoints only: no key
  config.api_url = options->api_url;
  config.stream_url = options->stream_url;
  auto client = exchange::make_client(config);

  // Declared before the recorder, whose stop callback refers to it, so that it is destroyed after
  // the recorder.
  std::atomic<bool> recording_stopped{false};
  RecorderSettings settings;
  settings.dir = options->dir;
  settings.keep_bytes = options->limit_mb * 1024 * 1024;
  settings.keep_ms = 0;
  settings.on_stop = [&](const std::string& why) {
    err << why << "\n" << std::flush;
    recording_stopped.store(true);
  };
  settings.on_drop = [&](const std::string& why) { err << why << "\n" << std::flush; };
  Recorder recorder(settings);
  auto info = client->exchange_info();
  if (!info.ok()) {
    err << "record: exchange information: " << info.error().text << "\n";
    return 1;
  }
  if (auto saved = recorder.save_exchange_info(info.value()); !saved.ok()) {
    err << "record: " << saved.error().text << "\n";
    return 1;
  }

  // The flag outlives a call, so an earlier run's interrupt is cleared before the handlers are
  // set.
  interrupted.store(false);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const int64_t seconds = options->seconds;
  // The steady clock keeps the length of the recording right when the system's time is changed.
  // With 0 seconds the deadline is already past, which is why `finished` tests `seconds` first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto finished = [&] {
    return interrupted.load() || recording_stopped.load() ||
           (seconds > 0 && std::chrono::steady_clock::now() >= deadline);
  };
  out << "Recording " << subscriptions.size() << " pairs into " << options->dir << "\n" << std::flush;
  record_until_finished(*client, subscriptions, recorder, finished, err);
  (void)recorder.flush(std::chrono::seconds(10));
  // Given back only after the flush, so a further Ctrl-C during it sets the flag and does not kill
  // the process.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  out << "Recording ended\n";
  return recorder.stopped() ? 1 : 0;
}

}  // namespace quolva

/*
 * Turns depth events into text lines, appends them through zlib to the file of their UTC day, and
 * reads such files back. record() drives the writing: it picks the day's file, opens it if none is
 * open, writes the line, flushes by event time and now and then trims old days. A failure on that
 * path ends in stop(), after which stopped_ stays set and record() returns at once. The open
 * handle, its name and the counters are shared under mutex_, which the private methods expect to
 * be held already.
 */
#include "engine/depth_recording.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/json_writer.h"
#include "exchange/replies.h"

namespace quolva {

namespace {

// A crash loses at most this much of the recording still in zlib's buffer.
constexpr int64_t kFlushEvery_ms = 1000;
// How often (in events) the directory's total size is checked against the limit.
constexpr int64_t kLimitCheckEvery = 500;

// The header keeps the handle as void* and so does without zlib.h; this casts it back.
gzFile gz(void* file) { return static_cast<gzFile>(file); }

// An empty side must still leave a mark, because parse_recording_line counts fields: with nothing
// written for empty asks, the line would have four instead of five.
void append_side(std::string& out, const std::vector<exchange::DepthLevel>& levels) {
  if (levels.empty()) {
    out += '-';
    return;
  }
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += ',';
    out += levels[i].price;
    out += ':';
    out += levels[i].qty;
  }
}

// Expects `levels` empty and may leave it half filled on failure. "100:1,99:2" gives two levels;
// an empty text, an empty level and a level lacking a price or quantity are refused. The price and
// quantity stay texts and are not checked as numbers.
bool parse_side(std::string_view text, std::vector<exchange::DepthLevel>& levels) {
  if (text == "-") return true;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string_view level = text.substr(0, comma);
    const size_t colon = level.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == level.size()) return false;
    levels.push_back({std::string(level.substr(0, colon)), std::string(level.substr(colon + 1))});
    if (comma + 1 == text.size()) return false;  // a trailing comma
    text.remove_prefix(comma == text.size() ? comma : comma + 1);
  }
  return !levels.empty();
}

// from_chars stops quietly at the first character that is no digit, so the end is compared too:
// "12x" is refused instead of read as 12.
bool parse_int(std::string_view text, int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// 6 characters of prefix, 8 for the date and 3 of ending make 17. "exchangeinfo.json" is 17 long
// as well, so it is the prefix and ending that keep it from being counted and deleted by
// keep_within_limit().
bool is_recording_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() == 17 && name.starts_with("depth-") && name.ends_with(".gz");
}

// Must run before the handle is closed, since gzerror reads from it. Z_ERRNO means that the system
// call failed, not zlib, so the system's error text is used.
std::string gz_error_text(void* file, const std::string& path) {
  int code = 0;
  const char* text = file ? gzerror(gz(file), &code) : nullptr;
  if (code == Z_ERRNO || !text || !*text) return system_error_text("write", path);
  return "write " + path + ": " + text;
}

}  // namespace

// The day changes exactly at UTC midnight: 1734220799999 gives depth-20241214.gz, one millisecond
// more depth-20241215.gz. The zero padding makes the names sort by date, which keep_within_limit()
// relies on.
std::string recording_file_name(int64_t time_ms) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(time_ms)));
  const year_month_day date(day);
  char name[32];
  std::snprintf(name, sizeof name, "depth-%04d%02u%02u.gz", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return name;
}

std::string recording_line(const exchange::DepthEvent& event, int64_t time_ms) {
  std::string line = std::to_string(time_ms);
  line += ' ';
  line += event.symbol;
  line += ' ';
  line += std::to_string(event.last_update_id);
  line += ' ';
  append_side(line, event.bids);
  line += ' ';
  append_side(line, event.asks);
  return line;
}

// Two blanks in a row make an empty field, which counts. The field count is tested first, so the
// indexing after it stays in range.
Result<RecordedEvent> parse_recording_line(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t blank = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(blank == line.size() ? blank : blank + 1);
  }
  RecordedEvent recorded;
  if (fields.size() != 5 || !parse_int(fields[0], recorded.time_ms) || fields[1].empty() ||
      !parse_int(fields[2], recorded.event.last_update_id) || !parse_side(fields[3], recorded.event.bids) ||
      !parse_side(fields[4], recorded.event.asks))
    return Error{"not a recorded event"};
  recorded.event.symbol = std::string(fields[1]);
  return recorded;
}

DepthRecorder::DepthRecorder(std::string dir, int64_t limit_bytes, std::function<void(const std::string&)> on_stop)
    : dir_(std::move(dir)), limit_bytes_(limit_bytes), on_stop_(std::move(on_stop)) {}

DepthRecorder::~DepthRecorder() {
  MutexLock lock(mutex_);
  close_file();
}

bool DepthRecorder::stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

// Calls on_stop_ with mutex_ held, so the callback must not call back into the recorder, which
// would lock it again.
void DepthRecorder::stop(const std::string& why) {
  if (file_) gzclose(gz(file_));
  file_ = nullptr;
  stopped_ = true;
  if (on_stop_) on_stop_("Recording stopped: " + why);
}

// gzclose ends the handle even when it reports an error, so file_ is cleared before stop(), which
// would otherwise close it a second time.
void DepthRecorder::close_file() {
  if (!file_) return;
  const int closed = gzclose(gz(file_));
  file_ = nullptr;
  if (closed != Z_OK && !stopped_) stop(system_error_text("close", dir_ + "/" + file_name_));
}

void DepthRecorder::flush() {
  MutexLock lock(mutex_);
  close_file();
}

void DepthRecorder::record(const exchange::DepthEvent& event, int64_t time_ms) {
  MutexLock lock(mutex_);
  if (stopped_) return;
  const std::string name = recording_file_name(time_ms);
  // Compares for another day, not a later one: an event stamped before midnight that arrives after
  // it goes back to the earlier file. Closing can fail and stop the recording, hence the second
  // look at stopped_.
  if (file_ && name != file_name_) close_file();
  if (stopped_) return;
  if (!file_) {
    file_name_ = name;
    const std::string path = dir_ + "/" + name;
    // Appended like every file the program keeps, but not synced per event: zlib's
    // flush every second puts the events in the page cache, which a process crash
    // keeps and a power cut may cut short (the reader takes the events before the cut).
    auto target = open_for_append(path, kPrivateFileMode);
    if (!target.ok()) {
      stop(target.error().text);
      return;
    }
    // When gzdopen fails, the descriptor still belongs to `target`; it is released only after the
    // check, so that it has one owner at any moment.
    file_ = gzdopen(target.value().fd.get(), "ab");
    if (!file_) {
      stop("open " + path + ": not enough memory");
      return;
    }
    (void)target.value().fd.release();  // closed by gzclose from now on
    last_flush_ms_ = time_ms;
    // file_name_ is already set here, which protects the new day's file from the deletion.
    keep_within_limit();
  }
  const std::string line = recording_line(event, time_ms) + "\n";
  // gzwrite mostly fills zlib's buffer, so a full disk may show only at a later write, flush or
  // close; each of them is checked.
  if (gzwrite(gz(file_), line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
    stop(gz_error_text(file_, dir_ + "/" + file_name_));
    return;
  }
  // Measured in event times, with no timer: after a flush at 5000, an event at 5999 stays buffered
  // and one at 6000 flushes both.
  if (time_ms - last_flush_ms_ >= kFlushEvery_ms) {
    last_flush_ms_ = time_ms;
    if (gzflush(gz(file_), Z_SYNC_FLUSH) != Z_OK) {
      stop(gz_error_text(file_, dir_ + "/" + file_name_));
      return;
    }
  }
  if (++events_since_check_ >= kLimitCheckEvery) keep_within_limit();
}

// With a limit of 100 and days of 50, 40 and 30, the total of 120 loses the oldest day and stops
// at 70. A file that cannot be removed stays in the total, so the next oldest goes instead. An
// unreadable directory yields no files and deletes nothing.
void DepthRecorder::keep_within_limit() {
  events_since_check_ = 0;
  std::error_code ec;
  std::vector<std::pair<std::string, int64_t>> files;  // name, size
  int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    if (!is_recording_file(entry.path())) continue;
    std::error_code size_ec;
    const auto size = static_cast<int64_t>(entry.file_size(size_ec));
    if (size_ec) continue;
    files.emplace_back(entry.path().filename().string(), size);
    total += size;
  }
  std::sort(files.begin(), files.end());  // the names sort by day
  for (const auto& [name, size] : files) {
    if (total <= limit_bytes_ || name == file_name_) break;
    std::filesystem::remove(dir_ + "/" + name, ec);
    if (!ec) total -= size;
  }
}

// The file is written without mutex_, so record() is not held up by it; the lock is taken only to
// stop after a failure.
Status DepthRecorder::save_exchange_info(const exchange::ExchangeInfo& info) {
  const std::string path = dir_ + "/" + kRecordedExchangeInfo;
  auto saved = replace_file_atomically(path, exchange_info_json(info));
  if (!saved.ok()) {
    MutexLock lock(mutex_);
    if (!stopped_) stop(saved.error().text);
  }
  return saved;
}

Result<std::vector<RecordedEvent>> read_recording(const std::string& path) {
  // Cleared because gzopen can fail without setting errno, and an older error would then be
  // reported.
  errno = 0;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return Error{system_error_text("open", path)};
  std::vector<RecordedEvent> events;
  std::string pending;
  char buffer[65536];
  int got;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      // The line is a view into `pending`, so it is parsed before the erase below. A line that
      // does not parse is skipped and the reading goes on.
      auto parsed = parse_recording_line(std::string_view(pending).substr(start, end - start));
      if (parsed.ok()) events.push_back(std::move(parsed).value());
      start = end + 1;
    }
    // What remains is the start of a line that the next chunk completes.
    pending.erase(0, start);
  }
  // A read error here is a file cut short: what came before it stands, and a last
  // line without its line end is dropped as torn.
  gzclose(file);
  return events;
}

std::string exchange_info_json(const exchange::ExchangeInfo& info) {
  json::Writer w;
  w.begin_object().key("symbols").begin_array();
  for (const exchange::SymbolInfo& s : info.symbols) {
    w.begin_object();
    w.key("symbol").value(s.symbol).key("status").value(s.status);
    w.key("baseAsset").value(s.base_asset).key("quoteAsset").value(s.quote_asset);
    // The places as the exchange states them, so a replay's ledger writes what the
    // daemon's would have.
    w.key("baseAssetPrecision").value(int32_t{s.places.base}).key("quoteAssetPrecision").value(int32_t{s.places.quote});
    w.key("baseCommissionPrecision").value(int32_t{s.places.base_fee});
    w.key("quoteCommissionPrecision").value(int32_t{s.places.quote_fee});
    w.key("filters").begin_array();
    // Rebuilds the tick size from the price's decimal places: 2 gives "0.01", 1 gives "0.1". 0
    // needs its own case, as places - 1 would wrap to a huge count of zeros.
    const std::string tick =
        s.places.price == 0 ? "1" : "0." + std::string(static_cast<size_t>(s.places.price - 1), '0') + "1";
    w.begin_object().key("filterType").value("PRICE_FILTER").key("tickSize").value(tick).end_object();
    for (const exchange::SymbolFilter& f : s.filters) {
      w.begin_object().key("filterType").value(f.filter_type);
      for (const auto& [key, value] : f.values) w.key(key).value(value);
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<exchange::ExchangeInfo> read_exchange_info_file(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  auto info = exchange::parse_exchange_info(text.value());
  // The parser sees only the text, so the path is added to its error here.
  if (!info.ok()) return Error{path + ": " + info.error().text};
  return info;
}

}  // namespace quolva

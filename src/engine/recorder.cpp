#include "engine/recorder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "engine/record_payloads.h"

namespace quolva {

namespace {

constexpr int64_t kHour_ms = 3600 * 1000;
// A crash of the system loses at most this much of what zlib holds.
constexpr int64_t kFlushEvery_ms = 1000;
// How often the folder is held to the hours and bytes kept, besides each new file.
constexpr int64_t kBoundsCheckEvery_ms = 10 * 60 * 1000;
// The writer looks at the queue this often; a record never wakes it, so making one
// costs no system call on the trading step.
constexpr auto kWriterSlice = std::chrono::milliseconds(100);
// Past this many queued records the writer is woken at once.
constexpr size_t kWakeAt_records = 4096;

int64_t hour_of(int64_t time_ms) { return time_ms >= 0 ? time_ms / kHour_ms : (time_ms + 1) / kHour_ms - 1; }

// The window and memory level of the recording's compression: about 40 KB of state
// and buffer, against zlib's 256 KB by default, for a file no larger (a recording's
// lines repeat within a few lines).
constexpr int kWindowBits = 12;
constexpr int kMemoryLevel = 5;
constexpr int kGzipWrapper = 16;  // deflate writes a gzip member

std::string first_price(const std::vector<exchange::DepthLevel>& levels) {
  return levels.empty() ? std::string("-") : record_price_text(levels.front().price);
}

}  // namespace

// One gzip member appended to a recording file, written as records come and flushed
// to the system on demand (all before it is then in the file and readable).
class Recorder::GzipMember {
 public:
  static Result<std::unique_ptr<GzipMember>> open(const std::string& path) {
    auto target = open_for_append(path, kPrivateFileMode);
    if (!target.ok()) return target.error();
    std::unique_ptr<GzipMember> member(new GzipMember(path, std::move(target.value().fd)));
    if (deflateInit2(&member->z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits + kGzipWrapper, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      return Error{"open " + path + ": not enough memory"};
    member->started_ = true;
    return member;
  }
  ~GzipMember() {
    if (started_) deflateEnd(&z_);
  }
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  Status write(std::string_view text) { return deflate_all(text, Z_NO_FLUSH); }
  Status flush() { return deflate_all({}, Z_SYNC_FLUSH); }
  // Ends the member (its trailer written) and closes the file.
  Status close() {
    Status finished = deflate_all({}, Z_FINISH);
    if (::close(fd_.release()) != 0 && finished.ok()) finished = Error{system_error_text("close", path_)};
    return finished;
  }

 private:
  GzipMember(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Status deflate_all(std::string_view text, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      const int result = deflate(&z_, flush);
      if (result == Z_STREAM_ERROR) return Error{"write " + path_ + ": compression failed"};
      const size_t produced = sizeof out_ - z_.avail_out;
      if (produced > 0) {
        if (auto written = write_all(fd_.get(), std::string_view(out_, produced)); !written.ok())
          return Error{system_error_text("write", path_)};
      }
      // Done when deflate had room to spare: all input taken and, for a flush, all out.
      if (z_.avail_out != 0 && z_.avail_in == 0) return ok_status();
    }
  }

  const std::string path_;
  UniqueFd fd_;
  z_stream z_{};
  bool started_ = false;
  char out_[16384];
};

Recorder::Recorder(RecorderSettings settings) : settings_(std::move(settings)), writer_([this] { run(); }) {}

Recorder::~Recorder() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void Recorder::push(Entry entry) {
  entry.seq = next_seq_++;
  if (stopped_) return;
  if (queue_.size() >= kQueueLimit_records) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(entry));
  if (queue_.size() == kWakeAt_records) changed_.notify_all();
}

void Recorder::depth(const exchange::DepthEvent& event, int64_t time_ms) {
  Entry entry;
  entry.time_ms = time_ms;
  entry.symbol = event.symbol;
  entry.bid = first_price(event.bids);
  entry.ask = first_price(event.asks);
  MutexLock lock(mutex_);
  current_event_ = next_seq_;
  push(std::move(entry));
}

void Recorder::other(RecordKind kind, std::string json, int64_t time_ms) {
  Entry entry;
  entry.time_ms = time_ms;
  entry.kind = kind;
  entry.json = std::move(json);
  MutexLock lock(mutex_);
  // A pass's calls come before any of its depth events; a snapshot is what the
  // hour's file needs.
  if (kind == RecordKind::kPass) current_event_ = 0;
  if (kind == RecordKind::kState) snapshot_hour_ = hour_of(time_ms);
  push(std::move(entry));
}

int64_t Recorder::current_event() const {
  MutexLock lock(mutex_);
  return current_event_;
}

bool Recorder::snapshot_due(int64_t time_ms) {
  MutexLock lock(mutex_);
  const int64_t hour = hour_of(time_ms);
  if (hour == snapshot_hour_) return false;
  snapshot_hour_ = hour;
  return true;
}

void Recorder::set_interest(std::set<std::string> assets, std::set<std::string> symbols) {
  MutexLock lock(mutex_);
  assets_ = std::move(assets);
  symbols_ = std::move(symbols);
}

bool Recorder::interesting_asset(const std::string& asset) const {
  MutexLock lock(mutex_);
  return assets_.contains(asset);
}

bool Recorder::interesting_symbol(const std::string& symbol) const {
  MutexLock lock(mutex_);
  return symbols_.contains(symbol);
}

bool Recorder::stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

bool Recorder::flush(std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  const int64_t wanted = next_seq_ - 1;
  flush_asked_ = std::max(flush_asked_, wanted);
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return stopped_ || flushed_seq_ >= wanted; }) &&
         !stopped_;
}

Status Recorder::save_exchange_info(const exchange::ExchangeInfo& info) {
  std::string text = exchange_info_json(info);
  {
    MutexLock lock(mutex_);
    if (text == info_written_) return ok_status();
  }
  const Status saved = replace_file_atomically(settings_.dir + "/" + kRecordedExchangeInfo, text);
  if (saved.ok()) {
    MutexLock lock(mutex_);
    info_written_ = std::move(text);
  }
  return saved;
}

void Recorder::run() {
  for (;;) {
    std::vector<Entry>& batch = batch_;
    batch.clear();
    int64_t dropped = 0, taken = 0;
    bool ending = false, flush_now = false;
    {
      MutexLock lock(mutex_);
      changed_.wait_for(lock, kWriterSlice, [&]() REQUIRES(mutex_) {
        return ending_ || queue_.size() >= kWakeAt_records || flush_asked_ > flushed_seq_;
      });
      batch.swap(queue_);
      // Every record numbered so far is in the batch, or was dropped.
      taken = next_seq_ - 1;
      dropped = std::exchange(dropped_, 0);
      ending = ending_;
      flush_now = flush_asked_ > flushed_seq_;
    }
    if (dropped > 0 && settings_.on_drop) {
      settings_.on_drop("Recording: " + std::to_string(dropped) +
                        " records dropped: the disk did not keep up; a replay sees the gap");
    }
    bool ok = write(batch);
    const int64_t now = wall_clock_ms();
    bool flushed = !file_;  // no file open holds nothing back
    if (ok && file_ && (flush_now || ending || now - last_flush_ms_ >= kFlushEvery_ms)) {
      last_flush_ms_ = now;
      if (auto done = file_->flush(); done.ok()) {
        flushed = true;
      } else {
        stop(done.error().text);
      }
    }
    if (ok && now - last_bounds_check_ms_ >= kBoundsCheckEvery_ms) keep_within_bounds(now);
    {
      MutexLock lock(mutex_);
      if (flushed || stopped_) flushed_seq_ = taken;
    }
    changed_.notify_all();
    if (ending) {
      MutexLock lock(mutex_);
      if (queue_.empty()) break;
    }
  }
  close_file();
}

bool Recorder::write(const std::vector<Entry>& batch) {
  {
    MutexLock lock(mutex_);
    if (stopped_) return false;
  }
  std::string& text = text_;
  text.clear();
  for (const Entry& entry : batch) {
    const int64_t hour = hour_of(entry.time_ms);
    if (file_ && hour != file_hour_) {
      if (auto written = file_->write(text); !written.ok()) {
        stop(written.error().text);
        return false;
      }
      text.clear();
      close_file();
      if (!file_ && stopped()) return false;
    }
    if (!file_) {
      if (!open_file(entry.time_ms)) return false;
      file_hour_ = hour;
      text += lines_.header();
    }
    if (entry.kind == RecordKind::kDepth) {
      text += lines_.depth(entry.seq, entry.time_ms, entry.symbol, entry.bid, entry.ask);
    } else {
      text += RecordLineWriter::other(entry.seq, entry.time_ms, entry.kind, entry.json);
    }
  }
  if (file_) {
    if (auto written = file_->write(text); !written.ok()) {
      stop(written.error().text);
      return false;
    }
  }
  return true;
}

bool Recorder::open_file(int64_t time_ms) {
  // A name already there (a start within the same second) gets a gzip member of its
  // own appended, which a reader reads on as one text.
  const std::string name = record_file_name(time_ms);
  auto opened = GzipMember::open(settings_.dir + "/" + name);
  if (!opened.ok()) {
    stop(opened.error().text);
    return false;
  }
  file_ = std::move(opened).value();
  file_name_ = name;
  last_flush_ms_ = time_ms;
  keep_within_bounds(wall_clock_ms());
  return true;
}

void Recorder::close_file() {
  if (!file_) return;
  const Status closed = file_->close();
  file_.reset();
  if (!closed.ok()) stop(closed.error().text);
}

void Recorder::stop(const std::string& why) {
  file_.reset();
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (settings_.on_stop) settings_.on_stop("Recording stopped: " + why);
}

void Recorder::keep_within_bounds(int64_t now_ms) {
  last_bounds_check_ms_ = now_ms;
  struct Found {
    std::string name;
    int64_t bytes;
    int64_t modified_ms;
  };
  std::vector<Found> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_record_file_name(name)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    files.push_back({name, static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
  }
  // The older form's names ("depth-...") sort before this form's ("rec-..."), as
  // they are older; within a form the names sort by time.
  std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  int64_t total = 0;
  for (const Found& f : files) total += f.bytes;
  for (const Found& f : files) {
    if (f.name == file_name_ && file_) continue;
    const bool too_old = settings_.keep_ms > 0 && f.modified_ms < now_ms - settings_.keep_ms;
    if (!too_old && total <= settings_.keep_bytes) continue;
    std::filesystem::remove(settings_.dir + "/" + f.name, ec);
    if (!ec) total -= f.bytes;
  }
}

}  // namespace quolva

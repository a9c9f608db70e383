/*
 * Turns trading records into text lines and back, names and lists the gzip files that hold them,
 * and reads those files. The writer gives each symbol an index when it first appears, and the
 * reader rebuilds the same table, so lines must be read in order from their header on. Reading a
 * file streams decompressed chunks into lines and hands each to a RecordLineReader, which counts a
 * malformed line and goes on. Lines before any header are parsed as the older form instead.
 */
#include "engine/record_lines.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/files.h"

namespace quolva {

namespace {

// kDepth has no entry: a depth line carries a symbol index where the others have their tag. A tag
// must therefore never be all digits, or the reader would take its line for a depth event.
constexpr std::pair<RecordKind, std::string_view> kTags[] = {
    {RecordKind::kStart, "start"},   {RecordKind::kPass, "pass"},     {RecordKind::kState, "state"},
    {RecordKind::kEdit, "edit"},     {RecordKind::kApply, "apply"},   {RecordKind::kPairs, "pairs"},
    {RecordKind::kPause, "pause"},   {RecordKind::kManual, "manual"}, {RecordKind::kRestart, "restart"},
    {RecordKind::kOutcome, "R"},
};

// The whole text must be the number: "12x", an empty text, a leading plus and a value beyond 64
// bits all fail. A leading minus is accepted. `value` may have been written even on failure, as
// with the 12 of "12x".
bool parse_int(std::string_view text, int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Blank, '%', '~' and line ends are left out because the line format gives them a meaning; letting
// one through would break the split into fields. The ranges are spelled out so that the locale has
// no say.
bool plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The bytes are taken as unsigned so that one above 127 still gives a valid index into kHex.
// "BTC/USDT" becomes "BTC%2FUSDT": '/' is 0x2F, so the digits are kHex[2] and kHex[15].
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (plain_char(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Stricter than plain percent-decoding: a raw character that escaped() would have encoded makes
// the text invalid. Hex digits of either case are accepted.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!plain_char(text[i])) return std::nullopt;
      out += text[i];
      continue;
    }
    // Two characters must follow the '%': in "%2F" i + 2 is 2 and the size 3, which passes, while
    // "%2" is refused.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Digits are needed on both sides of a point, so "1.", ".5", "-1" and "1e5" are not plain and get
// escaped when written.
bool plain_decimal(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (!is_digits(whole)) return false;
  return point == std::string_view::npos || is_digits(text.substr(point + 1));
}

// The fields of a line split at single blanks, at most `N`; the last keeps what is
// left with its blanks (a record's payload). Made for every line a replay reads: no
// allocation.
template <size_t N>
struct Fields {
  std::array<std::string_view, N> at;
  size_t size = 0;
  std::string_view operator[](size_t i) const { return at[i]; }
};

// The fields are views into `line`, which must outlive them. Two blanks in a row give an empty
// field, while a single blank at the very end adds none.
template <size_t N>
Fields<N> fields_of(std::string_view line) {
  Fields<N> fields;
  while (!line.empty() && fields.size + 1 < N) {
    const size_t blank = std::min(line.find(' '), line.size());
    fields.at[fields.size++] = line.substr(0, blank);
    line.remove_prefix(blank == line.size() ? blank : blank + 1);
  }
  if (!line.empty()) fields.at[fields.size++] = line;
  return fields;
}

// An empty side is written as "-" so that the line keeps its five fields.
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

// Levels are appended as they are parsed, so a failure can leave some of them in `levels`. An
// empty text fails; only "-" stands for an empty side.
bool parse_side(std::string_view text, std::vector<exchange::DepthLevel>& levels) {
  if (text == "-") return true;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string_view level = text.substr(0, comma);
    const size_t colon = level.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == level.size()) return false;
    levels.push_back({std::string(level.substr(0, colon)), std::string(level.substr(colon + 1))});
    // Without this check the comma would be removed with its level, the loop would end, and "1:2,"
    // would pass as "1:2".
    if (comma + 1 == text.size()) return false;  // a trailing comma
    text.remove_prefix(comma == text.size() ? comma : comma + 1);
  }
  return !levels.empty();
}

// A depth line's price field back to the exchange's text: a plain decimal as it
// stands (its value is what it was), an escaped text as it came.
std::optional<std::vector<exchange::DepthLevel>> level_of(std::string_view field) {
  // An empty list is a valid side without levels; nullopt means that the field is malformed. The
  // reader treats the two differently.
  if (field == "-") return std::vector<exchange::DepthLevel>{};
  if (field.starts_with('~')) {
    auto text = unescaped(field.substr(1));
    if (!text) return std::nullopt;
    return std::vector<exchange::DepthLevel>{{std::move(*text), ""}};
  }
  if (!plain_decimal(field)) return std::nullopt;
  return std::vector<exchange::DepthLevel>{{std::string(field), ""}};
}

}  // namespace

std::string_view record_tag(RecordKind kind) {
  for (const auto& [k, tag] : kTags)
    if (k == kind) return tag;
  return "";
}

std::optional<RecordKind> record_kind_of(std::string_view tag) {
  for (const auto& [k, t] : kTags)
    if (t == tag) return k;
  return std::nullopt;
}

std::string record_price_text(std::string_view price) {
  if (!plain_decimal(price)) return "~" + escaped(price);
  std::string text(price);
  // Zeros are cut only after a point, as those of "100" carry value. "100.00" is first cut to
  // "100." and then loses the point; "0.50" becomes "0.5".
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string record_symbol_text(std::string_view symbol) { return escaped(symbol); }

// Over a screen: the whole line grammar in one place, one branch a kind of line.
std::optional<Record> RecordLineReader::read(std::string_view line) {
  // The writer numbers symbols from 0 again after each header, so the table must be emptied here
  // or the next "S 0" would be refused. The skipped count and the symbol filter carry on across
  // headers.
  if (line == kRecordHeader) {
    started_ = true;
    older_form_ = false;
    symbols_.clear();
    return std::nullopt;
  }
  if (!started_) {
    // Lines before any header are of the older form.
    auto old = parse_recording_line(line);
    if (!old.ok()) {
      ++skipped_;
      return std::nullopt;
    }
    older_form_ = true;
    Record record;
    record.time_ms = old.value().time_ms;
    record.event = std::move(old).value().event;
    return record;
  }
  if (line.starts_with("S ")) {
    const auto fields = fields_of<3>(line);
    int64_t index = 0;
    auto symbol = fields.size == 3 ? unescaped(fields[2]) : std::nullopt;
    // The index must be the next free one. If the line for index 1 is lost, the one for index 2 is
    // refused too, and depth lines that use either are skipped rather than given to the wrong
    // symbol.
    if (!symbol || symbol->empty() || !parse_int(fields[1], index) || index != static_cast<int64_t>(symbols_.size())) {
      ++skipped_;
      return std::nullopt;
    }
    symbols_.push_back(std::move(*symbol));
    return std::nullopt;
  }
  const auto fields = fields_of<5>(line);
  Record record;
  if (fields.size < 4 || !parse_int(fields[0], record.seq) || !parse_int(fields[1], record.time_ms)) {
    ++skipped_;
    return std::nullopt;
  }
  // All digits in the third field mark a depth line. An event passed over by the symbol filter is
  // not counted as skipped, even if its prices are malformed.
  if (is_digits(fields[2])) {
    int64_t index = 0;
    if (!parse_int(fields[2], index) || index >= static_cast<int64_t>(symbols_.size())) {
      ++skipped_;
      return std::nullopt;
    }
    // Another pair's event is passed over before its prices are read.
    if (!only_symbol_.empty() && symbols_[static_cast<size_t>(index)] != only_symbol_) return std::nullopt;
    auto bids = fields.size == 5 ? level_of(fields[3]) : std::nullopt;
    auto asks = fields.size == 5 ? level_of(fields[4]) : std::nullopt;
    if (!bids || !asks) {
      ++skipped_;
      return std::nullopt;
    }
    record.kind = RecordKind::kDepth;
    record.event.symbol = symbols_[static_cast<size_t>(index)];
    record.event.bids = std::move(*bids);
    record.event.asks = std::move(*asks);
    return record;
  }
  // A payload may hold blanks and so be spread over the last two fields. It is therefore cut from
  // the line by offset: in "7 1700 pass {}" the tag starts at 7, so the payload starts at 7 + 4 +
  // 1 = 12.
  const auto kind = record_kind_of(fields[2]);
  // The payload is the rest of the line after the tag.
  const size_t payload_at = fields[2].data() + fields[2].size() + 1 - line.data();
  if (!kind || payload_at > line.size()) {
    ++skipped_;
    return std::nullopt;
  }
  record.kind = *kind;
  record.json = std::string(line.substr(payload_at));
  return record;
}

std::string RecordLineWriter::header() {
  symbols_.clear();
  return std::string(kRecordHeader) + "\n";
}

// `bid` and `ask` go in unchanged, so they must already be in field form: "-" or the result of
// record_price_text. The symbol line precedes the event in the same string because the reader must
// know the index first.
std::string RecordLineWriter::depth(int64_t seq, int64_t time_ms, std::string_view symbol, std::string_view bid,
                                    std::string_view ask) {
  std::string out;
  auto known = std::find(symbols_.begin(), symbols_.end(), symbol);
  if (known == symbols_.end()) {
    out += "S " + std::to_string(symbols_.size()) + " " + record_symbol_text(symbol) + "\n";
    symbols_.emplace_back(symbol);
    known = symbols_.end() - 1;
  }
  // Just large enough: three 64-bit numbers of up to 20 characters, three blanks and the
  // terminating null make 64.
  char numbers[64];
  const int n = std::snprintf(numbers, sizeof numbers, "%lld %lld %lld ", static_cast<long long>(seq),
                              static_cast<long long>(time_ms), static_cast<long long>(known - symbols_.begin()));
  out.append(numbers, static_cast<size_t>(n));
  out += bid;
  out += ' ';
  out += ask;
  out += '\n';
  return out;
}

// The payload must not hold a line end, since the reader would split the record there. kDepth has
// an empty tag, and such a line would not read back.
std::string RecordLineWriter::other(int64_t seq, int64_t time_ms, RecordKind kind, std::string_view json) {
  std::string out = std::to_string(seq) + " " + std::to_string(time_ms) + " ";
  out += record_tag(kind);
  out += ' ';
  out += json;
  out += '\n';
  return out;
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

Result<RecordedEvent> parse_recording_line(std::string_view line) {
  // Room for a sixth field exposes surplus text; with five, it would be joined to the asks.
  const auto fields = fields_of<6>(line);
  RecordedEvent recorded;
  if (fields.size != 5 || !parse_int(fields[0], recorded.time_ms) || fields[1].empty() ||
      !parse_int(fields[2], recorded.event.last_update_id) || !parse_side(fields[3], recorded.event.bids) ||
      !parse_side(fields[4], recorded.event.asks))
    return Error{"not a recorded event"};
  recorded.event.symbol = std::string(fields[1]);
  return recorded;
}

std::string record_file_name(int64_t time_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(time_ms)};
  // Rounding down rather than towards zero keeps the time of day from going negative before 1970.
  // Milliseconds are dropped: 1734255000999 gives "rec-20241215-093000.gz".
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(at - day));
  char name[40];
  std::snprintf(name, sizeof name, "rec-%04d%02u%02u-%02d%02d%02d.gz", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return name;
}

std::optional<int64_t> record_file_start_ms(std::string_view name) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, se = 0;
  const std::string text(name);
  // Only the start of the name is matched, so the ending is not checked here. For a "depth-" name
  // the hour, minute and second stay 0, which gives midnight.
  if (text.starts_with("rec-") &&
      std::sscanf(text.c_str(), "rec-%4d%2u%2u-%2u%2u%2u", &y, &mo, &d, &h, &mi, &se) == 6) {
  } else if (text.starts_with("depth-") && std::sscanf(text.c_str(), "depth-%4d%2u%2u", &y, &mo, &d) == 3) {
  } else {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{mo}, day{d}};
  // The scan accepts any two digits, so a month 13 or a 30 February is caught only here.
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const auto at = sys_days(date) + hours(h) + minutes(mi) + seconds(se);
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

bool is_record_file_name(std::string_view name) {
  // The lengths come from the name patterns: 6 + 8 + 3 = 17 for "depth-" and 4 + 8 + 1 + 6 + 3 =
  // 22 for "rec-", where a longer name is allowed too. The characters between are not checked.
  if (name.size() == 17 && name.starts_with("depth-") && name.ends_with(".gz")) return true;
  return name.size() >= 22 && name.starts_with("rec-") && name.ends_with(".gz");
}

std::vector<std::string> record_files_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_record_file_name(name)) names.push_back(name);
  }
  // Directory order is unspecified, so the zero-padded dates in the names supply it. "depth-"
  // sorts before "rec-", which puts files of the older form first.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

Status for_each_record_line(const std::string& path, const std::function<bool(std::string_view)>& each) {
  // zlib can fail to open without setting errno, when memory runs out; clearing it keeps an
  // earlier error out of the message.
  errno = 0;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return Error{system_error_text("open", path)};
  gzbuffer(file, 128 * 1024);
  // Holds the unfinished end of a chunk until the next one completes the line.
  std::string pending;
  char buffer[65536];
  int got;
  bool go_on = true;
  while (go_on && (got = gzread(file, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0, end;
    while (go_on && (end = pending.find('\n', start)) != std::string::npos) {
      // The view points into `pending` and is valid only during the call; a callback that keeps
      // the text must copy it.
      go_on = each(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // A read error here is a file cut short: what came before it stands, and a last
  // line without its line end is dropped as torn.
  gzclose(file);
  return ok_status();
}

Result<RecordFile> read_record_file(const std::string& path) {
  RecordFile file;
  RecordLineReader reader;
  // The callback always asks for more, so the whole file is read. Header and symbol lines yield no
  // record without counting as skipped, and a torn last line never reaches the reader.
  const Status read = for_each_record_line(path, [&](std::string_view line) {
    if (auto record = reader.read(line)) file.records.push_back(std::move(*record));
    return true;
  });
  if (!read.ok()) return read.error();
  file.older_form = reader.older_form();
  file.skipped_lines = reader.skipped();
  return file;
}

}  // namespace quolva

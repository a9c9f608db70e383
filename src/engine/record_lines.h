// The lines of a recording: what the daemon saw and did, in the order it happened,
// so that a replay can run the trading step over it again and tell whether it takes
// the same decisions. A recording is a folder of gzip files ("rec-20241215-093000.gz",
// named by the UTC time of the file's first record), each a text of lines:
//
//   quolva-record 1                        the first line of every file (and of each
//                                          gzip member appended to one)
//   S <index> <SYMBOL>                     a symbol's index in this file's depth lines
//   <seq> <ms> <index> <bid> <ask>         a depth event: the best bid and ask as the
//                                          exchange wrote them ("-" for an empty side)
//   <seq> <ms> <tag> <json>                anything else the trading step depends on
//
// <seq> counts every record the process made, from 1 at its start; one missing in a
// file is a gap (a lost write, a line removed by hand). <ms> is the wall clock when
// the record was made. Of a depth event only what the trading step reads is kept: its
// symbol and the first price of each side (a price in plain decimals loses its
// trailing zeros, any other text is kept as it came).
//
// Recordings made before this form ("depth-20241215.gz": "<ms> <SYMBOL> <updateId>
// <bids> <asks>" lines with every level) are still read.
//
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exchange/client.h"

namespace quolva {

// The first line of every file of a recording in this form.
inline constexpr std::string_view kRecordHeader = "quolva-record 1";

// What a record tells. Each kind but depth carries a JSON payload; its members are
// named where the record is made (recorder.h).
enum class RecordKind {
  kDepth,       // a depth event the trading step was given
  kStart,       // "start": the process started
  kPass,        // "pass": a supervisor pass begins with these pair rows
  kState,       // "state": the whole trading state, as a replay may start from it
  kEdit,        // "edit": a pair's stored row was edited (not yet in force)
  kApply,       // "apply": a pair's stored settings were put in force
  kPairs,       // "pairs": the pair list was replaced (in force at the next pass)
  kPause,       // "pause": a pair's orders were paused or resumed
  kManual,      // "manual": Buy NOW or Sell NOW was asked for
  kRestart,     // "restart": the operator restarted the program
  kOutcome,     // "R": what the exchange answered to one of the trader's calls
};

// The tag a kind is written with, and back.
std::string_view record_tag(RecordKind kind);
std::optional<RecordKind> record_kind_of(std::string_view tag);

// One depth event with the time it was received: what a replay of prices alone runs on.
struct RecordedEvent {
  int64_t time_ms = 0;  // milliseconds since 1970 (UTC)
  exchange::DepthEvent event;
};

// One record as read.
struct Record {
  int64_t seq = 0;  // 0 in a recording of the older form
  int64_t time_ms = 0;
  RecordKind kind = RecordKind::kDepth;
  exchange::DepthEvent event;  // kDepth: the symbol and at most one level a side
  std::string json;            // every other kind: its payload
};

// A price text as a depth line holds it: plain decimals without trailing zeros
// ("42569.10000000" is "42569.1"), else the text percent-escaped after a "~" (so a
// text the trading step cannot read stays one it cannot read). Never empty, never
// "-", never holds a blank.
std::string record_price_text(std::string_view price);
// A symbol as an "S" line holds it: percent-escaped where it is not [A-Za-z0-9._-].
std::string record_symbol_text(std::string_view symbol);

// Reads the lines of one file in order. A line that is not of the form is skipped and
// counted; a header line starts a new gzip member's symbol table.
class RecordLineReader {
 public:
  // One line without its line end: a record, or nothing for a header or symbol line
  // and for a line that is not of the form (counted in skipped()).
  std::optional<Record> read(std::string_view line);
  // From now on the depth events of other symbols are passed over (nothing is read
  // back for them); every other record still is.
  void only_symbol(std::string symbol) { only_symbol_ = std::move(symbol); }
  // Whether the lines so far were of the older form (no header came first).
  bool older_form() const { return older_form_; }
  int64_t skipped() const { return skipped_; }

 private:
  std::vector<std::string> symbols_;  // of the current member
  std::string only_symbol_;           // empty: every symbol
  bool started_ = false;
  bool older_form_ = false;
  int64_t skipped_ = 0;
};

// Writes records as lines, keeping the symbol table of the file being written.
class RecordLineWriter {
 public:
  // The header, for the start of a file or a gzip member; forgets the symbols.
  std::string header();
  // A depth event's line(s): an "S" line first for a symbol new to the file.
  std::string depth(int64_t seq, int64_t time_ms, std::string_view symbol, std::string_view bid,
                    std::string_view ask);
  static std::string other(int64_t seq, int64_t time_ms, RecordKind kind, std::string_view json);

 private:
  std::vector<std::string> symbols_;
};

// The older form's line of one event (without the line end), and back; parsing
// fails for a line that is not of that form. The line is also what sweeps digest to
// tell recordings apart.
std::string recording_line(const exchange::DepthEvent& event, int64_t time_ms);
Result<RecordedEvent> parse_recording_line(std::string_view line);

// The file name for a recording file that starts at `time_ms`:
// "rec-YYYYMMDD-HHMMSS.gz" (UTC).
std::string record_file_name(int64_t time_ms);
// When the file named `name` (a path's last part) began: the time its name holds
// ("rec-…": its first record, to the second; "depth-…": the start of its UTC day);
// nothing for another name.
std::optional<int64_t> record_file_start_ms(std::string_view name);
// True for the name of a recording file of either form ("rec-...gz", "depth-....gz").
bool is_record_file_name(std::string_view name);

// The recording files of the folder `dir` in the order they were written (their
// names sort so); empty when there is none or the folder cannot be read.
std::vector<std::string> record_files_in(const std::string& dir);

// The whole content of one recording file, in file order. A file cut short (by a
// power cut while recording) gives the records before the cut.
struct RecordFile {
  std::vector<Record> records;
  bool older_form = false;
  int64_t skipped_lines = 0;
};
Result<RecordFile> read_record_file(const std::string& path);

// Calls `each` with every line of the gzip file at `path` (without its line end), in
// order, until it returns false. A file cut short gives the lines before the cut; a
// last line without its line end is dropped as torn. Fails only when the file cannot
// be opened.
Status for_each_record_line(const std::string& path, const std::function<bool(std::string_view)>& each);

}  // namespace quolva

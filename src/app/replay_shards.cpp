/*
 * Turns a sweep shard into JSON and back, and joins the shards of one sweep. On the writing side,
 * sweep_inputs records what the sweep ran on, with digests standing in for the bulky parts, and
 * write_shard_file puts that beside the rows. On the reading side, merge_shard_files has
 * read_shard_file check each file alone against the grid rebuilt from its own inputs, then
 * compares every file with the first and requires each shard index exactly once. Only after these
 * checks are the points pooled and ranked. The member names in the write and read functions must
 * stay in step.
 */
#include "app/replay_shards.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "engine/record_payloads.h"

namespace quolva {

namespace {

constexpr int64_t kFormat = 1;  // "quolva_sweep_shard": raised when the file's meaning changes

// FNV-1a, 64 bits: tells one recording from another, which is all it is for. Shard
// files come from the operator's own jobs, so no one is trying to forge a match.
class Digest {
 public:
  // The state carries over between calls, so adding "ab" equals adding "a" and then "b"; a caller
  // that needs the boundary to count must add a separator. Bytes are taken as unsigned because a
  // negative char would be sign-extended and flip the upper bits of the state. The product wraps
  // modulo 2^64, as the hash intends.
  void add(std::string_view text) {
    for (unsigned char c : text) state_ = (state_ ^ c) * 0x100000001b3ULL;
  }
  std::string hex() const {
    // 16 hex digits, padded with zeros, and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state_));
    return text;
  }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Read back by read_inputs under the same names. The balances come from a std::map, so they are
// written in the order of the asset names whatever order they were set in.
void write_inputs(json::Writer& w, const SweepInputs& in) {
  w.begin_object().key("grid").value(in.grid).key("pairs").begin_array();
  for (const PairConfig& pair : in.pairs) write_pair_row(w, pair);
  w.end_array().key("fee").value(in.fee_rate).key("balances").begin_object();
  for (const auto& [asset, units] : in.balances) w.key(asset).value(units);
  w.end_object()
      .key("events")
      .value(in.events)
      .key("recordings")
      .value(in.recordings_digest)
      .key("exchange_info")
      .value(in.exchange_info_digest)
      .end_object();
}

// Holds the outcome's figures but not its chart or fills, so merged points come back without
// those. profit_pct and noise_pct are for whoever reads the file: read_shard_file takes both
// settings from the grid instead. A new figure has to be added here and in read_outcome, and
// kFormat raised if old files then no longer read correctly.
void write_row(json::Writer& w, const SweepPoint& p) {
  const PairOutcome& o = p.outcome;
  w.begin_object()
      .key("point")
      .value(static_cast<int64_t>(p.point))
      .key("pair")
      .value(static_cast<int64_t>(p.pair))
      .key("profit_pct")
      .value(p.profit_pct)
      .key("noise_pct")
      .value(p.noise_pct)
      .key("symbol")
      .value(o.symbol)
      .key("base_asset")
      .value(o.base_asset)
      .key("quote_asset")
      .value(o.quote_asset)
      .key("orders")
      .value(o.orders)
      .key("buys")
      .value(o.buys)
      .key("sells")
      .value(o.sells)
      .key("last_bid")
      .value(o.last_bid)
      .key("base_change")
      .value(o.base_change)
      .key("quote_change")
      .value(o.quote_change)
      .key("profit")
      .value(o.profit)
      .key("held_value")
      .value(o.held_value)
      .key("final_base")
      .value(o.final_base)
      .key("final_quote")
      .value(o.final_quote)
      .key("waiting_for")
      .value(o.waiting_for)
      .end_object();
}

// Typed reads of one object's members; each fails (false) on a missing member or a
// wrong type, and `missing` then names the member for the error text.
class Fields {
 public:
  // A null value or one that is not an object is noted under `name`, and every later read fails.
  // As the first name noted stays, the error then says "shard" rather than "index". `missing` is
  // held by reference and shared by all the Fields of one file, so it must outlive them.
  Fields(const boost::json::value* value, std::string& missing, std::string_view name)
      : object_(value ? value->if_object() : nullptr), missing_(missing) {
    if (!object_ && missing_.empty()) missing_ = name;
  }
  bool ok() const { return object_ != nullptr; }
  // Returns null for an absent member and notes nothing; the caller reports it through fail().
  const boost::json::value* get(std::string_view key) const { return object_ ? object_->if_contains(key) : nullptr; }

  // Boost.JSON keeps a number with a fraction or exponent as a double, and an integer above the
  // int64 range as uint64 or double, so 1.0 is refused here just as text is.
  bool integer(std::string_view key, int64_t& out) const {
    const boost::json::value* v = get(key);
    if (v && v->is_int64()) return out = v->get_int64(), true;
    return fail(key);
  }
  // Chosen by the type of `out`. A value such as 3000000000 is refused instead of being wrapped
  // into a negative count.
  bool integer(std::string_view key, int32_t& out) const {
    int64_t wide = 0;
    if (!integer(key, wide)) return false;
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) return fail(key);
    return out = static_cast<int32_t>(wide), true;
  }
  bool index(std::string_view key, size_t& out) const {
    int64_t wide = 0;
    if (!integer(key, wide)) return false;
    // Refuses negatives, and values that a size_t narrower than 64 bits would cut.
    if (wide < 0 || static_cast<uint64_t>(wide) != static_cast<size_t>(wide)) return fail(key);
    return out = static_cast<size_t>(wide), true;
  }
  // Copies the text, so `out` stays valid once the parsed document is gone.
  bool text(std::string_view key, std::string& out) const {
    const boost::json::value* v = get(key);
    if (v && v->is_string()) return out = std::string(v->get_string()), true;
    return fail(key);
  }
  // Notes `key` as the member at fault (the first one noted stays) and returns false.
  bool fail(std::string_view key) const {
    if (missing_.empty()) missing_ = key;
    return false;
  }

 private:
  const boost::json::object* object_;
  std::string& missing_;
};

// False, with the member at fault in `missing`, when "sweep" is not as written.
bool read_inputs(const boost::json::value* value, std::string& missing, SweepInputs& in) {
  Fields f(value, missing, "sweep");
  if (!f.text("grid", in.grid) || !f.integer("fee", in.fee_rate) || !f.integer("events", in.events) ||
      !f.text("recordings", in.recordings_digest) || !f.text("exchange_info", in.exchange_info_digest))
    return false;
  const boost::json::value* pairs = f.get("pairs");
  // The array is turned back into text because parse_pair_list reads text.
  auto pair_list = parse_pair_list(pairs && pairs->is_array() ? boost::json::serialize(*pairs) : "");
  if (!pair_list.ok()) return f.fail("pairs");
  in.pairs = std::move(pair_list).value();
  const boost::json::value* balances = f.get("balances");
  if (!balances || !balances->is_object()) return f.fail("balances");
  for (const auto& [asset, units] : balances->get_object()) {
    if (!units.is_int64()) return f.fail("balances");
    in.balances[std::string(asset)] = units.get_int64();
  }
  return true;
}

// One shard file as read, its rows already checked against its own grid.
struct ShardFile {
  std::string path;
  SweepInputs inputs;
  SweepGrid grid;
  Shard shard;
  std::vector<SweepPoint> points;  // the shard's points with their outcomes
};

// A row's outcome; false at the first member missing or of the wrong type.
bool read_outcome(Fields& r, PairOutcome& o) {
  return r.text("symbol", o.symbol) && r.text("base_asset", o.base_asset) && r.text("quote_asset", o.quote_asset) &&
         r.integer("orders", o.orders) && r.integer("buys", o.buys) && r.integer("sells", o.sells) &&
         r.integer("last_bid", o.last_bid) && r.integer("base_change", o.base_change) &&
         r.integer("quote_change", o.quote_change) && r.integer("profit", o.profit) &&
         r.integer("held_value", o.held_value) && r.integer("final_base", o.final_base) &&
         r.integer("final_quote", o.final_quote) && r.text("waiting_for", o.waiting_for);
}

// The checks run from the outside in, and later ones rely on earlier ones: JSON, format, shard
// numbers, inputs, grid, then the rows. The first failure ends the read with a text that begins
// with the path.
Result<ShardFile> read_shard_file(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  const Error not_shard{path + ": not a sweep shard file"};
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(text.value(), ec);
  if (ec) return Error{not_shard.text + " (" + ec.message() + ")"};
  std::string missing;
  Fields top(&root, missing, "the top level");
  int64_t format = 0;
  // Without this member the file is some other JSON document, so the error names no member.
  if (!top.integer("quolva_sweep_shard", format)) return not_shard;
  // Tested before the rest is read, so a file of another format is reported as that and not as one
  // with a missing member.
  if (format != kFormat)
    return Error{path + ": a shard file of format " + std::to_string(format) + ", this program reads " +
                 std::to_string(kFormat)};

  ShardFile file;
  file.path = path;
  // A failed Fields read has already noted its member, and that name wins; the argument serves
  // checks that noted nothing themselves.
  auto bad = [&](std::string_view member = {}) {
    if (missing.empty()) missing = member;
    return Error{not_shard.text + " (\"" + missing + "\" is missing or wrong)"};
  };
  Fields shard(top.get("shard"), missing, "shard");
  if (!shard.index("index", file.shard.index) || !shard.index("count", file.shard.count)) return bad();
  // in_shard divides by the count, and the merge uses the index as a position among count slots,
  // so 4/5 passes while 5/5 and 0/0 do not.
  if (file.shard.count == 0 || file.shard.index >= file.shard.count) return bad("shard");
  if (!read_inputs(top.get("sweep"), missing, file.inputs)) return bad();
  auto grid = parse_sweep(file.inputs.grid);
  if (!grid.ok()) return bad("grid");
  file.grid = std::move(grid).value();

  // The rows must be exactly the shard's points: then the shards of one sweep,
  // all present and each once, hold every point of the grid exactly once.
  std::vector<SweepPoint> all = grid_points(file.inputs.pairs, file.grid);
  std::vector<bool> seen(all.size(), false);
  const boost::json::value* rows = top.get("rows");
  if (!rows || !rows->is_array()) return bad("rows");
  for (const boost::json::value& row : rows->get_array()) {
    Fields r(&row, missing, "rows");
    size_t point = 0, pair = 0;
    if (!r.index("point", point) || !r.index("pair", pair)) return bad();
    // The range test must come first, since seen and all are indexed by `point`. With 6 grid
    // points, shard 1/3 holds points 1 and 4: a row for 2 fails in_shard, a second row for 4 fails
    // on seen.
    if (point >= all.size() || seen[point] || !in_shard(point, file.shard) || all[point].pair != pair)
      return Error{path + ": row of grid point " + std::to_string(point) + " does not belong in shard " +
                   std::to_string(file.shard.index) + "/" + std::to_string(file.shard.count) + " or comes twice"};
    seen[point] = true;
    SweepPoint p = all[point];  // the settings as the grid gives them, exactly
    if (!read_outcome(r, p.outcome)) return bad();
    file.points.push_back(std::move(p));
  }
  // The loop above let in no foreign or repeated row; this one finds any that are lacking.
  for (size_t point = 0; point < all.size(); ++point)
    if (in_shard(point, file.shard) && !seen[point])
      return Error{path + ": the row of grid point " + std::to_string(point) + " is missing"};
  return file;
}

// What makes `b` a shard of another sweep than `a`, or nothing when they are of one.
std::optional<std::string> sweep_difference(const ShardFile& a, const ShardFile& b) {
  // Compares the parsed values and not the text, so "profit=1" and "profit=1.0" count as the same
  // grid.
  if (!(a.grid == b.grid)) return "the grid differs";
  if (a.inputs.pairs != b.inputs.pairs) return "the pairs differ";
  if (a.inputs.events != b.inputs.events || a.inputs.recordings_digest != b.inputs.recordings_digest)
    return "the recordings differ";
  if (a.inputs.exchange_info_digest != b.inputs.exchange_info_digest) return "the exchange information differs";
  if (a.inputs.fee_rate != b.inputs.fee_rate) return "the fee differs";
  if (a.inputs.balances != b.inputs.balances) return "the balances differ";
  // Besides telling two splits apart, this keeps each file's index within the merge's table, which
  // is sized by the first file's count.
  if (a.shard.count != b.shard.count)
    return "split into " + std::to_string(b.shard.count) + " shards, not " + std::to_string(a.shard.count);
  return std::nullopt;
}

}  // namespace

SweepInputs sweep_inputs(const std::string& grid_text, const ReplaySetup& setup,
                         const std::vector<RecordedEvent>& events) {
  SweepInputs in;
  in.grid = grid_text;
  in.pairs = setup.pairs;
  in.fee_rate = setup.fee_rate;
  in.balances = setup.balances;
  in.events = static_cast<int64_t>(events.size());
  Digest recordings;
  for (const RecordedEvent& e : events) {
    recordings.add(recording_line(e.event, e.time_ms));
    // Marks where one event ends, as Digest runs adjacent texts together.
    recordings.add("\n");
  }
  in.recordings_digest = recordings.hex();
  Digest exchange_info;
  exchange_info.add(exchange_info_json(setup.exchange_info));
  in.exchange_info_digest = exchange_info.hex();
  return in;
}

// The points are not checked against the shard here; a file with wrong rows is refused when it is
// merged.
Status write_shard_file(const std::string& path, const SweepInputs& inputs, const Shard& shard,
                        const std::vector<SweepPoint>& points, mode_t mode) {
  json::Writer w;
  w.begin_object().key("quolva_sweep_shard").value(kFormat).key("shard").begin_object();
  w.key("index").value(static_cast<int64_t>(shard.index)).key("count").value(static_cast<int64_t>(shard.count));
  w.end_object().key("sweep");
  write_inputs(w, inputs);
  w.key("rows").begin_array();
  for (const SweepPoint& point : points) write_row(w, point);
  w.end_array().end_object();
  // Tested before the file is touched, so an existing file stays as it was.
  if (!w.ok()) return Error{path + ": a figure has no JSON form"};
  return replace_file_atomically(path, w.str() + "\n", mode);
}

Result<MergedSweep> merge_shard_files(const std::vector<std::string>& paths) {
  std::vector<ShardFile> files;
  for (const std::string& path : paths) {
    auto file = read_shard_file(path);
    if (!file.ok()) return file.error();
    files.push_back(std::move(file).value());
  }
  if (files.empty()) return Error{"no shard file given"};

  // This reference and the pointers in by_index point into `files`, which must not grow from here
  // on.
  const ShardFile& first = files.front();
  std::vector<const ShardFile*> by_index(first.shard.count, nullptr);
  for (const ShardFile& file : files) {
    // Comparing each file with the first is enough, because files that all equal the first equal
    // each other. It must come before the index is used below, since it also settles that the
    // counts agree.
    if (auto difference = sweep_difference(first, file))
      return Error{file.path + ": a shard of another sweep than " + first.path + ": " + *difference};
    // A reference to the slot itself, so the assignment below fills the table.
    const ShardFile*& holder = by_index[file.shard.index];
    if (holder)
      return Error{file.path + ": shard " + std::to_string(file.shard.index) + "/" + std::to_string(file.shard.count) +
                   " again (" + (holder->path == file.path ? "the file is given twice" : holder->path + " is that shard too") +
                   ")"};
    holder = &file;
  }
  std::string missing;
  // Collects all the gaps, so one run names every shard still to be supplied.
  for (size_t index = 0; index < by_index.size(); ++index)
    if (!by_index[index]) missing += (missing.empty() ? "" : ", ") + std::to_string(index);
  if (!missing.empty())
    return Error{"shard(s) " + missing + " of " + std::to_string(first.shard.count) + " missing: no file given holds them"};

  MergedSweep merged;
  merged.inputs = first.inputs;
  for (ShardFile& file : files)
    for (SweepPoint& point : file.points) merged.points.push_back(std::move(point));
  // Ties in the ranking fall back to the point number, which is unique here, so the order of
  // `paths` has no effect on the result.
  rank_points(merged.points);
  return merged;
}

}  // namespace quolva

// The trade ledger: every fill the program made, one CSV row each (RFC 4180, a
// header row), in one file per UTC year of its folder (ledger/2026.csv, or
// ledger-paper/ for paper trading). Rows are appended and synced, never changed and
// never trimmed: the operator's record of what the program did, for months and for a
// tax adviser.
//
// Exactly once: a fill's row is written before its order journal record is dropped,
// and at start every journal record whose client order id is not yet in the ledger
// gets its row. A torn last line (the power was lost mid-write) is set aside into
// YEAR.csv.damaged at load, so the row can be written again whole.
//
// Thread-safe: one lock of its own, held while a row is written and synced; never
// call it with the trading state's lock held (except the cheap accessors noted).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "exchange/client.h"

namespace quolva {

// One fill as the ledger keeps it; each member is the column named in its comment.
struct LedgerRow {
  int64_t time_ms = 0;                          // "time": UTC, 2026-12-16T09:30:00.123Z
  std::string pair;                             // "pair": base/quote, BTC/USDT
  exchange::Side side = exchange::Side::kBuy;   // "side": BUY or SELL
  double quantity = 0;                          // "quantity": base executed
  double price = 0;                             // "price": average price of the fills
  double quote_amount = 0;                      // "quote_amount": quote paid or received
  double fee = 0;                               // "fee"
  std::string fee_asset;                        // "fee_asset"
  int64_t order_id = 0;                         // "order_id"
  std::string client_order_id;                  // "client_order_id"
  // "profit": a sell's quote gained against the last buy's price; a buy's base
  // gained against the last sell's price. 0 with no earlier opposite fill.
  double profit = 0;
  double profit_pct = 0;                        // "profit_pct": the same in percent
  bool paper = false;                           // "mode": live or paper
  // "fee_in_quote": the fee valued in the quote asset when it was paid in the base
  // or the quote asset, or in BNB while BNB/quote was streamed; empty otherwise.
  std::optional<double> fee_in_quote;
  // "origin": "manual" for an order the operator asked for (Buy NOW, Sell NOW), "auto"
  // for the side decision's; a row written before the column is read as "auto".
  bool manual = false;

  std::string base() const { return pair.substr(0, pair.find('/')); }
  std::string quote() const;
  // The profit in the quote asset before fees (a buy's base gain at its price).
  double gross_profit_quote() const;

  bool operator==(const LedgerRow&) const = default;
};

// The header row and a row's line, both ending in CRLF.
extern const std::string_view kLedgerHeader;
std::string ledger_line(const LedgerRow& row);
// A line (without its line end) read back; nothing when it is not a whole row.
std::optional<LedgerRow> parse_ledger_line(std::string_view line);

// Builds a fill's row from the trades of one order: their summed quantity, quote
// amount and fees; the average price; the fee asset of the first trade (a mix of fee
// assets keeps the first asset's sum and adds the others valued at the fill's price
// when they are the base or the quote). `time_ms` is the fill's time.
LedgerRow row_of_trades(const std::vector<exchange::TradeFill>& trades, exchange::Side side,
                        const std::string& base, const std::string& quote, int64_t time_ms);

// The fee of `row` in its quote asset, when it can be known: paid in the quote or
// the base asset, or in BNB with `bnb_quote_price` (BNB's price in the quote asset,
// 0 when unknown).
std::optional<double> fee_in_quote(const LedgerRow& row, double bnb_quote_price);

// Sets the row's profit columns against `reference_price`, the price of the last
// opposite fill (0: no profit known).
void set_profit(LedgerRow& row, double reference_price);

// What the profit figures need of a row: kept in memory for every row.
struct LedgerEntry {
  int64_t time_ms = 0;
  int32_t pair = 0;          // index into Ledger::pairs()
  double gross_profit = 0;   // in the quote asset
  double fee_quote = 0;      // the fee in the quote asset, when known
  double fee_apart = 0;      // else the fee in its own asset
  int32_t fee_apart_asset = -1;  // index into Ledger::assets(); -1: none apart
};

class Ledger {
 public:
  // `dir` is the ledger folder ("ledger" or "ledger-paper" of the working
  // directory); it is created at the first write when missing. `paper` marks the
  // rows this ledger writes.
  Ledger(std::string dir, bool paper);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Reads every YEAR.csv of the folder, oldest year first. A line that does not
  // parse is skipped; a torn last line is moved to YEAR.csv.damaged and cut off the
  // file. Returns one text per such problem (file and line named) for the status
  // log; a folder that is missing is an empty ledger. Never fails.
  std::vector<std::string> load() EXCLUDES(mutex_);

  // True when a row of that client order id is in the ledger. Cheap.
  bool contains(const std::string& client_order_id) const EXCLUDES(mutex_);

  // The average price of the pair's last fill on `side`, 0 when there is none.
  double last_price(const std::string& pair, exchange::Side side) const EXCLUDES(mutex_);

  // Appends the row to its year's file (the header first in a new file) and syncs
  // it. A row whose client order id is already in the ledger is not written again
  // (success). On failure nothing is counted as written and the caller keeps what
  // it needs to try again.
  Status append(const LedgerRow& row) EXCLUDES(mutex_);

  // The rows written by this process so far (for the metrics). Any thread, lock-free.
  int64_t rows_written() const { return rows_written_.load(); }
  const std::string& dir() const { return dir_; }
  bool paper() const { return paper_; }

  // Copies for the profit figures and the dashboard.
  std::vector<LedgerEntry> entries() const EXCLUDES(mutex_);
  std::vector<std::string> pairs() const EXCLUDES(mutex_);
  std::vector<std::string> assets() const EXCLUDES(mutex_);
  // The newest `count` rows, newest first; of one pair when `pair` is not empty.
  std::vector<LedgerRow> last_rows(size_t count, const std::string& pair) const EXCLUDES(mutex_);

  // The CSV text (header and rows, as in the files) of the rows with
  // from_ms <= time < to_ms, of one pair when `pair` is not empty. Reads the files.
  Result<std::string> export_csv(int64_t from_ms, int64_t to_ms, const std::string& pair) const EXCLUDES(mutex_);

 private:
  static constexpr size_t kRecentRows = 20;
  void remember(const LedgerRow& row) REQUIRES(mutex_);
  std::string year_path(int year) const;
  std::vector<int> years_on_disk() const;

  const std::string dir_;
  const bool paper_;
  std::atomic<int64_t> rows_written_{0};

  mutable Mutex mutex_;
  std::set<std::string> client_ids_ GUARDED_BY(mutex_);         // every row's client order id
  std::map<std::string, double> last_buy_ GUARDED_BY(mutex_);   // pair to last buy's price
  std::map<std::string, double> last_sell_ GUARDED_BY(mutex_);
  std::vector<std::string> pairs_ GUARDED_BY(mutex_);
  std::vector<std::string> assets_ GUARDED_BY(mutex_);
  std::vector<LedgerEntry> entries_ GUARDED_BY(mutex_);
  std::deque<LedgerRow> recent_ GUARDED_BY(mutex_);             // newest last, every pair
  std::map<std::string, std::deque<LedgerRow>> recent_of_pair_ GUARDED_BY(mutex_);
};

// Splits "BTC/USDT" or "BTCUSDT" for comparison: both name the pair the same way.
std::string pair_symbol(const std::string& pair);

}  // namespace quolva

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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/mutex.h"
#include "base/result.h"
#include "exchange/client.h"

namespace quolva {

// One fill as the ledger keeps it; each member is the column named in its comment.
// Every amount is an exact decimal, written with the places it carries: the asset's
// own (AmountPlaces) for a row the program makes, the text's for a row read back.
struct LedgerRow {
  int64_t time_ms = 0;                          // "time": UTC, 2026-12-16T09:30:00.123Z
  std::string pair;                             // "pair": base/quote, BTC/USDT
  Side side = Side::kBuy;   // "side": BUY or SELL
  Decimal quantity;                             // "quantity": base executed
  Decimal price;                                // "price": average price of the trades
  Decimal quote_amount;                         // "quote_amount": quote paid or received
  Decimal fee;                                  // "fee"
  std::string fee_asset;                        // "fee_asset"
  int64_t order_id = 0;                         // "order_id"
  std::string client_order_id;                  // "client_order_id"
  // "profit": a sell's quote gained against the last buy's price; a buy's base
  // gained against the last sell's price. 0 with no earlier opposite fill.
  Decimal profit;
  Decimal profit_pct;                           // "profit_pct": the same in percent
  bool paper = false;                           // "mode": live or paper
  // "fee_in_quote": the fee valued in the quote asset when it was paid in the base
  // or the quote asset, or in BNB while BNB/quote was streamed; empty otherwise.
  std::optional<Decimal> fee_in_quote;
  // "origin": "manual" for an order the operator asked for (Buy NOW, Sell NOW), "auto"
  // for the side decision's; a row written before the column is read as "auto".
  bool manual = false;

  std::string base() const { return pair.substr(0, pair.find('/')); }
  std::string quote() const;
  // The profit in the quote asset before fees (a buy's base gain valued at its
  // price, to 8 places); nothing when that leaves the range.
  std::optional<Decimal> gross_profit_quote() const;

  bool operator==(const LedgerRow&) const = default;
};

// The places of a row's profit in percent.
inline constexpr int kProfitPctPlaces = 4;

// The header row, ending in CRLF.
inline constexpr std::string_view kLedgerHeader =
    "time,pair,side,quantity,price,quote_amount,fee,fee_asset,order_id,client_order_id,profit,profit_pct,mode,"
    "fee_in_quote,origin\r\n";
// The row's line, ending in CRLF, or an Error that says why the row cannot be
// written so that it reads back the same: a time outside the years 0000 to 9999, a
// pair without a '/', an empty client order id, a line end in a text, or a profit
// that cannot be valued in the quote asset. A row is never written in a form the
// ledger cannot read.
Result<std::string> ledger_line(const LedgerRow& row);
// A line (without its line end) read back; nothing when it is not a whole row.
// Amounts written with more than 8 decimals (a double's shortest text, up to 17
// digits) are rounded half to even to 8.
std::optional<LedgerRow> parse_ledger_line(std::string_view line);

// Builds a fill's row from the trades of one order, from the exchange's texts: the
// quantity (their sum, with the base asset's places), the quote amount (Σ qty ×
// price, rounded to the quote asset's places), the average price (that sum over
// the quantity, rounded to the symbol's price places), the fee (the first trade's
// fee asset, its fees summed with the commission places; a mix of fee assets adds
// the others valued at their trade's price when they are the base or the quote)
// and the fee valued in the quote asset (in BNB at `bnb_quote_price`, BNB's price
// in the quote asset, when it is above 0). `time_ms` is the fill's time. Fails when
// a text is no exact decimal or a figure leaves the range.
Result<LedgerRow> row_of_trades(const std::vector<exchange::TradeFill>& trades, Side side,
                                const std::string& base, const std::string& quote,
                                const exchange::AmountPlaces& places, int64_t time_ms, Decimal bnb_quote_price);

// Sets the row's profit columns against `reference`, the price of the last
// opposite fill (0: no profit known): a sell's quote gain quantity × (price −
// reference) with the quote asset's places, a buy's base gain quantity ×
// (reference − price) ÷ reference with the base asset's places, each rounded once;
// the percent to kProfitPctPlaces. When a figure would leave the range (a reference
// far from the price, on a huge quantity), both are 0 and the Error says so: the
// fill's own figures are still worth keeping.
Status set_profit(LedgerRow& row, Decimal reference, const exchange::AmountPlaces& places);

// The forms the ledger's rows are exported in: its own columns as in its files, or
// one of the two generic forms crypto tax tools import (ledger_export.h).
enum class LedgerFormat { kQuolva, kUniversal, kTrades };

// What the profit figures need of a row: kept in memory for every row, as counts of
// 1e-8 (Decimal::units) that all take `places` decimals.
struct LedgerEntry {
  int64_t time_ms = 0;
  int64_t gross_profit = 0;      // in the quote asset
  int64_t fee_quote = 0;         // the fee in the quote asset, when known
  int64_t fee_apart = 0;         // else the fee in its own asset
  int32_t pair = 0;              // index into Ledger::pairs()
  int32_t fee_apart_asset = -1;  // index into Ledger::assets(); -1: none apart
  int8_t places = 0;

  Decimal gross_profit_decimal() const { return decimal(gross_profit); }
  Decimal fee_quote_decimal() const { return decimal(fee_quote); }
  Decimal fee_apart_decimal() const { return decimal(fee_apart); }

 private:
  Decimal decimal(int64_t units) const { return Decimal::of_trusted_units(units, places); }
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
  // file; a row whose profit cannot be valued in the quote asset is kept but left
  // out of the profit figures. Returns one text per such problem (file and line
  // named) for the status log; a folder that is missing is an empty ledger. Never
  // fails.
  std::vector<std::string> load() EXCLUDES(mutex_);

  // True when a row of that client order id is in the ledger. Cheap.
  bool contains(const std::string& client_order_id) const EXCLUDES(mutex_);

  // The average price of the pair's last fill on `side`, 0 when there is none.
  Decimal last_price(const std::string& pair, Side side) const EXCLUDES(mutex_);

  // Appends the row to its year's file (the header first in a new file) and syncs
  // it. A row whose client order id is already in the ledger is not written again
  // (success). On failure nothing is counted as written and the caller keeps what
  // it needs to try again; a row that cannot be written (ledger_line) fails so too,
  // with nothing written.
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

  // The CSV text of the rows with from_ms <= time < to_ms, of one pair when `pair`
  // is not empty, in `format`: the header and the lines as they stand in the files,
  // or a tax tool's form (ledger_export.h). Reads the files.
  Result<std::string> export_csv(int64_t from_ms, int64_t to_ms, const std::string& pair,
                                 LedgerFormat format) const EXCLUDES(mutex_);
  // The rows with from_ms <= time < to_ms, of one pair when `pair` is not empty, in
  // file order. Reads the files.
  Result<std::vector<LedgerRow>> rows_between(int64_t from_ms, int64_t to_ms, const std::string& pair) const
      EXCLUDES(mutex_);

 private:
  static constexpr size_t kRecentRows = 20;
  // Takes the row into the figures; false when its profit in the quote asset is out
  // of range (it then counts as 0).
  bool remember(const LedgerRow& row) REQUIRES(mutex_);
  std::string year_path(int year) const;
  // Calls `each` with every row in the span (and of the pair) and its line as it
  // stands in the file.
  Status each_row(int64_t from_ms, int64_t to_ms, const std::string& pair,
                  const std::function<void(std::string_view line, const LedgerRow& row)>& each) const
      EXCLUDES(mutex_);
  std::vector<int> years_on_disk() const;

  const std::string dir_;
  const bool paper_;
  std::atomic<int64_t> rows_written_{0};

  mutable Mutex mutex_;
  std::set<std::string> client_ids_ GUARDED_BY(mutex_);         // every row's client order id
  std::map<std::string, Decimal> last_buy_ GUARDED_BY(mutex_);  // pair to last buy's price
  std::map<std::string, Decimal> last_sell_ GUARDED_BY(mutex_);
  std::vector<std::string> pairs_ GUARDED_BY(mutex_);
  std::vector<std::string> assets_ GUARDED_BY(mutex_);
  std::vector<LedgerEntry> entries_ GUARDED_BY(mutex_);
  std::deque<LedgerRow> recent_ GUARDED_BY(mutex_);             // newest last, every pair
  std::map<std::string, std::deque<LedgerRow>> recent_of_pair_ GUARDED_BY(mutex_);
};

// Splits "BTC/USDT" or "BTCUSDT" for comparison: both name the pair the same way.
std::string pair_symbol(const std::string& pair);

}  // namespace quolva

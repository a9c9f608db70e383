// config/exchange.cfg: the pair list with each pair's trading settings and state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quolva {

// Exchange_: one pair's configuration row, in the file's field order.
struct Exchange_ {
  bool Disabled = false;   // "disabled": automatic orders paused
  std::string Cur0;        // "cur0": base currency, any case
  std::string Cur1;        // "cur1": quote currency, any case
  std::string Progress;    // "progress": "buy" or "sell" (lower case), else neither
  float Buyvalue = 0;      // "buyvalue": price of the last buy
  float Sellvalue = 0;     // "sellvalue": price of the last sell
  float Profit = 0;        // "profit": least profit, percent
  float Noise = 0;         // "noise": noise margin, percent
  int32_t Amountbuy = 0;   // "amountbuy": percent of the quote balance a buy spends
  int32_t Amountsell = 0;  // "amountsell": percent of the base balance a sell sells
};

bool operator==(const Exchange_& a, const Exchange_& b);

inline constexpr const char* kExchangeCfgPath = "config/exchange.cfg";

// Parses the file's text: a JSON array of objects (null reads as an empty list).
// Keys match without regard to case, other keys are ignored, a missing key leaves
// its default. A wrong JSON type, a fraction or 32-bit overflow in an amount, or a
// number outside float range makes the whole text fail. On failure returns false,
// leaves `rows` untouched and puts a message for the operator in `error`.
bool parse_exchange_cfg(std::string_view text, std::vector<Exchange_>& rows, std::string& error);

// Reads and parses the file at `path`; as parse_exchange_cfg, and a read failure
// gives the system's error text.
bool read_exchange_cfg(const std::string& path, std::vector<Exchange_>& rows, std::string& error);

// The file's text: compact rows, each on its own line after a tab, "]" alone on the
// last line, no final line end. Returns false (and leaves `out` alone) when a float
// is not finite.
bool serialize_exchange_cfg(const std::vector<Exchange_>& rows, std::string& out);

// Replaces the file at `path` atomically with `text` (temp file in the same
// directory, fsync, rename, directory fsync; mode 0644). On failure the old file is
// whole, the temp file removed, and `error` holds the reason.
bool replace_file_atomically(const std::string& path, std::string_view text, std::string& error);

}  // namespace quolva

// config/exchange.cfg: the pair list with each pair's trading settings and state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quolva {

// PairConfig: one row of the pair list, in the file's key order. Each member's
// comment names its key in config/exchange.cfg.
struct PairConfig {
  bool paused = false;          // "disabled": orders paused
  std::string base_asset;       // "cur0": base currency, any case
  std::string quote_asset;      // "cur1": quote currency, any case
  std::string side;             // "progress": "buy" or "sell" (lower case), anything else is neither
  float last_buy_price = 0;     // "buyvalue"
  float last_sell_price = 0;    // "sellvalue"
  float min_profit_pct = 0;     // "profit": least profit for an automatic order, percent
  float noise_pct = 0;          // "noise": noise band, percent
  int32_t buy_share_pct = 0;    // "amountbuy": percent of the quote balance a buy spends
  int32_t sell_share_pct = 0;   // "amountsell": percent of the base balance a sell sells
};

bool operator==(const PairConfig& a, const PairConfig& b);

inline constexpr const char* kPairListPath = "config/exchange.cfg";

// Parses the file's text: a JSON array of objects (null reads as an empty list).
// Keys match without regard to case, other keys are ignored, a missing key leaves
// its default. A wrong JSON type, a fraction or 32-bit overflow in an amount, or a
// number outside float range makes the whole text fail. On failure returns false,
// leaves `rows` untouched and puts a message for the operator in `error`.
bool parse_pair_list(std::string_view text, std::vector<PairConfig>& rows, std::string& error);

// Reads and parses the file at `path`; as parse_pair_list, and a read failure
// gives the system's error text.
bool read_pair_list(const std::string& path, std::vector<PairConfig>& rows, std::string& error);

// The file's text: compact rows, each on its own line after a tab, "]" alone on the
// last line, no final line end. Returns false (and leaves `out` alone) when a float
// is not finite.
bool pair_list_text(const std::vector<PairConfig>& rows, std::string& out);

// Replaces the file at `path` atomically with `text` (temp file in the same
// directory, fsync, rename, directory fsync; mode 0644). On failure the old file is
// whole, the temp file removed, and `error` holds the reason.
bool replace_file_atomically(const std::string& path, std::string_view text, std::string& error);

}  // namespace quolva

// The pair list, config/exchange.cfg: every traded pair with its trading settings and
// the side it is on. A JSON array of rows, one per pair, in the order the pairs are
// shown and traded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace quolva {

// One row of the pair list, in the file's key order. Each member's comment names its
// key in config/exchange.cfg (and in the web pages' pair lists).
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

  // The currencies and the symbol as the exchange names them: upper case.
  std::string upper_base_asset() const;
  std::string upper_quote_asset() const;
  std::string symbol() const;  // BTCUSDT
};

bool operator==(const PairConfig& a, const PairConfig& b);

// The floors every edit of a row's settings from the web pages obeys: a least profit
// of 0 or less becomes 1, a noise band or a price below 0 becomes 0, a share of 0 or
// less becomes 1. The currencies, the side and the pause are left as they are.
void clamp_settings(PairConfig& row);

// Parses the file's text: a JSON array of objects (null reads as an empty list).
// Keys match without regard to case, other keys are ignored, a missing key leaves
// its default. A wrong JSON type, a fraction or 32-bit overflow in an amount, or a
// number outside float range fails the whole text with a message for the operator
// that names the row and the key.
Result<std::vector<PairConfig>> parse_pair_list(std::string_view text);

// One row of the pair page's list as read: its values, and the first key whose text
// is not a value of the key's type. The keys are tried in the order the page checks
// them: "cur0", "cur1", "progress", "profit", "noise", "buyvalue", "sellvalue",
// "amountbuy", "amountsell"; the ones after a failed key are left at their defaults.
struct PageRow {
  PairConfig config;          // "disabled" is never read: the page does not set it
  std::string failed_key;     // empty when every value read
};

// Parses the pair page's list, the first JSON value of `body`: a list of objects with
// the file's keys, each value a text. Keys match as in the file, other keys are
// ignored and a missing key (or null) is an empty text. Nothing when the value is not
// such a list or a row key holds anything but a text or null. Each text is read by
// its key's type within the file's limits, and "progress" must name a side.
std::optional<std::vector<PageRow>> parse_page_pair_list(std::string_view body);

// Reads and parses the file at `path`; a read failure gives the system's error text.
Result<std::vector<PairConfig>> read_pair_list(const std::string& path);

// One row as a compact JSON object with the ten keys in the file's order, as the
// file and the web pages' pair lists write it. A non-finite number marks `w` failed.
void write_pair_row(json::Writer& w, const PairConfig& r);

// The file's text: compact rows, each on its own line after a tab, "]" alone on the
// last line, no final line end. Fails when a float is not finite (it has no JSON form).
Result<std::string> pair_list_text(const std::vector<PairConfig>& rows);

}  // namespace quolva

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
#include "base/side.h"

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
  // The price of the last order of `side`: last_buy_price for a buy, else last_sell_price.
  float& last_price(Side side) { return side == Side::kBuy ? last_buy_price : last_sell_price; }
  float last_price(Side side) const { return side == Side::kBuy ? last_buy_price : last_sell_price; }
};

bool operator==(const PairConfig& a, const PairConfig& b);

// The floors every edit of a row's settings from the web pages obeys: a least profit
// of 0 or less becomes 1, a noise band or a price below 0 becomes 0, a share of 0 or
// less becomes 1. The currencies, the side and the pause are left as they are.
void clamp_settings(PairConfig& row);

// Why `text` is no value of the pair-list key `key` as the pages send it (every value
// a text), such as `"noise" must be a number such as 0.5, not "abc"`; empty when it is
// one, and then the member `key` names is set from it. The one rule of each key, for
// the file, the pair table page and the settings form alike: a currency is a text
// that is not empty, "progress" exactly "buy" or "sell", a price or percent a decimal
// number with a point within float range, a share a whole number within 32 bits.
// Nothing is read from part of a text ("1,5" is no number). "disabled" is not the
// pages' to set: its text is ignored.
std::string set_from_text(PairConfig& row, std::string_view key, std::string_view text);

// The keys the pages send, in the order their values are checked.
extern const std::vector<std::string_view> kPageKeys;

// Parses the file's text: a JSON array of objects (null reads as an empty list).
// Keys match without regard to case, other keys are ignored with a warning in
// `warnings` that names the nearest key. A missing key leaves its default, except
// "progress": every row must name its side. A JSON syntax error (with its line and
// column), a wrong JSON type, a side other than "buy" or "sell", a fraction or 32-bit
// overflow in an amount, or a number outside float range fails the whole text with a
// message for the operator that names the place, the row and the key. `source`
// names the text in the messages ("config/exchange.cfg"); empty: "the pair list".
Result<std::vector<PairConfig>> parse_pair_list(std::string_view text, std::string_view source = {},
                                                std::vector<std::string>* warnings = nullptr);

// Which of a row's trading fields (its side and last prices) an edit changed on
// purpose: the page compares what it shows with what it loaded and says so in the
// row's "changed" text.
struct DeliberateChanges {
  bool side = false;             // "progress"
  bool last_buy_price = false;   // "buyvalue"
  bool last_sell_price = false;  // "sellvalue"
};

// The "changed" text: keys among "progress", "buyvalue" and "sellvalue", separated by
// commas or blanks; other words are ignored.
DeliberateChanges parse_deliberate_changes(std::string_view text);

// One row of the pair page's list as read: its values, the first key whose text is
// no value of the key (in kPageKeys order; the keys after it are left at their
// defaults) with the reason, and the trading fields the operator changed on purpose.
struct PageRow {
  PairConfig config;          // "disabled" is never read: the page does not set it
  std::string failed_key;     // empty when every value read
  std::string reason;         // why failed_key's text is no value of it
  DeliberateChanges changed;  // from the row's "changed" text
};

// Parses the pair page's list, the first JSON value of `body`: a list of objects with
// the file's keys and "changed", each value a text. Keys match as in the file, other
// keys are ignored and a missing key (or null) is an empty text. Nothing when the
// value is not such a list or a row key holds anything but a text or null. Each text
// is read by set_from_text.
std::optional<std::vector<PageRow>> parse_page_pair_list(std::string_view body);

// Reads and parses the file at `path` (named by it in the messages); a read failure
// gives the system's error text.
Result<std::vector<PairConfig>> read_pair_list(const std::string& path, std::vector<std::string>* warnings = nullptr);

// One row as a compact JSON object with the ten keys in the file's order, as the
// file and the web pages' pair lists write it. A non-finite number marks `w` failed.
void write_pair_row(json::Writer& w, const PairConfig& r);

// The file's text: compact rows, each on its own line after a tab, "]" alone on the
// last line, no final line end. Fails when a float is not finite (it has no JSON form).
Result<std::string> pair_list_text(const std::vector<PairConfig>& rows);

}  // namespace quolva

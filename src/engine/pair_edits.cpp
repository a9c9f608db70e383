/*
 * Reconciles an edited row with trading that happened after its page was loaded: the log of trades
 * supplies the wording, and the merge picks each field and builds the note.
 */
#include "engine/pair_edits.h"

#include <charconv>

namespace quolva {

void PairListRevisions::traded(const std::string& symbol, std::string what) {
  // Moved before the trade is stored, so a page loaded at 5 finds the next trade stamped 6, past
  // the `<=` test in traded_since.
  ++revision_;
  trades_.push_back(Trade{revision_, symbol, std::move(what)});
  // One push needs at most one pop; a pair whose trades have all dropped out gets merge_edit's
  // general wording.
  if (trades_.size() > kKeptTrades) trades_.pop_front();
}

std::string PairListRevisions::traded_since(int64_t revision, const std::string& symbol) const {
  std::string text;
  for (const Trade& t : trades_) {
    if (t.revision <= revision || t.symbol != symbol) continue;
    text += text.empty() ? t.what : ", then " + t.what;
  }
  return text;
}

std::optional<int64_t> parse_revision(std::string_view text) {
  int64_t revision = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), revision);
  // from_chars stops at the first character it can't use, so "12x" yields 12 and only the end
  // check rejects it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return revision;
}

MergedEdit merge_edit(const PairConfig& now, const PairConfig& edited, const DeliberateChanges& changed, bool stale,
                      const std::string& traded) {
  MergedEdit merged{edited, {}};
  if (!stale) return merged;
  PairConfig& row = merged.row;
  if (!changed.side) row.side = now.side;
  if (!changed.last_buy_price) row.last_buy_price = now.last_buy_price;
  if (!changed.last_sell_price) row.last_sell_price = now.last_sell_price;
  // Compared with the edit, not with `now`: a stale edit that already matches trading's values
  // loses nothing and gets no note.
  const bool kept = row.side != edited.side || row.last_buy_price != edited.last_buy_price ||
                    row.last_sell_price != edited.last_sell_price;
  if (kept) {
    merged.note = now.symbol() + (traded.empty() ? " changed its side or prices" : " " + traded) +
                  " since this page was loaded; its side and prices were kept";
  }
  return merged;
}

}  // namespace quolva

// Edits of the pair list against what trading did meanwhile. The pages (and scripts)
// edit rows they read some time before, while trading changes a row's side and last
// prices at every order and fill. An edit made on an older revision of the list must
// not undo that: it keeps each pair's side and last prices as they are now, unless
// the operator changed them on purpose, and takes the rest of the edit.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "engine/pair_list.h"

namespace quolva {

// The revision of the pair list: a number that every fill, every order that sets a
// price, every side change and every save or edit moves. A page sends back the
// revision it loaded; one that is not the current revision (or none at all, as a
// script sends) makes its edit stale. Also what trading did to each pair since a
// revision, for the note that tells the operator what was kept.
class PairListRevisions {
 public:
  int64_t current() const { return revision_; }
  // A save or an edit of the list.
  void moved() { ++revision_; }
  // Trading changed pair `symbol`'s side or a last price: `what` it did, such as
  // "sold at 2319.04". Moves the revision.
  void traded(const std::string& symbol, std::string what);
  // What trading did to `symbol` after `revision`, oldest first ("sold at 2319.04, then
  // bought at 2290.5"); empty when nothing is known.
  std::string traded_since(int64_t revision, const std::string& symbol) const;

 private:
  static constexpr size_t kKeptTrades = 256;  // enough for any page left open a while
  struct Trade {
    int64_t revision;
    std::string symbol;
    std::string what;
  };
  int64_t revision_ = 1;      // 0 is never current: a missing revision is stale
  std::deque<Trade> trades_;  // the latest kKeptTrades, oldest first
};

// An edit's revision as the request carries it ("revision"): nothing when absent or
// unreadable, which counts as stale.
std::optional<int64_t> parse_revision(std::string_view text);

// What an edit of one pair stores, and what it says about it.
struct MergedEdit {
  PairConfig row;
  // Empty, or the operator's note for a pair whose side or prices were kept:
  // "ETHUSDT sold at 2319.04 since this page was loaded; its side and prices were kept".
  std::string note;
};

// The one rule for an edit of a row that the list holds as `now` (trading's latest):
// a fresh edit (made on the current revision) stores `edited` as it is. A stale one
// stores `edited` with `now`'s side and last prices, except the fields the operator
// changed on purpose (`changed`), which are still applied. `traded` is what trading
// did to the pair since the edit's revision (PairListRevisions::traded_since), for the
// note, which is given only when something of the edit was kept back.
MergedEdit merge_edit(const PairConfig& now, const PairConfig& edited, const DeliberateChanges& changed, bool stale,
                      const std::string& traded);

}  // namespace quolva

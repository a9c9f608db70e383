// Where a JSON text breaks, said as an operator editing the file by hand can act on
// it: "line 4, column 3: expected ',' or '}'". Boost.JSON says only that a text is not
// JSON; the configuration readers call this once it has refused one. Pure functions:
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quolva::json {

struct SyntaxError {
  int line = 1;    // from 1
  int column = 1;  // from 1, in characters (UTF-8 sequences), a tab counting one
  std::string what;  // "expected ',' or '}'"

  // "line 4, column 3: expected ',' or '}'"
  std::string text() const;
};

// The first place where `text` is not one JSON value (RFC 8259, whitespace around it
// allowed), and what was expected there; nothing when it is one. Nesting deeper
// than `max_depth` is an error as well, as Boost.JSON's parser counts it.
std::optional<SyntaxError> find_syntax_error(std::string_view text, int max_depth = 32);

// Why a text that Boost.JSON refused with `parser_message` is not JSON: the place and
// what was expected there ("line 4, column 3: expected ',' or '}'"); for a limit of
// Boost.JSON's own (an exponent too large for it) its message at the place it stopped.
std::string not_json_text(std::string_view text, const std::string& parser_message);

// The key of `known` closest to `key` by edits (an insertion, a deletion, a change or
// two neighbours swapped each count one, letter case not at all), when it is close
// enough to be a misspelling of it: one edit for keys of up to four characters, two
// for longer ones. Empty when none is.
std::string nearest_key(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace quolva::json

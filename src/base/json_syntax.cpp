/*
 * Finds the first place where a text departs from the JSON grammar and words it as a line, a
 * column and what belonged there. Checker walks the text by recursive descent: value picks a
 * method by the next byte, and array and object call value again for what they hold. The methods
 * share one position, and a failure is recorded once and unwinds the whole walk, so the first
 * error is the one reported. not_json_text runs this check first and asks Boost.JSON for its
 * stopping place only when the grammar holds. Separately, nearest_key matches a misspelled key to
 * a known one by edit distance.
 */
#include "base/json_syntax.h"

#include <algorithm>
#include <cctype>

#include <boost/json/stream_parser.hpp>

namespace quolva::json {

namespace {

// A recursive reader of the JSON grammar that stops at the first byte it cannot take
// and says what it expected there. It builds nothing: Boost.JSON has parsed or
// refused the text already.
class Checker {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive the checker.
  Checker(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  std::optional<SyntaxError> run() {
    skip_space();
    if (at_end()) return fail("the file holds no JSON value");
    // Depth counts open containers: the outermost list or object is at depth 1, a bare text or
    // number at 0.
    if (!value(0)) return error_;
    skip_space();
    if (!at_end()) return fail("text after the end of the JSON value");
    return std::nullopt;
  }

  // The line and column of byte `at`.
  SyntaxError locate(size_t at) const {
    SyntaxError e;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++e.line;
        e.column = 1;
      } else if ((c & 0xc0) != 0x80) {
        ++e.column;  // continuation bytes belong to the character before
      }
    }
    return e;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // JSON allows just these four blanks; isspace would also let a form feed or vertical tab
  // through.
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Records the error at `at` (the current position by default) and returns false.
  bool fail_at(size_t at, std::string what) {
    // Leaves pos_ where it is. Callers return the false at once, so no later failure overwrites
    // this one.
    error_ = locate(at);
    error_->what = std::move(what);
    return false;
  }
  bool fail_bool(std::string what) { return fail_at(pos_, std::move(what)); }
  std::optional<SyntaxError> fail(std::string what) {
    fail_at(pos_, std::move(what));
    return error_;
  }

  // What a value position holds when it holds no value.
  bool no_value() {
    if (at_end()) return fail_bool("the file ends where a value belongs");
    const char c = peek();
    if (c == '\'') return fail_bool("expected a value; texts take double quotes \"...\"");
    if (c == ',' || c == ']' || c == '}') return fail_bool(std::string("expected a value before '") + c + "'");
    // Reached by bare words such as abc or True, and by words that begin like a literal but are
    // not one, such as nul.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      return fail_bool("expected a value; a text needs double quotes, and true, false and null are lower case");
    }
    return fail_bool("expected a value");
  }

  bool value(int depth) {
    if (at_end()) return no_value();
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: break;
    }
    if (peek() == '-' || std::isdigit(static_cast<unsigned char>(peek()))) return number();
    return no_value();
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past it. The byte after the word is not looked at: in "truex" the caller finds the x where
    // it expects a separator or the end.
    if (text_.substr(pos_, word.size()) != word) return no_value();
    pos_ += word.size();
    return true;
  }

  // Moves past a run of digits; false means there was none, and the caller then words the error.
  bool digits() {
    const size_t start = pos_;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    return pos_ > start;
  }

  bool number() {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return fail_at(start, "a number needs digits");
    // A leading zero stands alone: 0.5 and -0 pass, while 007 is refused at its first character
    // rather than at the second digit.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) {
        return fail_at(start, "a number cannot start with 0 followed by digits");
      }
    } else {
      digits();
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail_bool("expected digits after the decimal point");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail_bool("expected digits in the exponent");
    }
    return true;
  }

  // Serves values and object keys alike. On success pos_ is just past the closing quote.
  bool string() {
    const size_t start = pos_;
    ++pos_;  // the opening quote
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // The escape is taken whole, so an escaped quote cannot be mistaken for the closing one.
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) {
        return fail_bool(c == '\n' ? "a text ends at the line end without its closing '\"'"
                                   : "a control character inside a text (write it as an escape)");
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      ++pos_;
    }
    // Points at the opening quote, since the end of the file says nothing about which text was
    // left open.
    return fail_at(start, "this text is never closed with '\"'");
  }

  bool escape() {
    ++pos_;  // the backslash
    if (at_end()) return fail_bool("the file ends inside a text");
    const char c = peek();
    if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    if (c != 'u') return fail_at(pos_ - 1, std::string("\\") + c + " is no escape; write \\\\ for a backslash");
    // The backslash, so that errors in a pair of halves point at the start of the escape.
    const size_t start = pos_ - 1;
    unsigned unit = 0;
    if (!code_unit(unit)) return false;
    // UTF-16 halves: a leading one needs a trailing one right after it, and a trailing
    // one a leading one before it.
    const bool leading = unit >= 0xd800 && unit <= 0xdbff;
    const bool trailing = unit >= 0xdc00 && unit <= 0xdfff;
    if (trailing) return fail_at(start, "\\u escape of the second half of a character without its first");
    if (!leading) return true;
    if (text_.substr(pos_, 2) != "\\u") return fail_at(start, "\\u escape of half a character without its second half");
    ++pos_;
    unsigned second = 0;
    if (!code_unit(second)) return false;
    if (second < 0xdc00 || second > 0xdfff) {
      return fail_at(start, "\\u escape of half a character without its second half");
    }
    return true;
  }

  // The four hexadecimal digits after "\u" (the current position is the 'u').
  bool code_unit(unsigned& unit) {
    // `unit` must come in as 0, because each digit is shifted in from the right: 00e9 gives 0, 0,
    // 14, then 14 * 16 + 9 = 233. On success the position is just past the fourth digit.
    ++pos_;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end() || !std::isxdigit(static_cast<unsigned char>(peek()))) {
        return fail_bool("\\u needs four hexadecimal digits");
      }
      const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
      unit = unit * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10);
    }
    return true;
  }

  // Takes one multi-byte character. The position moves only after every test has passed, so each
  // error points at the lead byte.
  bool utf8_sequence() {
    const auto lead = static_cast<unsigned char>(peek());
    // The lead byte fixes the length. 0xc0 and 0xc1 could only begin overlong forms of ASCII, and
    // 0xf5 and up would lie past U+10FFFF, so these get 0, as does a stray continuation byte.
    const int length = lead >= 0xf0 && lead <= 0xf4   ? 4
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xc2 && lead <= 0xdf ? 2
                                                      : 0;
    // This length test must come before the loop and the look at the second byte, which index
    // ahead without a check of their own.
    if (length == 0 || pos_ + static_cast<size_t>(length) > text_.size()) {
      return fail_bool("a byte that is not UTF-8 inside a text");
    }
    for (int i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text_[pos_ + static_cast<size_t>(i)]) & 0xc0) != 0x80) {
        return fail_bool("a byte that is not UTF-8 inside a text");
      }
    }
    // No longer form than needed, no UTF-16 half, nothing past U+10FFFF.
    const auto second = static_cast<unsigned char>(text_[pos_ + 1]);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second > 0x8f)) {
      return fail_bool("a byte that is not UTF-8 inside a text");
    }
    pos_ += static_cast<size_t>(length);
    return true;
  }

  // True means the error is already recorded. With a limit of 32, the 33rd nested bracket is
  // refused at its own place, which also bounds the recursion.
  bool too_deep(int depth) {
    if (depth <= max_depth_) return false;
    fail_bool("lists and objects nested too deep");
    return true;
  }

  bool array(int depth) {
    if (too_deep(depth)) return false;
    ++pos_;
    skip_space();
    // An empty list is accepted only here, right after the bracket. In "[1,]" the loop asks for a
    // value after the comma and reports "expected a value before ']'".
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return fail_bool("the file ends inside a list: expected ',' or ']'");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_bool("expected ',' or ']'");
      ++pos_;
    }
  }

  bool object(int depth) {
    if (too_deep(depth)) return false;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail_bool("the file ends inside an object: expected a key in double quotes");
      if (peek() != '"') {
        // An empty object has returned above, so a closing brace here can only follow a comma.
        return fail_bool(peek() == '}' ? "expected a key in double quotes after ','"
                                       : "expected a key in double quotes");
      }
      if (!string()) return false;
      skip_space();
      if (at_end() || peek() != ':') return fail_bool("expected ':' after the key");
      ++pos_;
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return fail_bool("the file ends inside an object: expected ',' or '}'");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_bool("expected ',' or '}'");
      ++pos_;
    }
  }

  const std::string_view text_;
  const int max_depth_;
  // The next byte to read; never goes beyond the end of the text.
  size_t pos_ = 0;
  std::optional<SyntaxError> error_;
};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits from `a` to `b`, a swap of two neighbours counting one (optimal string
// alignment), without regard to letter case.
size_t edits(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; the
  // first row and column are pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // The last two characters are the same pair in swapped order. For "prot" and "port" this
      // holds at i = j = 3, where d[1][1] + 1 = 1 beats two changes, and the final result is 1.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string SyntaxError::text() const {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

std::optional<SyntaxError> find_syntax_error(std::string_view text, int max_depth) {
  return Checker(text, max_depth).run();
}

std::string not_json_text(std::string_view text, const std::string& parser_message) {
  // Uses the default depth limit, so nesting beyond it is already reported here.
  if (const auto error = find_syntax_error(text)) return error->text();
  // A limit of Boost.JSON's own (a number's exponent too large for it, nesting too
  // deep): its message, at the place it stopped.
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // Only the count of bytes taken is wanted; the reason comes from the caller in `parser_message`,
  // so `ec` is not read.
  const size_t stopped = parser.write_some(text.data(), text.size(), ec);
  // The depth limit of 0 has no effect, as locate only counts lines and columns.
  SyntaxError error = Checker(text, 0).locate(stopped);
  error.what = parser_message;
  return error.text();
}

std::string nearest_key(std::string_view key, const std::vector<std::string_view>& known) {
  // The length of the key as typed decides, not that of the candidate.
  const size_t allowed = key.size() <= 4 ? 1 : 2;
  std::string best;
  // Starts one above the allowance, so a candidate needing more edits than allowed can never win:
  // for "prot" the allowance is 1 and only 0 or 1 edits pass.
  size_t best_edits = allowed + 1;
  for (std::string_view candidate : known) {
    const size_t n = edits(key, candidate);
    // Strictly fewer, so among equally close keys the first in `known` is kept.
    if (n < best_edits) {
      best_edits = n;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace quolva::json

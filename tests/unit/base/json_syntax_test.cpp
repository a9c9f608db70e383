/*
 * Checks the messages an operator gets for a JSON file that cannot be read. find_syntax_error
 * returns nothing for valid text, and otherwise the first fault with its line and column.
 * not_json_text builds on it: the checker's fault is preferred, and the message handed in by the
 * parser is used when the checker finds none. nearest_key deals with text that parses but holds a
 * misspelt key. Boost.JSON is the measure for the faulty texts, so the checker is tested on input
 * the real parser refuses as well.
 */
#include "base/json_syntax.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quolva::json {
namespace {

// Hand edits as operators make them, with where the checker puts the fault and what it
// says there. Every text here is one Boost.JSON refuses too.
TEST(JsonSyntax, TheFirstFaultIsNamedByLineAndColumnWithWhatWasExpected) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The place given is where the reader has to look. A text broken by a line end is marked at that
  // end, but one never closed is marked at its opening quote. Where the input just stops, the
  // column is one past the last character, so the six characters of [{"a": give column 7. A tab
  // counts as one column.
  const Case cases[] = {
      {"[\n\t{\"a\":1}\n\t{\"b\":2}\n]", "line 3, column 2: expected ',' or ']'"},
      {"{\"api_key\": \"k\"\n \"web_password\": \"p\"}", "line 2, column 2: expected ',' or '}'"},
      {"[{\"a\":1,}]", "line 1, column 9: expected a key in double quotes after ','"},
      {"[1,]", "line 1, column 4: expected a value before ']'"},
      {"{\"a\" 1}", "line 1, column 6: expected ':' after the key"},
      {"{'a': 1}", "line 1, column 2: expected a key in double quotes"},
      {"[True]", "line 1, column 2: expected a value; a text needs double quotes, and true, false and null are lower case"},
      {"[buy]", "line 1, column 2: expected a value; a text needs double quotes, and true, false and null are lower case"},
      {"['x']", "line 1, column 2: expected a value; texts take double quotes \"...\""},
      {"{\"a\": \"x\n\"}", "line 1, column 9: a text ends at the line end without its closing '\"'"},
      {"[\"x]", "line 1, column 2: this text is never closed with '\"'"},
      {"[\"a\\q\"]", "line 1, column 4: \\q is no escape; write \\\\ for a backslash"},
      {"[01]", "line 1, column 2: a number cannot start with 0 followed by digits"},
      {"[1.]", "line 1, column 4: expected digits after the decimal point"},
      {"[-x]", "line 1, column 2: a number needs digits"},
      {"[1] x", "line 1, column 5: text after the end of the JSON value"},
      {"", "line 1, column 1: the file holds no JSON value"},
      {"  \n", "line 2, column 1: the file holds no JSON value"},
      {"[{\"a\":", "line 1, column 7: the file ends where a value belongs"},
      {"[1", "line 1, column 3: the file ends inside a list: expected ',' or ']'"},
      // Columns count characters, not bytes: "é" is two bytes.
      {"[\"é\" \"x\"]", "line 1, column 6: expected ',' or ']'"},
      {"[\"\xff\"]", "line 1, column 3: a byte that is not UTF-8 inside a text"},
      {"[\"\xed\xa0\x80\"]", "line 1, column 3: a byte that is not UTF-8 inside a text"},  // a UTF-16 half
      {"[\"\xfa\x9e\x98\"]", "line 1, column 3: a byte that is not UTF-8 inside a text"},  // no lead byte
      {"[\"\xe0\x80\xaf\"]", "line 1, column 3: a byte that is not UTF-8 inside a text"},  // overlong
      {"[\"\\ud800\"]", "line 1, column 3: \\u escape of half a character without its second half"},
      {"[\"\\udc00\"]", "line 1, column 3: \\u escape of the second half of a character without its first"},
      {"[\"\\ud800\\u0041\"]", "line 1, column 3: \\u escape of half a character without its second half"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With an error code the parser reports a refusal here instead of throwing, so the case can go
    // on to the checker.
    boost::system::error_code ec;
    (void)boost::json::parse(c.text, ec);
    EXPECT_TRUE(ec) << "Boost.JSON takes it: the case tests nothing";
    const auto error = find_syntax_error(c.text);
    // Stops the test when no fault was found, since the next line reads through the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), c.error);
  }
}

TEST(JsonSyntax, WholeJsonHasNoFaultAndTooDeepANestingIsOne) {
  for (const char* text : {"null", " [ ] ", "{\"a\":[1,-2.5e+3,true,false,null,{\"b\":\"\\u00e9\\n\"}]}", "\"é\"",
                           "\"\\ud83d\\ude00 \xf0\x9f\x98\x80\""}) {
    EXPECT_FALSE(find_syntax_error(text).has_value()) << text;
  }
  // Forty levels, of which the 33rd bracket is refused: 32 are allowed, which is also Boost.JSON's
  // default depth.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const auto error = find_syntax_error(deep);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "line 1, column 33: lists and objects nested too deep");
  // The checker's own finding replaces the vaguer message that was passed in.
  EXPECT_EQ(not_json_text("[1] x", "syntax error"), "line 1, column 5: text after the end of the JSON value");
  // A limit of the parser's own keeps its message, placed where it stopped.
  EXPECT_EQ(not_json_text("[1,\n 6222E22254344444]", "exponent overflow"), "line 2, column 16: exponent overflow");
}

TEST(NearestKey, AMisspellingNamesTheKeyAndAnythingFartherNothing) {
  // cur0 and cur1 are equally far from "cur", so the list's order decides and the first one is
  // named.
  const std::vector<std::string_view> keys = {"http_port", "https_port", "web_password", "noise", "cur0", "cur1"};
  // An empty answer means no suggestion. The closest key wins when several are near: https_prt is
  // one letter from https_port but two edits from http_port. The limit is tighter for short keys,
  // so cr, two edits from cur0, gets none.
  const std::pair<const char*, const char*> cases[] = {
      {"htpp_port", "http_port"},   // a letter mistyped
      {"web_pasword", "web_password"},
      {"HTTP_PORT", "http_port"},   // letter case does not count
      {"https_prt", "https_port"},
      {"nosie", "noise"},
      {"cur", "cur0"},              // short keys: one edit only
      {"cr", ""},
      {"password", ""},             // four letters short of web_password
      {"colour", ""},
  };
  for (const auto& [key, nearest] : cases) EXPECT_EQ(nearest_key(key, keys), nearest) << key;
}

}  // namespace
}  // namespace quolva::json

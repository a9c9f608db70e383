/*
 * Checks the pair list as text and as a file: the layout written to exchange.cfg, the reading of
 * what an operator typed, and the rows a web page sends with their values as texts. The file's
 * reader takes typed JSON and fails as a whole on the first fault, while the page's reader keeps
 * the list and names the failing key in each row. Edits by text go through set_from_text, which
 * refuses bad values, and clamp_settings, which raises low ones to their floors. The last tests
 * use a temporary directory to show that a replaced file is either the old or the new one, even
 * when the writer is killed.
 */
#include "../test_files.h"
#include "engine/pair_list.h"

#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quolva {
namespace {

namespace fs = std::filesystem;

// Each case below reads best as one line; these turn the results into a bool with
// the value or the error's text beside it.
bool parses(std::string_view text, std::vector<PairConfig>& rows, std::string& error) {
  auto parsed = parse_pair_list(text);
  // The comma expression stores the message and then yields false. rows is not touched on this
  // path, which the tests of failing input rely on.
  if (!parsed.ok()) return error = parsed.error().text, false;
  rows = std::move(parsed).value();
  return true;
}
// As parses, but from a file, so the error may also be the system's reason for not opening it.
bool reads(const std::string& path, std::vector<PairConfig>& rows, std::string& error) {
  auto read = read_pair_list(path);
  if (!read.ok()) return error = read.error().text, false;
  rows = std::move(read).value();
  return true;
}
// text is assigned only on success, so a caller can tell that a failed call wrote nothing.
bool text_of(const std::vector<PairConfig>& rows, std::string& text) {
  auto made = pair_list_text(rows);
  if (made.ok()) text = made.value();
  return made.ok();
}
// error keeps its old content on success; a test that calls this twice clears it in between where
// the text matters.
bool replaced(const std::string& path, std::string_view text, std::string& error) {
  auto done = replace_file_atomically(path, text);
  if (!done.ok()) error = done.error().text;
  return done.ok();
}

using test_files::read_all;
using test_files::write_all;
// Gives each test a directory of its own, so that counting its entries shows whether a temporary
// file was left behind.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir("quolva-cfg");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // A test may stop at a failed check while the directory is read-only, and its entries could
    // not be removed then.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

PairConfig sample_row() {
  PairConfig r;
  r.paused = true;
  r.base_asset = "btc";
  r.quote_asset = "USDT";
  r.side = "sell";
  r.last_buy_price = 0.1f;
  r.last_sell_price = 1.15f;
  r.min_profit_pct = 1.5f;
  r.noise_pct = 0.25f;
  r.buy_share_pct = 50;
  r.sell_share_pct = -7;
  return r;
}

// The expected text fixes the order of the keys, the tab before each row and the brackets on lines
// of their own. Floats appear in the shortest form that reads back to the same float: 0.1, not
// 0.100000001. The unset fields of the second row are written too, as false or 0.
TEST(ExchangeCfgLayout, TwoRowsOnTabIndentedLinesWithBracketsAlone) {
  PairConfig second;
  second.base_asset = "ETH";
  second.quote_asset = "BTC";
  second.side = "buy";
  second.last_buy_price = 102.1f;
  second.buy_share_pct = 100;
  std::string text;
  ASSERT_TRUE(text_of({sample_row(), second}, text));
  EXPECT_EQ(text,
            "[\n"
            "\t{\"disabled\":true,\"cur0\":\"btc\",\"cur1\":\"USDT\",\"progress\":\"sell\",\"buyvalue\":0.1,"
            "\"sellvalue\":1.15,\"profit\":1.5,\"noise\":0.25,\"amountbuy\":50,\"amountsell\":-7},\n"
            "\t{\"disabled\":false,\"cur0\":\"ETH\",\"cur1\":\"BTC\",\"progress\":\"buy\",\"buyvalue\":102.1,"
            "\"sellvalue\":0,\"profit\":0,\"noise\":0,\"amountbuy\":100,\"amountsell\":0}\n"
            "]");
}

TEST(ExchangeCfgLayout, EmptyListIsWrittenAsBracketsOnTwoLinesAndReadsBack) {
  std::string text;
  ASSERT_TRUE(text_of({}, text));
  EXPECT_EQ(text, "[\n]");
  // Both lists start with a row, so finding them empty proves that reading replaces the old
  // content instead of adding to it.
  std::vector<PairConfig> rows{sample_row()}, null_rows{sample_row()};
  std::string error;
  ASSERT_TRUE(parses(text, rows, error)) << error;
  EXPECT_TRUE(rows.empty());
  // A bare null counts as an empty list, whereas an empty text is an error.
  ASSERT_TRUE(parses("null", null_rows, error)) << error;
  EXPECT_TRUE(null_rows.empty());
}

// JSON has no way to write infinity, so the whole list is refused rather than written with a value
// that could not be read back.
TEST(ExchangeCfgLayout, NonFiniteFloatFailsAndLeavesOutputAlone) {
  PairConfig r = sample_row();
  r.min_profit_pct = std::numeric_limits<float>::infinity();
  std::string text = "untouched";
  EXPECT_FALSE(text_of({r}, text));
  EXPECT_EQ(text, "untouched");
}

TEST(ExchangeCfgRead, RoundTripGivesTheSameList) {
  PairConfig extreme = sample_row();
  // The largest finite float, a small one that needs an exponent, and both ends of the 32-bit
  // range have to survive the trip exactly.
  extreme.last_buy_price = 3.4028235e38f;
  extreme.last_sell_price = 1.5e-7f;
  extreme.buy_share_pct = INT32_MIN;
  extreme.sell_share_pct = INT32_MAX;
  // The quote, the backslash and the line break must be escaped in JSON; the other characters must
  // come back unchanged whether or not they are escaped.
  extreme.base_asset = "<&>\"\\\n";
  PairConfig plain;
  plain.base_asset = "ETH";
  plain.quote_asset = "BTC";
  plain.side = "buy";
  const std::vector<PairConfig> rows{sample_row(), plain, extreme};
  std::string text, error;
  ASSERT_TRUE(text_of(rows, text));
  std::vector<PairConfig> back;
  ASSERT_TRUE(parses(text, back, error)) << error;
  EXPECT_EQ(back, rows);
}

TEST(ExchangeCfgRead, OperatorEditedFileIsReadAndRewrittenInTheLayout) {
  // Keys match in any case and any order, unknown keys with nested values are skipped, and 50.0
  // passes as the whole number 50. The rewrite below puts the keys in the fixed order and drops
  // the unknown ones.
  const char* edited = R"(  [ { "AmountSell" : 10, "note": "mine", "CUR0":"bnb", "Cur1" : "usdt",
      "BuyValue": 0.1, "SELLVALUE": 1.15, "Progress": "buy", "extra": [1, {"x": null}],
      "amountbuy": 50.0 , "Disabled" : false, "profit": 2, "noise": 1e-7 } ]  )";
  std::vector<PairConfig> rows;
  std::string error, text;
  ASSERT_TRUE(parses(edited, rows, error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  // The comparison is exact: the text 0.1 must give the float nearest to it.
  EXPECT_EQ(rows[0].last_buy_price, 0.1f);
  ASSERT_TRUE(text_of(rows, text));
  EXPECT_EQ(text,
            "[\n\t{\"disabled\":false,\"cur0\":\"bnb\",\"cur1\":\"usdt\",\"progress\":\"buy\",\"buyvalue\":0.1,"
            "\"sellvalue\":1.15,\"profit\":2,\"noise\":1e-7,\"amountbuy\":50,\"amountsell\":10}\n]");
}

// The keys every row must hold: a row without them would trade nothing, or from a side
// nobody chose.
constexpr const char* kNamed = R"("cur0":"BTC","cur1":"USDT","progress":"buy")";

TEST(ExchangeCfgRead, MissingKeysLeaveDefaultsButTheCurrenciesAndTheSideAreNeeded) {
  std::vector<PairConfig> rows;
  std::string error;
  ASSERT_TRUE(parses(std::string("[{") + kNamed + "}]", rows, error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  // Apart from the three required keys, the row must equal a default PairConfig.
  PairConfig expected;
  expected.base_asset = "BTC";
  expected.quote_asset = "USDT";
  expected.side = "buy";
  EXPECT_EQ(rows[0], expected);

  // The checks run in the order cur0, cur1, progress: the third text lacks progress as well, but
  // the empty cur1 is what gets reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"cur1":"USDT","progress":"buy"}])", R"(row 1: "cur0" is missing; it must be a currency code in quotes, such as "BTC")"},
      {R"([{"cur0":"BTC","progress":"buy"}])", R"(row 1: "cur1" is missing; it must be a currency code in quotes, such as "BTC")"},
      {R"([{"cur0":"BTC","cur1":""}])", R"(row 1: "cur1" must name a currency, such as BTC; it is empty)"},
      {R"([{"cur0":"BTC","cur1":"USDT"}])", R"(row 1: "progress" is missing; it must be "buy" or "sell" (lower case))"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_FALSE(parses(text, rows, error)) << text;
    EXPECT_EQ(error, message);
  }
}

TEST(ExchangeCfgRead, WrongTypesOrValuesFailTheWholeFileWithAMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Rows count from 1, and messages name a key in lower case even if the file wrote amountSell.
  // The numbers sit just outside their ranges: 2147483648 is one above the largest 32-bit integer,
  // and 3.5e38 exceeds the largest float, about 3.4028e38. A value of the wrong type is not
  // converted, so "50" and 1 are refused where a number and a boolean are expected.
  const Case cases[] = {
      {R"([{"amountbuy": 50.5}])", R"(row 1: "amountbuy" must be a whole number within 32 bits, not 50.5)"},
      {R"([{}, {"amountSell": 2147483648}])",
       R"(row 2: "amountsell" must be a whole number within 32 bits, not 2147483648)"},
      {R"([{"amountbuy": -2147483649}])", R"(row 1: "amountbuy" must be a whole number within 32 bits, not -2147483649)"},
      {R"([{"amountbuy": 18446744073709551615}])",
       R"(row 1: "amountbuy" must be a whole number within 32 bits, not 18446744073709551615)"},
      {R"([{"amountbuy": "50"}])", R"(row 1: "amountbuy" must be a whole number within 32 bits, not "50")"},
      {R"([{"cur0": 5}])", R"(row 1: "cur0" must be a text in quotes, not 5)"},
      {R"([{"cur1": null}])", R"(row 1: "cur1" must be a text in quotes, not null)"},
      {R"([{"buyvalue": "0.1"}])", R"(row 1: "buyvalue" must be a number within single-precision range, not "0.1")"},
      {R"([{"profit": 3.5e38}])", R"(row 1: "profit" must be a number within single-precision range, not 3.5e+38)"},
      {R"([{"noise": -1e39}])", R"(row 1: "noise" must be a number within single-precision range, not -1e+39)"},
      {R"([{"disabled": 1}])", R"(row 1: "disabled" must be true or false, not 1)"},
      {R"([{"disabled": "true"}])", R"(row 1: "disabled" must be true or false, not "true")"},
      {R"([{"progress": ["buy"]}])", R"(row 1: "progress" must be a text in quotes, not a list)"},
      {R"([{"progress": "Buy"}])", R"(row 1: "progress" must be "buy" or "sell" (lower case), not "Buy")"},
      {R"([{}, {"progress": "hold"}])", R"(row 2: "progress" must be "buy" or "sell" (lower case), not "hold")"},
      {R"({"cur0": "BTC"})", R"(the pair list must be a JSON list [...] of pair objects, not an object)"},
      {R"([{}, 5])", R"(row 2 must be an object {...} with the pair's keys, not 5)"},
      {R"("x")", R"(the pair list must be a JSON list [...] of pair objects, not "x")"},
  };
  // Each case's rows hold the keys every row needs, before the case's own.
  auto named = [](std::string text) {
    // Puts the required keys after each opening brace. In [{}, {"amountSell": 1}] the first row
    // gets them without a comma, because a closing brace follows, and the second with one. The
    // search goes on behind the brace, and the inserted text holds no brace, so the loop ends.
    for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
      text.insert(at + 1, std::string(kNamed) + (text[at + 1] == '}' ? "" : ","));
    }
    return text;
  };
  for (const auto& c : cases) {
    std::vector<PairConfig> rows{sample_row()};
    std::string error;
    // Texts that are no list go in unchanged, since the outermost type is their fault. In a list,
    // a case's own cur0 or progress now stands second in its row, so a repeated key has to be
    // checked as well.
    const std::string text = c.text[0] == '[' ? named(c.text) : c.text;
    EXPECT_FALSE(parses(text, rows, error)) << text;
    EXPECT_EQ(error, c.error) << text;
    // The row put in beforehand is still there: a fault in the second row does not let the first
    // one through either.
    EXPECT_EQ(rows, std::vector<PairConfig>{sample_row()}) << "rows changed by " << text;
  }
}

TEST(ExchangeCfgRead, NotJsonFailsWithTheParserReason) {
  for (const char* text : {"", "[{]", "[{}] x", "[{\"cur0\": \"a\",}]"}) {
    std::vector<PairConfig> rows;
    std::string error;
    EXPECT_FALSE(parses(text, rows, error)) << text;
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(error.rfind("the pair list is not valid JSON: ", 0), 0u) << error;
  }
}

TEST(ExchangeCfgRead, ASyntaxErrorAndAKeyThatIsNoKeyNameThePlace) {
  std::vector<PairConfig> rows;
  std::string error;
  // Lines and columns count from 1. The third line starts with a tab and a space, so the quote
  // where a comma was expected is at column 3.
  EXPECT_FALSE(parses("[\n\t{\"cur0\":\"BTC\"\n\t \"cur1\":\"USDT\"}\n]", rows, error));
  EXPECT_EQ(error, "the pair list is not valid JSON: line 3, column 3: expected ',' or '}'");

  // Unknown keys do not fail the parse; they are gathered here, each with the file name passed in
  // and its row. proft is close enough to a real key to get a suggestion, colour is not, and Noise
  // matches a key and gives no warning.
  std::vector<std::string> warnings;
  auto parsed = parse_pair_list(std::string("[{") + kNamed + R"(,"proft":2,"Noise":1,"colour":"red"}])",
                                "config/exchange.cfg", &warnings);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed.value().at(0).noise_pct, 1) << "keys match without regard to case";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          R"(config/exchange.cfg row 1: "proft" is not a key of a pair; did you mean profit?)",
                          R"(config/exchange.cfg row 1: "colour" is not a key of a pair; it is ignored)"}));
}

TEST(ExchangeCfgRead, WholeAmountsInAnyNumberFormPass) {
  std::vector<PairConfig> rows;
  std::string error;
  // What counts is the value, not its spelling: 5e1 is the whole number 50, and the lowest 32-bit
  // integer is still in range.
  ASSERT_TRUE(parses(std::string("[{") + kNamed + R"(, "amountbuy": 50, "amountsell": 5e1}, {)" + kNamed +
                         R"(, "amountbuy": -2147483648}])",
                     rows, error))
      << error;
  EXPECT_EQ(rows[0].buy_share_pct, 50);
  EXPECT_EQ(rows[0].sell_share_pct, 50);
  EXPECT_EQ(rows[1].buy_share_pct, INT32_MIN);
}

// The pair page sends the same rows with every value a text.
TEST(PairPageRead, EachTextIsReadByItsKeysTypeAndNothingIsClamped) {
  // This reader is laxer around the rows than parse_pair_list: the x after the list does not
  // matter here, while the file's reader refuses it. The values of disabled and other are not
  // texts, but the page does not set those keys, so their types are not checked.
  const auto rows = parse_page_pair_list(
      R"([{"CUR0":"btc","cur1":"usdt","Progress":"sell","buyvalue":"0.1","sellvalue":"1.15","profit":"-2",)"
      R"("noise":"0.5","amountbuy":"0","amountsell":"+100","disabled":true,"other":5}, {"cur0":"eth","CUR0":null}] x)");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const PageRow& first = rows->at(0);
  EXPECT_EQ(first.failed_key, "");
  // The profit of -2 and the share of 0 lie below the floors of clamp_settings and still arrive as
  // sent, so clamping is a separate step after reading.
  PairConfig expected;
  expected.base_asset = "btc";
  expected.quote_asset = "usdt";
  expected.side = "sell";
  expected.last_buy_price = 0.1f;
  expected.last_sell_price = 1.15f;
  expected.min_profit_pct = -2;
  expected.noise_pct = 0.5f;
  expected.buy_share_pct = 0;
  expected.sell_share_pct = 100;
  EXPECT_EQ(first.config, expected) << "\"disabled\" is not the page's to set";
  EXPECT_EQ(rows->at(1).config.base_asset, "eth") << "null leaves the text as it was";
}

TEST(PairPageRead, TheFirstKeyInCheckOrderThatFailsNamesTheRow) {
  // Builds a row that is valid by itself and appends the case's members. A key given again there
  // comes later and replaces the good value, so each case spoils just what it names.
  auto body = [](const std::string& members) {
    return R"([{"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":"1","sellvalue":"2","profit":"1",)"
           R"("noise":"0.5","amountbuy":"10","amountsell":"20",)" + members + "}]";
  };
  struct Case {
    std::string body;
    const char* failed_key;
  };
  // The order of the checks, not of the text, picks the key: profit is reported before buyvalue,
  // and progress before amountsell, although both stand later in their rows. The row with three
  // keys fails at profit because a number that was not sent is no number.
  const Case cases[] = {
      {body(R"("other":"x")"), ""},
      {body(R"("cur0":"")"), "cur0"},  // whether it is listed is the caller's to check
      {body(R"("progress":"Buy")"), "progress"},
      {body(R"("progress":"")"), "progress"},
      {body(R"("buyvalue":"x","profit":"x")"), "profit"},
      {body(R"("profit":"")"), "profit"},
      {body(R"("PROFIT":null)"), ""},  // null leaves the text as it was
      {R"([{"cur0":"BTC","cur1":"USDT","progress":"buy"}])", "profit"},
      {body(R"("profit":"inf")"), "profit"},
      {body(R"("noise":"nan")"), "noise"},
      {body(R"("sellvalue":"1e39")"), "sellvalue"},
      {body(R"("amountbuy":"10.5")"), "amountbuy"},
      {body(R"("amountbuy":"2147483648")"), "amountbuy"},
      {body(R"("amountsell":"x","progress":"hold")"), "progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto rows = parse_page_pair_list(c.body);
    // A bad value does not refuse the list: the caller gets the row back together with the name of
    // the key.
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).failed_key, c.failed_key);
  }
}

// The one rule of each key's text, as the settings form and the pair table page send
// it: refused with the field and the reason, never read in part or replaced by 0.
TEST(PairFieldText, EachKeysRuleTakesOrRefusesTheTextWithItsReason) {
  struct Case {
    const char* key;
    const char* text;
    const char* reason;  // empty: taken
  };
  // The whole text has to be the number, so a leading space or a decimal comma is refused, the
  // comma with a hint of its own. A leading plus sign is allowed. inf and nan are refused as not
  // being numbers, while 1e39 is a number that is too large for a float. An unknown key is
  // refused, unlike disabled, which is accepted and ignored.
  const Case cases[] = {
      {"noise", "0.5", ""},
      {"noise", "+1e-3", ""},
      {"noise", ".5", ""},
      {"noise", "-3", ""},  // the floors are clamp_settings's
      {"noise", "abc", R"("noise" must be a number such as 1.5, not "abc")"},
      {"profit", "1,5", R"("profit" must be a number written with a point, such as 1.5, not "1,5")"},
      {"profit", "", R"("profit" must be a number such as 1.5; it is empty)"},
      {"profit", " 1", R"("profit" must be a number such as 1.5, not " 1")"},
      {"buyvalue", "1e39", R"("buyvalue" must be a number within single-precision range, not "1e39")"},
      {"sellvalue", "inf", R"("sellvalue" must be a number such as 1.5, not "inf")"},
      {"sellvalue", "nan", R"("sellvalue" must be a number such as 1.5, not "nan")"},
      {"amountbuy", "50", ""},
      {"amountbuy", "+100", ""},
      {"amountbuy", "10.5", R"("amountbuy" must be a whole number of percent, such as 50, not "10.5")"},
      {"amountsell", "2147483648", R"("amountsell" must be a whole number within 32 bits, not "2147483648")"},
      {"amountsell", "", R"("amountsell" must be a whole number of percent, such as 50; it is empty)"},
      {"progress", "sell", ""},
      {"progress", "Buy", R"("progress" must be "buy" or "sell" (lower case), not "Buy")"},
      {"progress", "", R"("progress" must be "buy" or "sell" (lower case), not empty)"},
      {"cur0", "eth", ""},
      {"cur1", "", R"("cur1" must name a currency, such as BTC; it is empty)"},
      {"disabled", "true", ""},  // not the pages' to set: ignored
      {"price", "1", R"("price" is not a key of a pair)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    PairConfig row = sample_row();
    const PairConfig before = row;
    // The returned text is the reason for the refusal, and an empty one means the value was taken.
    EXPECT_EQ(set_from_text(row, c.key, c.text), c.reason);
    if (*c.reason != '\0') {
      EXPECT_EQ(row, before) << "a refused text changed the row";
    }
  }
  // The table checks the answers; these lines check that a taken value reaches its field.
  PairConfig row = sample_row();
  ASSERT_EQ(set_from_text(row, "noise", "0.75"), "");
  EXPECT_EQ(row.noise_pct, 0.75f);
  ASSERT_EQ(set_from_text(row, "amountsell", "+100"), "");
  EXPECT_EQ(row.sell_share_pct, 100);
  ASSERT_EQ(set_from_text(row, "disabled", "false"), "");
  // The sample row is paused, and the accepted "false" has not changed that.
  EXPECT_TRUE(row.paused);
}

TEST(PairPageRead, TheRowsChangedTextNamesTheTradingFieldsChangedOnPurpose) {
  const auto rows = parse_page_pair_list(
      R"([{"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":"1","sellvalue":"2","profit":"1",)"
      R"("noise":"0.5","amountbuy":"10","amountsell":"20","changed":"progress, sellvalue,profit"}])");
  ASSERT_TRUE(rows.has_value());
  // The names in changed are separated by commas, with or without a space. profit is named too but
  // has no flag, because the flags cover the side and the two last prices.
  const DeliberateChanges& changed = rows->at(0).changed;
  EXPECT_TRUE(changed.side);
  EXPECT_FALSE(changed.last_buy_price);
  EXPECT_TRUE(changed.last_sell_price);
  // changed itself has to be a text; a JSON list of names refuses the whole body.
  EXPECT_FALSE(parse_page_pair_list(R"([{"cur0":"BTC","changed":["progress"]}])").has_value());
}

TEST(PairPageRead, AnythingButAListOfRowsOfTextsIsRefused) {
  // A JSON number or boolean under a key the page sets makes the body malformed, so there is no
  // list at all. That differs from a text with a bad value, which yields a row with its
  // failed_key.
  for (const char* body : {"", "null", R"({"cur0":"BTC"})", "[5]", R"([{"profit":1}])", R"([{"CUR1":false}])",
                           R"([{"cur0":"BTC"}, {"noise":[]}])", "[{"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_page_pair_list(body).has_value());
  }
  // An empty list is a valid answer and must stay distinct from a refused body.
  ASSERT_TRUE(parse_page_pair_list("[]").has_value());
  EXPECT_TRUE(parse_page_pair_list("[]")->empty());
  EXPECT_TRUE(parse_page_pair_list(R"([{"disabled":1}])").has_value()) << "a key the page does not set is ignored";
}

// The floors are 1 for the profit and both shares, and 0 for the noise and both last prices. A
// profit of 0 becomes 1, and a share of -7 becomes 1 as well.
TEST(PairSettings, EditsFromThePagesAreClampedToTheirFloors) {
  PairConfig row = sample_row();
  row.min_profit_pct = 0;
  row.noise_pct = -3;
  row.last_buy_price = -1;
  row.last_sell_price = -0.5f;
  row.buy_share_pct = 0;
  row.sell_share_pct = -7;
  clamp_settings(row);
  PairConfig expected = sample_row();
  expected.min_profit_pct = 1;
  expected.noise_pct = 0;
  expected.last_buy_price = 0;
  expected.last_sell_price = 0;
  expected.buy_share_pct = 1;
  expected.sell_share_pct = 1;
  EXPECT_EQ(row, expected);

  PairConfig kept = sample_row();
  // The sample's own share of -7 would be raised, so it is set above its floor first.
  kept.sell_share_pct = 30;
  PairConfig clamped = kept;
  clamp_settings(clamped);
  EXPECT_EQ(clamped, kept) << "values above their floors stay";
}

// The symbol is the base currency followed by the quote currency with nothing between them,
// whatever case the row was typed in.
TEST(PairSettings, TheSymbolIsBothCurrenciesUpperCased) {
  PairConfig row;
  row.base_asset = "bTc";
  row.quote_asset = "usdt";
  EXPECT_EQ(row.upper_base_asset(), "BTC");
  EXPECT_EQ(row.upper_quote_asset(), "USDT");
  EXPECT_EQ(row.symbol(), "BTCUSDT");
}

using ExchangeCfgFile = TempDir;

TEST_F(ExchangeCfgFile, ReplaceWritesTheTextKeepingTheFilesModeAndNoTempFileLeft) {
  const fs::path target = dir_ / "exchange.cfg";
  write_all(target, "old");
  // Mode 0600 stands in for one the operator chose. A file put in place by rename brings its own
  // mode, so the old one has to be carried over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  std::string error;
  ASSERT_TRUE(replaced(target.string(), "new text", error)) << error;
  EXPECT_EQ(read_all(target), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One entry means that just the target is left and the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

  std::vector<PairConfig> rows;
  std::string text;
  ASSERT_TRUE(text_of({sample_row()}, text));
  ASSERT_TRUE(replaced(target.string(), text, error)) << error;
  ASSERT_TRUE(reads(target.string(), rows, error)) << error;
  EXPECT_EQ(rows, std::vector<PairConfig>{sample_row()});
}

TEST_F(ExchangeCfgFile, FailedReplaceLeavesTheOldFileAndSaysWhy) {
  const fs::path target = dir_ / "exchange.cfg";
  write_all(target, "old");
  std::string error;
  // The directory itself is missing, so there is nowhere to create the new file.
  EXPECT_FALSE(replaced((dir_ / "missing" / "exchange.cfg").string(), "new", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

  if (::geteuid() != 0) {  // root writes into read-only directories anyway
    // Without write permission on the directory no file can be created or renamed in it, even
    // though the target itself is writable.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    // Cleared so that the message of the first failure cannot stand in for the second.
    error.clear();
    EXPECT_FALSE(replaced(target.string(), "new", error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    fs::permissions(dir_, fs::perms::owner_all);
  }
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(ExchangeCfgFile, FailedRenameRemovesTheTempFile) {
  // A non-empty directory in the target's place: everything succeeds up to the rename.
  const fs::path target = dir_ / "exchange.cfg";
  // A regular file cannot be renamed over a directory, so the failure comes after the temporary
  // file has been written, when there is something to clean up.
  fs::create_directory(target);
  write_all(target / "keep", "old");
  std::string error;
  EXPECT_FALSE(replaced(target.string(), "new", error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  EXPECT_EQ(read_all(target / "keep"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(ExchangeCfgFile, ReadOfMissingFileGivesTheSystemError) {
  std::vector<PairConfig> rows;
  std::string error;
  EXPECT_FALSE(reads((dir_ / "none.cfg").string(), rows, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A process killed while replacing the file leaves the old or the new text, never a mix.
TEST_F(ExchangeCfgFile, KilledWriterLeavesOldOrNewFileWhole) {
  const fs::path target = dir_ / "exchange.cfg";
  std::string old_text;
  ASSERT_TRUE(text_of({sample_row()}, old_text));
  // 32 MiB of spaces between brackets is still a valid, empty list, so the read at the end of each
  // attempt must succeed whichever version survived.
  const std::string new_text = "[\n" + std::string(32 << 20, ' ') + "\n]";
  int killed_old = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    write_all(target, old_text);
    // The child writes one byte to this pipe just before it starts replacing. The parent waits for
    // that byte, so the kill cannot come before the child is running.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the exit handlers and static destructors it
    // inherited from the test process.
    if (child == 0) {
      ::close(ready[0]);
      ::write(ready[1], "x", 1);
      std::string error;
      replaced(target.string(), new_text, error);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // read blocks until the byte arrives. If the child died first, it would return 0, as the
    // parent has closed its own writing end, and the test would stop here instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // waitpid has returned, so the child is gone and nothing can change the file during this read.
    const std::string now = read_all(target);
    EXPECT_TRUE(now == old_text || now == new_text) << "torn file of " << now.size() << " bytes";
    // Counts the attempts in which the kill came before the rename; the number is recorded but not
    // checked, because it depends on timing.
    if (now == old_text) ++killed_old;
    std::vector<PairConfig> rows;
    std::string error;
    EXPECT_TRUE(reads(target.string(), rows, error)) << error;
  }
  // With 32 MiB to write the kill lands before the rename nearly always; the check
  // above holds either way.
  RecordProperty("killed_before_rename", killed_old);
}

}  // namespace
}  // namespace quolva

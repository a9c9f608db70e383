/*
 * Exercises the filling of page templates, HTML escaping and the lookup of built-in page files by
 * name.
 */
#include "web/page_fill.h"

#include <gtest/gtest.h>

#include "base/html.h"
#include "web/pages.h"

namespace quolva::web {
namespace {

TEST(PageFill, PlaceholdersTakeTheirValuesAndUnfilledDataFieldsAnEmptyLiteral) {
  struct Case {
    const char* text;
    const char* filled;
  };
  // Web_curr_json has no value and becomes a pair of quotes, so a script that reads it still
  // parses, while Website_url becomes nothing inside its attribute's own quotes.
  const Case cases[] = {
      {"a {{.Web_json}} b", "a \"x\" b"},
      {"{{.Web_curr_json}}", "\"\""},
      {"<a href=\"{{.Website_url}}\">", "<a href=\"\">"},
      {"{{.Web_json}}{{.Web_json}}", "\"x\"\"x\""},
      {"open {{.Web_json", "open {{.Web_json"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_page(c.text, {{"Web_json", "\"x\""}}), c.filled) << c.text;
}

TEST(PageFill, HtmlEscapeCoversTheFiveSpecialCharacters) {
  EXPECT_EQ(html_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
}

TEST(PageFiles, EveryPageIsCompiledInWithItsPlaceholders) {
  for (const char* name : {"login.html", "dashboard.html", "exchange.html", "update.html", "bbstyle.css"}) {
    EXPECT_FALSE(page_file(name).empty()) << name;
  }
  EXPECT_NE(page_file("dashboard.html").find("{{.Web_json}}"), std::string_view::npos);
  EXPECT_NE(page_file("exchange.html").find("{{.Web_curr_json}}"), std::string_view::npos);
  // An unknown name gives an empty view, which is how a caller tells that there is no such page.
  EXPECT_TRUE(page_file("missing.html").empty());
}

}  // namespace
}  // namespace quolva::web

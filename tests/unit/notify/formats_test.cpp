// How each target writes a message: values escaped for its markup, long texts split,
// and the shape each service expects.
#include "notify/formats.h"

#include "base/html.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quolva::notify {
namespace {

// These tests turn a Message into posts or lines and read the result back as the service would:
// JSON bodies are parsed, and plain texts are searched directly. fill_with_pair gives the same
// fill with a pair of the test's choice, so text full of markup can be pushed through each format.
// For split texts the parts are checked one by one against the limit, then joined again to show
// that the cuts lost nothing.
Message fill_with_pair(std::string pair, bool paper = false) {
  Message m;
  m.kind = EventKind::kFill;
  m.paper = paper;
  m.time_ms = 1700000000123;
  m.add("pair", std::move(pair)).add("side", "sell").add("quantity", "0.5").add("price", "101.25");
  return m;
}

// Parsing throws on a body that is not valid JSON, and as_object on one that is not an object, so
// either fails the test.
boost::json::object body_of(const Post& post) { return boost::json::parse(post.body).as_object(); }
std::string text_member(const Post& post, const char* key) {
  return std::string(body_of(post).at(key).as_string());
}

// Telegram refuses a text whose markup it cannot parse: every '<' must open or close
// one of our own tags, and every '&' must start an entity.
void expect_telegram_markup_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const std::string_view rest = text.substr(i);
      EXPECT_TRUE(rest.starts_with("<b>") || rest.starts_with("</b>")) << text;
    } else if (text[i] == '&') {
      // A cut through an entity is caught here too: a part ending in "&am" matches none of the
      // four.
      const std::string_view rest = text.substr(i);
      EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                  rest.starts_with("&quot;"))
          << "at " << i << ": " << text.substr(i, 12);
    }
  }
}

std::size_t utf16_units(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) add nothing, so each character counts once, at its lead byte.
    // A lead byte from 0xf0 up starts a four-byte character, which takes a surrogate pair: C3 A9
    // counts 1, F0 9F 93 88 counts 2.
    if ((c & 0xc0) != 0x80) n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}

TEST(TelegramFormat, MarkupInValuesIsEscapedAndTheBodyIsHtmlMode) {
  // The pair contains the very tags the formatter writes for its title, so they must arrive as
  // text and not as bold.
  Message m = fill_with_pair("<b>BTC&USDT</b>", true);
  m.add("error", "Filter failure: <NOTIONAL> & \"more\"");
  const auto posts = telegram_posts(m, "-100123");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = body_of(posts[0]);
  EXPECT_EQ(body.at("chat_id").as_string(), "-100123");
  EXPECT_EQ(body.at("parse_mode").as_string(), "HTML");
  EXPECT_EQ(body.at("disable_web_page_preview").as_bool(), true);
  const std::string text(body.at("text").as_string());
  expect_telegram_markup_valid(text);
  EXPECT_NE(text.find("pair: &lt;b&gt;BTC&amp;USDT&lt;/b&gt;"), std::string::npos) << text;
  EXPECT_NE(text.find("error: Filter failure: &lt;NOTIONAL&gt; &amp; &quot;more&quot;"), std::string::npos) << text;
  EXPECT_NE(text.find("<b>Quolva: Fill [paper trading]</b>"), std::string::npos) << text;
  EXPECT_EQ(posts[0].content_type, "application/json");
}

TEST(TelegramFormat, LongTextsAreSplitIntoValidPartsWithinTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
  };
  // Each case forces another kind of cut: between lines, between entities of one line, and between
  // characters. 5000 '&' grow to 25000 characters once escaped, and 3000 four-byte characters make
  // 6000 units, so a limit applied before escaping or to code points would fail.
  const Case cases[] = {
      {"many short lines", std::vector<std::string>(900, "abc&<>")},
      {"one line of entities", {std::string(5000, '&')}},
      {"one line of four-byte characters", {[] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\xF0\x9F\x93\x88";  // U+1F4C8, two UTF-16 units
         return s;
       }()}},
  };
  for (const Case& c : cases) {
    Message m;
    m.kind = EventKind::kPairError;
    for (const std::string& v : c.values) m.add("e", v);
    const auto posts = telegram_posts(m, "1");
    EXPECT_GT(posts.size(), 1u) << c.what;
    std::string joined;
    for (const Post& post : posts) {
      const std::string text = text_member(post, "text");
      EXPECT_LE(utf16_units(text), kTelegramLimit_characters) << c.what;
      expect_telegram_markup_valid(text);
      joined += text;
    }
    // Nothing is lost in the cuts: every escaped value is there, in order.
    std::string expected;
    // No line breaks are put in here, and they are stripped from the joined parts below, because a
    // cut may fall at a line's end. The values hold none themselves, so nothing lost is hidden.
    for (const std::string& v : c.values) expected += "e: " + html_escape(v);
    std::string joined_without_breaks;
    // Starts after the title, whose closing tag is 4 characters long. A title repeated in later
    // parts would break the comparison.
    for (char ch : joined.substr(joined.find("</b>") + 4)) {
      if (ch != '\n') joined_without_breaks += ch;
    }
    EXPECT_EQ(joined_without_breaks, expected) << c.what;
  }
}

TEST(TelegramFormat, SplitCutsNeverLandInsideAnEntityOrACharacter) {
  // A line of 10 units cut at every limit that can hold an entity.
  const std::string line = "a&amp;\xC3\xA9\\*b";
  for (std::size_t limit = 5; limit <= 11; ++limit) {
    const auto parts = split_lines({line}, limit);
    std::string joined;
    for (const std::string& part : parts) {
      EXPECT_FALSE(part.empty()) << limit;
      // C3 is the first byte of the two-byte character, so a part ending in it has cut the
      // character in half.
      EXPECT_NE(part.back(), '\xC3') << limit;
      if (part.find('&') != std::string::npos) {
        EXPECT_NE(part.find(';', part.find('&')), std::string::npos) << limit;
      }
      // A part ending in a backslash would leave the star in the next part without its escape.
      EXPECT_FALSE(part.ends_with("\\")) << limit << " " << part;
      joined += part;
    }
    EXPECT_EQ(joined, line) << limit;
  }
}

TEST(WebhookFormats, EachServiceGetsItsShapeWithValuesEscapedForIt) {
  Message m = fill_with_pair("<@everyone> *BTC*&USDT", true);
  m.lost_before = 3;

  const auto json = webhook_posts(m, WebhookFormat::kJson);
  ASSERT_EQ(json.size(), 1u);
  const auto own = body_of(json[0]);
  EXPECT_EQ(own.at("source").as_string(), "quolva");
  EXPECT_EQ(own.at("event").as_string(), "fill");
  EXPECT_EQ(own.at("title").as_string(), "Fill");
  EXPECT_EQ(own.at("paper").as_bool(), true);
  EXPECT_EQ(own.at("time_ms").as_int64(), 1700000000123);
  EXPECT_EQ(own.at("lost_before").as_int64(), 3);
  // The fields hold the value unescaped once parsed. Escapes in the JSON text are undone by the
  // parser, which is why the check for '<' below searches the raw body.
  EXPECT_EQ(own.at("fields").at("pair").as_string(), "<@everyone> *BTC*&USDT");
  EXPECT_EQ(own.at("fields").at("price").as_string(), "101.25");
  EXPECT_NE(std::string(own.at("text").as_string()).find("3 earlier notifications were lost"), std::string::npos);
  EXPECT_EQ(json[0].body.find('<'), std::string::npos) << "our JSON escapes < > &";

  const auto discord = webhook_posts(m, WebhookFormat::kDiscord);
  ASSERT_EQ(discord.size(), 1u);
  const auto d = body_of(discord[0]);
  const std::string content(d.at("content").as_string());
  // Each doubled backslash in this literal is one in the text. '&' stays as it is for Discord,
  // while Slack's text escapes '&', '<' and '>' and leaves the stars.
  EXPECT_NE(content.find("pair: \\<\\@everyone\\> \\*BTC\\*&USDT"), std::string::npos) << content;
  // An empty list tells Discord to notify nobody, whatever mentions the text contains.
  EXPECT_TRUE(d.at("allowed_mentions").at("parse").as_array().empty());
  EXPECT_NE(content.find("paper trading"), std::string::npos);

  const auto slack = webhook_posts(m, WebhookFormat::kSlack);
  ASSERT_EQ(slack.size(), 1u);
  const std::string slack_text = text_member(slack[0], "text");
  EXPECT_NE(slack_text.find("pair: &lt;@everyone&gt; *BTC*&amp;USDT"), std::string::npos) << slack_text;
  EXPECT_NE(slack_text.find("paper trading"), std::string::npos);

  const auto ntfy = webhook_posts(m, WebhookFormat::kNtfy);
  ASSERT_EQ(ntfy.size(), 1u);
  EXPECT_EQ(ntfy[0].content_type, "text/plain; charset=utf-8");
  EXPECT_NE(ntfy[0].body.find("pair: <@everyone> *BTC*&USDT"), std::string::npos) << ntfy[0].body;
  EXPECT_NE(ntfy[0].body.find("3 earlier notifications were lost"), std::string::npos);
  // The body is only text here, so the title and the paper mark travel as headers.
  EXPECT_EQ(ntfy[0].headers, (std::vector<std::string>{"Title: Quolva: Fill", "Tags: quolva,paper"}));
}

TEST(WebhookFormats, DiscordTextsOverItsLimitAreSplit) {
  Message m;
  m.kind = EventKind::kDailySummary;
  // The lines are 21 to 23 characters long, 4490 in all before line breaks.
  for (int i = 0; i < 200; ++i) m.add("pair " + std::to_string(i), "profit 0.0123");
  const auto posts = webhook_posts(m, WebhookFormat::kDiscord);
  ASSERT_GT(posts.size(), 1u);
  std::string all;
  for (const Post& post : posts) {
    const std::string content = text_member(post, "content");
    EXPECT_LE(utf16_units(content), kDiscordLimit_characters);
    // The added line break completes a line that ends exactly at a cut, so the searches below find
    // it.
    all += content + "\n";
  }
  EXPECT_NE(all.find("pair 0: profit 0.0123\n"), std::string::npos);
  EXPECT_NE(all.find("pair 199: profit 0.0123\n"), std::string::npos);
}

TEST(PlainText, SaysWhetherItIsPaperTradingAndWhatWasLost) {
  Message m = fill_with_pair("ETHBTC");
  EXPECT_EQ(plain_lines(m).front(), "Quolva: Fill");
  m.paper = true;
  m.lost_before = 1;
  const auto lines = plain_lines(m);
  EXPECT_EQ(lines[0], "Quolva: Fill [paper trading]");
  // The loss comes between the title and the fields, and one lost message takes the singular.
  EXPECT_EQ(lines[1], "1 earlier notification was lost");
  EXPECT_EQ(lines[2], "pair: ETHBTC");
}

}  // namespace
}  // namespace quolva::notify

// The lines of a recording: what the writer writes, the reader reads back, in this
// form and the older one; a line that is not of the form is skipped, never read in
// part.
#include "engine/record_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quolva {
namespace {

// A price counts as plain only when it is digits with at most one point that has digits on both
// sides. Anything else, signed and exponent forms included, is kept behind a "~" with bytes such
// as the comma, the blank, the newline and "%" written as %XX. So "1,5" becomes "~1%2C5", and a
// price can't break a line into the wrong fields.
TEST(RecordPriceText, PlainDecimalsLoseTheirTrailingZerosAndAnyOtherTextIsKeptEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42569.10000000", "42569.1"}, {"100", "100"},     {"100.00", "100"},       {"0.00012300", "0.000123"},
      {"0", "0"},                    {"abc", "~abc"},    {"1,5", "~1%2C5"},       {"", "~"},
      {"-", "~-"},                   {" 1", "~%201"},    {"1e5", "~1e5"},         {"-1.5", "~-1.5"},
      {".5", "~.5"},                 {"5.", "~5."},      {"1\n2", "~1%0A2"},      {"%", "~%25"},
  };
  for (const auto& [price, text] : cases) {
    EXPECT_EQ(record_price_text(price), text) << price;
    // Read back through a depth line, the price is the same number (or the same text).
    RecordLineWriter writer;
    // The reader has to see a header first, or it would take the lines for the older form. It
    // takes lines without their newline, so the header is cut to the length of kRecordHeader.
    RecordLineReader reader;
    (void)reader.read(writer.header().substr(0, kRecordHeader.size()));
    // The "-" stands for a side without prices. A symbol's first depth event gives two lines, the
    // "S" line that assigns its index and then the event itself, which is why the text is split
    // below.
    const std::string lines = writer.depth(1, 2, "BTCUSDT", text, "-");
    const size_t first_end = lines.find('\n');
    EXPECT_FALSE(reader.read(std::string_view(lines).substr(0, first_end)));  // the symbol's line
    // Of the 2 taken off the length, one is the newline that ends the symbol's line and the other
    // the newline that ends the event's.
    const auto record = reader.read(std::string_view(lines).substr(first_end + 1, lines.size() - first_end - 2));
    ASSERT_TRUE(record) << lines;
    ASSERT_EQ(record->event.bids.size(), 1u);
    // Writing the price that was read once more must give the same text. This holds for both
    // kinds: "42569.1" stays as it is, and "abc", read from "~abc", is escaped again.
    EXPECT_EQ(record_price_text(record->event.bids[0].price), text);
    if (text.starts_with('~')) {
      // Only an escaped price comes back byte for byte. A plain one has lost its trailing zeros,
      // so "100.00" is read as "100" and can't be compared with the original.
      EXPECT_EQ(record->event.bids[0].price, price);
    }
    EXPECT_TRUE(record->event.asks.empty());
  }
}

// Gives one entry for each line that ends in a newline; a rest without one is dropped. Headers and
// symbol lines give an empty entry just as bad lines do, so a caller tells them apart by
// skipped().
std::vector<std::optional<Record>> read_lines(RecordLineReader& reader, const std::string& text) {
  std::vector<std::optional<Record>> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(reader.read(std::string_view(text).substr(start, end - start)));
  return out;
}

TEST(RecordLines, WhatIsWrittenIsReadBackWithEachMembersOwnSymbols) {
  RecordLineWriter writer;
  std::string text = writer.header();
  text += writer.depth(1, 1000, "BTCUSDT", "42000.5", "42001");
  // other() is static and needs no symbol table, as the symbol is inside the payload. The sequence
  // numbers come from the caller, so both kinds of line share one count.
  text += RecordLineWriter::other(2, 1001, RecordKind::kPause, R"({"p":0,"s":"BTC USDT","paused":true})");
  text += writer.depth(3, 1002, "ODD SYMBOL/1", "-", "7");
  text += writer.depth(4, 1003, "BTCUSDT", "42000.4", "42001");
  // A second member (a reopened file) has a symbol table of its own.
  text += writer.header();
  // After the second header the indexes start at 0 again, so ETHUSDT gets the 0 that BTCUSDT had
  // before. A reader that kept its old table would name the wrong symbol here.
  text += writer.depth(5, 1004, "ETHUSDT", "2000", "2001");
  RecordLineReader reader;
  const auto read = read_lines(reader, text);
  std::vector<Record> records;
  for (const auto& r : read)
    if (r) records.push_back(*r);
  ASSERT_EQ(records.size(), 5u) << text;
  EXPECT_EQ(reader.skipped(), 0);
  EXPECT_FALSE(reader.older_form());
  EXPECT_EQ(records[0].event.symbol, "BTCUSDT");
  EXPECT_EQ(records[0].event.bids[0].price, "42000.5");
  EXPECT_EQ(records[1].kind, RecordKind::kPause);
  EXPECT_EQ(records[1].json, R"({"p":0,"s":"BTC USDT","paused":true})") << "a payload keeps its blanks";
  EXPECT_EQ(records[2].event.symbol, "ODD SYMBOL/1");
  EXPECT_TRUE(records[2].event.bids.empty());
  EXPECT_EQ(records[3].event.symbol, "BTCUSDT");
  EXPECT_EQ(text.find("S 0 BTCUSDT"), text.rfind("S 0 BTCUSDT")) << "a symbol's line once a member";
  EXPECT_EQ(records[4].event.symbol, "ETHUSDT");
  EXPECT_NE(text.find("S 0 ETHUSDT"), std::string::npos);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].seq, int64_t(i) + 1);
    EXPECT_EQ(records[i].time_ms, 1000 + int64_t(i));
  }
}

TEST(RecordLines, ALineNotOfTheFormIsSkippedAndCounted) {
  const std::vector<std::string> bad = {
      "S 2 BTCUSDT",               // an index out of turn
      "S 0 ",                      // no symbol
      "1 1000 5 1 2",              // a symbol index not given
      "1 1000 0 1",                // a depth line without its ask
      "1 1000 0 1,5 2",            // a price that is neither plain nor escaped
      "1 1000 0 ~%G1 2",           // an escape that is no byte
      "x 1000 0 1 2",              // no sequence number
      "1 1000 spell {}",           // an unknown tag
      "1 1000",                    // nothing after the time
      "",
  };
  for (const std::string& line : bad) {
    // Each bad line gets a new reader, so the count of 1 belongs to that line alone.
    RecordLineReader reader;
    (void)reader.read(kRecordHeader);
    (void)reader.read("S 0 BTCUSDT");
    EXPECT_FALSE(reader.read(line)) << line;
    EXPECT_EQ(reader.skipped(), 1) << line;
    // The good line uses index 0, so it also shows that a refused symbol line left the table as it
    // was.
    EXPECT_TRUE(reader.read("2 1000 0 1 2")) << "the next good line after " << line;
  }
}

TEST(RecordingLine, RefusesWhatIsNotAnEvent) {
  for (const char* bad : {"", "1 BTCUSDT 7 1:2", "x BTCUSDT 7 1:2 3:4", "1 BTCUSDT 7 1:2 3", "1 BTCUSDT 7 :2 3:4",
                          "1 BTCUSDT 7 1:2 3:4 extra", "1 BTCUSDT 7 1:2, 3:4"})
    EXPECT_FALSE(parse_recording_line(bad).ok()) << bad;
  // In this form a line is the time, the symbol, the event's id, the bids and the asks, with
  // levels as price:quantity joined by commas. Unlike the newer depth line it keeps every level
  // and its quantity.
  const exchange::DepthEvent event{"BTCUSDT", 7, {{"1", "0.5"}, {"0.9", "12"}}, {{"2", "1.25"}}};
  auto line = recording_line(event, 42);
  EXPECT_EQ(line, "42 BTCUSDT 7 1:0.5,0.9:12 2:1.25");
  EXPECT_TRUE(parse_recording_line(line).ok());
}

TEST(RecordLines, TheOlderFormIsReadWhenNoHeaderCameFirst) {
  RecordLineReader reader;
  const auto record = reader.read("1734220800000 BTCUSDT 7 43210.57:0.5,43210.5:12 43211.01:1.25");
  ASSERT_TRUE(record);
  EXPECT_TRUE(reader.older_form());
  // The older form has no sequence numbers, so 0 marks a record without one.
  EXPECT_EQ(record->seq, 0);
  EXPECT_EQ(record->time_ms, 1734220800000);
  ASSERT_EQ(record->event.bids.size(), 2u);
  EXPECT_EQ(record->event.bids[1].qty, "12");
}

TEST(RecordFileNames, TellTheirStartAndForm) {
  // Having the form of a name and having a start are separate answers: a 13th month still counts
  // as a recording but has no start. A name with only a date starts at midnight UTC, and 09:30:00
  // is 34200000 ms after that.
  const std::vector<std::tuple<std::string, bool, std::optional<int64_t>>> cases = {
      {"rec-20241215-093000.gz", true, 1734255000000},
      {"rec-20241215-000000.gz", true, 1734220800000},
      {"depth-20241215.gz", true, 1734220800000},
      {"rec-20241315-000000.gz", true, std::nullopt},  // no 13th month
      {"rec-2024.gz", false, std::nullopt},
      {"notes.txt", false, std::nullopt},
      {"exchangeinfo.json", false, std::nullopt},
  };
  for (const auto& [name, is_recording, start] : cases) {
    EXPECT_EQ(is_record_file_name(name), is_recording) << name;
    EXPECT_EQ(record_file_start_ms(name), start) << name;
  }
  // The name holds whole seconds, so the 123 ms are dropped.
  EXPECT_EQ(record_file_name(1734255000123), "rec-20241215-093000.gz");
}

}  // namespace
}  // namespace quolva

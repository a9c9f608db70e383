/*
 * Records order book events into one gzip file per UTC day and reads them back, checking that
 * symbols, ids and the price and quantity texts survive unchanged. The tests also cover the size
 * limit that removes old days, a write that fails, a file cut in half, and the text form of a
 * single event. Recorders are mostly kept in an inner scope, because the files are read or counted
 * only after the recorder is destroyed and its output finished.
 */
#include "engine/depth_recording.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay1 = 1734220800000;  // 2024-12-15 00:00:00 UTC
constexpr int64_t kDay_ms = 86400000;

// Always two bids and one ask. The second bid is fixed, and the id can be varied to tell events
// apart.
exchange::DepthEvent event(const char* symbol, const char* bid, const char* ask, int64_t id = 7) {
  return exchange::DepthEvent{symbol, id, {{bid, "0.5"}, {"0.9", "12"}}, {{ask, "1.25"}}};
}

class DepthRecording : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::make_temp_dir("quolva-recording"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::vector<std::string> stops_;
};

TEST_F(DepthRecording, EventsComeBackWholePerUtcDayAcrossReopenedFiles) {
  {
    DepthRecorder recorder(dir_.string(), 1 << 30, [&](const std::string& why) { stops_.push_back(why); });
    recorder.record(event("BTCUSDT", "30000.01", "30000.02"), kDay1 + 5);
    recorder.flush();  // the next event opens the file again: a second gzip member
    // The last millisecond of the day still belongs to the first file; the event one millisecond
    // later starts the next. This event has no bids, so the empty side is tested as well.
    recorder.record(exchange::DepthEvent{"ETHUSDT", 8, {}, {{"2000", "1"}}}, kDay1 + kDay_ms - 1);
    recorder.record(event("BTCUSDT", "30001", "30002"), kDay1 + kDay_ms);
  }
  EXPECT_TRUE(stops_.empty());
  // Reading must go on past the end of the first gzip member, or the second event would be
  // missing.
  auto first = read_recording((dir_ / "depth-20241215.gz").string());
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_EQ(first.value().size(), 2u);
  const RecordedEvent& e = first.value()[0];
  EXPECT_EQ(e.time_ms, kDay1 + 5);
  EXPECT_EQ(e.event.symbol, "BTCUSDT");
  EXPECT_EQ(e.event.last_update_id, 7);
  ASSERT_EQ(e.event.bids.size(), 2u);
  EXPECT_EQ(e.event.bids[1].price, "0.9");
  EXPECT_EQ(e.event.bids[1].qty, "12");
  EXPECT_EQ(e.event.asks[0].qty, "1.25");
  EXPECT_TRUE(first.value()[1].event.bids.empty());  // an empty side survives
  auto second = read_recording((dir_ / "depth-20241216.gz").string());
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second.value().size(), 1u);
  EXPECT_EQ(second.value()[0].event.bids[0].price, "30001");
}

TEST_F(DepthRecording, OldestDaysGoFirstToKeepUnderTheLimitButNeverTheCurrentDay) {
  const std::string filler(4000, 'x');
  for (const char* name : {"depth-20241212.gz", "depth-20241213.gz", "depth-20241214.gz"})
    test_files::write_all(dir_ / name, filler);
  test_files::write_all(dir_ / "notes.txt", filler);  // not a recording: never touched
  {
    // Three old files of 4000 bytes make 12000, over the limit of 9000. Without the oldest, 8000
    // remain, which leaves room for today's single event, so only one day goes. If notes.txt
    // counted towards the total, a second day would have to go as well.
    DepthRecorder recorder(dir_.string(), 9000, nullptr);
    recorder.record(event("BTCUSDT", "1", "2"), kDay1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "depth-20241212.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "depth-20241213.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "depth-20241214.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "depth-20241215.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));

  // A limit smaller than today's file alone still keeps today.
  {
    DepthRecorder recorder(dir_.string(), 1, nullptr);
    recorder.record(event("BTCUSDT", "1", "2"), kDay1 + 1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "depth-20241214.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "depth-20241215.gz"));
}

TEST_F(DepthRecording, AFailedWriteStopsTheRecordingOnceAndSaysWhy) {
  // The day's file leads to a device that is always full; a write reaches it at
  // the first flush, a second of events in.
  fs::create_symlink("/dev/full", dir_ / "depth-20241215.gz");
  DepthRecorder recorder(dir_.string(), 1 << 30, [&](const std::string& why) { stops_.push_back(why); });
  // Events are one second apart because output is held back until a flush, so the first call need
  // not fail. The bound of five keeps the loop from running forever if the error never shows.
  for (int64_t second = 0; second < 5 && !recorder.stopped(); ++second)
    recorder.record(event("BTCUSDT", "1", "2"), kDay1 + second * 1000);
  EXPECT_TRUE(recorder.stopped());
  // Belongs to the next day, so a recorder that was still working would create a second file,
  // which is looked for below.
  recorder.record(event("BTCUSDT", "1", "2"), kDay1 + kDay_ms);  // ignored from now on
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].rfind("Recording stopped: ", 0), 0u) << stops_[0];
  EXPECT_NE(stops_[0].find("depth-20241215.gz"), std::string::npos) << stops_[0];
  EXPECT_FALSE(fs::exists(dir_ / "depth-20241216.gz"));

  // A directory that is not there fails at the first open.
  std::vector<std::string> missing;
  DepthRecorder nowhere((dir_ / "absent").string(), 1 << 30, [&](const std::string& why) { missing.push_back(why); });
  nowhere.record(event("BTCUSDT", "1", "2"), kDay1);
  EXPECT_EQ(missing.size(), 1u);
}

TEST_F(DepthRecording, AFileCutShortGivesTheEventsBeforeTheCut) {
  {
    DepthRecorder recorder(dir_.string(), 1 << 30, nullptr);
    // The ids count up from 0, so after the cut each event's id must equal its index: what is read
    // is an unbroken beginning, with nothing skipped or garbled.
    for (int i = 0; i < 2000; ++i) recorder.record(event("BTCUSDT", "30000", "30001", i), kDay1 + i);
  }
  const fs::path path = dir_ / "depth-20241215.gz";
  const std::string whole = test_files::read_all(path);
  // Half of the compressed bytes leaves the gzip stream without its end, which the reader must
  // take as the end of the data and not as an error.
  test_files::write_all(path, whole.substr(0, whole.size() / 2));
  auto cut = read_recording(path.string());
  ASSERT_TRUE(cut.ok());
  ASSERT_GT(cut.value().size(), 0u);
  EXPECT_LT(cut.value().size(), 2000u);
  for (size_t i = 0; i < cut.value().size(); ++i) ASSERT_EQ(cut.value()[i].event.last_update_id, int64_t(i));
}

TEST(RecordingLine, RefusesWhatIsNotAnEvent) {
  // In turn: nothing at all, no ask side, a time that is no number, a level without a quantity,
  // one without a price, a field too many, and a comma with no level after it.
  for (const char* bad : {"", "1 BTCUSDT 7 1:2", "x BTCUSDT 7 1:2 3:4", "1 BTCUSDT 7 1:2 3", "1 BTCUSDT 7 :2 3:4",
                          "1 BTCUSDT 7 1:2 3:4 extra", "1 BTCUSDT 7 1:2, 3:4"})
    EXPECT_FALSE(parse_recording_line(bad).ok()) << bad;
  auto line = recording_line(event("BTCUSDT", "1", "2"), 42);
  // Time, symbol, id, bids and asks are separated by spaces, the levels of a side by commas, and
  // price and quantity by a colon.
  EXPECT_EQ(line, "42 BTCUSDT 7 1:0.5,0.9:12 2:1.25");
  EXPECT_TRUE(parse_recording_line(line).ok());
}

TEST(RecordedExchangeInfo, ReadsBackWhatWasSaved) {
  exchange::ExchangeInfo info{{{"BTCUSDT", "TRADING", "BTC", "USDT",
                                {{"LOT_SIZE", {{"minQty", "0.00001000"}, {"stepSize", "0.00001000"}}},
                                 {"NOTIONAL", {{"minNotional", "5.00000000"}}}}}}};
  // Five different numbers, so that two places swapped in writing or reading would show.
  info.symbols[0].places = {6, 7, 2, 5, 4};
  const fs::path dir = test_files::make_temp_dir("quolva-info");
  test_files::write_all(dir / "info.json", exchange_info_json(info));
  auto back = read_exchange_info_file((dir / "info.json").string());
  fs::remove_all(dir);
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_EQ(back.value().symbols.size(), 1u);
  const auto& s = back.value().symbols[0];
  EXPECT_EQ(s.base_asset, "BTC");
  ASSERT_EQ(s.filters.size(), 2u);
  EXPECT_EQ(s.filters[0].get("stepSize"), "0.00001000");
  EXPECT_EQ(s.filters[1].get("minNotional"), "5.00000000");
  EXPECT_EQ(s.places, (exchange::AmountPlaces{6, 7, 2, 5, 4})) << "the ledger of a replay writes the same places";
}

}  // namespace
}  // namespace quolva

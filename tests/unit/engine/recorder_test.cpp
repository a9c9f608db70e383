// The recording as the Recorder writes it: what goes in comes back in order, one file
// an hour and one per start, within the hours and bytes kept, and a write that fails
// stops it once, saying why.
#include "engine/recorder.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "base/clock.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kHour1 = 1734220800000;  // 2024-12-15 00:00:00 UTC
constexpr int64_t kHour_ms = 3600000;

// The second bid, 0.9, is there to be dropped: the Recorder keeps only the first price of each
// side, and the tests check that one bid comes back.
exchange::DepthEvent event(const char* symbol, const char* bid, const char* ask) {
  return exchange::DepthEvent{symbol, 7, {{bid, "0.5"}, {"0.9", "12"}}, {{ask, "1.25"}}};
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::make_temp_dir("quolva-recording"); }
  void TearDown() override { fs::remove_all(dir_); }

  // The defaults set no limit that these tests could reach: 1 GiB, and a keep_ms of 0, which
  // leaves age out of it, since files of an earlier start are expected to stay.
  RecorderSettings settings(int64_t keep_bytes = int64_t{1} << 30, int64_t keep_ms = 0) {
    RecorderSettings s;
    s.dir = dir_.string();
    s.keep_bytes = keep_bytes;
    s.keep_ms = keep_ms;
    // The callback writes into the fixture, so a Recorder must not outlive the test. The tests
    // look at stops_ only after the Recorder's block has ended.
    s.on_stop = [this](const std::string& why) { stops_.push_back(why); };
    return s;
  }
  // A file that can't be read fails the test but gives an empty list, so the caller goes on to its
  // own size check instead of using a value that isn't there.
  std::vector<Record> records_of(const std::string& name) {
    auto file = read_record_file((dir_ / name).string());
    EXPECT_TRUE(file.ok()) << name;
    return file.ok() ? file.value().records : std::vector<Record>{};
  }

  fs::path dir_;
  std::vector<std::string> stops_;
};

TEST_F(Recording, RecordsComeBackInOrderOneFileAnHourAndOnePerStart) {
  {
    // The Recorder lives in a block of its own because its end finishes the file; the records are
    // read only after that.
    Recorder recorder(settings());
    recorder.other(RecordKind::kStart, R"({"version":"v","paper":false,"ledger":"ledger"})", kHour1 + 5);
    recorder.depth(event("BTCUSDT", "30000.01000000", "30000.02"), kHour1 + 10);
    recorder.depth(exchange::DepthEvent{"ETHUSDT", 8, {}, {{"2000", "1"}}}, kHour1 + 20);
    recorder.other(RecordKind::kPause, R"({"p":0,"s":"BTCUSDT","paused":true})", kHour1 + 30);
    recorder.depth(event("BTCUSDT", "30001", "30002"), kHour1 + kHour_ms);  // a new hour: a new file
  }
  {
    Recorder again(settings());  // a new start: a file of its own, numbered from 1 again
    // The new file is named after its first record, at 01:01:00, so it does not collide with
    // rec-20241215-010000.gz from the first start, although both belong to the same hour.
    again.depth(event("ETHUSDT", "1999", "2001"), kHour1 + kHour_ms + 60000);
  }
  EXPECT_TRUE(stops_.empty());
  const auto first = records_of("rec-20241215-000000.gz");
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].kind, RecordKind::kStart);
  EXPECT_EQ(first[0].seq, 1);
  EXPECT_EQ(first[1].kind, RecordKind::kDepth);
  EXPECT_EQ(first[1].seq, 2);
  EXPECT_EQ(first[1].time_ms, kHour1 + 10);
  EXPECT_EQ(first[1].event.symbol, "BTCUSDT");
  // Only the first price of each side is kept, in plain decimals without trailing zeros.
  ASSERT_EQ(first[1].event.bids.size(), 1u);
  EXPECT_EQ(first[1].event.bids[0].price, "30000.01");
  EXPECT_EQ(first[1].event.asks[0].price, "30000.02");
  EXPECT_TRUE(first[2].event.bids.empty());  // an empty side survives
  EXPECT_EQ(first[2].event.symbol, "ETHUSDT");
  EXPECT_EQ(first[3].kind, RecordKind::kPause);
  EXPECT_EQ(first[3].json, R"({"p":0,"s":"BTCUSDT","paused":true})");

  const auto second = records_of("rec-20241215-010000.gz");
  ASSERT_EQ(second.size(), 1u);
  // The numbers run on from one hour's file to the next: four records went into the first, so this
  // is 5. Only a new Recorder begins at 1 again.
  EXPECT_EQ(second[0].seq, 5);
  EXPECT_EQ(second[0].event.bids[0].price, "30001");  // its own symbol table
  const auto restarted = records_of("rec-20241215-010100.gz");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].seq, 1);
  EXPECT_EQ(restarted[0].event.symbol, "ETHUSDT");
  EXPECT_EQ(record_files_in(dir_.string()).size(), 3u);
}

TEST_F(Recording, AFlushMakesEverythingReadableWhileTheRecordingGoesOn) {
  Recorder recorder(settings());
  for (int i = 0; i < 100; ++i) recorder.depth(event("BTCUSDT", "1", "2"), kHour1 + i);
  // The Recorder is still alive here, so it must be the flush, not the end of the recording, that
  // brings the records to the file.
  ASSERT_TRUE(recorder.flush(std::chrono::seconds(5)));
  EXPECT_EQ(records_of("rec-20241215-000000.gz").size(), 100u);
  // The number is that of the last depth event, here the 100th record. The pass recorded next sets
  // it to 0 and not to 101.
  EXPECT_EQ(recorder.current_event(), 100);
  recorder.other(RecordKind::kPass, "{}", kHour1 + 200);
  EXPECT_EQ(recorder.current_event(), 0) << "a pass's calls belong to no depth event";
}

TEST_F(Recording, ASnapshotIsDueAtTheFirstEventOfEachHourUnlessOneWasRecorded) {
  Recorder recorder(settings());
  // Asking changes the answer: a true marks the hour as served, although nothing was recorded in
  // between. So it should be asked once for an event, and a true must be followed by a snapshot.
  EXPECT_TRUE(recorder.snapshot_due(kHour1));
  EXPECT_FALSE(recorder.snapshot_due(kHour1 + 1000));
  // Recording a state serves its hour in the same way, so a pass that has just written one does
  // not cause a second.
  recorder.other(RecordKind::kState, "{}", kHour1 + kHour_ms);  // a pass's snapshot in the new hour
  EXPECT_FALSE(recorder.snapshot_due(kHour1 + kHour_ms + 1));
  EXPECT_TRUE(recorder.snapshot_due(kHour1 + 2 * kHour_ms));
}

TEST_F(Recording, OldestFilesGoFirstToKeepWithinTheBytesAndHoursButNeverTheCurrentFile) {
  const std::string filler(4000, 'x');
  for (const char* name : {"depth-20241212.gz", "rec-20241213-000000.gz", "rec-20241214-000000.gz"})
    test_files::write_all(dir_ / name, filler);
  test_files::write_all(dir_ / "notes.txt", filler);  // not a recording: never touched
  {
    // Three recordings of 4000 bytes make 12000, over the 9000 allowed. Without the oldest there
    // are 8000, which leaves room for the small new file. notes.txt is not counted either; with
    // its 4000 bytes another recording would have had to go.
    Recorder recorder(settings(9000));
    recorder.depth(event("BTCUSDT", "1", "2"), kHour1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "depth-20241212.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "rec-20241213-000000.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "rec-20241214-000000.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "rec-20241215-000000.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));

  // A file last written before the hours kept goes, whatever the bytes.
  const struct utimbuf long_ago {1000000000, 1000000000};
  // Age goes by the time of the last write, not by the date in the name. This file is set back to
  // 2001, while the one named a day earlier was written just now and stays.
  ASSERT_EQ(::utime((dir_ / "rec-20241214-000000.gz").c_str(), &long_ago), 0);
  {
    // The limit on bytes is wide again, so only the 48 hours can remove a file here.
    Recorder recorder(settings(int64_t{1} << 30, 48 * kHour_ms));
    recorder.depth(event("BTCUSDT", "1", "2"), wall_clock_ms());
  }
  EXPECT_FALSE(fs::exists(dir_ / "rec-20241214-000000.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "rec-20241213-000000.gz")) << "written just now: within the hours";

  // Bytes fewer than the file being written alone still keep it.
  {
    // With 1 byte allowed, every older recording must go and even the new file is over the limit.
    // It stays because it is being written.
    Recorder recorder(settings(1));
    recorder.depth(event("BTCUSDT", "1", "2"), kHour1 + 5 * kHour_ms);
  }
  EXPECT_TRUE(fs::exists(dir_ / "rec-20241215-050000.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "rec-20241213-000000.gz"));
}

TEST_F(Recording, AFailedWriteStopsTheRecordingOnceAndSaysWhy) {
  // The hour's file leads to a device that is always full; a write reaches it at the
  // first flush.
  fs::create_symlink("/dev/full", dir_ / "rec-20241215-000000.gz");
  {
    Recorder recorder(settings());
    // The times stay within one hour, so each round goes to the same full device. The loop ends as
    // soon as the failure is noticed and gives up after five rounds.
    for (int64_t second = 0; second < 5 && !recorder.stopped(); ++second) {
      recorder.depth(event("BTCUSDT", "1", "2"), kHour1 + second * 1000);
      (void)recorder.flush(std::chrono::seconds(5));
    }
    EXPECT_TRUE(recorder.stopped());
    // After a stop a flush reports false, so a caller can't take the records for written.
    EXPECT_FALSE(recorder.flush(std::chrono::seconds(1)));
    recorder.depth(event("BTCUSDT", "1", "2"), kHour1 + kHour_ms);  // ignored from now on
  }
  ASSERT_EQ(stops_.size(), 1u);
  // rfind with position 0 finds the text only at the very start, so this checks how the message
  // begins.
  EXPECT_EQ(stops_[0].rfind("Recording stopped: ", 0), 0u) << stops_[0];
  EXPECT_NE(stops_[0].find("rec-20241215-000000.gz"), std::string::npos) << stops_[0];
  EXPECT_FALSE(fs::exists(dir_ / "rec-20241215-010000.gz"));

  // A folder that is not there fails at the first open.
  std::vector<std::string> missing;
  RecorderSettings nowhere = settings();
  nowhere.dir = (dir_ / "absent").string();
  nowhere.on_stop = [&](const std::string& why) { missing.push_back(why); };
  {
    Recorder recorder(nowhere);
    // The one event is enough to stop the recording, and it must be reported once here as well.
    recorder.depth(event("BTCUSDT", "1", "2"), kHour1);
  }
  EXPECT_EQ(missing.size(), 1u);
}

TEST_F(Recording, AFileCutShortGivesTheRecordsBeforeTheCut) {
  {
    Recorder recorder(settings());
    for (int i = 0; i < 2000; ++i) recorder.depth(event("BTCUSDT", "30000", "30001"), kHour1 + i);
  }
  const fs::path path = dir_ / "rec-20241215-000000.gz";
  const std::string whole = test_files::read_all(path);
  // Half of the compressed bytes are kept, so the cut falls inside the data and the end of the
  // gzip stream is missing, as after a crash.
  test_files::write_all(path, whole.substr(0, whole.size() / 2));
  const auto cut = records_of("rec-20241215-000000.gz");
  // How many records survive depends on the compression, so only the bounds are checked: some, but
  // not all 2000. The loop then shows that they run from 1 without a gap.
  ASSERT_GT(cut.size(), 0u);
  EXPECT_LT(cut.size(), 2000u);
  for (size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i].seq, int64_t(i) + 1);
}

TEST_F(Recording, TheExchangeInformationIsWrittenBesideOnlyWhenItChanged) {
  Recorder recorder(settings());
  exchange::ExchangeInfo info{{{"BTCUSDT", "TRADING", "BTC", "USDT", {}}}};
  ASSERT_TRUE(recorder.save_exchange_info(info).ok());
  const fs::path path = dir_ / kRecordedExchangeInfo;
  ASSERT_TRUE(fs::exists(path));
  // With the file gone, a second save that wrote anything would bring it back. It also shows that
  // the comparison is with what this Recorder saved last, not with the file on disk.
  fs::remove(path);
  ASSERT_TRUE(recorder.save_exchange_info(info).ok());
  EXPECT_FALSE(fs::exists(path)) << "the same information again is not written again";
  // One changed status is enough to count as new information.
  info.symbols[0].status = "BREAK";
  ASSERT_TRUE(recorder.save_exchange_info(info).ok());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace quolva

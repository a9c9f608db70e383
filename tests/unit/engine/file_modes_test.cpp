// What the daemon makes on disk is its owner's alone whatever the umask it was started
// with: the ledger's folder and files, the order journal, an hour's recording and the
// console's sessions. What is there already keeps its mode.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "engine/recorder.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "web/sessions.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

// Falls in mid-December 2026, so a ledger row with this time belongs in 2026.csv in any time zone.
// The recording's expected name is computed from the same value.
constexpr int64_t kFill_ms = 1797377400123;  // 2026-12-15

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. A path that
// cannot be read gives 0, which matches no mode expected here, so a file that was never made fails
// the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the process's umask for its lifetime.
class UmaskFor {
 public:
  // umask() sets the new mask and returns the old one in the same call, which is the only copy the
  // destructor has to restore.
  explicit UmaskFor(mode_t mask) : before_(::umask(mask)) {}
  ~UmaskFor() { ::umask(before_); }

 private:
  const mode_t before_;
};

LedgerRow fill_row() {
  LedgerRow r;
  r.time_ms = kFill_ms;
  r.pair = "BTC/USDT";
  r.quantity = Decimal::parse("0.01000000").value();
  r.price = Decimal::parse("41000.50").value();
  r.client_order_id = "qv-1";
  return r;
}

TEST(FileModes, WhatTheDaemonMakesIsTheOwnersAloneWhateverTheUmask) {
  struct Maker {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    std::vector<std::pair<std::string, mode_t>> made;  // relative path, mode
  };
  const Maker makers[] = {
      {"the ledger",
       [](const fs::path& dir) {
         Ledger ledger((dir / "ledger").string(), false);
         const Status appended = ledger.append(fill_row());
         // A failed ASSERT here returns from the lambda only; the mode checks after make() still
         // run.
         ASSERT_TRUE(appended.ok()) << appended.error().text;
       },
       {{"ledger", 0700}, {"ledger/2026.csv", 0600}}},
      {"the order journal",
       [](const fs::path& dir) {
         OrderJournal journal((dir / "orders.journal").string());
         ASSERT_TRUE(journal.record({"qv-a", 0, "BTCUSDT", Side::kBuy, Side::kBuy, 100.5f, "0.1"}).ok());
       },
       {{"orders.journal", 0600}}},
      {"an hour's recording",
       [](const fs::path& dir) {
         RecorderSettings settings;
         settings.dir = dir.string();
         settings.on_stop = [](const std::string& why) { ADD_FAILURE() << why; };
         Recorder recorder(settings);
         recorder.depth(exchange::DepthEvent{"BTCUSDT", 7, {{"100", "1"}}, {{"101", "1"}}}, kFill_ms);
         EXPECT_TRUE(recorder.flush(std::chrono::seconds(5)));
       },
       {{record_file_name(kFill_ms), 0600}}},
      {"the console's sessions",
       [](const fs::path& dir) {
         Log log;
         web::Sessions sessions((dir / "sessions").string(), log);
         sessions.open("a-long-web-password", 1'800'000'000);
         (void)sessions.create("192.0.2.7", 1'800'000'000);
       },
       {{"sessions", 0600}}},
  };
  // 0000 takes nothing away, so a file created with 0666 would show as such; under 0022 it would
  // show 0644. 0077 alone would hide that, as it strips the group and other bits itself.
  for (const mode_t mask : {0000, 0022, 0027, 0077}) {
    const UmaskFor umask(mask);
    for (const Maker& maker : makers) {
      // to_string prints decimal, so the mask is split into octal digits: 0027 gives 0, 2 and 7,
      // shown as 0027.
      SCOPED_TRACE(std::string(maker.name) + " under umask 0" + std::to_string(mask >> 6) +
                   std::to_string((mask >> 3) & 7) + std::to_string(mask & 7));
      // A new directory for each maker and mask, so every file is created under the mask being
      // tested.
      const fs::path dir = test_files::make_temp_dir("quolva-modes");
      ASSERT_FALSE(dir.empty());
      maker.make(dir);
      for (const auto& [relative, mode] : maker.made) {
        EXPECT_EQ(mode_of(dir / relative), mode) << relative;
      }
      fs::remove_all(dir);
    }
  }
}

// An operator's chmod of the ledger stays: a folder and a file that are there keep
// their modes as rows are added.
TEST(FileModes, TheLedgerThatIsThereKeepsItsModes) {
  const fs::path dir = test_files::make_temp_dir("quolva-modes");
  ASSERT_FALSE(dir.empty());
  fs::create_directory(dir / "ledger");
  // Set by chmod because the umask does not affect it; 0750 differs from the 0700 a new folder
  // gets.
  ASSERT_EQ(::chmod((dir / "ledger").c_str(), 0750), 0);
  Ledger ledger((dir / "ledger").string(), false);
  ASSERT_TRUE(ledger.append(fill_row()).ok());
  // The file exists only after the first append, so its mode can be changed only now. The second
  // row has the same time and goes to the same file.
  ASSERT_EQ(::chmod((dir / "ledger/2026.csv").c_str(), 0640), 0);
  LedgerRow second = fill_row();
  second.client_order_id = "qv-2";
  ASSERT_TRUE(ledger.append(second).ok());
  EXPECT_EQ(mode_of(dir / "ledger"), 0750u);
  EXPECT_EQ(mode_of(dir / "ledger/2026.csv"), 0640u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quolva

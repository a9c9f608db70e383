// The files the daemon keeps, each written under libquolva_file_trace.so and then
// rebuilt in every crash state a power cut could leave: once a write's call has
// returned, its effect is in every state; before, the file still reads as the old
// or the new one. The program runs itself again under the recording when started
// without it.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "archive_maker.h"
#include "base/files.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "spawn.h"
#include "trace.h"
#include "update/untar.h"

namespace {

namespace fs = std::filesystem;
using power_cut::CrashState;
using power_cut::Trace;
using power_cut::Tree;

std::string file_in(const Tree& tree, const std::string& name, bool* present = nullptr) {
  const auto it = tree.names.find(name);
  if (present) *present = it != tree.names.end();
  return it == tree.names.end() ? "" : tree.nodes[static_cast<size_t>(it->second)].content;
}

// A folder of the recorded root for one test, the trace from the test's start on,
// and marks around the calls under test.
class CrashStates : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::getenv("QUOLVA_FILE_TRACE_ROOT");
    trace_path_ = std::getenv("QUOLVA_FILE_TRACE");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = info->name();
    dir_ = root_ + "/" + name_;
    fs::create_directories(dir_);
    std::error_code ec;
    from_ = fs::exists(trace_path_, ec) ? fs::file_size(trace_path_, ec) : 0;
    std::string error;
    auto tree = power_cut::read_tree(root_, inodes_, error);
    ASSERT_TRUE(tree.has_value()) << error;
    start_ = std::move(*tree);
  }

  // Appends a mark to the trace, as the recording writes its records.
  void mark(const std::string& label) {
    std::ofstream out(trace_path_, std::ios::app | std::ios::binary);
    out << "M " << ::getpid() << " " << label.size() << "\n" << label;
  }

  // The trace since the test began, and the index of the mark `label`.
  void load() {
    std::string error;
    ASSERT_TRUE(trace_.load(trace_path_, from_, root_, start_, inodes_, error)) << error;
  }
  size_t mark_index(const std::string& label) const {
    for (size_t i = 0; i < trace_.ops().size(); ++i) {
      if (trace_.ops()[i].kind == power_cut::OpKind::kMark && trace_.ops()[i].data == label) return i;
    }
    ADD_FAILURE() << "no mark " << label;
    return 0;
  }

  // Calls `check` with every crash state of every point from `first` to `last`.
  void for_each_state(size_t first, size_t last, const std::function<void(const Tree&, const CrashState&)>& check) {
    std::mt19937_64 random(7);
    for (size_t point = first; point <= last; ++point) {
      for (int round = 0; round < 4; ++round) {
        for (const CrashState& state : trace_.states_at(point, random)) {
          SCOPED_TRACE("crash point " + std::to_string(point) + ", " + state.variant);
          check(trace_.build(state), state);
        }
      }
    }
  }

  std::string rel(const std::string& name) const { return name_ + "/" + name; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string root_, trace_path_, name_, dir_;
  size_t from_ = 0;
  Tree start_;
  std::map<std::pair<dev_t, ino_t>, int> inodes_;
  Trace trace_;
};

TEST_F(CrashStates, AReplacedFileIsTheOldOrTheNewAndTheNewOnceTheCallReturned) {
  ASSERT_TRUE(quolva::replace_file_atomically(path("exchange.cfg"), "old").ok());
  mark("before");
  ASSERT_TRUE(quolva::replace_file_atomically(path("exchange.cfg"), "new").ok());
  mark("after");
  ASSERT_NO_FATAL_FAILURE(load());
  const size_t returned = mark_index("after");
  for_each_state(0, trace_.ops().size(), [&](const Tree& tree, const CrashState& state) {
    bool present = false;
    const std::string text = file_in(tree, rel("exchange.cfg"), &present);
    if (state.point > mark_index("before")) {
      EXPECT_TRUE(present && (text == "old" || text == "new")) << "\"" << text << "\"";
    }
    if (state.point > returned) {
      EXPECT_EQ(text, "new");
    }
  });
}

TEST_F(CrashStates, AnAppendedLineIsWholeOnceTheCallReturnedAndAHeaderNeverGoesMissing) {
  mark("before");
  ASSERT_TRUE(quolva::append_synced(path("log.csv"), "row1\n", "header\n").ok());
  mark("first");
  ASSERT_TRUE(quolva::append_synced(path("log.csv"), "row2\n", "header\n").ok());
  mark("second");
  ASSERT_NO_FATAL_FAILURE(load());
  for_each_state(0, trace_.ops().size(), [&](const Tree& tree, const CrashState& state) {
    const std::string text = file_in(tree, rel("log.csv"));
    // Whatever survived is a prefix of what was written.
    EXPECT_EQ(std::string("header\nrow1\nrow2\n").substr(0, text.size()), text);
    if (state.point > mark_index("first")) {
      EXPECT_TRUE(text.starts_with("header\nrow1\n")) << text;
    }
    if (state.point > mark_index("second")) {
      EXPECT_EQ(text, "header\nrow1\nrow2\n");
    }
  });
}

// The ledger of a working directory that has no ledger folder yet: its first row must
// survive a power cut once append() returned, folder and all.
TEST_F(CrashStates, TheFirstLedgerRowSurvivesWithTheFolderItMade) {
  quolva::Ledger ledger(path("ledger"), false);
  quolva::LedgerRow row;
  row.time_ms = 1767225600000;  // 2026-01-01
  row.pair = "BTC/USDT";
  row.quantity = quolva::Decimal::parse("0.50000000").value();
  row.price = quolva::Decimal::parse("43000.00").value();
  row.quote_amount = quolva::Decimal::parse("21500.00000000").value();
  row.fee = quolva::Decimal::parse("0.00050000").value();
  row.fee_asset = "BTC";
  row.order_id = 7;
  row.client_order_id = "qv-first";
  mark("before");
  ASSERT_TRUE(ledger.append(row).ok());
  mark("after");
  ASSERT_NO_FATAL_FAILURE(load());
  const size_t returned = mark_index("after");
  for_each_state(returned + 1, trace_.ops().size(), [&](const Tree& tree, const CrashState&) {
    const std::string text = file_in(tree, rel("ledger/2026.csv"));
    EXPECT_NE(text.find("qv-first"), std::string::npos) << "the row is lost:\n" << text;
  });
}

// An order recorded in the journal is pending in every crash state once record()
// returned; before, the journal loads with or without it, never with a torn record.
TEST_F(CrashStates, AJournalRecordIsPendingInEveryStateOnceRecorded) {
  quolva::OrderJournal journal(path("orders.journal"));
  ASSERT_TRUE(journal.load().ok());
  quolva::JournalRecord armed{"qv1-1-armed", 0, "BTCUSDT", quolva::Side::kSell, quolva::Side::kSell, 0, "", true};
  quolva::JournalRecord order{"qv1-2-order", 1, "ETHUSDT", quolva::Side::kBuy, quolva::Side::kBuy, 2300.5f, "0.1", false};
  mark("before");
  ASSERT_TRUE(journal.arm({armed}, {}).ok());
  mark("armed");
  ASSERT_TRUE(journal.record(order).ok());
  mark("recorded");
  ASSERT_NO_FATAL_FAILURE(load());
  const std::string state_dir = dir_ + ".state";
  for_each_state(0, trace_.ops().size(), [&](const Tree& tree, const CrashState& state) {
    bool present = false;
    const std::string text = file_in(tree, rel("orders.journal"), &present);
    fs::remove_all(state_dir);
    fs::create_directories(state_dir);
    if (present) std::ofstream(state_dir + "/orders.journal", std::ios::binary) << text;
    quolva::OrderJournal reread(state_dir + "/orders.journal");
    ASSERT_TRUE(reread.load().ok());
    const auto pending = reread.pending();
    const auto armed_now = reread.armed();
    EXPECT_LE(pending.size(), 1u);
    if (!pending.empty()) {
      EXPECT_EQ(pending[0], order);
    }
    if (state.point > mark_index("armed")) {
      EXPECT_EQ(armed_now.size(), 1u);
    }
    if (state.point > mark_index("recorded")) {
      ASSERT_EQ(pending.size(), 1u) << text;
    }
  });
  fs::remove_all(state_dir);
}

// A release unpacked into the staging folder is whole in every crash state once
// untar returned: the launcher moves it into place next.
TEST_F(CrashStates, AStagedReleaseIsWholeOnceUnpacked) {
  const std::string program = test_archives::incompressible(20000);
  const std::string archive =
      test_archives::make({test_archives::dir("bin/"), test_archives::file("quolva", program, 0755),
                           test_archives::file("bin/tool", "tool", 0755)});
  std::ofstream(dir_ + ".tar.bz2", std::ios::binary) << archive;
  fs::create_directories(path("tmp"));
  // The staging folder is made and synced by the release job before it unpacks.
  ASSERT_TRUE(quolva::sync_folder(dir_).ok());
  mark("before");
  ASSERT_TRUE(quolva::update::untar(path("tmp"), dir_ + ".tar.bz2", /*signature_verified=*/false).ok());
  mark("after");
  fs::remove(dir_ + ".tar.bz2");
  ASSERT_NO_FATAL_FAILURE(load());
  for_each_state(mark_index("after") + 1, trace_.ops().size(), [&](const Tree& tree, const CrashState&) {
    EXPECT_EQ(file_in(tree, rel("tmp/quolva")), program);
    EXPECT_EQ(file_in(tree, rel("tmp/bin/tool")), "tool");
  });
}

// The launcher (QUOLVA_LAUNCHER, else the one built here) installs a staged version
// that fails on trial and rolls it back, with a stand-in daemon. In every crash state
// ./quolva is one of the two programs whole; the rejected one is in place only with
// the trial mark and the previous version beside it, so the next start rolls back; the
// markers read.
TEST_F(CrashStates, TheLauncherLeavesAWholeProgramAndMarkersThatRead) {
  const std::string first =
      "#!/bin/sh\n# the running version\n"
      "if [ -e staged-once ]; then : >.prgrunok; exit 0; fi\n"
      ": >staged-once\nmkdir -p tmp\nprintf '#!/bin/sh\\nexit 3\\n' >tmp/quolva\nchmod 755 tmp/quolva\n"
      "sync tmp/quolva tmp .\nexit 99\n";
  const std::string rejected = "#!/bin/sh\nexit 3\n";
  std::ofstream(path("quolva"), std::ios::binary) << first;
  fs::permissions(path("quolva"), fs::perms::owner_all);
  ASSERT_TRUE(quolva::sync_folder(dir_).ok());
  ::sync();
  mark("before");
  testing_support::SpawnOptions options;
  options.work_dir = dir_;
  options.extra_environment = {"QUOLVA_UPDATE_WAIT_S=5", "QUOLVA_BACKOFF_START_S=1", "QUOLVA_BACKOFF_MAX_S=1",
                               "QUOLVA_PACKAGED_PROGRAM=/nonexistent/quolva"};
  const char* launcher = std::getenv("QUOLVA_LAUNCHER");
  testing_support::Child child;
  std::string error;
  ASSERT_TRUE(testing_support::spawn({launcher && *launcher ? launcher : QUOLVA_DEFAULT_LAUNCHER}, options, child, error))
      << error;
  // It ends by itself once the previous version is back and ends with 0.
  int wait_status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child.pid, &wait_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (std::chrono::steady_clock::now() >= give_up) {
    (void)testing_support::stop_child(child.pid, std::chrono::seconds(1));
    FAIL() << "the launcher did not end";
  }
  ASSERT_EQ(testing_support::exit_status(wait_status), std::optional<int>(0));
  ASSERT_TRUE(fs::exists(path(".updateinfo")));
  ASSERT_NO_FATAL_FAILURE(load());
  for_each_state(mark_index("before") + 1, trace_.ops().size(), [&](const Tree& tree, const CrashState&) {
    bool trial = false, previous = false;
    const std::string program = file_in(tree, rel("quolva"));
    const std::string mark_text = file_in(tree, rel(".update-trial"), &trial);
    const std::string kept = file_in(tree, rel("quolva.prev"), &previous);
    EXPECT_TRUE(program == first || program == rejected) << "./quolva holds \"" << program << "\"";
    if (program == rejected) {
      EXPECT_TRUE(trial && previous && kept == first) << "the rejected version in place, and no trial to end it";
    }
    if (trial) {
      EXPECT_TRUE(mark_text == "update\n" || mark_text == "update\nresumed\n") << "\"" << mark_text << "\"";
    }
    bool info = false;
    const std::string info_text = file_in(tree, rel(".updateinfo"), &info);
    if (info) {
      EXPECT_TRUE(info_text.starts_with("1,") || info_text.starts_with("0,")) << "\"" << info_text << "\"";
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Under the recording already, or run again under it in a folder of our own.
  if (std::getenv("QUOLVA_FILE_TRACE") == nullptr) {
    std::string dir = (fs::temp_directory_path() / "quolva-crash-states-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return 2;
    const std::string root = fs::canonical(dir).string() + "/root";
    fs::create_directories(root);
    ::setenv("QUOLVA_FILE_TRACE", (fs::canonical(dir) / "trace").c_str(), 1);
    ::setenv("QUOLVA_FILE_TRACE_ROOT", root.c_str(), 1);
    ::setenv("QUOLVA_CRASH_STATES_DIR", dir.c_str(), 1);
    ::setenv("LD_PRELOAD", QUOLVA_FILE_TRACE_LIBRARY, 1);
    ::execv("/proc/self/exe", argv);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (const char* dir = std::getenv("QUOLVA_CRASH_STATES_DIR")) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return status;
}

// The files of a working directory. config/ and logs/ must exist; the ledger's
// folder is the one the program creates.
#pragma once

#include <string>

namespace quolva {

struct Paths {
  // `root` is the working directory; "." for the process's own, whose paths are then
  // written as relative ones ("config/exchange.cfg") in messages.
  explicit Paths(const std::string& root)
      : settings(in(root, "config/config.cfg")),
        pair_list(in(root, "config/exchange.cfg")),
        order_journal(in(root, "config/orders.journal")),
        sessions(in(root, "config/sessions")),
        paper_pair_list(in(root, "config/paper-exchange.cfg")),
        paper_order_journal(in(root, "config/paper-orders.journal")),
        ledger_dir(in(root, "ledger")),
        paper_ledger_dir(in(root, "ledger-paper")),
        recordings(in(root, "recordings")),
        status_log(in(root, "logs/status.txt")),
        order_log(in(root, "logs/orders.txt")),
        update_marker(in(root, ".updateinfo")),
        last_version(in(root, ".lastversion")),
        run_marker(in(root, ".prgrunok")),
        running_marker(in(root, ".running")),
        package_name(in(root, ".progname")),
        update_archive(in(root, "dl.tar.bz2")),
        staging_dir(in(root, "tmp")) {}

  std::string settings;       // config/config.cfg
  std::string pair_list;      // config/exchange.cfg
  std::string order_journal;  // config/orders.journal, every order sent and whether it is settled
  std::string sessions;       // config/sessions, the console's logins
  // With -paper: the simulated trading's own pair list (a copy of the real one made
  // at start) and journal, so paper trading never changes the real trading state.
  std::string paper_pair_list;      // config/paper-exchange.cfg
  std::string paper_order_journal;  // config/paper-orders.journal
  // The trade ledger's folder, one CSV file per UTC year (created at the first fill),
  // and paper trading's own, which it keeps across runs.
  std::string ledger_dir;        // ledger
  std::string paper_ledger_dir;  // ledger-paper
  // The daemon's own recording of what it saw and did (created at start), which
  // `quolva replay` run in the working directory reads.
  std::string recordings;  // recordings
  std::string status_log;     // logs/status.txt
  std::string order_log;      // logs/orders.txt
  std::string update_marker;  // .updateinfo, left by the launcher after an update
  std::string last_version;   // .lastversion, the version of the last start (for the update notice)
  std::string run_marker;     // .prgrunok, written at the first depth event
  // .running, present while the daemon runs: one found at start means the last run
  // ended without stopping cleanly
  std::string running_marker;
  std::string package_name;   // .progname, the package's name on the download server
  std::string update_archive; // dl.tar.bz2, the last downloaded release
  std::string staging_dir;    // tmp, the unpacked release the launcher installs

 private:
  static std::string in(const std::string& root, const char* relative) {
    return root == "." ? relative : root + "/" + relative;
  }
};

}  // namespace quolva

// The update helper's confinement, as a download has it: it reads the system's
// libraries and settings and its own job's files, changes only the archive and what
// lies below the staging directory, and reaches nothing else. Each attempt runs in a
// child process, since the rules last for the process.
#include "update_helper/confine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva::update_helper {
namespace {

namespace fs = std::filesystem;

// The kernel's Landlock ABI; 0 without Landlock (an old kernel, or one under an
// emulator that does not pass the calls on).
int landlock_abi() {
#ifdef SYS_landlock_create_ruleset
  // LANDLOCK_CREATE_RULESET_VERSION (1): asks for the ABI version only.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? int(abi) : 0;
#else
  return 0;
#endif
}

// Outcomes of a confined child.
constexpr int kAllowed = 0;
constexpr int kRefused = 1;
constexpr int kNotConfined = 2;

// Runs `attempt` in a child confined by `allowance`: kAllowed when the attempt
// succeeded, kRefused when it failed, kNotConfined when the confinement did not take.
int confined_child(const Allowance& allowance, const std::function<bool()>& attempt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto confinement = confine(allowance);
    if (!confinement.ok() || !confinement.value().confined) ::_exit(kNotConfined);
    ::_exit(attempt() ? kAllowed : kRefused);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

bool make_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char byte;
  const bool read = ::read(fd, &byte, 1) >= 0;
  ::close(fd);
  return read;
}

bool list_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool run_program(const char* program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program, program, nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A datagram to the UNIX socket at `address` (a path, or abstract when it starts
// with '@'), as a service-manager notification is sent.
bool send_datagram(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address.data(), address.size());
  if (address[0] == '@') to.sun_path[0] = '\0';
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
  const bool sent = ::sendto(fd, "READY=1", 7, 0, reinterpret_cast<const sockaddr*>(&to), length) == 7;
  ::close(fd);
  return sent;
}

// A UNIX datagram socket bound at `address`, as above; -1 on failure.
int bind_datagram(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, address.data(), address.size());
  if (address[0] == '@') at.sun_path[0] = '\0';
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) return -1;
  return fd;
}

bool listen_on_tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// A working directory as the daemon's: its settings and a key beside the helper's
// files, and a notification socket of the service manager.
class HelperConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    abi_ = landlock_abi();
    if (abi_ == 0) GTEST_SKIP() << "this kernel has no Landlock";
    root_ = test_files::make_temp_dir("quolva-confine");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "tmp/quolva");
    test_files::write_all(root_ / "config/config.cfg", R"({"api_secret":"s"})");
    test_files::write_all(root_ / "tls.key", "key");
    test_files::write_all(root_ / ".progname", "quolva-armel\n");
    test_files::write_all(root_ / "dl.tar.bz2", "old archive");
    test_files::write_all(root_ / "tmp/quolva/old", "left over");
    allowance_.read_trees = system_read_paths();
    allowance_.read_files = {(root_ / ".progname").string()};
    allowance_.write_files = {(root_ / "dl.tar.bz2").string()};
    allowance_.staging_dir = (root_ / "tmp").string();
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  int abi_ = 0;
  fs::path root_;
  Allowance allowance_;
};

TEST_F(HelperConfinement, ReadsAndWritesOnlyWhatTheDownloadNeeds) {
  const fs::path& root = root_;
  const struct {
    const char* what;
    std::function<bool()> attempt;
    int outcome;
    int since_abi;  // the first ABI that refuses it; older kernels are not asked
  } cases[] = {
      {"making a file in the staging directory", [&] { return make_file(root / "tmp/quolva/quolva"); }, kAllowed, 1},
      {"a directory below it", [&] { return ::mkdir((root / "tmp/quolva/pages").c_str(), 0755) == 0; }, kAllowed, 1},
      {"truncating a file there", [&] { return ::truncate((root / "tmp/quolva/old").c_str(), 0) == 0; }, kAllowed, 1},
      {"removing a file there", [&] { return ::unlink((root / "tmp/quolva/old").c_str()) == 0; }, kAllowed, 1},
      {"rewriting the archive", [&] { return make_file(root / "dl.tar.bz2"); }, kAllowed, 1},
      {"reading the package name", [&] { return read_file(root / ".progname"); }, kAllowed, 1},
      {"reading the resolver's settings", [&] { return read_file("/etc/hosts"); }, kAllowed, 1},
      {"reading the C library", [&] { return list_directory("/usr/lib"); }, kAllowed, 1},

      {"reading the settings", [&] { return read_file(root / "config/config.cfg"); }, kRefused, 1},
      {"listing the configuration", [&] { return list_directory(root / "config"); }, kRefused, 1},
      {"reading a key file", [&] { return read_file(root / "tls.key"); }, kRefused, 1},
      {"listing the working directory", [&] { return list_directory(root); }, kRefused, 1},
      {"reading the system's other settings", [&] { return read_file("/etc/passwd"); }, kRefused, 1},
      {"rewriting the settings", [&] { return make_file(root / "config/config.cfg"); }, kRefused, 1},
      {"removing the settings", [&] { return ::unlink((root / "config/config.cfg").c_str()) == 0; }, kRefused, 1},
      {"making a file beside the staging directory", [&] { return make_file(root / "evil"); }, kRefused, 1},
      {"removing the staging directory itself", [&] { return ::rmdir((root / "tmp").c_str()) == 0; }, kRefused, 1},
      {"a link out of the staging directory",
       [&] { return ::symlink("/etc", (root / "tmp/quolva/out").c_str()) == 0; }, kRefused, 1},
      {"moving a staged file out",
       [&] { return ::rename((root / "tmp/quolva/old").c_str(), (root / "old").c_str()) == 0; }, kRefused, 1},
      {"running a program", [&] { return run_program("/bin/true"); }, kRefused, 1},
      {"truncating the settings", [&] { return ::truncate((root / "config/config.cfg").c_str(), 0) == 0; },
       kRefused, 3},
      {"binding a listening socket", [&] { return listen_on_tcp(); }, kRefused, 4},
      {"a signal to the daemon", [&] { return ::kill(::getppid(), 0) == 0; }, kRefused, 6},
  };
  for (const auto& c : cases) {
    if (abi_ < c.since_abi) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(confined_child(allowance_, c.attempt), c.outcome);
  }
  EXPECT_EQ(test_files::read_all(root_ / "config/config.cfg"), R"({"api_secret":"s"})");
  EXPECT_FALSE(fs::exists(root_ / "evil"));
  EXPECT_FALSE(fs::exists(root_ / "old"));
}

TEST_F(HelperConfinement, SendsNoServiceManagerMessage) {
  // The service manager listens on a socket by path, or an abstract one.
  const std::string by_path = (root_ / "notify").string();
  const std::string abstract = "@quolva-confine-test-" + std::to_string(::getpid());
  const struct {
    const char* what;
    std::string address;
    int since_abi;
  } cases[] = {
      {"a socket by its path", by_path, 9},
      {"an abstract socket", abstract, 6},
  };
  for (const auto& c : cases) {
    if (abi_ < c.since_abi) continue;
    SCOPED_TRACE(c.what);
    const int listener = bind_datagram(c.address);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // Reachable unconfined: the refusal below is the confinement's.
    EXPECT_TRUE(send_datagram(c.address));
    EXPECT_EQ(confined_child(allowance_, [&] { return send_datagram(c.address); }), kRefused);
    ::close(listener);
  }
}

TEST_F(HelperConfinement, NothingIsGivenThroughALinkAtTheArchivesPlace) {
  test_files::write_all(root_ / "victim", "the daemon's file");
  fs::remove(root_ / "dl.tar.bz2");
  fs::create_symlink(root_ / "victim", root_ / "dl.tar.bz2");
  EXPECT_EQ(confined_child(allowance_, [&] { return make_file(root_ / "dl.tar.bz2"); }), kRefused);
  EXPECT_EQ(test_files::read_all(root_ / "victim"), "the daemon's file");
}

TEST(HelperWithoutLandlock, RunsUnconfinedAndSaysWhy) {
  if (landlock_abi() > 0) GTEST_SKIP() << "this kernel has Landlock";
  const auto confinement = confine(Allowance{});
  ASSERT_TRUE(confinement.ok()) << confinement.error().text;
  EXPECT_FALSE(confinement.value().confined);
  EXPECT_FALSE(confinement.value().why_not.empty());
}

}  // namespace
}  // namespace quolva::update_helper

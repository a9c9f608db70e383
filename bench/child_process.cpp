/*
 * Runs a helper program beside the benchmark and reads process figures from /proc and the kernel.
 * start() sets the pid and pipe that the other methods work on; running() and stop() share
 * reaped_, which records that the pid must not be waited for or signalled again. The free
 * functions keep no state and read their source afresh on each call.
 */
#include "child_process.h"

#include "spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& work_dir,
                         const std::string& output_path, bool pipe_stdout, std::string& error) {
  testing_support::SpawnOptions options;
  options.work_dir = work_dir;
  // Standard error follows this choice even when standard output is piped, so log lines do not mix
  // with what read_line() returns.
  const auto sink = output_path.empty() ? testing_support::Output::kDiscard : testing_support::Output::kFile;
  options.stdout_to = pipe_stdout ? testing_support::Output::kPipe : sink;
  options.stderr_to = sink;
  options.output_file = output_path;
  testing_support::Child child;
  // On a fresh object a failed spawn leaves pid_ and stdout_fd_ at -1, and stop() then does
  // nothing.
  if (!testing_support::spawn(argv, options, child, error)) return false;
  pid_ = child.pid;
  stdout_fd_ = child.stdout_fd;
  return true;
}

bool ChildProcess::read_line(std::string& line, std::chrono::milliseconds timeout) {
  return testing_support::read_line(stdout_fd_, line, timeout);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. The second
  // case also reaps it, after which the kernel may reuse the pid.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void ChildProcess::stop() {
  // Closed first so that a child blocked on a full pipe does not keep waiting for a reader.
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (pid_ <= 0 || reaped_) return;
  testing_support::stop_child(pid_, kStopGrace);
  reaped_ = true;
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  // The field becomes part of a scanf format, so it must hold no percent sign. The blank matches
  // any run of blanks or tabs: "VmRSS:    5120 kB" gives 5120.
  const std::string pattern = field + ": %ld kB";
  std::string line;
  while (std::getline(in, line)) {
    long kb = 0;
    if (line.starts_with(field + ":") && std::sscanf(line.c_str(), pattern.c_str(), &kb) == 1) return kb;
  }
  return -1;
}

MemoryMap read_memory_map(pid_t pid, std::size_t top) {
  MemoryMap map;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  if (!in) return map;
  std::map<std::string, Mapping> by_name;
  Mapping* current = nullptr;
  std::string line;
  map.pss_kb = 0;
  map.private_dirty_kb = 0;
  while (std::getline(in, line)) {
    long kb = 0;
    char field[64];
    // A figure line such as "Pss: 12 kB" converts both items. A mapping's header cannot, as no
    // colon directly follows the leading letters of its hexadecimal address.
    if (std::sscanf(line.c_str(), "%63[A-Za-z_]: %ld kB", field, &kb) == 2) {
      if (current == nullptr) continue;
      const std::string name = field;
      if (name == "Pss") {
        current->pss_kb += kb;
        map.pss_kb += kb;
      } else if (name == "Rss") {
        current->rss_kb += kb;
      } else if (name == "Private_Dirty") {
        current->private_dirty_kb += kb;
        map.private_dirty_kb += kb;
      }
      continue;
    }
    // A mapping's header: address range, permissions, offset, device, inode, then
    // the path (none for anonymous memory).
    std::istringstream header(line);
    std::string range, perms, offset, device, inode, path;
    if (!(header >> range >> perms >> offset >> device >> inode)) continue;
    std::getline(header >> std::ws, path);
    if (path.empty()) path = "[anon]";
    // Mappings of one path share an entry: segments of 8 and 4 kB count as 12 kB. The pointer kept
    // in current stays valid because std::map does not move elements on insertion.
    Mapping& mapping = by_name[path];
    mapping.name = path;
    current = &mapping;
  }
  for (auto& [name, mapping] : by_name) {
    map.largest.push_back(mapping);
    Mapping* kind = &map.other;
    if (name == "[anon]" || name == "[heap]") {
      kind = &map.anonymous;
    } else if (name == "[stack]") {
      kind = &map.stack;
    } else if (name.find(".so") != std::string::npos) {
      kind = &map.libraries;
      map.library_paths.push_back(name);
    }
    kind->pss_kb += mapping.pss_kb;
    kind->rss_kb += mapping.rss_kb;
    kind->private_dirty_kb += mapping.private_dirty_kb;
  }
  std::sort(map.largest.begin(), map.largest.end(),
            [](const Mapping& a, const Mapping& b) { return a.pss_kb > b.pss_kb; });
  // Cut only after the totals by kind have taken in every entry.
  if (map.largest.size() > top) map.largest.resize(top);
  return map;
}

double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after it do not.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // utime and stime are fields 14 and 15; the state (field 3) comes first here.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  if (!fields) return -1;
  // 250 user and 50 system ticks at 100 ticks a second give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Port 0 in addr asks the kernel to choose a free port, and getsockname tells which. The socket
  // is closed before returning, so another process can take the port before the caller does.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace bench

#include "update_helper/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/files.h"

namespace quolva::update_helper {
namespace {

// Landlock's rights, as the kernel numbers them (its ABI is stable: a right keeps its
// bit for good). Spelled out here because the build's kernel headers may be older
// than the kernel the helper runs on, which it asks for the rights it knows.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;        // ABI 2: link or rename across directories
constexpr uint64_t kTruncate = 1ULL << 14;     // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;     // ABI 5
constexpr uint64_t kResolveUnix = 1ULL << 16;  // ABI 9: connect to a UNIX socket by its path
constexpr uint64_t kBindTcp = 1ULL << 0;       // ABI 4 (network)
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6: abstract sockets outside the domain
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6: signals to processes outside it

// Rights that a rule on a file (not a directory) may carry.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// The rights each ABI added, in order: everything the kernel knows is handled, and so
// denied wherever no rule allows it.
struct AbiRights {
  int abi;
  uint64_t fs;
  uint64_t net;
  uint64_t scoped;
};
constexpr AbiRights kRightsByAbi[] = {
    {1,
     kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
         kMakeSock | kMakeFifo | kMakeBlock | kMakeSym,
     0, 0},
    {2, kRefer, 0, 0},
    {3, kTruncate, 0, 0},
    {4, 0, kBindTcp, 0},
    {5, kIoctlDev, 0, 0},
    {6, 0, 0, kScopeAbstractUnix | kScopeSignal},
    {9, kResolveUnix, 0, 0},
};
// Connecting out stays allowed: the version check and the download follow redirects
// to any host and port, through a proxy the environment names. So does UDP (ABI 10):
// the resolver's connect to its name server binds the socket, which Landlock counts
// as a bind.

// landlock_ruleset_attr as of ABI 6. An older kernel takes it too, as long as the
// members it does not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

// What unpacking needs below the staging directory: no links, devices, sockets or
// pipes, no renames, nothing run.
constexpr uint64_t kStagingRights =
    kReadFile | kReadDir | kWriteFile | kTruncate | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg;

constexpr const char* kSystemReadPaths[] = {
    // Programs' libraries, the trusted roots the system ships (/usr/share/ca-certificates)
    // and the name service modules glibc loads at the first lookup.
    "/usr", "/lib", "/lib64", "/lib32", "/libx32",
    // The loader's cache, the resolver's settings, OpenSSL's settings and the hashed
    // roots (links into /usr/share).
    "/etc/ld.so.cache", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/hosts", "/etc/resolv.conf",
    "/etc/gai.conf", "/etc/services", "/etc/ssl/openssl.cnf", "/etc/ssl/certs",
    // This process's own entry (the sanitizers and the C library read its maps).
    "/proc/self",
};

#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && defined(SYS_landlock_restrict_self)

// The kernel's ABI, or why there is none.
Result<int> landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi >= 1) return int(abi);
  if (errno == ENOSYS) return Error{"this kernel has no Landlock (Linux 5.13 or later, built with it, has)"};
  if (errno == EOPNOTSUPP) {
    return Error{"Landlock is turned off in this kernel (add landlock to the lsm= boot parameter)"};
  }
  return Error{std::string("the kernel's Landlock cannot be asked: ") + std::strerror(errno)};
}

// Allows `rights` (those the ruleset handles) at the file or directory `target` and
// below it.
Status allow_at(int ruleset, int target, const std::string& path, uint64_t rights, uint64_t handled) {
  struct stat st {};
  if (::fstat(target, &st) != 0) return Error{system_error_text("stat", path)};
  uint64_t allowed = rights & handled;
  if (!S_ISDIR(st.st_mode)) allowed &= kFileRights;
  if (allowed == 0) return ok_status();
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = allowed;
  beneath.parent_fd = target;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
    return Error{system_error_text("landlock_add_rule", path)};
  }
  return ok_status();
}

// The same at `path`, which is left out when it is not there. With `no_follow` a link
// at `path` gets the rights itself, which lets nothing through it.
Status allow(int ruleset, const std::string& path, uint64_t rights, uint64_t handled, bool no_follow) {
  UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  if (!target.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return ok_status();
    return Error{system_error_text("open", path)};
  }
  return allow_at(ruleset, target.get(), path, rights, handled);
}

Status add_rules(int ruleset, const Allowance& allowance, uint64_t handled) {
  for (const std::string& path : allowance.read_trees) {
    if (auto added = allow(ruleset, path, kReadFile | kReadDir, handled, false); !added.ok()) return added;
  }
  for (const std::string& path : allowance.read_files) {
    if (auto added = allow(ruleset, path, kReadFile, handled, false); !added.ok()) return added;
  }
  // The write files and the staging directory are the daemon's working files: a link
  // found there must not carry the rights to what it points at.
  for (const std::string& path : allowance.write_files) {
    if (auto added = allow(ruleset, path, kReadFile | kWriteFile | kTruncate, handled, true); !added.ok()) {
      return added;
    }
  }
  if (!allowance.staging_dir.empty()) {
    UniqueFd staging(::open(allowance.staging_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.valid()) return Error{system_error_text("open", allowance.staging_dir)};
    return allow_at(ruleset, staging.get(), allowance.staging_dir, kStagingRights, handled);
  }
  return ok_status();
}

#endif

}  // namespace

void drop_new_privileges() { ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

std::vector<std::string> system_read_paths() {
  return std::vector<std::string>(std::begin(kSystemReadPaths), std::end(kSystemReadPaths));
}

Result<Confinement> confine(const Allowance& allowance) {
  Confinement confinement;
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && defined(SYS_landlock_restrict_self)
  const Result<int> abi = landlock_abi();
  if (!abi.ok()) {
    confinement.why_not = abi.error().text;
    return confinement;
  }
  confinement.abi = abi.value();
  RulesetAttr attr;
  for (const AbiRights& added : kRightsByAbi) {
    if (added.abi > confinement.abi) break;
    attr.handled_access_fs |= added.fs;
    attr.handled_access_net |= added.net;
    attr.scoped |= added.scoped;
  }
  UniqueFd ruleset(int(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return Error{system_error_text("landlock_create_ruleset", "the update helper")};
  if (auto added = add_rules(ruleset.get(), allowance, attr.handled_access_fs); !added.ok()) return added.error();
  drop_new_privileges();  // the kernel asks for it before a process may restrict itself
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return Error{system_error_text("landlock_restrict_self", "the update helper")};
  }
  confinement.confined = true;
#else
  (void)allowance;
  confinement.why_not = "this program was built without Landlock";
#endif
  return confinement;
}

}  // namespace quolva::update_helper

#include "update_helper/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace quolva::update_helper {

void drop_new_privileges() { ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

Status confine_writes_to(const std::string& dir) {
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && defined(SYS_landlock_restrict_self)
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return ok_status();  // no Landlock in this kernel, or it is turned off
  // Every right that changes the file system (ABI 1), and linking or renaming across
  // directories from ABI 2 on. Reading stays allowed everywhere.
  uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = writes;
  UniqueFd rules(int(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0)));
  if (!rules.valid()) return Error{system_error_text("landlock_create_ruleset", dir)};
  UniqueFd target(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target.valid()) return Error{system_error_text("open", dir)};
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = writes;
  beneath.parent_fd = target.get();
  if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
    return Error{system_error_text("landlock_add_rule", dir)};
  }
  drop_new_privileges();  // the kernel asks for it before a process may restrict itself
  if (::syscall(SYS_landlock_restrict_self, rules.get(), 0) != 0) {
    return Error{system_error_text("landlock_restrict_self", dir)};
  }
#else
  (void)dir;
#endif
  return ok_status();
}

}  // namespace quolva::update_helper

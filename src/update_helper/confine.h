// What the update helper gives up before it touches untrusted data.
#pragma once

#include <string>

#include "base/result.h"

namespace quolva::update_helper {

// No new privileges for this process and whatever it could start: a set-user-id
// program run from here gains nothing. Called first thing.
void drop_new_privileges();

// From now on this process may write, make or remove files only below `dir` (Linux
// Landlock). A kernel without Landlock leaves it as it was, which is no failure: the
// unpacker's own path checks stand either way. Fails only when the rule cannot be
// applied on a kernel that has it.
Status confine_writes_to(const std::string& dir);

}  // namespace quolva::update_helper

// The notifications that start-up and the console cause: the test message, a login
// lockout and the outcome of an update the launcher installed. Pure functions.
#pragma once

#include <optional>
#include <string>

#include "notify/message.h"

namespace quolva {

// The console's test message.
notify::Message test_message(bool paper);

// "login_lockout": logins from `source` are refused for a while (the address as the
// console's throttle keys it, or a sentence naming every address); `others` lockouts
// of other addresses came just before and were not told of. Never the password tried.
notify::Message login_lockout_message(const std::string& source, int others, bool paper);

// "update_installed" or "update_rolled_back" from the launcher's marker
// ("<1 or 0>,<message>", as .updateinfo holds it): 1 says the running `version` was
// installed (over `previous_version`, the version that ran before, when known and
// different); 0 says an update was not kept, and the message is why. None for a
// marker of another form.
std::optional<notify::Message> update_outcome_message(const std::string& marker, const std::string& version,
                                                      const std::string& previous_version, bool paper);

}  // namespace quolva

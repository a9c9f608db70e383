// Where a client counts as coming from, for the limits the console keeps per client.
#pragma once

#include <string>

namespace quolva::web {

// The client address itself, or for IPv6 its /64 ("2001:db8:1:2::/64"), which one
// host can fill with addresses of its own. A text that is no address stays as it is.
// Any thread.
std::string client_source(const std::string& address);

}  // namespace quolva::web

// The host names the console answers to. A browser names the site it believes it is
// talking to in the Host header: a page on another site whose name was pointed at
// this box (DNS rebinding) sends that site's name, so refusing names the box does not
// go by keeps such a page from logging in or driving a session. An IP address
// cannot be pointed anywhere, so an IP literal is always answered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quolva::web {

class HostCheck {
 public:
  // `names`: host names without a port, matched without regard to letter case or a
  // trailing dot.
  explicit HostCheck(const std::vector<std::string>& names);

  // True when `host`, a Host header's value, is an IPv4 literal, an IPv6 literal in
  // brackets, or one of the names, each with or without a port; also for an empty
  // value (a request without a Host, which no browser sends). Any thread.
  bool allows(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, without a trailing dot
};

// True for a text that may stand in the host name list: letters, digits, "-", "_" and
// dots between labels, at most 253 characters.
bool is_host_name(std::string_view name);

// The names answered when the operator names none: "localhost", this box's host name
// as the system gives it, its first label (a name with dots is also reached by that
// alone on its own network) and the first label under ".local" (how such a box is
// found by mDNS). Reads the host name from the system at each call.
std::vector<std::string> default_host_names();

}  // namespace quolva::web

/*
 * Decides whether a request's Host value names this machine. The constructor and allows() put
 * names through the same lower_without_final_dot(), so a plain comparison is enough to match them.
 * default_host_names() builds a list that can be handed to the constructor.
 */
#include "web/host_check.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace quolva::web {

namespace {

std::string lower_without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HostCheck::HostCheck(const std::vector<std::string>& names) {
  for (const std::string& name : names) names_.push_back(lower_without_final_dot(name));
}

bool HostCheck::allows(std::string_view host) const {
  if (host.empty()) return true;
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return false;
    // For "[::1]:8080" `close` is 4, so "::1" is parsed here and ":8080" was checked as the rest.
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec;
  }
  std::string_view name = host;
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets fails here: in "::1" the text after the first colon is
    // ":1", which is no port.
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  boost::asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  const std::string wanted = lower_without_final_dot(name);
  // A value such as ":80" leaves an empty name, which is refused whatever the list holds.
  return !wanted.empty() && std::find(names_.begin(), names_.end(), wanted) != names_.end();
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.starts_with('.') || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::vector<std::string> default_host_names() {
  std::vector<std::string> names = {"localhost"};
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so the text ends in a zero even if the system
  // cuts a long name.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !is_host_name(buf)) return names;
  const std::string host = lower_without_final_dot(buf);
  const std::string first_label = host.substr(0, host.find('.'));
  // "Box.lan" adds "box.lan", "box" and "box.local"; a name without dots equals its first label
  // and is added once.
  for (const std::string& name : {host, first_label, first_label + ".local"}) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace quolva::web

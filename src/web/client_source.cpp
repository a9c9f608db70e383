/*
 * Parses the address without throwing and cuts IPv6 down to its network half, so neighbours in one
 * /64 yield the same text.
 */
#include "web/client_source.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace quolva::web {

std::string client_source(const std::string& address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  auto bytes = parsed.to_v6().to_bytes();
  // Bytes 8 to 15 are the host half: 2001:db8:1:2::5 and 2001:db8:1:2::9 both become
  // 2001:db8:1:2::.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace quolva::web

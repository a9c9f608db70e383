// The version offer and a release manifest come from the download server: any bytes
// must give a reply or a refusal, never a crash, and the reply must be one JSON object
// that carries our own "ret" and "verified".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "base/version_order.h"
#include "update/manifest.h"
#include "update/offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reading = quolva::update::read_offer(body, "1.1.5 260923T1608", false);
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(reading.reply, ec);
  if (ec || !reply.is_object() || !reply.get_object().contains("ret")) std::abort();
  const boost::json::value* verified = reply.get_object().if_contains("verified");
  if (reply.get_object().at("ret") != 2 && (verified == nullptr || *verified != false)) std::abort();
  if (reading.offered_version) quolva::compare_versions(*reading.offered_version, "1.1.5 260923T1608");

  auto manifest = quolva::update::parse_manifest(body);
  if (!manifest.ok() && manifest.error().text.empty()) std::abort();  // a refusal must say why
  return 0;
}

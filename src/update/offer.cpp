#include "update/offer.h"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "base/json_writer.h"

namespace quolva::update {
namespace {

// Calls itself for nested values; the parser's own depth limit, 32 levels by default, bounds the
// recursion.
void write_json(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& member : v.get_object()) {
        w.key(member.key());
        write_json(w, member.value());
      }
      w.end_object();
      break;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& item : v.get_array()) write_json(w, item);
      w.end_array();
      break;
    case boost::json::kind::string: w.value(std::string_view(v.get_string())); break;
    case boost::json::kind::bool_: w.value(v.get_bool()); break;
    case boost::json::kind::int64: w.value(int64_t(v.get_int64())); break;
    // The parser uses this kind for integers above 9223372036854775807, which a cast to int64_t
    // would turn negative.
    case boost::json::kind::uint64: w.raw(std::to_string(v.get_uint64())); break;
    case boost::json::kind::double_: {
      // A number too large for a double reads as infinity, which JSON cannot say.
      if (!std::isfinite(v.get_double())) {
        w.null();
        break;
      }
      // The shortest text that reads back the same, as the server most likely wrote it.
      char text[32];
      // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
      const auto end = std::to_chars(text, text + sizeof text, v.get_double()).ptr;
      w.raw(std::string_view(text, std::size_t(end - text)));
      break;
    }
    case boost::json::kind::null: w.null(); break;
  }
}

std::string refusal(std::string_view info) {
  json::Writer w;
  w.begin_object().key("ret").value(int32_t(2)).key("info").value(info).end_object();
  return w.take();
}

}  // namespace

OfferReading read_offer(std::string_view body, std::string_view running_version, bool verified,
                        std::string_view unconfined_why) {
  boost::system::error_code ec;
  boost::json::value offer = boost::json::parse(body, ec);
  if (ec) return {refusal(ec.message()), std::nullopt};
  if (!offer.is_object()) return {refusal("the version reply is not one JSON object"), std::nullopt};

  boost::json::object& fields = offer.as_object();
  const auto* version = fields.if_contains("version");
  OfferReading reading;
  int ret = 99;
  if (version && version->is_string() && version->get_string() == running_version) {
    fields["info"] = "Your version is up to date";
    ret = 0;
  } else if (version && version->is_string()) {
    reading.offered_version = std::string(version->get_string());
  }
  fields["ret"] = ret;
  // Ours, never the server's: a server could otherwise claim its downloads are checked.
  fields["verified"] = verified;
  if (!unconfined_why.empty()) {
    fields["unconfined"] = unconfined_why;
  } else if (fields.contains("unconfined")) {
    // Rebuilt rather than erased: an erase would move the last member into its place.
    boost::json::object kept;
    for (auto& member : fields) {
      if (member.key() != "unconfined") kept.emplace(member.key(), std::move(member.value()));
    }
    fields = std::move(kept);
  }
  json::Writer w;
  write_json(w, offer);
  reading.reply = w.take();
  return reading;
}

}  // namespace quolva::update

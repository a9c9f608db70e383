// The download server's version offer, read into the reply of "btn_check".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quolva::update {

struct OfferReading {
  std::string reply;  // the JSON reply to the update page
  // The version on offer when the operator may download it ("ret" 99 with a "version"
  // text): what a signed release's manifest must then name. Nothing otherwise.
  std::optional<std::string> offered_version;
};

// Reads the body of the version check. A JSON object comes back with "ret" added: 0
// (and "info" "Your version is up to date") when its "version" is `running_version`,
// 99 otherwise; its other members are kept as they came. `verified` goes into the
// reply as "verified", true when downloads are checked against the release key, and
// a non-empty `unconfined_why` as "unconfined", why the update helper runs without
// its confinement, so the page can say when either protection is missing (both ours:
// the server's own "verified" and "unconfined" are dropped). Anything but one JSON
// object gives only "ret" 2 and "info" with the reason. Any thread.
OfferReading read_offer(std::string_view body, std::string_view running_version, bool verified,
                        std::string_view unconfined_why = {});

}  // namespace quolva::update

// config/config.cfg: credentials, the web service and the deployment's addresses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "notify/notify_settings.h"

namespace quolva {

// The web password of the packaged example config.cfg, refused like an empty one.
inline constexpr std::string_view kExampleWebPassword = "CHOOSE-A-LONG-PASSWORD";
inline constexpr std::size_t kMinWebPassword_characters = 12;

// Each member holds the config.cfg key of the same name ("pass_salt" is accepted and
// ignored). Every value, defaults included, comes from the key's row in settings.cpp;
// `{}` only zeroes a Settings that no file filled.
struct Settings {
  std::string api_key;
  std::string api_secret;            // empty when api_private_key_file signs instead
  std::string api_private_key_file;  // PEM Ed25519 or RSA private key; empty: HMAC with api_secret
  std::string web_password;
  bool is_https{};
  int https_port{};  // a JSON number, its fraction cut off
  int http_port{};
  std::string https_file_crt;
  std::string https_file_key;
  // The host names the console answers to besides IP addresses; none: localhost and
  // the box's own names (web::default_host_names).
  std::optional<std::vector<std::string>> web_hosts;
  std::string api_url;
  std::string stream_url;
  std::string testnet_api_url;
  std::string testnet_stream_url;
  std::string update_check_url;
  std::string update_download_url;
  std::string update_check_url_test;
  std::string update_download_url_test;
  std::string tls_ca_file;
  std::string update_public_key;  // PEM Ed25519 key that signs releases; empty: not verified
  bool allow_withdrawal_key{};    // a key that may withdraw or transfer still starts
  bool allow_downgrade{};         // a signed release not newer than the running one is installed too
  std::string metrics_token;      // bearer token for /metrics; empty: a logged-in session only
  std::string bootstrap_css_url;
  std::string bootstrap_js_url;
  std::string jquery_url;
  std::string website_url;
  std::string contact_email;
  std::string time_zone;  // IANA name; the days of the profit figures are this zone's
  int record_keep_hours = 48;  // the daemon's own recording keeps this many hours
  int record_keep_mb = 256;    // and at most this many megabytes; 0: no recording
  int exchange_info_refresh_s = 600;  // the exchange information is read again this often
  notify::NotifySettings notify;  // every "notify_" key, checked and defaulted by notify/
};

// Reads config.cfg: a JSON object (null reads as an object without keys); keys match
// exactly; a key that is no setting is ignored with a warning in `warnings` that
// names the nearest setting ("htpp_port is not a setting; did you mean http_port?").
// Every key is checked through one table: a needed key that is missing, any key of
// the wrong JSON type, a port out of range or a malformed URL fails, with a message
// that names the key and what it must be, e.g. `"http_port" must be a number (the
// web port), as is_https is false`. A web password that is empty, the example's or
// under 12 characters fails with a message that says what to write there (and does
// not repeat the password). Text that is not JSON fails with its line and column;
// read_settings names the file in that message.
Result<Settings> parse_settings(std::string_view text, std::vector<std::string>* warnings = nullptr);
Result<Settings> read_settings(const std::string& path, std::vector<std::string>* warnings = nullptr);

}  // namespace quolva

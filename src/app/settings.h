// config/config.cfg: credentials, the web service and the deployment's addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva {

// Each member holds the config.cfg key of the same name.
struct Settings {
  std::string api_key;
  std::string api_secret;
  std::string web_password;
  bool is_https = false;
  int https_port = 0;  // a JSON number, its fraction cut off
  int http_port = 0;
  std::string https_file_crt;
  std::string https_file_key;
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
  bool allow_downgrade = false;   // a signed release not newer than the running one is installed too
  std::string password_salt;
  std::string bootstrap_css_url;
  std::string bootstrap_js_url;
  std::string jquery_url;
  std::string website_url;
  std::string contact_email;
};

// Reads config.cfg: a JSON object (null reads as an object without keys); keys match
// exactly; unknown keys are ignored. Every key is checked through one table: a needed
// key that is missing, any key of the wrong JSON type, a port out of range or a
// malformed URL fails, with a message that names the key and what it must be, e.g.
// `"http_port" must be a number (the web port), as is_https is false`.
Result<Settings> parse_settings(std::string_view text);
Result<Settings> read_settings(const std::string& path);

}  // namespace quolva

#include "app/settings.h"

#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "base/files.h"
#include "base/json_syntax.h"
#include "base/json_describe.h"
#include "base/time_zone.h"
#include "update/signature.h"
#include "web/host_check.h"

namespace quolva {

namespace {

enum class Kind {
  kText,
  kFlag,
  kPort,     // a JSON number, fraction cut, then 1..65535
  kHttpUrl,  // http:// or https:// with a host
  kWsUrl,    // ws:// or wss:// with a host
  kReleaseKey,  // empty, or a PEM Ed25519 public key
  kPassword,    // a text an operator chose: see password_problem
  kIgnored,     // a key older files may still hold, read and forgotten
  kTimeZone,    // an IANA zone name the C library's zone data knows
  kNotify,      // a notification key, checked by its own function in notify/
  kHostNames,   // a list of host names (web::is_host_name)
  kWhole,       // a whole number within the row's bounds
};

enum class Needed { kAlways, kWhenHttps, kWhenHttp, kWithoutKeyFile, kNever };

// One row per key of config.cfg, in the order the keys are checked. is_https and
// api_private_key_file come before every key whose need depends on them.
struct Rule {
  const char* key;
  Kind kind;
  Needed needed;
  const char* fallback;  // default of an optional key
  const char* meaning;   // what the key is, for the operator
  std::string Settings::*text = nullptr;
  int Settings::*port = nullptr;
  bool Settings::*flag = nullptr;
  Status (*notify_key)(const boost::json::value&, notify::NotifySettings&) = nullptr;
  std::optional<std::vector<std::string>> Settings::*names = nullptr;
  int Settings::*whole = nullptr;
  int least = 0;  // a whole number's bounds
  int most = 0;
};

const Rule kRules[] = {
    {"api_key", Kind::kText, Needed::kAlways, nullptr, "the exchange API key", &Settings::api_key},
    {"api_private_key_file", Kind::kText, Needed::kNever, "",
     "the PEM file of the exchange API key's Ed25519 or RSA private key, or empty", &Settings::api_private_key_file},
    {"api_secret", Kind::kText, Needed::kWithoutKeyFile, nullptr,
     "the exchange API secret", &Settings::api_secret},
    {"web_password", Kind::kPassword, Needed::kAlways, nullptr, "the web password", &Settings::web_password},
    {"is_https", Kind::kFlag, Needed::kAlways, nullptr, "whether the web service speaks HTTPS", nullptr, nullptr,
     &Settings::is_https},
    {"https_port", Kind::kPort, Needed::kWhenHttps, nullptr, "the web port", nullptr, &Settings::https_port},
    {"http_port", Kind::kPort, Needed::kWhenHttp, nullptr, "the web port", nullptr, &Settings::http_port},
    {"https_file_crt", Kind::kText, Needed::kWhenHttps, nullptr, "the certificate PEM file",
     &Settings::https_file_crt},
    {"https_file_key", Kind::kText, Needed::kWhenHttps, nullptr, "the private key PEM file",
     &Settings::https_file_key},
    {"web_hosts", Kind::kHostNames, Needed::kNever, nullptr,
     "the host names the console answers to besides IP addresses", nullptr, nullptr, nullptr, nullptr,
     &Settings::web_hosts},
    {"api_url", Kind::kHttpUrl, Needed::kNever, "https://api.binance.com", "the exchange REST address",
     &Settings::api_url},
    {"stream_url", Kind::kWsUrl, Needed::kNever, "wss://stream.binance.com:9443", "the exchange stream address",
     &Settings::stream_url},
    {"testnet_api_url", Kind::kHttpUrl, Needed::kNever, "https://testnet.binance.vision",
     "the test network REST address", &Settings::testnet_api_url},
    {"testnet_stream_url", Kind::kWsUrl, Needed::kNever, "wss://stream.testnet.binance.vision",
     "the test network stream address", &Settings::testnet_stream_url},
    {"update_check_url", Kind::kHttpUrl, Needed::kNever, "https://updates.quolva.example/downloads/checkversion.php",
     "the version check address", &Settings::update_check_url},
    {"update_download_url", Kind::kHttpUrl, Needed::kNever, "https://updates.quolva.example/downloads/dl.php?F=",
     "the download address", &Settings::update_download_url},
    {"update_check_url_test", Kind::kHttpUrl, Needed::kNever,
     "https://updates-test.quolva.example/downloads/checkversion.php", "the test version check address",
     &Settings::update_check_url_test},
    {"update_download_url_test", Kind::kHttpUrl, Needed::kNever,
     "https://updates-test.quolva.example/downloads/dl.php?F=", "the test download address",
     &Settings::update_download_url_test},
    {"tls_ca_file", Kind::kText, Needed::kNever, "", "a PEM bundle of extra trusted CAs, or empty",
     &Settings::tls_ca_file},
    {"update_public_key", Kind::kReleaseKey, Needed::kNever, "",
     "the key that signs releases", &Settings::update_public_key},
    {"allow_withdrawal_key", Kind::kFlag, Needed::kNever, nullptr,
     "whether an API key that may withdraw or transfer funds may be used", nullptr, nullptr,
     &Settings::allow_withdrawal_key},
    {"allow_downgrade", Kind::kFlag, Needed::kNever, nullptr, "whether an older signed release may be installed",
     nullptr, nullptr, &Settings::allow_downgrade},
    {"metrics_token", Kind::kText, Needed::kNever, "",
     "the bearer token that reads /metrics without logging in, or empty", &Settings::metrics_token},
    {"pass_salt", Kind::kIgnored, Needed::kNever, nullptr, "no longer used"},
    {"bootstrap_css_url", Kind::kHttpUrl, Needed::kNever,
     "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/css/bootstrap.min.css", "the Bootstrap style sheet address",
     &Settings::bootstrap_css_url},
    {"bootstrap_js_url", Kind::kHttpUrl, Needed::kNever,
     "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/js/bootstrap.min.js", "the Bootstrap script address",
     &Settings::bootstrap_js_url},
    {"jquery_url", Kind::kHttpUrl, Needed::kNever, "https://code.jquery.com/jquery-3.3.1.min.js",
     "the jQuery script address", &Settings::jquery_url},
    {"website_url", Kind::kHttpUrl, Needed::kNever, "https://quolva.example", "the product's site",
     &Settings::website_url},
    {"contact_email", Kind::kText, Needed::kNever, "support@quolva.example", "the contact address",
     &Settings::contact_email},
    {"time_zone", Kind::kTimeZone, Needed::kNever, "UTC", "the zone whose days the profit figures count",
     &Settings::time_zone},
    {"notify_telegram_api_url", Kind::kNotify, Needed::kNever, nullptr, "where the Telegram Bot API is", nullptr,
     nullptr, nullptr, &notify::parse_telegram_api_url},
    {"notify_telegram_token", Kind::kNotify, Needed::kNever, nullptr, "the Telegram bot's token", nullptr, nullptr,
     nullptr, &notify::parse_telegram_token},
    {"notify_telegram_chat", Kind::kNotify, Needed::kNever, nullptr, "the Telegram chat notified", nullptr, nullptr,
     nullptr, &notify::parse_telegram_chat},
    {"notify_webhook_url", Kind::kNotify, Needed::kNever, nullptr, "the webhooks notified", nullptr, nullptr,
     nullptr, &notify::parse_webhooks},
    {"notify_events", Kind::kNotify, Needed::kNever, nullptr, "the events notified", nullptr, nullptr, nullptr,
     &notify::parse_events},
    {"notify_daily_at", Kind::kNotify, Needed::kNever, nullptr, "when the daily summary is sent", nullptr, nullptr,
     nullptr, &notify::parse_daily_at},
    {"record_keep_hours", Kind::kWhole, Needed::kNever, nullptr, "the hours of its own recording the daemon keeps",
     nullptr, nullptr, nullptr, nullptr, nullptr, &Settings::record_keep_hours, 1, 8760},
    {"record_keep_mb", Kind::kWhole, Needed::kNever, nullptr,
     "the megabytes its own recording may take; 0 records nothing", nullptr, nullptr, nullptr, nullptr, nullptr,
     &Settings::record_keep_mb, 0, 1048576},
};

const char* must_be(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a text in quotes";
    case Kind::kFlag: return "true or false";
    case Kind::kPort: return "a number";
    case Kind::kHttpUrl: return "an http:// or https:// address with a host";
    case Kind::kWsUrl: return "a ws:// or wss:// address with a host";
    case Kind::kReleaseKey: return "a PEM Ed25519 public key in quotes, or empty";
    case Kind::kPassword: return "a text in quotes";
    case Kind::kIgnored: return "anything";
    case Kind::kTimeZone: return "a time zone name such as \"Europe/Berlin\" or \"UTC\"";
    case Kind::kNotify: return "a value its check accepts";
    case Kind::kHostNames: return "a list of host names in quotes, such as [\"quolva.lan\", \"localhost\"]";
    case Kind::kWhole: return "a whole number";
  }
  return "";
}

bool is_needed(Needed needed, const Settings& s) {
  switch (needed) {
    case Needed::kAlways: return true;
    case Needed::kWhenHttps: return s.is_https;
    case Needed::kWhenHttp: return !s.is_https;
    case Needed::kWithoutKeyFile: return s.api_private_key_file.empty();
    case Needed::kNever: return false;
  }
  return false;
}

// Why `password` cannot guard the console, or empty when it can. The console holds
// the exchange account: a password anyone could guess or read in the package is
// refused at start.
std::string password_problem(std::string_view password) {
  std::size_t characters = 0;
  for (unsigned char c : password) characters += (c & 0xc0) != 0x80;  // UTF-8 sequences, not bytes
  if (password.empty()) return "it is empty";
  if (password == kExampleWebPassword) return "it is the example value";
  if (characters < kMinWebPassword_characters) return "it has only " + std::to_string(characters) + " characters";
  return {};
}

bool valid_url(std::string_view text, Kind kind) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  const auto scheme = url->scheme_id();
  if (kind == Kind::kHttpUrl) return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
  return scheme == boost::urls::scheme::ws || scheme == boost::urls::scheme::wss;
}

// Checks and stores one present key. On failure `problem` completes the message.
// A port that is not needed (https_port with is_https false) is only type-checked, so
// an operator may leave a placeholder such as 0 there.
bool apply(const Rule& rule, const boost::json::value& v, bool needed, Settings& s, std::string& problem) {
  switch (rule.kind) {
    case Kind::kFlag:
      if (!v.is_bool()) return false;
      s.*rule.flag = v.get_bool();
      return true;
    case Kind::kPort: {
      double d = 0;
      if (!json::number_as_double(v, d)) return false;
      const double port = std::trunc(d);
      if (port < 1 || port > 65535) {
        if (!needed) return true;
        problem = "a port from 1 to 65535";
        return false;
      }
      s.*rule.port = static_cast<int>(port);
      return true;
    }
    case Kind::kText:
    case Kind::kHttpUrl:
    case Kind::kWsUrl:
      if (!v.is_string()) return false;
      if (rule.kind != Kind::kText && !valid_url(v.get_string(), rule.kind)) return false;
      s.*rule.text = std::string(v.get_string());
      return true;
    case Kind::kPassword:
      if (!v.is_string()) return false;
      problem = password_problem(v.get_string());
      if (!problem.empty()) {
        problem = "\"web_password\" in config/config.cfg must be a password of your own of at least " +
                  std::to_string(kMinWebPassword_characters) + " characters: write one there (" + problem + ")";
        return false;
      }
      s.*rule.text = std::string(v.get_string());
      return true;
    case Kind::kIgnored:
      return true;
    case Kind::kTimeZone:
      if (!v.is_string() || !TimeZone::load(std::string(v.get_string())).ok()) return false;
      s.*rule.text = std::string(v.get_string());
      return true;
    case Kind::kNotify:
      if (auto parsed = rule.notify_key(v, s.notify); !parsed.ok()) {
        problem = parsed.error().text;
        return false;
      }
      return true;
    case Kind::kHostNames: {
      if (!v.is_array()) return false;
      std::vector<std::string> names;
      for (const boost::json::value& name : v.get_array()) {
        if (!name.is_string() || !web::is_host_name(name.get_string())) {
          problem = std::string("\"") + rule.key + "\" must be " + must_be(rule.kind) + " (" + rule.meaning +
                    "), not " + json::describe(name) + " in the list";
          return false;
        }
        names.emplace_back(name.get_string());
      }
      s.*rule.names = std::move(names);
      return true;
    }
    case Kind::kWhole: {
      double d = 0;
      if (!json::number_as_double(v, d)) return false;
      if (d != std::trunc(d) || d < rule.least || d > rule.most) {
        problem = "a whole number from " + std::to_string(rule.least) + " to " + std::to_string(rule.most);
        return false;
      }
      s.*rule.whole = static_cast<int>(d);
      return true;
    }
    case Kind::kReleaseKey:
      if (!v.is_string()) return false;
      if (!v.get_string().empty() && !update::is_ed25519_public_key(v.get_string())) return false;
      s.*rule.text = std::string(v.get_string());
      return true;
  }
  return false;
}

// A key of the file that is no setting: a warning, not a failure (an older or a newer
// version's key must not stop a start), naming the setting it may be a misspelling of.
void warn_of_unknown_keys(const boost::json::object& keys, std::vector<std::string>& warnings) {
  std::vector<std::string_view> known;
  for (const Rule& rule : kRules) known.emplace_back(rule.key);
  for (const auto& member : keys) {
    if (std::find(known.begin(), known.end(), member.key()) != known.end()) continue;
    const std::string nearest = json::nearest_key(member.key(), known);
    warnings.push_back(std::string(member.key()) + " is not a setting; " +
                       (nearest.empty() ? "it is ignored" : "did you mean " + nearest + "?"));
  }
}

Result<Settings> parse_settings_of(std::string_view text, std::string_view source,
                                   std::vector<std::string>* warnings) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) {
    const std::string where = json::not_json_text(text, ec.message());
    return Error{source.empty() ? "the settings are not valid JSON: " + where : std::string(source) + " " + where};
  }
  static const boost::json::object kNoKeys;
  if (!doc.is_null() && !doc.is_object()) {
    return Error{"the settings must be a JSON object {...}, not " + json::describe(doc)};
  }
  const boost::json::object& keys = doc.is_null() ? kNoKeys : doc.get_object();
  if (warnings != nullptr) warn_of_unknown_keys(keys, *warnings);

  Settings s;
  for (const Rule& rule : kRules) {
    if (rule.fallback) s.*rule.text = rule.fallback;
    const bool needed = is_needed(rule.needed, s);
    std::string must = std::string("\"") + rule.key + "\" must be " + must_be(rule.kind) + " (" + rule.meaning + ")";
    if (needed && (rule.needed == Needed::kWhenHttps || rule.needed == Needed::kWhenHttp)) {
      must += s.is_https ? ", as is_https is true" : ", as is_https is false";
    }
    const boost::json::value* v = keys.if_contains(rule.key);
    if (!v) {
      if (!needed) continue;
      if (rule.needed == Needed::kWithoutKeyFile) must += ", as api_private_key_file is empty";
      return Error{must + "; it is missing"};
    }
    std::string problem;
    if (!apply(rule, *v, needed, s, problem)) {
      // The password itself is never echoed; a notification key's check words its
      // whole message (and never echoes a token or a hook's URL); a host name list
      // names the entry that is wrong.
      if ((rule.kind == Kind::kPassword || rule.kind == Kind::kNotify || rule.kind == Kind::kHostNames) &&
          !problem.empty()) {
        return Error{problem};
      }
      return Error{problem.empty() ? must + ", not " + json::describe(*v)
                                   : std::string("\"") + rule.key + "\" must be " + problem + " (" + rule.meaning +
                                         "), not " + json::describe(*v)};
    }
  }
  if (auto complete = notify::check_complete(s.notify); !complete.ok()) return complete.error();
  return s;
}

}  // namespace

Result<Settings> parse_settings(std::string_view text, std::vector<std::string>* warnings) {
  return parse_settings_of(text, {}, warnings);
}

Result<Settings> read_settings(const std::string& path, std::vector<std::string>* warnings) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  return parse_settings_of(text.value(), path, warnings);
}

}  // namespace quolva

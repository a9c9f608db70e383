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
  kNumber,   // a JSON number, fraction cut, then within the row's bounds
  kHttpUrl,  // http:// or https:// with a host
  kWsUrl,    // ws:// or wss:// with a host
  kReleaseKey,  // empty, or a PEM Ed25519 public key
  kPassword,    // a text an operator chose: see password_problem
  kIgnored,     // a key that sets nothing: read and ignored
  kTimeZone,    // an IANA zone name the C library's zone data knows
  kNotify,      // a notification key, checked by its own function in notify/
  kHostNames,   // a list of host names (web::is_host_name)
  kWhole,       // a JSON number without a fraction, within the row's bounds
};

// When a missing key is an error. A key that is not needed may still be present, and then its
// value goes through apply like the others.
enum class Needed { kAlways, kWhenHttps, kWhenHttp, kWithoutKeyFile, kNever };

// One row per key of config.cfg, in the order the keys are checked: its kind, when it
// is needed, what it is for the operator, where its value goes, its default and, for
// a number, its bounds. is_https and api_private_key_file come before every key whose
// need depends on them.
struct Rule {
  const char* key;
  Kind kind;
  Needed needed = Needed::kNever;
  const char* meaning = "";
  // Where the value goes: the one member of the row's kind.
  std::string Settings::*text = nullptr;  // the texts, URLs, the release key, the password, the zone
  bool Settings::*flag = nullptr;
  int Settings::*number = nullptr;
  std::optional<std::vector<std::string>> Settings::*names = nullptr;
  // A notification key's check; NotifySettings holds its default.
  Status (*notify_key)(const boost::json::value&, notify::NotifySettings&) = nullptr;
  // The value of a key the file does not hold (a needed key's is what a missing one
  // would leave, before start-up stops).
  const char* text_default = "";
  bool flag_default = false;
  int number_default = 0;
  // A number's bounds, and what it is in the message of one outside them.
  int least = 0;
  int most = 0;
  const char* number_is = "a number";
};

const Rule kRules[] = {
    {.key = "api_key", .kind = Kind::kText, .needed = Needed::kAlways, .meaning = "the exchange API key",
     .text = &Settings::api_key},
    {.key = "api_private_key_file", .kind = Kind::kText,
     .meaning = "the PEM file of the exchange API key's Ed25519 or RSA private key, or empty",
     .text = &Settings::api_private_key_file},
    {.key = "api_secret", .kind = Kind::kText, .needed = Needed::kWithoutKeyFile, .meaning = "the exchange API secret",
     .text = &Settings::api_secret},
    {.key = "web_password", .kind = Kind::kPassword, .needed = Needed::kAlways, .meaning = "the web password",
     .text = &Settings::web_password},
    {.key = "is_https", .kind = Kind::kFlag, .needed = Needed::kAlways,
     .meaning = "whether the web service speaks HTTPS", .flag = &Settings::is_https},
    {.key = "https_port", .kind = Kind::kNumber, .needed = Needed::kWhenHttps, .meaning = "the web port",
     .number = &Settings::https_port, .least = 1, .most = 65535, .number_is = "a port"},
    {.key = "http_port", .kind = Kind::kNumber, .needed = Needed::kWhenHttp, .meaning = "the web port",
     .number = &Settings::http_port, .least = 1, .most = 65535, .number_is = "a port"},
    {.key = "https_file_crt", .kind = Kind::kText, .needed = Needed::kWhenHttps,
     .meaning = "the certificate PEM file", .text = &Settings::https_file_crt},
    {.key = "https_file_key", .kind = Kind::kText, .needed = Needed::kWhenHttps,
     .meaning = "the private key PEM file", .text = &Settings::https_file_key},
    // None given: localhost and the box's own names (web::default_host_names).
    {.key = "web_hosts", .kind = Kind::kHostNames,
     .meaning = "the host names the console answers to besides IP addresses", .names = &Settings::web_hosts},
    {.key = "api_url", .kind = Kind::kHttpUrl, .meaning = "the exchange REST address", .text = &Settings::api_url,
     .text_default = "https://api.binance.com"},
    {.key = "stream_url", .kind = Kind::kWsUrl, .meaning = "the exchange stream address",
     .text = &Settings::stream_url, .text_default = "wss://stream.binance.com:9443"},
    {.key = "testnet_api_url", .kind = Kind::kHttpUrl, .meaning = "the test network REST address",
     .text = &Settings::testnet_api_url, .text_default = "https://testnet.binance.vision"},
    {.key = "testnet_stream_url", .kind = Kind::kWsUrl, .meaning = "the test network stream address",
     .text = &Settings::testnet_stream_url, .text_default = "wss://stream.testnet.binance.vision"},
    {.key = "update_check_url", .kind = Kind::kHttpUrl, .meaning = "the version check address",
     .text = &Settings::update_check_url,
     .text_default = "https://updates.quolva.example/downloads/checkversion.php"},
    {.key = "update_download_url", .kind = Kind::kHttpUrl, .meaning = "the download address",
     .text = &Settings::update_download_url, .text_default = "https://updates.quolva.example/downloads/dl.php?F="},
    {.key = "update_check_url_test", .kind = Kind::kHttpUrl, .meaning = "the test version check address",
     .text = &Settings::update_check_url_test,
     .text_default = "https://updates-test.quolva.example/downloads/checkversion.php"},
    {.key = "update_download_url_test", .kind = Kind::kHttpUrl, .meaning = "the test download address",
     .text = &Settings::update_download_url_test,
     .text_default = "https://updates-test.quolva.example/downloads/dl.php?F="},
    {.key = "tls_ca_file", .kind = Kind::kText, .meaning = "a PEM bundle of extra trusted CAs, or empty",
     .text = &Settings::tls_ca_file},
    {.key = "update_public_key", .kind = Kind::kReleaseKey, .meaning = "the key that signs releases",
     .text = &Settings::update_public_key},
    {.key = "allow_withdrawal_key", .kind = Kind::kFlag,
     .meaning = "whether an API key that may withdraw or transfer funds may be used",
     .flag = &Settings::allow_withdrawal_key, .flag_default = false},
    {.key = "allow_downgrade", .kind = Kind::kFlag, .meaning = "whether an older signed release may be installed",
     .flag = &Settings::allow_downgrade, .flag_default = false},
    {.key = "metrics_token", .kind = Kind::kText,
     .meaning = "the bearer token that reads /metrics without logging in, or empty", .text = &Settings::metrics_token},
    {.key = "pass_salt", .kind = Kind::kIgnored, .meaning = "a key that sets nothing"},
    {.key = "bootstrap_css_url", .kind = Kind::kHttpUrl, .meaning = "the Bootstrap style sheet address",
     .text = &Settings::bootstrap_css_url,
     .text_default = "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/css/bootstrap.min.css"},
    {.key = "bootstrap_js_url", .kind = Kind::kHttpUrl, .meaning = "the Bootstrap script address",
     .text = &Settings::bootstrap_js_url,
     .text_default = "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/js/bootstrap.min.js"},
    {.key = "jquery_url", .kind = Kind::kHttpUrl, .meaning = "the jQuery script address",
     .text = &Settings::jquery_url, .text_default = "https://code.jquery.com/jquery-3.3.1.min.js"},
    {.key = "website_url", .kind = Kind::kHttpUrl, .meaning = "the product's site", .text = &Settings::website_url,
     .text_default = "https://quolva.example"},
    {.key = "contact_email", .kind = Kind::kText, .meaning = "the contact address", .text = &Settings::contact_email,
     .text_default = "support@quolva.example"},
    {.key = "time_zone", .kind = Kind::kTimeZone, .meaning = "the zone whose days the profit figures count",
     .text = &Settings::time_zone, .text_default = "UTC"},
    {.key = "notify_telegram_api_url", .kind = Kind::kNotify, .meaning = "where the Telegram Bot API is",
     .notify_key = &notify::parse_telegram_api_url},
    {.key = "notify_telegram_token", .kind = Kind::kNotify, .meaning = "the Telegram bot's token",
     .notify_key = &notify::parse_telegram_token},
    {.key = "notify_telegram_chat", .kind = Kind::kNotify, .meaning = "the Telegram chat notified",
     .notify_key = &notify::parse_telegram_chat},
    {.key = "notify_webhook_url", .kind = Kind::kNotify, .meaning = "the webhooks notified",
     .notify_key = &notify::parse_webhooks},
    {.key = "notify_events", .kind = Kind::kNotify, .meaning = "the events notified",
     .notify_key = &notify::parse_events},
    {.key = "notify_daily_at", .kind = Kind::kNotify, .meaning = "when the daily summary is sent",
     .notify_key = &notify::parse_daily_at},
    {.key = "record_keep_hours", .kind = Kind::kWhole, .meaning = "the hours of its own recording the daemon keeps",
     .number = &Settings::record_keep_hours, .number_default = 48, .least = 1, .most = 8760,
     .number_is = "a whole number"},
    {.key = "record_keep_mb", .kind = Kind::kWhole,
     .meaning = "the megabytes its own recording may take; 0 records nothing", .number = &Settings::record_keep_mb,
     .number_default = 256, .least = 0, .most = 1048576, .number_is = "a whole number"},
    {.key = "exchange_info_refresh_s", .kind = Kind::kWhole,
     .meaning = "the seconds between two reads of the exchange information: its rules, statuses and listings",
     .number = &Settings::exchange_info_refresh_s, .number_default = 600, .least = 10, .most = 86400,
     .number_is = "a whole number"},
};

// A key's value before the file is read: the row's default.
void set_default(const Rule& rule, Settings& s) {
  if (rule.text) s.*rule.text = rule.text_default;
  if (rule.flag) s.*rule.flag = rule.flag_default;
  if (rule.number) s.*rule.number = rule.number_default;
  if (rule.names) (s.*rule.names).reset();
}

const char* must_be(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a text in quotes";
    case Kind::kFlag: return "true or false";
    case Kind::kNumber: return "a number";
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

// Reads `s` as far as it is filled, so the answer is right only once the row it depends on has
// been handled: api_secret is needed or not by what the api_private_key_file row left behind.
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
  // Continuation bytes have the form 10xxxxxx and are skipped. A "ü" is the bytes C3 BC: C3 masked
  // gives C0 and counts, BC masked gives 80 and does not, so it is one character.
  for (unsigned char c : password) characters += (c & 0xc0) != 0x80;  // UTF-8 sequences, not bytes
  // The order picks the most telling reason, as an empty password would also be too short.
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
  // Any kind other than kHttpUrl is taken as a stream address, so callers pass only the two URL
  // kinds.
  return scheme == boost::urls::scheme::ws || scheme == boost::urls::scheme::wss;
}

// A key whose need follows another key's value (a port of the mode not in use).
bool needed_by_mode(Needed needed) { return needed == Needed::kWhenHttps || needed == Needed::kWhenHttp; }

// A number within the row's bounds. One of the mode not in use (https_port with
// is_https false) is only type-checked, so an operator may leave a placeholder such as
// 0 there.
bool apply_number(const Rule& rule, const boost::json::value& v, bool needed, Settings& s, std::string& problem) {
  double d = 0;
  if (!json::number_as_double(v, d)) return false;
  const double number = std::trunc(d);
  if ((rule.kind == Kind::kWhole && number != d) || number < rule.least || number > rule.most) {
    if (!needed && needed_by_mode(rule.needed)) return true;
    problem = std::string(rule.number_is) + " from " + std::to_string(rule.least) + " to " + std::to_string(rule.most);
    return false;
  }
  s.*rule.number = static_cast<int>(number);
  return true;
}

// A text checked by the row's kind: a URL, the password, a time zone, a release key.
bool apply_text(const Rule& rule, const boost::json::value& v, Settings& s, std::string& problem) {
  if (!v.is_string()) return false;
  const std::string_view text = v.get_string();
  switch (rule.kind) {
    case Kind::kHttpUrl:
    case Kind::kWsUrl:
      if (!valid_url(text, rule.kind)) return false;
      break;
    case Kind::kPassword:
      problem = password_problem(text);
      if (!problem.empty()) {
        problem = "\"web_password\" in config/config.cfg must be a password of your own of at least " +
                  std::to_string(kMinWebPassword_characters) + " characters: write one there (" + problem + ")";
        return false;
      }
      break;
    case Kind::kTimeZone:
      if (!TimeZone::load(std::string(text)).ok()) return false;
      break;
    case Kind::kReleaseKey:
      if (!text.empty() && !update::is_ed25519_public_key(text)) return false;
      break;
    default: break;
  }
  s.*rule.text = std::string(text);
  return true;
}

bool apply_host_names(const Rule& rule, const boost::json::value& v, Settings& s, std::string& problem) {
  if (!v.is_array()) return false;
  std::vector<std::string> names;
  for (const boost::json::value& name : v.get_array()) {
    if (!name.is_string() || !web::is_host_name(name.get_string())) {
      problem = std::string("\"") + rule.key + "\" must be " + must_be(rule.kind) + " (" + rule.meaning + "), not " +
                json::describe(name) + " in the list";
      return false;
    }
    names.emplace_back(name.get_string());
  }
  s.*rule.names = std::move(names);
  return true;
}

// Checks and stores one present key. On failure `problem` completes the message.
bool apply(const Rule& rule, const boost::json::value& v, bool needed, Settings& s, std::string& problem) {
  switch (rule.kind) {
    case Kind::kFlag:
      if (!v.is_bool()) return false;
      s.*rule.flag = v.get_bool();
      return true;
    case Kind::kNumber:
    case Kind::kWhole: return apply_number(rule, v, needed, s, problem);
    case Kind::kText:
    case Kind::kHttpUrl:
    case Kind::kWsUrl:
    case Kind::kPassword:
    case Kind::kTimeZone:
    case Kind::kReleaseKey: return apply_text(rule, v, s, problem);
    case Kind::kIgnored: return true;
    case Kind::kNotify:
      if (auto parsed = rule.notify_key(v, s.notify); !parsed.ok()) {
        problem = parsed.error().text;
        return false;
      }
      return true;
    case Kind::kHostNames: return apply_host_names(rule, v, s, problem);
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
    set_default(rule, s);
    const bool needed = is_needed(rule.needed, s);
    std::string must = std::string("\"") + rule.key + "\" must be " + must_be(rule.kind) + " (" + rule.meaning + ")";
    if (needed && needed_by_mode(rule.needed)) {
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

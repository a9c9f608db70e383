/*
 * Pins down how configuration text becomes a Settings: which keys are required and when, which
 * defaults fill the gaps, and the exact wording of each refusal. Most cases append keys to a base
 * object with with() and hand the text to parses(), which turns the result into a bool plus either
 * the settings or the error text. Cases about files go through reads() instead, where a syntax
 * error is reported with the path. Messages are mostly compared whole, so a change of wording in
 * the parser has to be made here as well.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quolva {
namespace {

// The result as a bool with the settings or the error's text beside it, so each
// case reads as one line.
bool parses(std::string_view text, Settings& settings, std::string& error) {
  auto parsed = parse_settings(text);
  // The comma operator stores the text first and then returns false. A failure leaves settings as
  // they were, and a success leaves the old error text in place, so callers go by the bool first.
  if (!parsed.ok()) return error = parsed.error().text, false;
  // The whole object is replaced, so nothing of an earlier parse survives when a test reuses the
  // same Settings.
  settings = std::move(parsed).value();
  return true;
}
// The same contract as parses(), for a path: an unreadable file and bad content both come back as
// false with a text.
bool reads(const std::string& path, Settings& settings, std::string& error) {
  auto read = read_settings(path);
  if (!read.ok()) return error = read.error().text, false;
  settings = std::move(read).value();
  return true;
}

// Left without its closing brace on purpose: it is not valid JSON until with() has completed it.
constexpr const char* kHttp = R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":false,"http_port":8080)";
// Open-ended like kHttp. It has no http_port, which shows that only the port of the chosen scheme
// is required.
constexpr const char* kHttps =
    R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":true,"https_port":443,)"
    R"("https_file_crt":"c.pem","https_file_key":"k.pem")";

// The added text must be empty or begin with a comma. It may repeat a key of the base: the later
// value is the one that counts, which is how the cases below replace http_port.
std::string with(const char* base, const std::string& more) { return std::string(base) + more + "}"; }

// Public keys as JSON texts: an Ed25519 one, and an X25519 one of the same shape that
// cannot check a signature.
const std::string kEd25519Key =
    R"(-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAuTmrA+j0lLtQEBaeq6dtctrZ59SZ32AcO6svYsxug3w=\n-----END PUBLIC KEY-----\n)";
// In a raw string \n stays a backslash and an n, which is the escape a JSON text needs; the parser
// turns it into a real line break.
const std::string kX25519Key =
    R"(-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAZqLRit3yPhO37ojy9b3GdlhZKsARwOv2pANjsQCNL3s=\n-----END PUBLIC KEY-----\n)";

// With a key file named, api_secret may be absent and stays empty. The second parse reuses the
// same object to show that the file name and the withdrawal flag fall back to their defaults.
TEST(Settings, APrivateKeyFileTakesThePlaceOfTheSecret) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parses(R"({"api_key":"k","api_private_key_file":"config/api-key.pem","web_password":"long-enough-pw",)"
                     R"("is_https":false,"http_port":8080,"allow_withdrawal_key":true})",
                     s, error))
      << error;
  EXPECT_EQ(s.api_private_key_file, "config/api-key.pem");
  EXPECT_EQ(s.api_secret, "");
  EXPECT_TRUE(s.allow_withdrawal_key);
  ASSERT_TRUE(parses(with(kHttp, ""), s, error)) << error;
  EXPECT_EQ(s.api_private_key_file, "");
  EXPECT_FALSE(s.allow_withdrawal_key);
}

TEST(Settings, PlainHttpNeedsNoHttpsKeysAndDefaultsTheOptionalOnes) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parses(with(kHttp, ""), s, error)) << error;
  EXPECT_EQ(s.api_key, "k");
  EXPECT_EQ(s.api_secret, "s");
  EXPECT_EQ(s.web_password, "long-enough-pw");
  EXPECT_FALSE(s.is_https);
  EXPECT_EQ(s.http_port, 8080);
  EXPECT_EQ(s.api_url, "https://api.binance.com");
  EXPECT_EQ(s.stream_url, "wss://stream.binance.com:9443");
  EXPECT_EQ(s.testnet_api_url, "https://testnet.binance.vision");
  EXPECT_EQ(s.testnet_stream_url, "wss://stream.testnet.binance.vision");
  EXPECT_EQ(s.tls_ca_file, "");
  EXPECT_EQ(s.bootstrap_css_url, "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/css/bootstrap.min.css");
  EXPECT_EQ(s.bootstrap_js_url, "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.7/js/bootstrap.min.js");
  EXPECT_EQ(s.jquery_url, "https://code.jquery.com/jquery-3.3.1.min.js");
  for (const std::string* url : {&s.update_check_url, &s.update_download_url, &s.update_check_url_test,
                                 &s.update_download_url_test, &s.website_url}) {
    EXPECT_EQ(url->rfind("https://", 0), 0u) << *url;
  }
  EXPECT_FALSE(s.contact_email.empty());
  EXPECT_EQ(s.time_zone, "UTC");
  EXPECT_FALSE(s.web_hosts.has_value()) << "localhost and the box's own names";
  EXPECT_EQ(s.record_keep_hours, 48);
  EXPECT_EQ(s.record_keep_mb, 256);
  EXPECT_EQ(s.exchange_info_refresh_s, 600);
}

TEST(Settings, PortFractionIsCutAndOptionalKeysOverrideDefaults) {
  Settings s;
  std::string error;
  // The appended http_port overrides the base's 8080. 8080.9 has to become 8080, where rounding
  // would give 8081. The unknown key "other" does not make the parse fail.
  ASSERT_TRUE(parses(with(kHttp, R"(,"http_port":8080.9,"api_url":"http://127.0.0.1:4000",)"
                                         R"("stream_url":"ws://127.0.0.1:4001","pass_salt":"x","other":[1])"),
                             s, error))
      << error;
  EXPECT_EQ(s.http_port, 8080);
  EXPECT_EQ(s.api_url, "http://127.0.0.1:4000");
  EXPECT_EQ(s.stream_url, "ws://127.0.0.1:4001");
  // "pass_salt" of older files is still accepted.
  ASSERT_TRUE(parses(with(kHttp, R"(,"time_zone":"Europe/Berlin","web_hosts":["Quolva.lan","localhost"])"), s, error))
      << error;
  EXPECT_EQ(s.time_zone, "Europe/Berlin");
  EXPECT_EQ(s.web_hosts, (std::vector<std::string>{"Quolva.lan", "localhost"}));
  // An empty list is kept as a value of its own, distinct from the unset optional that a missing
  // key leaves.
  ASSERT_TRUE(parses(with(kHttp, R"(,"web_hosts":[])"), s, error)) << error;
  EXPECT_EQ(s.web_hosts, std::vector<std::string>{}) << "IP addresses only";
  // Zero is allowed for the megabytes, where it turns recording off, but not for the hours, whose
  // range starts at 1.
  ASSERT_TRUE(parses(with(kHttp, R"(,"record_keep_hours":72,"record_keep_mb":0)"), s, error)) << error;
  EXPECT_EQ(s.record_keep_hours, 72);
  EXPECT_EQ(s.record_keep_mb, 0) << "no recording";

  ASSERT_TRUE(parses(with(kHttps, ""), s, error)) << error;
  EXPECT_TRUE(s.is_https);
  EXPECT_EQ(s.https_port, 443);
  EXPECT_EQ(s.https_file_crt, "c.pem");
  EXPECT_EQ(s.https_file_key, "k.pem");
}

TEST(Settings, MissingOrMistypedKeysFailNamingTheKey) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Each text yields one message, for the first key found wrong: the row with api_secret 5 also
  // lacks a password, yet only the secret is named. null is treated like an object without keys,
  // while a list gets its own message. A port of 0.5 is out of range because its fraction is cut
  // to 0, but the message quotes it as written. The recording limits refuse a fraction instead of
  // cutting it. A long value such as the X25519 key is quoted only in its first characters.
  const Case cases[] = {
      {"null", R"("api_key" must be a text in quotes (the exchange API key); it is missing)"},
      {"{}", R"("api_key" must be a text in quotes (the exchange API key); it is missing)"},
      {R"({"api_key":"k","api_secret":5})", R"("api_secret" must be a text in quotes (the exchange API secret), not 5)"},
      {R"({"api_key":"k","web_password":"long-enough-pw"})",
       R"("api_secret" must be a text in quotes (the exchange API secret), as api_private_key_file is empty; it is missing)"},
      {R"({"api_key":"k","api_private_key_file":"","web_password":"long-enough-pw"})",
       R"("api_secret" must be a text in quotes (the exchange API secret), as api_private_key_file is empty; it is missing)"},
      {with(kHttp, R"(,"allow_withdrawal_key":"yes")"),
       R"("allow_withdrawal_key" must be true or false (whether an API key that may withdraw or transfer funds may be used), not "yes")"},
      {R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":"false"})",
       R"("is_https" must be true or false (whether the web service speaks HTTPS), not "false")"},
      {R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":false})",
       R"("http_port" must be a number (the web port), as is_https is false; it is missing)"},
      {with(kHttp, R"(,"http_port":"8080")"),
       R"("http_port" must be a number (the web port), as is_https is false, not "8080")"},
      {with(kHttp, R"(,"http_port":0.5)"), R"("http_port" must be a port from 1 to 65535 (the web port), not 0.5)"},
      {with(kHttp, R"(,"http_port":65536)"), R"("http_port" must be a port from 1 to 65535 (the web port), not 65536)"},
      {with(kHttp, R"(,"https_port":"443")"), R"("https_port" must be a number (the web port), not "443")"},
      {R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":true,"https_port":443})",
       R"("https_file_crt" must be a text in quotes (the certificate PEM file), as is_https is true; it is missing)"},
      {R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":true,"http_port":80})",
       R"("https_port" must be a number (the web port), as is_https is true; it is missing)"},
      {with(kHttp, R"(,"api_url":"ftp://api.example")"),
       R"("api_url" must be an http:// or https:// address with a host (the exchange REST address), not "ftp://api.example")"},
      {with(kHttp, R"(,"api_url":"https://")"),
       R"("api_url" must be an http:// or https:// address with a host (the exchange REST address), not "https://")"},
      {with(kHttp, R"(,"stream_url":"https://stream.example")"),
       R"("stream_url" must be a ws:// or wss:// address with a host (the exchange stream address), not "https://stream.example")"},
      {with(kHttp, R"(,"jquery_url":"not a url")"),
       R"("jquery_url" must be an http:// or https:// address with a host (the jQuery script address), not "not a url")"},
      {with(kHttp, R"(,"tls_ca_file":null)"),
       R"("tls_ca_file" must be a text in quotes (a PEM bundle of extra trusted CAs, or empty), not null)"},
      {with(kHttp, R"(,"update_public_key":"ssh-ed25519 AAAAC3Nz")"),
       R"("update_public_key" must be a PEM Ed25519 public key in quotes, or empty (the key that signs releases), )"
       R"(not "ssh-ed25519 AAAAC3Nz")"},
      {with(kHttp, R"(,"update_public_key":")" + kX25519Key + "\""),
       R"("update_public_key" must be a PEM Ed25519 public key in quotes, or empty (the key that signs releases), )"
       R"(not "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuA"...)"},
      {with(kHttp, R"(,"time_zone":"Mars/Olympus")"),
       R"("time_zone" must be a time zone name such as "Europe/Berlin" or "UTC" (the zone whose days the profit )"
       R"(figures count), not "Mars/Olympus")"},
      {with(kHttp, R"(,"time_zone":"../../etc/passwd")"),
       R"("time_zone" must be a time zone name such as "Europe/Berlin" or "UTC" (the zone whose days the profit )"
       R"(figures count), not "../../etc/passwd")"},
      {with(kHttp, R"(,"web_hosts":"quolva.lan")"),
       R"("web_hosts" must be a list of host names in quotes, such as ["quolva.lan", "localhost"] (the host names )"
       R"(the console answers to besides IP addresses), not "quolva.lan")"},
      {with(kHttp, R"(,"web_hosts":["quolva.lan:8080"])"),
       R"("web_hosts" must be a list of host names in quotes, such as ["quolva.lan", "localhost"] (the host names )"
       R"(the console answers to besides IP addresses), not "quolva.lan:8080" in the list)"},
      {with(kHttp, R"(,"web_hosts":["localhost","http://quolva.lan"])"),
       R"("web_hosts" must be a list of host names in quotes, such as ["quolva.lan", "localhost"] (the host names )"
       R"(the console answers to besides IP addresses), not "http://quolva.lan" in the list)"},
      {with(kHttp, R"(,"web_hosts":[""])"),
       R"("web_hosts" must be a list of host names in quotes, such as ["quolva.lan", "localhost"] (the host names )"
       R"(the console answers to besides IP addresses), not "" in the list)"},
      {with(kHttp, R"(,"record_keep_hours":0)"),
       R"("record_keep_hours" must be a whole number from 1 to 8760 (the hours of its own recording the daemon )"
       R"(keeps), not 0)"},
      {with(kHttp, R"(,"exchange_info_refresh_s":9)"),
       R"("exchange_info_refresh_s" must be a whole number from 10 to 86400 (the seconds between two reads of the )"
       R"(exchange information: its rules, statuses and listings), not 9)"},
      {with(kHttp, R"(,"record_keep_mb":1.5)"),
       R"("record_keep_mb" must be a whole number from 0 to 1048576 (the megabytes its own recording may take; 0 )"
       R"(records nothing), not 1.5)"},
      {with(kHttp, R"(,"record_keep_mb":"256")"),
       R"("record_keep_mb" must be a whole number (the megabytes its own recording may take; 0 records nothing), )"
       R"(not "256")"},
      {"[]", "the settings must be a JSON object {...}, not a list"},
  };
  // Settings and error are new for each row, so no text can carry over from the row before. EXPECT
  // rather than ASSERT lets the remaining rows run after a mismatch, and the printed JSON tells
  // which one it was.
  for (const auto& c : cases) {
    Settings s;
    std::string error;
    EXPECT_FALSE(parses(c.text, s, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Settings, AWebPasswordAnyoneCouldGuessIsRefusedWithoutBeingRepeated) {
  const std::string what =
      R"("web_password" in config/config.cfg must be a password of your own of at least 12 characters: write one there )";
  struct Case {
    // The value carries its own quotes, so that one row can put a bare number in its place.
    std::string password;  // as JSON text
    std::string why;       // empty: accepted
  };
  // The rows sit at the limit: "twelve-chars" has exactly 12 characters and passes, 11 do not.
  // Eleven é take 22 bytes in UTF-8, so counting bytes would let them through. The example value
  // is long enough and is refused for what it is.
  const Case cases[] = {
      {R"("")", "(it is empty)"},
      {R"("CHOOSE-A-LONG-PASSWORD")", "(it is the example value)"},
      {R"("elevenchars")", "(it has only 11 characters)"},
      {R"("ééééééééééé")", "(it has only 11 characters)"},
      {R"("twelve-chars")", ""},
      {"5", ""},  // not a text: the usual type message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Settings s;
    std::string error;
    const std::string text = R"({"api_key":"k","api_secret":"s","web_password":)" + c.password +
                             R"(,"is_https":false,"http_port":8080})";
    const bool ok = parses(text, s, error);
    // Has to come before the test for an empty reason: this row has none either, yet it must be
    // refused, not accepted.
    if (c.password == "5") {
      EXPECT_EQ(error, R"("web_password" must be a text in quotes (the web password), not 5)");
    } else if (c.why.empty()) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      // Comparing the whole message also proves that the refused password is not repeated in it.
      EXPECT_EQ(error, what + c.why);
    }
  }
}

TEST(Settings, ReleaseKeyIsAnEd25519PemOrEmpty) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parses(with(kHttp, R"(,"update_public_key":")" + kEd25519Key + "\""), s, error)) << error;
  // The prefix holds a real line break, so this also checks that the JSON escape was decoded
  // before the key was stored.
  EXPECT_TRUE(s.update_public_key.starts_with("-----BEGIN PUBLIC KEY-----\nMCow")) << s.update_public_key;
  ASSERT_TRUE(parses(with(kHttp, R"(,"update_public_key":"")"), s, error)) << error;
  EXPECT_EQ(s.update_public_key, "");
}

// With is_https false, an https_port of 0 is accepted although it is out of range, while true is
// still refused for its type. The port in use gets both checks.
TEST(Settings, UnneededPortIsOnlyTypeChecked) {
  Settings s;
  std::string error;
  EXPECT_TRUE(parses(with(kHttp, R"(,"https_port":0)"), s, error)) << error;
  EXPECT_FALSE(parses(with(kHttp, ",\"https_port\":true"), s, error));
}

TEST(Settings, UnreadableFileOrBadJsonFails) {
  Settings s;
  std::string error;
  EXPECT_FALSE(reads("/nonexistent/config.cfg", s, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(parses("{\"api_key\":", s, error));
  // The text is 11 characters long, so column 12 is the place just past its end, where the value
  // should have begun.
  EXPECT_EQ(error, "the settings are not valid JSON: line 1, column 12: the file ends where a value belongs");
}

TEST(Settings, ASyntaxErrorInTheFileNamesTheFileLineAndColumn) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("quolva-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config.cfg").string();
  std::ofstream(path) << "{\"api_key\": \"k\",\n  \"api_secret\": \"s\"\n  \"is_https\": false}\n";
  Settings s;
  std::string error;
  EXPECT_FALSE(reads(path, s, error));
  EXPECT_EQ(error, path + " line 3, column 3: expected ',' or '}'");
  // Reached even after a mismatch, since the checks above are EXPECTs and do not leave the test.
  std::filesystem::remove_all(dir);
}

// A key that is no setting does not stop the start: it is named with the setting it
// may be a misspelling of.
TEST(Settings, AKeyThatIsNoSettingIsAWarningNamingTheNearestSetting) {
  std::vector<std::string> warnings;
  // The misspelled port has no effect, so http_port stays 8080 and not 8081. pass_salt draws no
  // warning, as it is still accepted. The warnings come in the order of the keys in the text, and
  // a name with no close setting is only said to be ignored.
  auto parsed = parse_settings(
      std::string(R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":false,"http_port":8080,)") +
          R"("htpp_port":8081,"web_pasword":"x","pass_salt":":kvop","favourite_colour":"red"})",
      &warnings);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed.value().http_port, 8080);
  EXPECT_EQ(warnings, (std::vector<std::string>{"htpp_port is not a setting; did you mean http_port?",
                                                "web_pasword is not a setting; did you mean web_password?",
                                                "favourite_colour is not a setting; it is ignored"}));
}

}  // namespace
}  // namespace quolva

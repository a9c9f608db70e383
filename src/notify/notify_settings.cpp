/*
 * Turns JSON values from the configuration into the fields of a NotifySettings. Each parser takes
 * one key's value, checks it and writes its own field, or returns an Error whose text tells the
 * user what is accepted. The parsers don't look at one another's fields, so they can run in any
 * order; check_complete compares the Telegram token with the chat and belongs after both are
 * parsed. Apart from the webhook list, which is cleared first, a field keeps its earlier value
 * when its parser fails.
 */
#include "notify/notify_settings.h"

#include <cctype>
#include <cmath>

#include <boost/url/parse.hpp>

#include "base/json_describe.h"

namespace quolva::notify {

namespace {

struct FormatName {
  WebhookFormat format;
  const char* name;
};

// Read in both directions: parse_webhook looks up a format by name, format_name a name by format.
// A new format needs its row here, or it can't be configured and format_name calls it "json".
const FormatName kFormats[] = {
    {WebhookFormat::kJson, "json"},
    {WebhookFormat::kDiscord, "discord"},
    {WebhookFormat::kSlack, "slack"},
    {WebhookFormat::kNtfy, "ntfy"},
};

// The absolute-URI grammar has no fragment, so an address with "#..." is refused, as is one
// without a scheme ("example.com/hook"). The host needs its own check because an authority may be
// present with an empty host.
bool is_http_url(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  return url->scheme_id() == boost::urls::scheme::http || url->scheme_id() == boost::urls::scheme::https;
}

// Built from the event table, so the error text in parse_events follows when a kind is added. The
// test kind is left out because parse_events refuses it.
std::string all_event_names() {
  std::string names;
  for (EventKind kind : kAllEventKinds) {
    if (kind == EventKind::kTest) continue;
    names += names.empty() ? "" : ", ";
    names += event_name(kind);
  }
  return names;
}

// One entry of "notify_webhook_url"; `position` counts from 1 for the message. The
// URL itself is never put into a message: it holds the hook's secret.
Status parse_webhook(const boost::json::value& v, std::size_t position, Webhook& out) {
  const std::string which = "entry " + std::to_string(position) + " of \"notify_webhook_url\"";
  // A bare value is taken as the URL itself; only an object can name a format. A number or null
  // also gets as far as the string check below and fails there.
  const boost::json::value* url = &v;
  const boost::json::value* format = nullptr;
  if (v.is_object()) {
    url = v.get_object().if_contains("url");
    format = v.get_object().if_contains("format");
    if (!url) return Error{which + " must have a \"url\""};
  }
  if (!url->is_string() || !is_http_url(url->get_string())) {
    return Error{which + " must be an http:// or https:// address with a host in quotes, or " +
                 "{\"url\": \"...\", \"format\": \"json\"}"};
  }
  out.url = std::string(url->get_string());
  out.format = WebhookFormat::kJson;
  if (!format) return ok_status();
  // A format that is not a string matches no row and ends in the same error as an unknown name.
  for (const FormatName& row : kFormats) {
    if (format->is_string() && format->get_string() == row.name) {
      out.format = row.format;
      return ok_status();
    }
  }
  return Error{"the \"format\" of " + which + " must be \"json\", \"discord\", \"slack\" or \"ntfy\", not " +
               json::describe(*format)};
}

}  // namespace

const char* format_name(WebhookFormat format) {
  for (const FormatName& row : kFormats) {
    if (row.format == format) return row.name;
  }
  return "json";
}

EventSet EventSet::defaults() {
  EventSet set;
  for (const EventKindRow& row : kEventKinds) {
    if (row.by_default) set.add(row.kind);
  }
  return set;
}

Status parse_telegram_api_url(const boost::json::value& v, NotifySettings& out) {
  if (!v.is_string() || !is_http_url(v.get_string())) {
    return Error{"\"notify_telegram_api_url\" must be an http:// or https:// address with a host (where the "
                 "Telegram Bot API is), not " + json::describe(v)};
  }
  out.telegram_api_url = std::string(v.get_string());
  return ok_status();
}

Status parse_telegram_token(const boost::json::value& v, NotifySettings& out) {
  // The token goes into the request's path: only what BotFather hands out is taken.
  static const char* const kMust =
      "\"notify_telegram_token\" must be a bot token in quotes such as \"123456:ABC-def\" (digits, a colon, "
      "then letters, digits, _ or -), or empty";
  // The errors here use fixed text without json::describe, since a mistyped token may still be
  // mostly the real one.
  if (!v.is_string()) return Error{kMust};
  const std::string_view token = v.get_string();
  if (token.empty()) {
    out.telegram_token.clear();
    return ok_status();
  }
  // Both halves must be non-empty: ":ABC" and "123:" are refused. Only the first colon is allowed
  // through the loop, so "1:2:3" fails at its second one.
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size()) return Error{kMust};
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    const bool fits = i < colon ? std::isdigit(c) != 0 : i == colon || std::isalnum(c) || c == '_' || c == '-';
    if (!fits) return Error{kMust};
  }
  out.telegram_token = std::string(token);
  return ok_status();
}

Status parse_telegram_chat(const boost::json::value& v, NotifySettings& out) {
  const Error must{"\"notify_telegram_chat\" must be a chat id such as -1001234567890 or a channel such as "
                   "\"@my_channel\", not " + json::describe(v)};
  if (v.is_int64()) {
    out.telegram_chat = std::to_string(v.get_int64());
    return ok_status();
  }
  // Reached only by whole numbers too large for int64; a number with a fraction or an exponent is
  // a double and is refused below.
  if (v.is_uint64()) {
    out.telegram_chat = std::to_string(v.get_uint64());
    return ok_status();
  }
  if (!v.is_string()) return must;
  const std::string_view chat = v.get_string();
  if (chat.empty()) {
    out.telegram_chat.clear();
    return ok_status();
  }
  if (chat.front() == '@') {
    if (chat.size() < 2) return must;
    for (char c : chat.substr(1)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return must;
    }
  } else {
    // The sign is skipped for the check only; the stored text keeps it. A lone "-" leaves no
    // digits and is refused.
    const std::string_view digits = chat.front() == '-' ? chat.substr(1) : chat;
    if (digits.empty()) return must;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return must;
    }
  }
  out.telegram_chat = std::string(chat);
  return ok_status();
}

Status parse_webhooks(const boost::json::value& v, NotifySettings& out) {
  out.webhooks.clear();
  if (!v.is_array()) {
    Webhook hook;
    if (auto parsed = parse_webhook(v, 1, hook); !parsed.ok()) return parsed;
    out.webhooks.push_back(std::move(hook));
    return ok_status();
  }
  for (const boost::json::value& entry : v.get_array()) {
    Webhook hook;
    // Each earlier entry added exactly one webhook, so size() + 1 is this entry's position counted
    // from 1.
    if (auto parsed = parse_webhook(entry, out.webhooks.size() + 1, hook); !parsed.ok()) return parsed;
    out.webhooks.push_back(std::move(hook));
  }
  return ok_status();
}

Status parse_events(const boost::json::value& v, NotifySettings& out) {
  const std::string must = "\"notify_events\" must be a list of event names from: " + all_event_names();
  if (!v.is_array()) return Error{must + ", not " + json::describe(v)};
  // Collected apart from out.events, so a bad name halfway leaves the old set whole. An empty list
  // is valid and turns off all but the test message; a repeated name just sets the same bit again.
  EventSet set = EventSet::none();
  for (const boost::json::value& entry : v.get_array()) {
    const auto kind = entry.is_string() ? event_from_name(entry.get_string()) : std::nullopt;
    if (!kind || *kind == EventKind::kTest) {
      return Error{must + "; " + json::describe(entry) + " is not one of them"};
    }
    set.add(*kind);
  }
  out.events = set;
  return ok_status();
}

Status parse_daily_at(const boost::json::value& v, NotifySettings& out) {
  const Error must{"\"notify_daily_at\" must be a time of day \"HH:MM\" from \"00:00\" to \"23:59\" (when the "
                   "daily summary is sent, in time_zone), not " + json::describe(v)};
  if (!v.is_string()) return must;
  const std::string_view t = v.get_string();
  auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(t[i])) != 0; };
  // The length is tested first because digit() indexes the text unchecked. "7:45" fails here,
  // having four characters.
  if (t.size() != 5 || t[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return must;
  const int hour = (t[0] - '0') * 10 + (t[1] - '0');
  const int minute = (t[3] - '0') * 10 + (t[4] - '0');
  if (hour > 23 || minute > 59) return must;
  // "07:45" gives 7 * 60 + 45 = 465; the range is 0 to 1439.
  out.daily_at_minute = hour * 60 + minute;
  return ok_status();
}

// Token and chat must be both set or both empty; both empty means no Telegram and passes.
Status check_complete(const NotifySettings& settings) {
  if (!settings.telegram_token.empty() && settings.telegram_chat.empty()) {
    return Error{"\"notify_telegram_chat\" must be set (the chat the bot writes to), as notify_telegram_token is"};
  }
  if (settings.telegram_token.empty() && !settings.telegram_chat.empty()) {
    return Error{"\"notify_telegram_token\" must be set (the bot that writes), as notify_telegram_chat is"};
  }
  return ok_status();
}

}  // namespace quolva::notify

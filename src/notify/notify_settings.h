// The notification keys of config/config.cfg, and the checks of their values. The
// settings reader (app/settings.cpp) calls these for its "notify_" rows; every error
// names the key and what it must be, and never repeats the bot token or a URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.h"
#include "notify/message.h"

namespace quolva::notify {

enum class WebhookFormat {
  kJson,     // "json": our own object (see README.md)
  kDiscord,  // "discord": {"content": ...}
  kSlack,    // "slack": {"text": ...}
  kNtfy,     // "ntfy": the text as the body, Title and Tags headers
};

const char* format_name(WebhookFormat format);

struct Webhook {
  std::string url;  // secret: never logged ("webhook 2" instead)
  WebhookFormat format = WebhookFormat::kJson;
};

// Which kinds are sent; kTest always is.
class EventSet {
 public:
  // The kinds the event table sends by default (all but "start"): the default of
  // "notify_events".
  static EventSet defaults();
  static EventSet none() { return EventSet(); }
  void add(EventKind kind) { bits_ |= bit(kind); }
  bool contains(EventKind kind) const { return kind == EventKind::kTest || (bits_ & bit(kind)) != 0; }

 private:
  static uint32_t bit(EventKind kind) { return uint32_t{1} << static_cast<int>(kind); }
  uint32_t bits_ = 0;
};

struct NotifySettings {
  // "notify_telegram_api_url": where the Bot API is; tests point it at a fake.
  std::string telegram_api_url = "https://api.telegram.org";
  std::string telegram_token;  // "notify_telegram_token"; secret: never logged
  std::string telegram_chat;   // "notify_telegram_chat": a chat id or "@channel"
  std::vector<Webhook> webhooks;  // "notify_webhook_url", in the order given
  EventSet events = EventSet::defaults();  // "notify_events"
  int daily_at_minute = 0;  // "notify_daily_at" as minutes after midnight in time_zone

  bool has_telegram() const { return !telegram_token.empty(); }
};

// "notify_telegram_api_url": an http:// or https:// address with a host.
Status parse_telegram_api_url(const boost::json::value& v, NotifySettings& out);
// "notify_telegram_token": a bot token as BotFather gives it, digits, a colon and
// letters, digits, '_' or '-' ("123456:ABC-def_1"), or empty for no Telegram.
Status parse_telegram_token(const boost::json::value& v, NotifySettings& out);
// "notify_telegram_chat": a chat id (a whole number, in quotes or not) or "@channel".
Status parse_telegram_chat(const boost::json::value& v, NotifySettings& out);
// "notify_webhook_url": one webhook or a list of them; each an http(s) address in
// quotes (format json) or {"url": "...", "format": "json|discord|slack|ntfy"}.
Status parse_webhooks(const boost::json::value& v, NotifySettings& out);
// "notify_events": a list of event names ("fill", "stream_down", ...).
Status parse_events(const boost::json::value& v, NotifySettings& out);
// "notify_daily_at": "HH:MM", 00:00 to 23:59.
Status parse_daily_at(const boost::json::value& v, NotifySettings& out);
// The checks across keys: a token without a chat or a chat without a token.
Status check_complete(const NotifySettings& settings);

}  // namespace quolva::notify

// How each target writes a message. Every value a message carries (a pair name, an
// exchange's error text) is escaped for the target's markup, so no value can break a
// message or add formatting, links or mentions to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "notify/message.h"
#include "notify/notify_settings.h"

namespace quolva::notify {

// Telegram's limit on one message's text; a longer one is sent in parts.
inline constexpr std::size_t kTelegramLimit_characters = 4096;
// Discord's limit on one message's "content".
inline constexpr std::size_t kDiscordLimit_characters = 2000;

// One HTTP POST body and what goes with it.
struct Post {
  std::string body;
  std::string content_type;
  std::vector<std::string> headers;  // "Name: value"
};

// The message as plain lines: "Quolva: <title>" (and " [paper trading]"), a line
// saying how many earlier messages were lost if any, then "name: value" per field.
std::vector<std::string> plain_lines(const Message& message);

// Telegram sendMessage bodies (HTML mode, every value escaped), one per part of at
// most kTelegramLimit_characters, split between lines where it can be.
std::vector<Post> telegram_posts(const Message& message, std::string_view chat);

// Webhook bodies of `format`: one, or for Discord one per part of at most
// kDiscordLimit_characters.
std::vector<Post> webhook_posts(const Message& message, WebhookFormat format);

// Splits `lines` (already escaped for the target) into texts of at most `limit`
// characters (UTF-16 units, as the services count them) joined by line feeds. A
// line too long for one text is cut, never inside a UTF-8 sequence, an HTML
// entity ("&amp;") or a backslash escape.
std::vector<std::string> split_lines(const std::vector<std::string>& lines, std::size_t limit);

}  // namespace quolva::notify

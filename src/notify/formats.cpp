#include "notify/formats.h"

#include "base/html.h"
#include "base/json_writer.h"

namespace quolva::notify {

namespace {

// UTF-16 units of the UTF-8 sequence starting with `lead`: characters beyond the
// basic plane (four bytes) count two, as Telegram and Discord count them.
std::size_t units_of(unsigned char lead) { return lead >= 0xf0 ? 2 : 1; }
bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

std::size_t units(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (!is_continuation(c)) n += units_of(c);
  }
  return n;
}

// The byte offset where `line` may be cut so that its head has at most `limit`
// units. Moved back off a UTF-8 continuation byte, out of an entity "&...;" and off
// the character a backslash escapes. At least one character is always taken.
std::size_t cut_point(std::string_view line, std::size_t limit) {
  std::size_t used = 0;
  std::size_t cut = 0;
  while (cut < line.size()) {
    const std::size_t u = units_of(static_cast<unsigned char>(line[cut]));
    if (used + u > limit) break;
    used += u;
    ++cut;
    while (cut < line.size() && is_continuation(static_cast<unsigned char>(line[cut]))) ++cut;
  }
  if (cut >= line.size()) return line.size();
  const std::size_t amp = line.rfind('&', cut - 1);
  if (amp != std::string_view::npos && line.find(';', amp) >= cut && cut - amp <= 8 && amp > 0) cut = amp;
  std::size_t backslashes = 0;
  while (backslashes < cut && line[cut - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1 && cut > 1) --cut;
  if (cut == 0) {  // a limit shorter than one unit of escaping: take one character
    cut = 1;
    while (cut < line.size() && is_continuation(static_cast<unsigned char>(line[cut]))) ++cut;
  }
  return cut;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string_literal(out, text);
  return out;
}

// Discord reads Markdown: each of its marks in a value is escaped with a backslash.
std::string markdown_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\*_~`|>[]()<@").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Slack's own rule for its text: & < > as entities, nothing else.
std::string slack_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string lost_line(int64_t lost) {
  return std::to_string(lost) + (lost == 1 ? " earlier notification was" : " earlier notifications were") +
         " lost";
}

std::string heading(const Message& message) {
  return std::string("Quolva: ") + event_title(message.kind) + (message.paper ? " [paper trading]" : "");
}

template <class Escape>
std::vector<std::string> escaped_lines(const Message& message, Escape escape) {
  std::vector<std::string> lines;
  if (message.lost_before > 0) lines.push_back(escape(lost_line(message.lost_before)));
  for (const Field& field : message.fields) lines.push_back(escape(field.name) + ": " + escape(field.value));
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

Post json_post(std::string body) { return Post{std::move(body), "application/json", {}}; }

Post own_json_post(const Message& message) {
  json::Writer w;
  w.begin_object();
  w.key("source").value("quolva");
  w.key("event").value(event_name(message.kind));
  w.key("title").value(event_title(message.kind));
  w.key("paper").value(message.paper);
  w.key("time_ms").value(message.time_ms);
  w.key("lost_before").value(message.lost_before);
  w.key("fields").begin_object();
  for (const Field& field : message.fields) w.key(field.name).value(field.value);
  w.end_object();
  w.key("text").value(join_lines(plain_lines(message)));
  w.end_object();
  return json_post(w.take());
}

}  // namespace

std::vector<std::string> plain_lines(const Message& message) {
  std::vector<std::string> lines = escaped_lines(message, [](std::string_view s) { return std::string(s); });
  lines.insert(lines.begin(), heading(message));
  return lines;
}

std::vector<std::string> split_lines(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::string> texts;
  std::string current;
  std::size_t current_units = 0;
  auto flush = [&] {
    if (!current.empty()) texts.push_back(std::move(current));
    current.clear();
    current_units = 0;
  };
  for (std::string_view line : lines) {
    const std::size_t line_units = units(line);
    const std::size_t needed = line_units + (current.empty() ? 0 : 1);
    if (current_units + needed <= limit) {
      if (!current.empty()) current += '\n';
      current += line;
      current_units += needed;
      continue;
    }
    flush();
    while (units(line) > limit) {
      const std::size_t cut = cut_point(line, limit);
      texts.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    current = std::string(line);
    current_units = units(line);
  }
  flush();
  if (texts.empty()) texts.emplace_back();
  return texts;
}

std::vector<Post> telegram_posts(const Message& message, std::string_view chat) {
  std::vector<std::string> lines = escaped_lines(message, html_escape);
  // The heading is the only markup, and it is short and ours: it never needs a cut.
  lines.insert(lines.begin(), "<b>" + html_escape(heading(message)) + "</b>");
  std::vector<Post> posts;
  for (const std::string& text : split_lines(lines, kTelegramLimit_characters)) {
    posts.push_back(json_post("{\"chat_id\":" + json_string(chat) + ",\"text\":" + json_string(text) +
                              ",\"parse_mode\":\"HTML\",\"disable_web_page_preview\":true}"));
  }
  return posts;
}

std::vector<Post> webhook_posts(const Message& message, WebhookFormat format) {
  switch (format) {
    case WebhookFormat::kJson:
      return {own_json_post(message)};
    case WebhookFormat::kDiscord: {
      std::vector<std::string> lines = escaped_lines(message, markdown_escape);
      lines.insert(lines.begin(), "**" + markdown_escape(heading(message)) + "**");
      std::vector<Post> posts;
      // No value may ping anyone: mentions are off whatever the text holds.
      for (const std::string& text : split_lines(lines, kDiscordLimit_characters)) {
        posts.push_back(json_post("{\"content\":" + json_string(text) + ",\"allowed_mentions\":{\"parse\":[]}}"));
      }
      return posts;
    }
    case WebhookFormat::kSlack: {
      std::vector<std::string> lines = escaped_lines(message, slack_escape);
      lines.insert(lines.begin(), "*" + slack_escape(heading(message)) + "*");
      return {json_post("{\"text\":" + json_string(join_lines(lines)) + "}")};
    }
    case WebhookFormat::kNtfy: {
      std::vector<std::string> lines = plain_lines(message);
      lines.erase(lines.begin());  // the heading goes in the Title header
      std::vector<std::string> headers = {std::string("Title: Quolva: ") + event_title(message.kind),
                                          message.paper ? "Tags: quolva,paper" : "Tags: quolva"};
      return {Post{join_lines(lines), "text/plain; charset=utf-8", std::move(headers)}};
    }
  }
  return {};
}

}  // namespace quolva::notify

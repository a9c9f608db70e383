#include "exchange/depth_message.h"

#include <cstddef>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

namespace quolva::exchange {
namespace {

namespace json = boost::json;

// A depth message is well under a kilobyte; the arena is sized so that even a
// 20-level message never reaches the heap.
constexpr std::size_t kArena_bytes = 16 * 1024;

// Per-thread parsing state, reused for every message: the parser keeps its
// internal stack, and the parsed tree lives in the arena, which is simply
// forgotten after each message. A message then costs no allocation at all.
struct ParseScratch {
  alignas(std::max_align_t) unsigned char arena[kArena_bytes];
  json::parser parser;
};

ParseScratch& scratch() {
  static thread_local ParseScratch s;
  return s;
}

char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Copies the [price, qty] pairs of data[key] into `levels`, reusing its strings'
// capacity. A missing list gives no levels; a list that is not made of pairs of
// texts is an error, since half a book would mislead the trading step.
Status read_levels(const json::object& data, std::string_view key, std::vector<DepthLevel>& levels) {
  const json::value* list = data.if_contains(key);
  if (list == nullptr) {
    levels.clear();
    return Done{};
  }
  const json::array* rows = list->if_array();
  if (rows == nullptr) return Error{"depth message: \"" + std::string(key) + "\" is not a list"};
  levels.resize(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const json::array* pair = (*rows)[i].if_array();
    const json::string* price = nullptr;
    const json::string* qty = nullptr;
    if (pair != nullptr && pair->size() >= 2) {
      price = (*pair)[0].if_string();
      qty = (*pair)[1].if_string();
    }
    if (price == nullptr || qty == nullptr) {
      return Error{"depth message: \"" + std::string(key) + "\" entry " + std::to_string(i) +
                   " is not a [price, qty] pair of texts"};
    }
    levels[i].price.assign(price->data(), price->size());
    levels[i].qty.assign(qty->data(), qty->size());
  }
  return Done{};
}

Result<MessageKind> read_message(const json::value& root, DepthEvent& event) {
  const json::object* top = root.if_object();
  if (top == nullptr) return MessageKind::kIgnored;
  const json::value* stream_value = top->if_contains("stream");
  const json::value* data_value = top->if_contains("data");
  const json::string* stream = stream_value ? stream_value->if_string() : nullptr;
  const json::object* data = data_value ? data_value->if_object() : nullptr;

  if (stream != nullptr && std::string_view(*stream).starts_with("!serverShutdown")) {
    return MessageKind::kShutdown;
  }
  if (data != nullptr) {
    const json::value* type = data->if_contains("e");
    if (type != nullptr && type->is_string() && type->get_string() == "serverShutdown") {
      return MessageKind::kShutdown;
    }
  }
  if (stream == nullptr || data == nullptr) return MessageKind::kIgnored;

  std::string_view name = *stream;
  name = name.substr(0, name.find('@'));
  event.symbol.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) event.symbol[i] = to_upper_ascii(name[i]);

  event.last_update_id = 0;
  if (const json::value* id = data->if_contains("lastUpdateId")) {
    if (id->is_int64()) {
      event.last_update_id = id->get_int64();
    } else if (id->is_uint64()) {
      event.last_update_id = static_cast<int64_t>(id->get_uint64());
    }
  }
  if (auto bids = read_levels(*data, "bids", event.bids); !bids.ok()) return bids.error();
  if (auto asks = read_levels(*data, "asks", event.asks); !asks.ok()) return asks.error();
  return MessageKind::kEvent;
}

}  // namespace

Result<MessageKind> DepthDecoder::decode(std::string_view text) {
  ParseScratch& s = scratch();
  // Declared before the tree so that the tree goes first; freeing from a
  // monotonic resource is a no-op, so the tree's destruction costs nothing.
  json::monotonic_resource arena(s.arena, sizeof s.arena);
  boost::system::error_code ec;
  s.parser.reset(&arena);
  s.parser.write(text.data(), text.size(), ec);
  if (ec) {
    s.parser.reset();
    return Error{ec.message()};
  }
  const json::value root = s.parser.release();
  return read_message(root, event_);
}

std::string combined_stream_path(const Subscriptions& subscriptions) {
  std::string path = "/stream?streams=";
  bool first = true;
  for (const auto& [symbol, level] : subscriptions) {
    if (!first) path += '/';
    first = false;
    // The stream name is the symbol in lower case; a name beyond ASCII (UTF-8 since
    // 2025-12) goes percent-encoded, as a URL must carry it.
    for (char c : symbol) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        path += to_lower_ascii(c);
      } else {
        constexpr char kHex[] = "0123456789ABCDEF";
        path += '%';
        path += kHex[byte >> 4];
        path += kHex[byte & 0xf];
      }
    }
    path += "@depth";
    path += level;
  }
  return path;
}

}  // namespace quolva::exchange

// Recording lines are read back by the replay, from files that a power cut may have
// cut short or an operator may have edited: any line must parse or be refused, and a
// record that parses must be written back as lines that parse to the same record.
// The input is read as the lines of one file, in either form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/record_lines.h"

namespace {

// A record written by the writer and read by a reader of its own gives it back.
void round_trip(const quolva::Record& record) {
  quolva::RecordLineWriter writer;
  std::string text = writer.header();
  if (record.kind == quolva::RecordKind::kDepth) {
    auto side = [](const std::vector<quolva::exchange::DepthLevel>& levels) {
      return levels.empty() ? std::string("-") : quolva::record_price_text(levels.front().price);
    };
    text += writer.depth(record.seq, record.time_ms, record.event.symbol, side(record.event.bids),
                         side(record.event.asks));
  } else {
    text += quolva::RecordLineWriter::other(record.seq, record.time_ms, record.kind, record.json);
  }
  quolva::RecordLineReader reader;
  std::optional<quolva::Record> again;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) std::abort();  // the writer ends every line
    if (auto r = reader.read(rest.substr(0, end))) again = std::move(r);
    rest.remove_prefix(end + 1);
  }
  if (!again || again->kind != record.kind || again->json != record.json || again->time_ms != record.time_ms ||
      again->event.symbol != record.event.symbol || again->event.bids.size() != record.event.bids.size() ||
      again->event.asks.size() != record.event.asks.size())
    std::abort();
  for (size_t i = 0; i < again->event.bids.size(); ++i)
    if (quolva::record_price_text(again->event.bids[i].price) != quolva::record_price_text(record.event.bids[i].price))
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The older form's line on its own.
  if (auto event = quolva::parse_recording_line(input); event.ok()) {
    const std::string written = quolva::recording_line(event.value().event, event.value().time_ms);
    auto again = quolva::parse_recording_line(written);
    if (!again.ok()) std::abort();
    if (quolva::recording_line(again.value().event, again.value().time_ms) != written) std::abort();
  } else if (event.error().text.empty()) {
    std::abort();  // a refusal must say why
  }
  // The lines of a file.
  quolva::RecordLineReader reader;
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (auto record = reader.read(rest.substr(0, end)); record && record->seq > 0) round_trip(*record);
    rest.remove_prefix(end == rest.size() ? end : end + 1);
  }
  return 0;
}

#include "notify/message.h"

namespace quolva::notify {

namespace {

// The table's rows are in the enum's order, so a kind is its own row's position.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kEventKinds); ++i) {
    if (static_cast<std::size_t>(kEventKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_order(), "kEventKinds must hold one row per EventKind, in the enum's order");
static_assert(std::size(kEventKinds) == static_cast<std::size_t>(EventKind::kTest) + 1,
              "every EventKind needs its row in kEventKinds");

const EventKindRow& names_of(EventKind kind) { return kEventKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

const char* event_name(EventKind kind) { return names_of(kind).name; }
const char* event_title(EventKind kind) { return names_of(kind).title; }

std::optional<EventKind> event_from_name(std::string_view name) {
  for (const EventKindRow& row : kEventKinds) {
    if (name == row.name) return row.kind;
  }
  return std::nullopt;
}

}  // namespace quolva::notify

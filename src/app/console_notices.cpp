/*
 * Builds notification messages as plain values: each function sets a kind and the paper flag, adds
 * labelled fields in order and returns the message for its caller to send.
 */
#include "app/console_notices.h"

#include "base/log.h"

namespace quolva {

notify::Message test_message(bool paper) {
  notify::Message message;
  message.kind = notify::EventKind::kTest;
  message.paper = paper;
  message.add("note", "Sent from the console's test button: this target works.");
  return message;
}

notify::Message login_lockout_message(const std::string& source, int others, bool paper) {
  notify::Message message;
  message.kind = notify::EventKind::kLoginLockout;
  message.paper = paper;
  message.add("source", source);
  message.add("why", "too many wrong passwords at the console's login");
  // With no others the field is left out, so a lone lockout carries just source and why.
  if (others > 0) message.add("also", format("%d more address(es) locked out in the last minute", others));
  return message;
}

std::optional<notify::Message> update_outcome_message(const std::string& marker, const std::string& version,
                                                      const std::string& previous_version, bool paper) {
  // Line ends go first, so "1,\n" leaves an empty text below, not a newline.
  std::string text = marker;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The size test must come first, as both indexes rely on it: "1," passes, "1" and "2,x" do not.
  if (text.size() < 2 || (text[0] != '0' && text[0] != '1') || text[1] != ',') return std::nullopt;
  const std::string said = text.substr(2);
  notify::Message message;
  message.paper = paper;
  if (text[0] == '1') {
    message.kind = notify::EventKind::kUpdateInstalled;
    if (!previous_version.empty() && previous_version != version) message.add("from", previous_version);
    message.add("to", version);
  } else {
    message.kind = notify::EventKind::kUpdateRolledBack;
    message.add("reason", said);
    message.add("running", version);
  }
  // An empty text is dropped here, whereas a rollback's reason is added even when empty.
  if (text[0] == '1' && !said.empty()) message.add("launcher", said);
  return message;
}

}  // namespace quolva

/*
 * Turns update jobs and the helper's answers into JSON text and back, for both ends of the
 * channel. A request is a single JSON object, written by encode_request and read by decode_request
 * from one shared member table. An answer is a series of lines with one JSON object each: any
 * number of progress stages, then exactly one outcome, whose form depends on the command.
 * read_helper_output accepts nothing else, so a change to an encoder here needs the matching
 * change in its reader.
 */
#include "update/helper_protocol.h"

#include <boost/json.hpp>

#include "base/json_writer.h"

namespace quolva::update {
namespace {

// The string members of a request, in the order they are written.
struct TextMember {
  std::string_view key;
  std::string ReleaseJob::*member;
};

// Drives both directions: a row added here is written by encode_request and at once required by
// decode_request, so both ends must be built with the same rows.
constexpr TextMember kTextMembers[] = {
    {"version", &ReleaseJob::version},
    {"check_url", &ReleaseJob::check_url},
    {"download_url", &ReleaseJob::download_url},
    {"ca_file", &ReleaseJob::ca_file},
    {"public_key", &ReleaseJob::public_key_pem},
    {"architecture", &ReleaseJob::architecture},
    {"package_name_path", &ReleaseJob::package_name_path},
    {"archive_path", &ReleaseJob::archive_path},
    {"staging_dir", &ReleaseJob::staging_dir},
    {"offered_version", &ReleaseJob::offered_version},
};

// Malformed text comes back as nullopt through `ec` instead of an exception, as does valid JSON
// that is not an object, such as an array.
std::optional<boost::json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// A missing member and one of another type both give nullopt; an empty string counts as present.
std::optional<std::string> text_member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

Error unreadable(std::string_view what) {
  return Error{"The update helper sent an answer that cannot be read: " + std::string(what)};
}

// One outcome line of `command`; nothing when the object is not one.
std::optional<HelperOutcome> read_outcome(HelperCommand command, const boost::json::object& line) {
  HelperOutcome outcome;
  if (command == HelperCommand::kCheck) {
    auto reply = text_member(line, "check");
    if (!reply || line.size() > 2) return std::nullopt;
    outcome.check_reply = std::move(*reply);
    // An "offered" that is not text makes the line unreadable instead of passing for a check
    // without an offer.
    if (line.contains("offered")) {
      outcome.offered_version = text_member(line, "offered");
      if (!outcome.offered_version || line.size() != 2) return std::nullopt;
    } else if (line.size() != 1) {
      return std::nullopt;
    }
    return outcome;
  }
  if (line.size() != 1) return std::nullopt;
  // {"staged":false} is no outcome: it falls through to nullopt, as a failure must come with its
  // text.
  if (const auto* staged = line.if_contains("staged"); staged && staged->is_bool() && staged->get_bool()) {
    return outcome;
  }
  if (auto failed = text_member(line, "failed")) {
    // A reported failure is still a readable answer, so it travels inside the outcome; the error
    // of read_helper_output is kept for answers that break the protocol.
    outcome.download = Error{std::move(*failed)};
    return outcome;
  }
  return std::nullopt;
}

}  // namespace

std::string_view helper_command_name(HelperCommand command) {
  return command == HelperCommand::kCheck ? "check" : "download";
}

std::string encode_request(const ReleaseJob& job) {
  json::Writer w;
  w.begin_object().key("command").value(helper_command_name(job.command));
  for (const TextMember& m : kTextMembers) w.key(m.key).value(job.*m.member);
  w.key("allow_downgrade").value(job.allow_downgrade).end_object();
  return w.take();
}

Result<ReleaseJob> decode_request(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return Error{"the request is not one JSON object"};
  ReleaseJob job;
  const auto command = text_member(*object, "command");
  // A missing "command" is nullopt, which equals neither name and so ends in the error below.
  if (command == helper_command_name(HelperCommand::kCheck)) {
    job.command = HelperCommand::kCheck;
  } else if (command == helper_command_name(HelperCommand::kDownload)) {
    job.command = HelperCommand::kDownload;
  } else {
    return Error{"the request names no known command"};
  }
  for (const TextMember& m : kTextMembers) {
    auto value = text_member(*object, m.key);
    if (!value) return Error{"the request has no text \"" + std::string(m.key) + "\""};
    job.*m.member = std::move(*value);
  }
  const auto* downgrade = object->if_contains("allow_downgrade");
  if (!downgrade || !downgrade->is_bool()) return Error{"the request has no flag \"allow_downgrade\""};
  job.allow_downgrade = downgrade->get_bool();
  return job;
}

std::string failed_check_reply(std::string_view info) {
  json::Writer w;
  w.begin_object().key("ret").value(int32_t(1)).key("info").value(info).end_object();
  return w.take();
}

std::string encode_stage(std::string_view stage) {
  json::Writer w;
  w.begin_object().key("stage").value(stage).end_object();
  return w.take() + "\n";
}

std::string encode_check_outcome(std::string_view reply, const std::optional<std::string>& offered_version) {
  json::Writer w;
  // The reply goes in as a JSON string, not as nested JSON, so it need not be valid JSON itself.
  w.begin_object().key("check").value(reply);
  if (offered_version) w.key("offered").value(*offered_version);
  w.end_object();
  return w.take() + "\n";
}

std::string encode_download_outcome(const Status& outcome) {
  json::Writer w;
  w.begin_object();
  if (outcome.ok()) {
    w.key("staged").value(true);
  } else {
    // Only the error's text crosses the channel.
    w.key("failed").value(outcome.error().text);
  }
  w.end_object();
  return w.take() + "\n";
}

Result<HelperOutcome> read_helper_output(HelperCommand command, std::string_view output) {
  std::optional<HelperOutcome> outcome;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // Each encoder ends its line with a newline, so a rest without one means the helper's output
    // broke off midway.
    if (end == std::string_view::npos) return unreadable("its last line is cut short");
    const std::string_view text = output.substr(0, end);
    output.remove_prefix(end + 1);
    // Checked before parsing, so even a stage line after the outcome is refused.
    if (outcome) return unreadable("it went on after its outcome");
    const auto line = parse_object(text);
    if (!line) return unreadable("a line is not a JSON object");
    if (line->size() == 1 && text_member(*line, "stage")) continue;
    outcome = read_outcome(command, *line);
    if (!outcome) return unreadable("a line is neither progress nor the outcome of \"" +
                                    std::string(helper_command_name(command)) + "\"");
  }
  // Reached with empty output or with stages alone.
  if (!outcome) return unreadable("it gave no outcome");
  return std::move(*outcome);
}

}  // namespace quolva::update

/*
 * Turns login tokens into a table of hashed sessions and keeps a file in step with it. Each
 * operation changes the table under mutex_ and raises generation_; save() then takes its own
 * snapshot and writes it out. open() comes first, because it decides from the stored password hash
 * whether the rows of the file are taken over at all. Tokens are hashed before they are stored or
 * looked up, so a row cannot be turned back into a cookie.
 */
#include "web/sessions.h"

#include <unistd.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "web/auth.h"

namespace quolva::web {

namespace {

constexpr std::size_t kTokenSize_bytes = 32;
constexpr std::size_t kVerifierSaltSize_bytes = 16;

}  // namespace

Result<SessionsFile> parse_sessions_file(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(text, ec);
  const Error bad{"not a sessions table"};
  if (ec || !root.is_object()) return bad;
  SessionsFile file;
  const auto* password = root.as_object().if_contains("password");
  if (password != nullptr && password->is_object()) {
    const auto* salt = password->as_object().if_contains("salt");
    const auto* hash = password->as_object().if_contains("scrypt");
    if (salt != nullptr && salt->is_string()) file.password_salt = std::string(salt->as_string());
    if (hash != nullptr && hash->is_string()) file.password_hash = std::string(hash->as_string());
  }
  const auto* list = root.as_object().if_contains("sessions");
  if (list == nullptr || !list->is_array()) return bad;
  for (const auto& row : list->as_array()) {
    if (!row.is_object()) return bad;
    const auto* token = row.as_object().if_contains("token_sha256");
    const auto* expires = row.as_object().if_contains("expires");
    const auto* address = row.as_object().if_contains("address");
    // Only the length of the hash is checked, not its digits: SHA-256 gives 32 bytes, two digits
    // each. An expiry written as 5.0 parses as a double and is refused. One bad row refuses the
    // whole table.
    if (token == nullptr || !token->is_string() || token->as_string().size() != 64 || expires == nullptr ||
        !expires->is_int64() || address == nullptr || !address->is_string()) {
      return bad;
    }
    file.sessions.push_back({std::string(token->as_string()), expires->as_int64(), std::string(address->as_string())});
  }
  return file;
}

std::string sessions_file_text(const SessionsFile& file) {
  json::Writer w;
  w.begin_object().key("password").begin_object();
  w.key("salt").value(file.password_salt).key("scrypt").value(file.password_hash).end_object();
  w.key("sessions").begin_array();
  for (const SessionsFile::Row& s : file.sessions) {
    w.begin_object().key("token_sha256").value(s.token_hash).key("expires").value(s.expires_s);
    w.key("address").value(s.address).end_object();
  }
  w.end_array().end_object();
  return w.take() + "\n";
}

Sessions::Sessions(std::string path, Log& log) : path_(std::move(path)), log_(log) {}

void Sessions::open(std::string_view password, int64_t now_s) {
  SessionsFile stored;
  // A missing file is passed over without an error line. After a failed read or parse `stored`
  // stays empty, which leads into the new-password branch below.
  if (::access(path_.c_str(), F_OK) == 0) {
    auto text = read_file(path_);
    auto parsed = text.ok() ? parse_sessions_file(text.value()) : Result<SessionsFile>(text.error());
    if (parsed.ok()) {
      stored = std::move(parsed).value();
    } else {
      log_.error(path_ + ": " + parsed.error().text + ", every console login ends");
    }
  }

  // Without a salt there is nothing to compare with, so the slow hash is skipped and the empty
  // Error makes `kept` false.
  const auto same_password = stored.password_salt.empty() ? Result<std::string>(Error{})
                                                          : slow_password_hash(password, stored.password_salt);
  const bool kept = same_password.ok() && !stored.password_hash.empty() &&
                    equal_constant_time(same_password.value(), stored.password_hash);
  {
    MutexLock lock(mutex_);
    if (kept) {
      password_salt_ = stored.password_salt;
      password_hash_ = stored.password_hash;
      for (auto& row : stored.sessions) {
        sessions_.push_back(Session{std::move(row.token_hash), row.expires_s, row.expires_s, std::move(row.address)});
      }
      drop_expired(now_s);
    } else {
      if (!stored.sessions.empty()) log_.info("The web password changed: every console login ends");
      password_salt_ = random_hex(kVerifierSaltSize_bytes);
      auto hashed = slow_password_hash(password, password_salt_);
      // If hashing fails, the stored hash is empty, and the next open() then keeps no session.
      password_hash_ = hashed.ok() ? hashed.value() : std::string();
    }
    // Raised even when nothing changed, since save() skips a generation that is not above
    // saved_generation_, which starts at 0.
    ++generation_;
  }
  save();
}

std::string Sessions::create(const std::string& address, int64_t now_s) {
  const std::string token = random_hex(kTokenSize_bytes);
  {
    MutexLock lock(mutex_);
    drop_expired(now_s);
    if (sessions_.size() >= kMaxSessions) {
      // Each use sets the expiry to now plus the same lifetime, so the earliest expiry marks the
      // session idle longest. Expired rows went first, so they cannot cost a live one its place.
      sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), [](const Session& a, const Session& b) {
        return a.expires_s < b.expires_s;
      }));
    }
    sessions_.push_back(Session{sha256_hex(token), now_s + kLifetime_s, now_s + kLifetime_s, address});
    ++generation_;
  }
  save();
  return token;
}

bool Sessions::check(std::string_view token, int64_t now_s) {
  const std::string hash = sha256_hex(token);
  bool due = false;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const Session& s) { return equal_constant_time(s.token_hash, hash); });
    if (it == sessions_.end()) return false;
    if (now_s >= it->expires_s) {
      sessions_.erase(it);
      ++generation_;
      return false;
    }
    it->expires_s = now_s + kLifetime_s;
    // For a login at second 0, a use at 3600 moves the expiry by exactly 3600 and writes nothing;
    // a use at 3601 does write.
    if (it->expires_s - it->saved_expires_s > kSaveStep_s) {
      it->saved_expires_s = it->expires_s;
      ++generation_;
      due = true;
    }
  }
  // Saving waits until mutex_ is released, because save() takes save_mutex_ before mutex_.
  if (due) save();
  return true;
}

void Sessions::end(std::string_view token) {
  const std::string hash = sha256_hex(token);
  {
    MutexLock lock(mutex_);
    const auto before = sessions_.size();
    std::erase_if(sessions_, [&](const Session& s) { return s.token_hash == hash; });
    if (sessions_.size() == before) return;
    ++generation_;
  }
  save();
}

void Sessions::drop_expired(int64_t now_s) {
  const auto before = sessions_.size();
  std::erase_if(sessions_, [&](const Session& s) { return now_s >= s.expires_s; });
  if (sessions_.size() != before) ++generation_;
}

std::string Sessions::text() const {
  SessionsFile file{password_salt_, password_hash_, {}};
  // Writes the saved expiry, not the live one, so that check() goes on measuring from what the
  // file holds.
  for (const Session& s : sessions_) file.sessions.push_back({s.token_hash, s.saved_expires_s, s.address});
  return sessions_file_text(file);
}

// Holds save_mutex_ through the disk write but mutex_ only for the snapshot, so lookups do not
// wait for the disk. If two changes reach generations 5 and 6 before either is saved, the first
// writer stores 6 and the second finds nothing newer.
void Sessions::save() {
  MutexLock save_lock(save_mutex_);
  std::string content;
  uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    generation = generation_;
    content = text();
  }
  if (generation <= saved_generation_) return;  // a later writer already wrote it
  // A failed write leaves saved_generation_ alone, so the next save() tries again.
  if (auto saved = replace_file_atomically(path_, content); !saved.ok()) {
    log_.error(saved.error().text);
    return;
  }
  saved_generation_ = generation;
}

}  // namespace quolva::web

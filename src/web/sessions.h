// The console's logins. A login gets a random 256-bit token, sent as the "psin"
// cookie; the server keeps only the token's SHA-256, its expiry (30 days, sliding
// with use) and the address it was issued to. The table lives in a file
// (config/sessions, mode 0600, replaced atomically), so the operator stays logged in
// across a restart and an update; beside the sessions it holds a slow salted hash of
// the web password, so that a changed password ends every session at the next start.
//
// File (one JSON object):
//   {"password":{"salt":"<hex>","scrypt":"<hex>"},
//    "sessions":[{"token_sha256":"<hex>","expires":<unix seconds>,"address":"<ip>"}]}
//
// Thread-safe. Times are Unix seconds, passed in so that tests can move the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quolva::web {

// The file's content: the password verifier and the sessions, in file order.
struct SessionsFile {
  struct Row {
    std::string token_hash;  // "token_sha256"
    int64_t expires_s = 0;   // "expires"
    std::string address;     // "address"
    bool operator==(const Row&) const = default;
  };
  std::string password_salt;  // "password" "salt"
  std::string password_hash;  // "password" "scrypt"
  std::vector<Row> sessions;  // "sessions"
  bool operator==(const SessionsFile&) const = default;
};

// Reads the file's text; fails with "not a sessions table" for anything this program
// does not write (a row without a 64-digit token hash, a whole-number expiry and an
// address). A missing or malformed "password" reads as empty: no session is kept then.
Result<SessionsFile> parse_sessions_file(std::string_view text);
// The file's text for `file`, which parse_sessions_file reads back as the same.
std::string sessions_file_text(const SessionsFile& file);

class Sessions {
 public:
  static constexpr std::size_t kMaxSessions = 32;
  static constexpr int64_t kLifetime_s = 30 * 24 * 3600;
  // A session used again moves its expiry at once, but the file is written only once
  // the expiry moved by more than this, so a busy dashboard does not wear the disk.
  static constexpr int64_t kSaveStep_s = 3600;

  Sessions(std::string path, Log& log);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Reads the file and keeps the sessions still live, unless the file was written
  // under another password (or says under none): then every session ends and the
  // file is rewritten with a new hash of `password`. A missing file is an empty
  // table; an unreadable one is logged and replaced. Errors writing are logged; the
  // sessions then live in memory only. Call once, before any other call.
  void open(std::string_view password, int64_t now_s);

  // Starts a session for a login from `address`; returns its token (64 hexadecimal
  // digits), the value of the cookie. The 33rd live session ends the one used least
  // recently.
  std::string create(const std::string& address, int64_t now_s);

  // True when `token` names a live session; its expiry then slides.
  bool check(std::string_view token, int64_t now_s);

  // Ends the session `token` names, if any.
  void end(std::string_view token);

 private:
  struct Session {
    std::string token_hash;  // "token_sha256"
    int64_t expires_s;       // "expires"
    int64_t saved_expires_s; // what the file holds
    std::string address;     // "address"
  };

  std::string text() const REQUIRES(mutex_);
  void drop_expired(int64_t now_s) REQUIRES(mutex_);
  // Writes the table as it is now; callers hold no lock.
  void save() EXCLUDES(mutex_);

  const std::string path_;
  Log& log_;

  Mutex mutex_;
  std::string password_salt_ GUARDED_BY(mutex_);
  std::string password_hash_ GUARDED_BY(mutex_);
  std::vector<Session> sessions_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;  // raised at each change the file must see

  // Serialises the writers, so that an older table never replaces a newer one.
  Mutex save_mutex_;  // taken before mutex_
  uint64_t saved_generation_ GUARDED_BY(save_mutex_) = 0;
};

}  // namespace quolva::web

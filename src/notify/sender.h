// The notification sender: one thread that delivers queued messages to every
// configured target (Telegram, the webhooks), retrying each target on its own.
//
// Queuing (enqueue) never waits: it takes only the sender's own small lock, held for
// a push onto a bounded queue, and never one the trading step holds. Trading and the
// console never notice a target that hangs or fails. The targets share the thread:
// one that hangs delays the others' posts by at most a post's time limit (30 s) at
// each of its attempts, which back off from 5 s to 10 minutes; a target that fails
// quickly delays nobody.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "notify/formats.h"
#include "notify/message.h"
#include "notify/notify_settings.h"
#include "notify/poster.h"

namespace quolva::notify {

// How long the sender waits. The defaults are the service's; tests pass shorter ones.
struct SenderTimings {
  int64_t first_retry_ms = 5000;        // after a target's first failure
  int64_t longest_retry_ms = 600000;    // the backoff doubles up to this
  int64_t retry_window_ms = 3600000;    // a message not delivered this long after queuing is given up
  int64_t telegram_gap_ms = 1000;       // at most one message a second to one chat
  int64_t stop_flush_ms = 5000;         // at stop, time left to deliver what is queued (a post
                                        // still waiting then is abandoned)
};

// Messages waiting, in the queue and at each target. When full, the oldest is dropped
// and the next message says how many were lost.
inline constexpr std::size_t kQueueLimit_messages = 1000;

class Sender {
 public:
  // The targets come from `settings` ("Telegram" when a token is set, then "webhook
  // 1", "webhook 2", ... in their order). Failures and recoveries go to `log`'s status
  // log, naming a target by that label only: the token and the URLs, and each part
  // of them that may be a secret, stay out of every log line and every reason given,
  // wherever a service echoes them. A service's words are quoted as outside_text()
  // quotes them. `now_ms` is a steady clock in milliseconds. The thread starts here
  // and is joined by the destructor.
  Sender(const NotifySettings& settings, std::unique_ptr<Poster> poster, Log& log,
         SenderTimings timings = {}, std::function<int64_t()> now_ms = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues `message` for every target, unless its kind is turned off in
  // "notify_events"; a message without a time gets the wall clock's. Any thread;
  // never waits on a target.
  void enqueue(Message message);

  // The target labels, in order ("Telegram", "webhook 1", ...).
  std::vector<std::string> target_labels() const;

  // Counts since the start, for the metrics. Any thread; takes no lock.
  struct TargetFigures {
    std::string label;       // "Telegram", "webhook 1", ...
    int64_t delivered = 0;   // messages delivered whole
    int64_t failed = 0;      // posts that failed (an error status or no answer; a 429 is no failure)
  };
  struct Figures {
    int64_t queued = 0;   // messages taken by enqueue (of a kind turned on, with a target set)
    int64_t dropped = 0;  // messages a target will never get (a full queue, refused, given up),
                          // counted once per such target
    std::vector<TargetFigures> targets;  // in target order
  };
  Figures figures() const;

  struct TargetOutcome {
    std::string label;  // "Telegram", "webhook 1", ...
    bool delivered = false;
    std::string reason;  // why not: the status and the service's text, or the transfer's error
  };
  // Posts `message` (a kTest one, say) once to every target, past the queues and
  // without retries, and hands `done` each target's outcome in target order, on the
  // sender's thread. For the console's test button: it answers whether each target
  // works now. Any thread; never waits.
  void send_test(Message message, std::function<void(std::vector<TargetOutcome>)> done);

 private:
  struct Target;
  struct Pending;

  void run();
  void take_inbox(std::deque<Message>& inbox);
  void attempt(Target& target, int64_t now);
  void give_up_expired(Target& target, int64_t now);
  struct TestRequest {
    Message message;
    std::function<void(std::vector<TargetOutcome>)> done;
  };
  void run_test(const TestRequest& test);
  std::string reason_of(const Result<PostReply>& reply) const;
  std::string without_secrets(const std::string& text) const;

  // Constant after construction.
  const EventSet events_;
  const std::unique_ptr<Poster> poster_;
  Log& log_;
  const SenderTimings timings_;
  const std::function<int64_t()> now_ms_;
  // Scrubbed from every reason the sender gives: the token and its secret half, and
  // each part of every hook's URL that may hold its secret (path segments, query
  // values, ...); a short one only where it stands as a word.
  struct Secret {
    std::string text;
    bool whole_word = false;
  };
  std::vector<Secret> secrets_;

  // The list and each target's label and address are constant after construction;
  // the rest of each Target belongs to the sender's thread.
  std::vector<std::unique_ptr<Target>> targets_;

  Mutex mutex_;  // held only to push onto or take the inbox
  std::condition_variable_any wake_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> dropped_in_inbox_{0};  // once per target for each message the inbox dropped
  std::deque<Message> inbox_ GUARDED_BY(mutex_);
  std::vector<TestRequest> tests_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // On now_ms_'s clock: from then on a post still waiting is abandoned. Set once, by
  // the destructor.
  std::atomic<int64_t> abandon_at_ms_{INT64_MAX};

  std::thread thread_;  // last: started when everything else is ready
};

}  // namespace quolva::notify

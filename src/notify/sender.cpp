#include "notify/sender.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/clock.h"

namespace quolva::notify {

namespace {

// How a target answered one post.
enum class Outcome {
  kDelivered,
  kThrottled,  // 429: wait as asked, not an outage
  kRefused,    // 400 or 413: this message can never pass; it is dropped
  kFailed,     // anything else: the target is down, retried with backoff
};

// Statuses such as 302, 401, 404 and 500 all land in kFailed: the message stays queued and is
// retried until the retry window ends.
Outcome outcome_of(int status) {
  if (status >= 200 && status < 300) return Outcome::kDelivered;
  if (status == 429) return Outcome::kThrottled;
  if (status == 400 || status == 413) return Outcome::kRefused;
  return Outcome::kFailed;
}

// The service's own words about a failed post: Telegram's "description", Discord's
// "message", ntfy's "error", else the body's first line (Slack answers in plain text).
// Whole: the secrets are taken out before the text is cut for the log.
std::string service_text(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  if (!ec && doc.is_object()) {
    for (const char* key : {"description", "message", "error"}) {
      if (const auto* v = doc.get_object().if_contains(key); v && v->is_string()) return std::string(v->get_string());
    }
  }
  return std::string(body.substr(0, body.find('\n')));
}

// Shorter parts of a URL ("v1", "api") are no secret. Parts shorter than a real
// token ("hook", a topic's name) are hidden only where they stand as a word of
// their own, so that "Unknown Webhook" keeps its words.
constexpr std::size_t kShortestSecret_chars = 4;
constexpr std::size_t kShortestToken_chars = 12;

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// What of a hook's URL may be its secret, each part as written and decoded: the whole
// URL, the user and the password, the path with its query, the path and each of its
// segments, the query and each of its values (a key that has no value too). A service
// may echo any of them: a 404 that names the path, say.
std::vector<std::string> secret_parts(const std::string& url) {
  std::vector<std::string> parts{url};
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return parts;
  const boost::urls::url_view& u = *parsed;
  auto add = [&](std::string_view written, std::string decoded) {
    parts.emplace_back(written);
    parts.push_back(std::move(decoded));
  };
  add(u.encoded_user(), u.user());
  add(u.encoded_password(), u.password());
  add(u.encoded_target(), std::string(u.encoded_target().decode()));
  add(u.encoded_path(), u.path());
  for (auto segment = u.encoded_segments().begin(); segment != u.encoded_segments().end(); ++segment) {
    add(*segment, (*segment).decode());
  }
  add(u.encoded_query(), u.query());
  for (const boost::urls::param_pct_view param : u.encoded_params()) {
    if (param.has_value) {
      add(param.value, param.value.decode());
    } else {
      add(param.key, param.key.decode());
    }
  }
  std::erase_if(parts, [](const std::string& part) { return part.size() < kShortestSecret_chars; });
  return parts;
}

// Seconds a 429 asks to wait: Telegram's parameters.retry_after, Discord's
// retry_after (a decimal), else the Retry-After header; -1 when none says.
int retry_after_s(const PostReply& reply) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(reply.body, ec);
  if (!ec && doc.is_object()) {
    const boost::json::object& o = doc.get_object();
    const boost::json::value* v = o.if_contains("retry_after");
    // A value inside "parameters" wins over one at the top level.
    if (const auto* p = o.if_contains("parameters"); p && p->is_object()) {
      if (const auto* r = p->get_object().if_contains("retry_after")) v = r;
    }
    if (v && (v->is_int64() || v->is_uint64() || v->is_double())) {
      const double s = v->to_number<double>();
      // Rounded up so the wait is not shorter than asked: 0.3 becomes 1 and 1.2 becomes 2. The
      // range test comes before the cast, and a number outside it falls back to the header's
      // value.
      if (s >= 0 && s <= 24 * 3600) return static_cast<int>(std::ceil(s));
    }
  }
  return reply.retry_after_s;
}

// A span for the log: whole minutes, or seconds or milliseconds when shorter.
std::string duration_text(int64_t ms) {
  if (ms >= 60000) return std::to_string(ms / 60000) + " minutes";
  if (ms >= 1000) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

// A queued message and its progress at one target. `next_post` survives failures, so when part 2
// of 3 fails the retry starts at part 2 and part 1 is not sent twice.
struct Sender::Pending {
  Message message;
  int64_t queued_ms = 0;
  std::vector<Post> posts;  // formatted at the first attempt, when lost_before is final
  std::size_t next_post = 0;
};

struct Sender::Target {
  std::string label;  // "Telegram", "webhook 2": what the log names
  std::string url;    // secret
  std::function<std::vector<Post>(const Message&)> format;
  int64_t gap_ms = 0;  // least time between two posts

  std::deque<Pending> queue;
  std::atomic<int64_t> delivered{0};  // for the metrics: written by the sender's thread, read by any
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> dropped{0};
  int64_t lost_carried = 0;  // lost with nothing queued behind them yet
  int64_t next_attempt_ms = 0;
  int failures = 0;  // in a row
  bool down = false;  // an outage was logged and has not ended

  // Adds `lost` to the message that now comes next, or to the next one queued.
  void note_lost(int64_t lost) {
    // Callers pop the lost message first, so the new front has not been attempted or formatted yet
    // and the added count still reaches its text.
    if (queue.empty()) {
      lost_carried += lost;
    } else {
      queue.front().message.lost_before += lost;
    }
  }
  void push(Message message, int64_t now) {
    message.lost_before += lost_carried;
    lost_carried = 0;
    if (queue.size() >= kQueueLimit_messages) {
      // Counts the dropped message and the losses it was itself carrying: one with lost_before 2
      // passes on 3.
      const int64_t lost = queue.front().message.lost_before + 1;
      queue.pop_front();
      dropped.fetch_add(1, std::memory_order_relaxed);
      note_lost(lost);
    }
    queue.push_back(Pending{std::move(message), now, {}, 0});
  }
};

Sender::Sender(const NotifySettings& settings, std::unique_ptr<Poster> poster, Log& log, SenderTimings timings,
               std::function<int64_t()> now_ms)
    : events_(settings.events),
      poster_(std::move(poster)),
      log_(log),
      timings_(timings),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(steady_clock_ms)) {
  if (settings.has_telegram()) {
    auto target = std::make_unique<Target>();
    target->label = "Telegram";
    std::string telegram_api_url = settings.telegram_api_url;
    while (telegram_api_url.ends_with('/')) telegram_api_url.pop_back();
    target->url = telegram_api_url + "/bot" + settings.telegram_token + "/sendMessage";
    target->format = [chat = settings.telegram_chat](const Message& m) { return telegram_posts(m, chat); };
    target->gap_ms = timings_.telegram_gap_ms;
    secrets_.push_back({settings.telegram_token, false});
    // The part after the bot's number is the secret half, and a reply may show it alone.
    if (const auto colon = settings.telegram_token.find(':'); colon != std::string::npos) {
      secrets_.push_back({settings.telegram_token.substr(colon + 1), false});
    }
    targets_.push_back(std::move(target));
  }
  for (std::size_t i = 0; i < settings.webhooks.size(); ++i) {
    auto target = std::make_unique<Target>();
    target->label = "webhook " + std::to_string(i + 1);
    target->url = settings.webhooks[i].url;
    target->format = [format = settings.webhooks[i].format](const Message& m) { return webhook_posts(m, format); };
    for (std::string& part : secret_parts(settings.webhooks[i].url)) {
      const bool short_part = part.size() < kShortestToken_chars;
      secrets_.push_back({std::move(part), short_part});
    }
    targets_.push_back(std::move(target));
  }
  thread_ = std::thread([this] { run(); });
}

Sender::~Sender() {
  {
    // Set before `stopping_`, as run copies the deadline as soon as it sees that flag. A post
    // already under way notices it through its `abandon` callback.
    abandon_at_ms_ = now_ms_() + timings_.stop_flush_ms;
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Sender::enqueue(Message message) {
  // Kinds that are switched off end here and are not counted as queued.
  if (!events_.contains(message.kind) || targets_.empty()) return;
  // Stamped now, since retries may deliver the message much later.
  if (message.time_ms == 0) message.time_ms = wall_clock_ms();
  {
    MutexLock lock(mutex_);
    queued_.fetch_add(1, std::memory_order_relaxed);
    if (inbox_.size() >= kQueueLimit_messages) {
      // The message would have gone to each target, so with three targets one drop here adds 3, in
      // line with the per-target counters that figures adds up.
      dropped_in_inbox_.fetch_add(static_cast<int64_t>(targets_.size()), std::memory_order_relaxed);
      // The message behind the dropped one carries the count; the inbox is never
      // empty here, as one is pushed next.
      const int64_t lost = inbox_.front().lost_before + 1;
      inbox_.pop_front();
      // True only with a limit of one message; the new message then carries the count itself.
      if (inbox_.empty()) {
        message.lost_before += lost;
      } else {
        inbox_.front().lost_before += lost;
      }
    }
    inbox_.push_back(std::move(message));
  }
  wake_.notify_one();
}

std::vector<std::string> Sender::target_labels() const {
  std::vector<std::string> labels;
  for (const auto& target : targets_) labels.push_back(target->label);
  return labels;
}

// Each counter is read on its own, so the numbers may come from slightly different moments.
// `delivered` counts whole messages, while `failed` counts attempts.
Sender::Figures Sender::figures() const {
  Figures figures;
  figures.queued = queued_.load(std::memory_order_relaxed);
  figures.dropped = dropped_in_inbox_.load(std::memory_order_relaxed);
  for (const auto& target : targets_) {
    figures.dropped += target->dropped.load(std::memory_order_relaxed);
    figures.targets.push_back({target->label, target->delivered.load(std::memory_order_relaxed),
                               target->failed.load(std::memory_order_relaxed)});
  }
  return figures;
}

// Every stretch of `text` that some secret covers, overlapping ones merged, becomes
// one "(hidden)". The places are found in the text as it came, so a secret cannot
// match across the mark put in for another.
std::string Sender::without_secrets(const std::string& text) const {
  std::vector<std::pair<std::size_t, std::size_t>> hidden;  // [begin, end)
  for (const Secret& secret : secrets_) {
    if (secret.text.empty()) continue;
    for (auto at = text.find(secret.text); at != std::string::npos; at = text.find(secret.text, at + 1)) {
      const std::size_t end = at + secret.text.size();
      const bool in_a_word = (at > 0 && is_word_char(text[at - 1])) || (end < text.size() && is_word_char(text[end]));
      if (secret.whole_word && in_a_word) continue;
      hidden.emplace_back(at, end);
    }
  }
  if (hidden.empty()) return text;
  std::sort(hidden.begin(), hidden.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < hidden.size();) {
    std::size_t end = hidden[i].second;
    std::size_t j = i + 1;
    while (j < hidden.size() && hidden[j].first <= end) end = std::max(end, hidden[j++].second);
    out.append(text, copied, hidden[i].first - copied);
    out += "(hidden)";
    copied = end;
    i = j;
  }
  out.append(text, copied);
  return out;
}

void Sender::take_inbox(std::deque<Message>& inbox) {
  // The retry window is counted from this moment, not from the call to enqueue.
  const int64_t now = now_ms_();
  for (Message& message : inbox) {
    for (auto& target : targets_) target->push(message, now);
  }
  inbox.clear();
}

void Sender::give_up_expired(Target& target, int64_t now) {
  int64_t given_up = 0;
  int64_t lost = 0;
  // The queue is in order of arrival, so the scan can stop at the first message still within the
  // window. Messages behind the front may be given up without having been tried.
  while (!target.queue.empty() && now - target.queue.front().queued_ms >= timings_.retry_window_ms) {
    // `given_up` feeds the counter and the log, `lost` the next message. Two messages of which one
    // carries 3 earlier losses give 2 and 5; the 3 were already counted as dropped.
    lost += target.queue.front().message.lost_before + 1;
    ++given_up;
    target.queue.pop_front();
  }
  if (given_up == 0) return;
  target.dropped.fetch_add(given_up, std::memory_order_relaxed);
  target.note_lost(lost);
  log_.error(join(given_up, given_up == 1 ? "notification" : "notifications", "to", target.label,
                  "given up after", duration_text(timings_.retry_window_ms), "of retries"));
}

void Sender::attempt(Target& target, int64_t now) {
  // Requires a queue that is not empty, which run checks. The reference dies with pop_front, so
  // whatever is needed from it must be read before.
  Pending& pending = target.queue.front();
  if (pending.posts.empty()) pending.posts = target.format(pending.message);
  const std::function<bool()> abandon = [this] { return now_ms_() >= abandon_at_ms_; };
  auto reply = poster_->post(target.url, pending.posts[pending.next_post], abandon);
  // The message stays queued and the target is not marked as down.
  if (!reply.ok() && abandon()) return;  // stopping: not an outage, nothing to log
  // A post can take up to its whole time limit, so the delays below count from its end.
  now = now_ms_();
  const Outcome outcome = reply.ok() ? outcome_of(reply.value().status) : Outcome::kFailed;
  const std::string reason = reason_of(reply);

  switch (outcome) {
    case Outcome::kDelivered:
      if (target.down) log_.info("Notifications to " + target.label + " are delivered again");
      target.down = false;
      target.failures = 0;
      target.next_attempt_ms = now + target.gap_ms;
      // Each part takes its own attempt, `gap_ms` apart; the message leaves the queue and counts
      // as delivered only after the last one.
      if (++pending.next_post == pending.posts.size()) {
        target.queue.pop_front();
        target.delivered.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    case Outcome::kRefused: {
      log_.error(target.label + " refused a notification (" + reason + "); it is dropped");
      target.failed.fetch_add(1, std::memory_order_relaxed);
      target.dropped.fetch_add(1, std::memory_order_relaxed);
      const int64_t lost = pending.message.lost_before + 1;
      target.queue.pop_front();
      target.note_lost(lost);
      target.next_attempt_ms = now + target.gap_ms;
      return;
    }
    case Outcome::kThrottled: {
      const int wait_s = retry_after_s(reply.value());
      const int64_t wait_ms = wait_s >= 0 ? int64_t{wait_s} * 1000 : timings_.first_retry_ms;
      // Being throttled neither marks the target as down nor lengthens the backoff. A requested
      // wait of 0 still keeps the usual gap.
      target.next_attempt_ms = now + std::max(wait_ms, target.gap_ms);
      break;
    }
    case Outcome::kFailed: {
      target.failed.fetch_add(1, std::memory_order_relaxed);
      if (!target.down) {
        log_.error("Notifications to " + target.label + " fail (" + reason + "); retrying for up to " +
                   duration_text(timings_.retry_window_ms));
      }
      target.down = true;
      ++target.failures;
      int64_t delay = timings_.first_retry_ms;
      // Doubles once per failure after the first: with a first retry of 1000 ms and a longest of
      // 10000 ms the delays are 1000, 2000, 4000, 8000, then 10000. Stopping at the limit also
      // keeps `delay` from overflowing in a long outage.
      for (int i = 1; i < target.failures && delay < timings_.longest_retry_ms; ++i) delay *= 2;
      target.next_attempt_ms = now + std::min(delay, timings_.longest_retry_ms);
      break;
    }
  }
  // Reached only after a throttled or failed attempt; it may remove the message `pending` refers
  // to.
  give_up_expired(target, now);
}

std::string Sender::reason_of(const Result<PostReply>& reply) const {
  std::string reason;
  if (!reply.ok()) {
    reason = reply.error().text;
  } else if (outcome_of(reply.value().status) != Outcome::kDelivered) {
    reason = "HTTP " + std::to_string(reply.value().status);
    if (const std::string said = service_text(reply.value().body); !said.empty()) reason += ": " + said;
  }
  return outside_text(without_secrets(reason));
}

void Sender::send_test(Message message, std::function<void(std::vector<TargetOutcome>)> done) {
  if (message.time_ms == 0) message.time_ms = wall_clock_ms();
  {
    MutexLock lock(mutex_);
    tests_.push_back({std::move(message), std::move(done)});
  }
  wake_.notify_one();
}

// Posts directly, past the queues, retry times and counters, so a test shows a target's present
// state even during backoff. A failed part ends that target's test, but the next target is still
// tried. `done` runs on the sender's thread without the mutex: it may call enqueue, but it holds
// up deliveries and must not destroy the Sender, whose destructor joins this thread.
void Sender::run_test(const TestRequest& test) {
  const std::function<bool()> abandon = [this] { return now_ms_() >= abandon_at_ms_; };
  std::vector<TargetOutcome> outcomes;
  for (const auto& target : targets_) {
    TargetOutcome outcome{target->label, true, {}};
    for (const Post& post : target->format(test.message)) {
      auto reply = poster_->post(target->url, post, abandon);
      if (!reply.ok() || outcome_of(reply.value().status) != Outcome::kDelivered) {
        outcome.delivered = false;
        outcome.reason = reason_of(reply);
        break;
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  test.done(std::move(outcomes));
}

void Sender::run() {
  std::deque<Message> inbox;
  std::vector<TestRequest> tests;
  int64_t stop_deadline_ms = -1;
  for (;;) {
    {
      MutexLock lock(mutex_);
      // Both local containers are empty here, so the swap takes all the new work and leaves empty
      // lists behind, with the mutex held only briefly.
      std::swap(inbox, inbox_);
      std::swap(tests, tests_);
      if (stopping_) stop_deadline_ms = abandon_at_ms_;
    }
    take_inbox(inbox);
    // Done before the stop check, so tests already handed over still get their `done` call.
    for (const TestRequest& test : tests) run_test(test);
    tests.clear();

    int64_t now = now_ms_();
    const bool stopping = stop_deadline_ms >= 0;
    if (stopping && now >= stop_deadline_ms) return;
    // One post per target and round keeps a long queue from holding back the other targets or new
    // messages.
    for (auto& target : targets_) {
      // While stopping, a target that is down is not waited for.
      if (target->queue.empty() || (stopping && target->down)) continue;
      if (now >= target->next_attempt_ms) {
        attempt(*target, now);
        now = now_ms_();
      }
    }

    int64_t next_ms = -1;
    for (const auto& target : targets_) {
      if (target->queue.empty() || (stopping && target->down)) continue;
      if (next_ms < 0 || target->next_attempt_ms < next_ms) next_ms = target->next_attempt_ms;
    }
    // While stopping, nothing is left that could still be delivered.
    if (stopping && next_ms < 0) return;
    if (stopping) next_ms = std::min(next_ms, stop_deadline_ms);

    MutexLock lock(mutex_);
    // Work that arrived during the posts sent its wake-up while nobody was waiting. Without this
    // check under the mutex the thread could sleep through it, or through the stop request.
    if (!inbox_.empty() || !tests_.empty() || (stopping_ && !stopping)) continue;
    if (next_ms < 0) {
      // No predicate is needed: a spurious wake-up only costs one more round of the loop.
      wake_.wait(lock);
    } else if (next_ms > now) {
      wake_.wait_for(lock, std::chrono::milliseconds(next_ms - now));
    }
  }
}

}  // namespace quolva::notify

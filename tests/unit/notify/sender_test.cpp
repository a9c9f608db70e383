// The sender against loopback receivers: order, retries through outages, the
// services' rate limits, overflow, and a receiver that hangs.
#include "notify/sender.h"

#include <future>
#include <memory>
#include <optional>
#include <regex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "loopback_receiver.h"
#include "../../../tools/sandbox/certificates.h"
#include "../test_files.h"
#include "exchange/extra_roots.h"

namespace quolva::notify {
namespace {

using test_notify::Answer;
using test_notify::LoopbackReceiver;
using test_notify::Received;
using namespace std::chrono_literals;

// Each test runs a LoopbackReceiver that picks its answer from the request and its index, points a
// Sender at it, enqueues numbered messages, and checks what arrived and what the status log says.
// numbered puts a number into each message and number_in finds it again in the request, so order,
// repeats and losses show up as plain lists of integers. The Sender often lives in an inner block,
// because its destructor waits for the flush: requests and log are read once it has ended. The
// receiver and the log are declared before the Sender so that they outlive it.
constexpr const char* kToken = "987654:SECRET-token_x";
// The tests search the log for "SECRET" and "s3cr3t", parts of these two values. If the values
// change, the searches must follow, or they would pass without checking anything.
constexpr const char* kHookPath = "/hook/s3cr3t-path";

SenderTimings quick_timings() {
  SenderTimings t;
  t.first_retry_ms = 20;
  t.longest_retry_ms = 100;
  // Far longer than the outages played here, so no message is given up unless a test shortens the
  // window. The retry pauses of 20 to 100 ms keep those outages brief.
  t.retry_window_ms = 20000;
  // No pacing by default; the test that measures the pace sets its own gap.
  t.telegram_gap_ms = 0;
  t.stop_flush_ms = 2000;
  return t;
}

// A status log in a temp directory, read back whole.
class LogFile {
 public:
  LogFile() : dir_(test_files::make_temp_dir("notify-log")) {
    // EXPECT and not ASSERT, since a constructor cannot contain the return that ASSERT makes.
    EXPECT_TRUE(log.open((dir_ / "status.txt").string(), (dir_ / "orders.txt").string()).ok());
    log.set_diagnostic(false);
  }
  ~LogFile() { std::filesystem::remove_all(dir_); }
  std::string text() const { return test_files::read_all(dir_ / "status.txt"); }
  std::size_t lines_with(std::string_view part) const {
    std::size_t n = 0;
    std::istringstream in(text());
    // Adds 1 for a line that contains the text, however often it occurs there. The tests rely on
    // this to show that a report is a single line.
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }
  Log log;

 private:
  std::filesystem::path dir_;
};

// The limit covers a whole transfer. Tests with a hanging receiver choose it: 1 s to see the
// timeout, 60 s or 120 s to keep it from firing. The null argument means no CA beyond the system's
// roots.
std::unique_ptr<Poster> http_poster(int total_timeout_s = 5) {
  exchange::HttpLimits limits;
  limits.connect_timeout_ms = 2000;
  limits.total_timeout_ms = total_timeout_s * 1000;
  return make_http_poster(nullptr, limits);
}

NotifySettings telegram_at(const LoopbackReceiver& receiver) {
  NotifySettings s;
  s.telegram_api_url = receiver.url();
  s.telegram_token = kToken;
  s.telegram_chat = "-1001";
  return s;
}

NotifySettings webhook_at(const LoopbackReceiver& receiver, WebhookFormat format = WebhookFormat::kJson) {
  NotifySettings s;
  s.webhooks.push_back({receiver.url() + kHookPath, format});
  return s;
}

Message numbered(int n, EventKind kind = EventKind::kFill) {
  Message m;
  m.kind = kind;
  // The markup characters in the pair make each request pass through its format's escaping.
  m.add("pair", "BTC<USDT>&").add("n", std::to_string(n));
  return m;
}

// The number of the message a request carried (its "n" field), whatever the format.
int number_in(const Received& r) {
  // Finds the line "n: 7" in the message's text, which the JSON bodies carry in a string too; the
  // space after the colon keeps it from matching a JSON member.
  static const std::regex kNumber("n: ([0-9]+)");
  std::smatch match;
  // -1 is never the number of a message, so a request without one shows up in the compared lists.
  if (!std::regex_search(r.body, match, kNumber)) return -1;
  return std::stoi(match[1]);
}

// `from` skips the attempts at the start that a test made fail on purpose.
std::vector<int> numbers(const std::vector<Received>& requests, std::size_t from = 0) {
  std::vector<int> out;
  for (std::size_t i = from; i < requests.size(); ++i) out.push_back(number_in(requests[i]));
  return out;
}

std::vector<int> zero_to(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(NotifySender, EveryTargetGetsEveryMessageInOrderInItsOwnShape) {
  LoopbackReceiver receiver([](const Received&, std::size_t) { return test_notify::ok(); });
  NotifySettings settings = telegram_at(receiver);
  const std::pair<const char*, WebhookFormat> hooks[] = {{"/json", WebhookFormat::kJson},
                                                         {"/discord", WebhookFormat::kDiscord},
                                                         {"/slack", WebhookFormat::kSlack},
                                                         {"/ntfy/topic", WebhookFormat::kNtfy}};
  for (const auto& [path, format] : hooks) settings.webhooks.push_back({receiver.url() + path, format});
  LogFile log;
  SenderTimings timings = quick_timings();
  // This test measures the pace, so it needs a gap that shows above the noise of loopback.
  timings.telegram_gap_ms = 30;
  constexpr int kMessages = 12;
  {
    Sender sender(settings, http_poster(), log.log, timings);
    EXPECT_EQ(sender.target_labels(),
              (std::vector<std::string>{"Telegram", "webhook 1", "webhook 2", "webhook 3", "webhook 4"}));
    for (int i = 0; i < kMessages; ++i) sender.enqueue(numbered(i));
    // Five targets times 12 messages: 60 requests, all in before the sender goes.
    ASSERT_TRUE(receiver.wait_for_count(5 * kMessages));
  }
  const std::vector<Received> all = receiver.received();
  auto at_path = [&](const std::string& path) {
    std::vector<Received> out;
    for (const Received& r : all) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  };

  // Telegram's Bot API has the token in the path, which is why an address must not reach the log
  // as it stands.
  const auto telegram = at_path(std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(numbers(telegram), zero_to(kMessages));
  // Stamped as they arrive, so one gap may come out a little short of the pace when the
  // message before it was read late; over the run the pace holds whole.
  for (std::size_t i = 1; i < telegram.size(); ++i) {
    EXPECT_GE(telegram[i].at - telegram[i - 1].at, 25ms) << "one message at a time to a chat";
  }
  // Guards front() and back() below, and size() - 1, which would wrap round on an empty list.
  ASSERT_FALSE(telegram.empty());
  // Twelve messages have 11 gaps, so the last comes at least 330 ms after the first.
  EXPECT_GE(telegram.back().at - telegram.front().at, (telegram.size() - 1) * 30ms);
  const auto tg = boost::json::parse(telegram.at(0).body).as_object();
  EXPECT_EQ(tg.at("chat_id").as_string(), "-1001");
  EXPECT_EQ(tg.at("parse_mode").as_string(), "HTML");
  EXPECT_NE(std::string(tg.at("text").as_string()).find("pair: BTC&lt;USDT&gt;&amp;"), std::string::npos);

  for (const auto& [path, format] : hooks) {
    const auto got = at_path(path);
    EXPECT_EQ(numbers(got), zero_to(kMessages)) << path;
    ASSERT_FALSE(got.empty()) << path;
    if (format == WebhookFormat::kNtfy) {
      EXPECT_EQ(got[0].title, "Quolva: Fill");
      EXPECT_EQ(got[0].tags, "quolva");
      EXPECT_TRUE(got[0].content_type.starts_with("text/plain")) << got[0].content_type;
      continue;
    }
    EXPECT_EQ(got[0].content_type, "application/json") << path;
    const auto body = boost::json::parse(got[0].body).as_object();
    // A member that the format in question has, so that a body built for another service is
    // noticed.
    const char* member = format == WebhookFormat::kJson      ? "event"
                         : format == WebhookFormat::kDiscord ? "content"
                                                             : "text";
    EXPECT_TRUE(body.contains(member)) << path << " " << got[0].body;
  }
  EXPECT_EQ(log.text(), "") << "nothing failed, so nothing is logged";
}

TEST(NotifySender, NoMessageIsLostThroughAnOutageShorterThanTheRetryWindow) {
  struct Case {
    const char* what;
    bool telegram;
    Answer failure;
    std::string logged;  // part of the one line that reports the outage
  };
  const Case cases[] = {
      {"Telegram 502 with its description", true,
       Answer{502, R"({"ok":false,"error_code":502,"description":"Bad Gateway"})", "", false},
       "Notifications to Telegram fail (HTTP 502: Bad Gateway)"},
      {"Telegram 403, the bot blocked", true,
       Answer{403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})", "", false},
       "Notifications to Telegram fail (HTTP 403: Forbidden: bot was blocked by the user)"},
      {"webhook 503 in plain text", false, Answer{503, "no_service\nmore", "", false},
       "Notifications to webhook 1 fail (HTTP 503: no_service)"},
      {"webhook that hangs past the transfer's time limit", false, Answer{200, "", "", true},
       "Notifications to webhook 1 fail (timed out after 1000 ms waiting for a reply from 127.0.0.1:"},
  };
  // Messages go to a target one at a time, so all three failures hit message 0. The receiver then
  // sees 3 + 5 = 8 requests.
  constexpr std::size_t kFailures = 3;
  for (const Case& c : cases) {
    LoopbackReceiver receiver([&](const Received&, std::size_t index) {
      return index < kFailures ? c.failure : test_notify::ok();
    });
    LogFile log;
    {
      // The limit of 1 s is for the hanging case, whose expected log line names 1000 ms.
      Sender sender(c.telegram ? telegram_at(receiver) : webhook_at(receiver), http_poster(1), log.log,
                    quick_timings());
      for (int i = 0; i < 5; ++i) sender.enqueue(numbered(i));
      // The longer wait leaves room for three timeouts of 1 s each and the pauses between them.
      ASSERT_TRUE(receiver.wait_for_count(kFailures + 5, 30s)) << c.what;
      receiver.release();
    }
    const auto requests = receiver.received();
    // After the three failed attempts each message arrives once, beginning with message 0 again:
    // later ones must not overtake it.
    EXPECT_EQ(numbers(requests, kFailures), zero_to(5)) << c.what;
    const std::string text = log.text();
    // The reason is the service's own description where the body is JSON, and the first line of a
    // plain text: "no_service" without the "more" below it.
    EXPECT_EQ(log.lines_with(c.logged), 1u) << c.what << "\n" << text;
    EXPECT_EQ(log.lines_with(" fail ("), 1u) << "once per outage: " << c.what << "\n" << text;
    EXPECT_EQ(log.lines_with("are delivered again"), 1u) << c.what << "\n" << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("lost"), std::string::npos) << text;
  }
}

TEST(NotifySender, AThrottledTargetWaitsAsAskedWithoutReportingAnOutage) {
  struct Case {
    const char* what;
    bool telegram;
    Answer throttled;
  };
  // The wait can come nested in the JSON, as a decimal at its top level, or in a header. The
  // decimal 0.4 would become 0 if it were read as a whole number.
  const Case cases[] = {
      {"Telegram's retry_after", true,
       Answer{429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 1","parameters":{"retry_after":1}})",
              "", false}},
      {"Discord's decimal retry_after", false, Answer{429, R"({"message":"You are being rate limited.","retry_after":0.4})", "", false}},
      {"a Retry-After header", false, Answer{429, "rate limited", "1", false}},
  };
  for (const Case& c : cases) {
    LoopbackReceiver receiver([&](const Received&, std::size_t index) {
      return index == 0 ? c.throttled : test_notify::ok();
    });
    LogFile log;
    {
      Sender sender(c.telegram ? telegram_at(receiver) : webhook_at(receiver), http_poster(), log.log,
                    quick_timings());
      sender.enqueue(numbered(0));
      sender.enqueue(numbered(1));
      ASSERT_TRUE(receiver.wait_for_count(3)) << c.what;
    }
    const auto requests = receiver.received();
    // The throttled message is sent again before the next one, so its order is kept.
    EXPECT_EQ(numbers(requests), (std::vector<int>{0, 0, 1})) << c.what;
    // A little under the shortest wait asked, 0.4 s. The sender's own first retry would come after
    // about 20 ms, so this tells the two apart.
    EXPECT_GE(requests[1].at - requests[0].at, 390ms) << c.what;
    EXPECT_EQ(log.text(), "") << c.what;
  }
}

TEST(NotifySender, AMessageTheServiceRefusesIsDroppedAndTheNextSaysSo) {
  LoopbackReceiver receiver([](const Received&, std::size_t index) {
    // A 400 means that the same text would be refused again, so it is not retried, unlike the 403
    // and 503 of the outage test.
    if (index == 0) {
      return Answer{400, R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})", "",
                    false};
    }
    return test_notify::ok();
  });
  LogFile log;
  {
    Sender sender(telegram_at(receiver), http_poster(), log.log, quick_timings());
    sender.enqueue(numbered(0));
    sender.enqueue(numbered(1));
    ASSERT_TRUE(receiver.wait_for_count(2));
  }
  const auto requests = receiver.received();
  EXPECT_EQ(numbers(requests), (std::vector<int>{0, 1}));
  // The reader of the chat learns of the gap from the next message that gets through.
  EXPECT_NE(requests[1].body.find("1 earlier notification was lost"), std::string::npos) << requests[1].body;
  EXPECT_EQ(log.lines_with("Telegram refused a notification (HTTP 400: Bad Request: can't parse entities)"), 1u)
      << log.text();
}

TEST(NotifySender, MessagesNotDeliveredWithinTheRetryWindowAreGivenUpAndCounted) {
  // Atomic because the test changes it while the receiver may be answering.
  std::atomic<bool> down{true};
  LoopbackReceiver receiver([&](const Received&, std::size_t) {
    return down ? Answer{503, R"({"error":"down"})", "", false} : test_notify::ok();
  });
  LogFile log;
  SenderTimings timings = quick_timings();
  timings.retry_window_ms = 300;
  {
    Sender sender(webhook_at(receiver), http_poster(), log.log, timings);
    sender.enqueue(numbered(0));
    sender.enqueue(numbered(1));
    // Twice the window of 300 ms, during which each attempt is answered with 503.
    std::this_thread::sleep_for(600ms);  // both outlive the window
    sender.enqueue(numbered(2));
    down = false;
    // Waits for message 2 itself, since the number of failed attempts before it depends on timing.
    ASSERT_TRUE(receiver.wait_until([](const auto& r) { return !r.empty() && number_in(r.back()) == 2; }));
  }
  const auto requests = receiver.received();
  const auto last = boost::json::parse(requests.back().body).as_object();
  // The two losses add up in the next message even when they were given up at different moments.
  EXPECT_EQ(last.at("lost_before").as_int64(), 2);
  // Both in one line, or one line each when the sender took them from the queue at
  // different moments (a slow machine), so that their windows end apart.
  const bool together = log.lines_with("2 notifications to webhook 1 given up after 300 ms of retries") == 1;
  const bool apart = log.lines_with("1 notification to webhook 1 given up after 300 ms of retries") == 2;
  // For two bools, != holds when exactly one of them is true.
  EXPECT_TRUE(together != apart) << log.text();
  EXPECT_EQ(log.lines_with("Notifications to webhook 1 fail (HTTP 503: down)"), 1u) << log.text();
}

TEST(NotifySender, AHangingReceiverNeverHoldsUpQueuingAndAnOverflowIsCounted) {
  LoopbackReceiver receiver([](const Received&, std::size_t index) {
    // Only the first post hangs; it keeps the sender busy while the queue fills behind it.
    return index == 0 ? Answer{200, "", "", true} : test_notify::ok();
  });
  LogFile log;
  constexpr int kExtra = 500;
  constexpr int kTotal = static_cast<int>(kQueueLimit_messages) + kExtra;
  {
    Sender sender(webhook_at(receiver), http_poster(60), log.log, quick_timings());
    sender.enqueue(numbered(0));
    // Message 0 must have left the queue before the rest are added. Otherwise it would take a
    // place there, and the count of dropped messages would be one higher.
    ASSERT_TRUE(receiver.wait_until([&](const auto&) { return receiver.hanging() == 1; }));
    // Every one of these returns while the receiver holds the first post.
    for (int i = 1; i <= kTotal; ++i) sender.enqueue(numbered(i));
    EXPECT_EQ(receiver.hanging(), 1u);
    // Every enqueued message counts as queued, those dropped later included, and so does message
    // 0.
    EXPECT_EQ(sender.figures().queued, kTotal + 1);
    EXPECT_EQ(sender.figures().dropped, kExtra);
    receiver.release();
    ASSERT_TRUE(receiver.wait_for_count(1 + kQueueLimit_messages, 60s));
  }
  const auto requests = receiver.received();
  std::vector<int> expected = {0};
  // The overflow drops the oldest: with 500 too many, messages 1 to 500 go and 501 follows message
  // 0. Message 0 was already under way and is not touched.
  for (int i = kExtra + 1; i <= kTotal; ++i) expected.push_back(i);
  EXPECT_EQ(numbers(requests), expected);
  // The first message after the gap says how many were dropped; no other does.
  EXPECT_EQ(boost::json::parse(requests[1].body).at("lost_before").as_int64(), kExtra);
  EXPECT_EQ(boost::json::parse(requests[2].body).at("lost_before").as_int64(), 0);
  EXPECT_NE(requests[1].body.find("500 earlier notifications were lost"), std::string::npos);
}

// What the metrics show: each target's deliveries and failed posts on its own, and
// the messages a target will never get.
TEST(NotifySender, TheFiguresCountEachTargetsDeliveriesFailuresAndDrops) {
  LoopbackReceiver flaky([](const Received&, std::size_t index) {
    // Two temporary failures, then success: all three messages arrive and two posts count as
    // failed.
    return index < 2 ? Answer{503, "down", "", false} : test_notify::ok();
  });
  LoopbackReceiver strict([](const Received&, std::size_t index) {
    // A refusal for good: message 0 is dropped after one failed post, and the other two arrive.
    return index == 0 ? Answer{400, R"({"error":"bad"})", "", false} : test_notify::ok();
  });
  NotifySettings settings = webhook_at(flaky);
  settings.webhooks.push_back({strict.url() + kHookPath, WebhookFormat::kJson});
  LogFile log;
  Sender sender(settings, http_poster(), log.log, quick_timings());
  for (int i = 0; i < 3; ++i) sender.enqueue(numbered(i));
  Sender::Figures figures;
  // Polls the figures instead of waiting for the receiver, which sees a request before the sender
  // has read the answer and counted it.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    figures = sender.figures();
    // The size is tested first, so the indexing is reached only when both targets are there.
    if (figures.targets.size() == 2 && figures.targets[0].delivered == 3 && figures.targets[1].delivered == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  // Counts messages, not posts: three, although each goes to two targets.
  EXPECT_EQ(figures.queued, 3);
  EXPECT_EQ(figures.dropped, 1);
  ASSERT_EQ(figures.targets.size(), 2u);
  EXPECT_EQ(figures.targets[0].label, "webhook 1");
  EXPECT_EQ(figures.targets[0].delivered, 3);
  EXPECT_EQ(figures.targets[0].failed, 2);
  EXPECT_EQ(figures.targets[1].label, "webhook 2");
  EXPECT_EQ(figures.targets[1].delivered, 2);
  EXPECT_EQ(figures.targets[1].failed, 1);
}

TEST(NotifySender, HttpsIsVerifiedAgainstTheSystemRootsAndTheCaFile) {
  const auto ca = sandbox::make_ca("Quolva notify test CA");
  ASSERT_TRUE(ca);
  sandbox::CertificateProfile profile;
  profile.dns_names = {"localhost"};
  // The receiver is addressed by this IP, so the certificate has to name it. With a name mismatch
  // even the trusted run would fail.
  profile.ip_addresses = {"127.0.0.1"};
  const auto leaf = sandbox::make_server_certificate(*ca, profile);
  ASSERT_TRUE(leaf);
  const auto dir = test_files::make_temp_dir("notify-ca");
  test_files::write_all(dir / "ca.pem", ca->certificate);
  auto roots = exchange::ExtraRoots::load((dir / "ca.pem").string());
  ASSERT_TRUE(roots.ok()) << roots.error().text;

  // Both runs use the same certificate; only the roots given to the poster differ, so the CA alone
  // decides the outcome.
  for (const bool trusted : {true, false}) {
    LoopbackReceiver receiver([](const Received&, std::size_t) { return test_notify::ok(); }, leaf->certificate,
                              leaf->key);
    LogFile log;
    exchange::HttpLimits limits;
    limits.total_timeout_ms = 5000;
    {
      Sender sender(telegram_at(receiver), make_http_poster(trusted ? roots.value() : nullptr, limits), log.log,
                    quick_timings());
      sender.enqueue(numbered(0));
      if (trusted) {
        ASSERT_TRUE(receiver.wait_for_count(1));
      } else {
        // There is no request to wait for when the handshake fails, so this polls the log, for 200
        // times 25 ms or 5 s at most.
        for (int i = 0; i < 200 && log.lines_with(" fail (") == 0; ++i) std::this_thread::sleep_for(25ms);
      }
    }
    if (trusted) {
      EXPECT_EQ(numbers(receiver.received()), std::vector<int>{0});
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_TRUE(receiver.received().empty()) << "nothing is sent to a server that is not trusted";
      EXPECT_EQ(log.lines_with("Notifications to Telegram fail (TLS handshake with 127.0.0.1:"), 1u) << log.text();
      EXPECT_EQ(log.lines_with("certificate refused: unable to get local issuer certificate"), 1u) << log.text();
      // Shows that the client did reach the receiver and broke off during the handshake, so an
      // empty request list is not just a failed connection.
      EXPECT_GE(receiver.failed_handshakes(), 1u);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(NotifySender, StoppingDeliversWhatIsQueuedButAbandonsAPostThatHangs) {
  for (const bool hangs : {false, true}) {
    LoopbackReceiver receiver([&](const Received&, std::size_t) {
      return hangs ? Answer{200, "", "", true} : test_notify::ok();
    });
    LogFile log;
    SenderTimings timings = quick_timings();
    // The time the destructor may spend on what is still queued before it gives up.
    timings.stop_flush_ms = 500;
    std::chrono::steady_clock::duration stopping_took{};
    // An optional lets the test destroy the sender at a chosen point and time just that.
    std::optional<Sender> sender;
    sender.emplace(webhook_at(receiver), http_poster(120), log.log, timings);
    for (int i = 0; i < 3; ++i) sender->enqueue(numbered(i));
    if (hangs) {
      // Without this wait the stop could come before the post has begun, and no hanging post would
      // be tested.
      ASSERT_TRUE(receiver.wait_until([&](const auto&) { return receiver.hanging() == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    sender.reset();
    stopping_took = std::chrono::steady_clock::now() - start;
    if (hangs) {
      // Far below the post's own limit of two minutes.
      EXPECT_LT(stopping_took, 60s);
      EXPECT_EQ(log.text(), "") << "a post abandoned at stop is no outage";
    } else {
      // All three are in although nobody waited for them: the destructor returned only after the
      // flush.
      EXPECT_EQ(numbers(receiver.received()), zero_to(3));
    }
  }
}

// What a press of the test button reports: each target's outcome, in order; none when
// no answer came within 20 s.
std::vector<Sender::TargetOutcome> tested(Sender& sender) {
  // Shared with the callback, so an answer that comes after the 20 s still finds its promise
  // alive. It also lets the lambda be copied, which a promise itself does not allow.
  auto reported = std::make_shared<std::promise<std::vector<Sender::TargetOutcome>>>();
  sender.send_test(numbered(0, EventKind::kTest), [reported](std::vector<Sender::TargetOutcome> outcomes) {
    // A promise takes one value, so a second report for the same test would throw.
    reported->set_value(std::move(outcomes));
  });
  auto future = reported->get_future();
  // The empty list then fails the caller's check of the number of outcomes.
  if (future.wait_for(20s) != std::future_status::ready) return {};
  return future.get();
}

TEST(NotifySender, ATestReportsEachTargetOnceWithoutQueuingOrRetrying) {
  LoopbackReceiver receiver([](const Received& r, std::size_t) {
    // Only the Telegram target's path starts with "/bot", so one receiver can refuse it and accept
    // the webhook.
    if (!r.target.starts_with("/bot")) return test_notify::ok();
    return Answer{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "", false};
  });
  NotifySettings settings = telegram_at(receiver);
  settings.webhooks.push_back({receiver.url() + kHookPath, WebhookFormat::kSlack});
  LogFile log;
  {
    Sender sender(settings, http_poster(), log.log, quick_timings());
    const auto outcomes = tested(sender);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].label, "Telegram");
    EXPECT_FALSE(outcomes[0].delivered);
    // The reason has the same form as in an outage's log line, but it goes to the caller.
    EXPECT_EQ(outcomes[0].reason, "HTTP 401: Unauthorized");
    EXPECT_EQ(outcomes[1].label, "webhook 1");
    EXPECT_TRUE(outcomes[1].delivered);
    EXPECT_EQ(outcomes[1].reason, "");
    std::this_thread::sleep_for(200ms);  // several retry periods: none may come
  }
  EXPECT_EQ(receiver.received().size(), 2u) << "one post per target, no retry";
  EXPECT_EQ(log.text(), "") << "a test is answered, not logged as an outage";
}

// A service that echoes what it was sent shows none of the secret parts of its
// address: the hook's path, each of its segments and query values, as written or
// decoded, nor the bot token or its secret half. Its words are quoted on one line
// and cut at 512 characters.
TEST(NotifySender, AServicesWordsShowNoPartOfASecretAndStayOnOneLine) {
  // Has one value with a key and one part without. "%C3%B6" is an encoded "ö", so that part can be
  // echoed in two spellings, and both must be hidden.
  const std::string kQuery = "?key=k3y-value&t%C3%B6ken-9f2";
  const std::string kLong(3000, 'w');
  struct Case {
    const char* name;
    bool telegram;
    std::function<std::string(const Received&)> said;  // the JSON "description" or plain text
    std::string reason;                                // what the test reports
  };
  // "hook" is a short path segment, hidden as a word of its own while "webhooks" stays readable.
  // In the last case "HTTP 404: " takes 10 of the 512 characters, so 502 of the text remain before
  // the dots.
  const Case cases[] = {
      {"the whole target echoed", false, [](const Received& r) { return "no route for POST " + r.target; },
       "HTTP 404: no route for POST (hidden)"},
      {"the last segment alone", false, [](const Received&) { return std::string("Unknown Webhook s3cr3t-path"); },
       "HTTP 404: Unknown Webhook (hidden)"},
      {"a short segment, as a word only", false, [](const Received&) { return std::string("no hook; webhooks: 0"); },
       "HTTP 404: no (hidden); webhooks: 0"},
      {"a query value alone", false, [](const Received&) { return std::string("bad key \"k3y-value\""); },
       "HTTP 404: bad key \"(hidden)\""},
      {"a key without a value, decoded", false, [](const Received&) { return std::string("t\u00f6ken-9f2?"); },
       "HTTP 404: (hidden)?"},
      {"the path and the query apart", false,
       [](const Received&) { return std::string("path /hook/s3cr3t-path, query key=k3y-value&t%C3%B6ken-9f2"); },
       "HTTP 404: path (hidden), query (hidden)"},
      {"the bot token's secret half", true, [](const Received&) { return std::string("token SECRET-token_x revoked"); },
       "HTTP 404: token (hidden) revoked"},
      {"a forged line", false, [](const Received&) { return std::string("down\nERROR  : forged\r"); },
       "HTTP 404: down\\nERROR  : forged\\r"},
      {"a 3 KB text", false, [&](const Received&) { return kLong; }, "HTTP 404: " + kLong.substr(0, 502) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackReceiver receiver([&](const Received& r, std::size_t) {
      boost::json::object body{{"ok", false}, {"description", c.said(r)}};
      return Answer{404, boost::json::serialize(body), "", false};
    });
    NotifySettings settings = c.telegram ? telegram_at(receiver) : webhook_at(receiver);
    // The query is added only for webhooks, since a Telegram target has no webhook entry to
    // change.
    if (!c.telegram) settings.webhooks[0].url += kQuery;
    LogFile log;
    Sender sender(settings, http_poster(), log.log, quick_timings());
    const auto outcomes = tested(sender);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].reason, c.reason);
  }

  // The same words in the outage's line of the status log: one line, no secret.
  LoopbackReceiver receiver([&](const Received& r, std::size_t index) {
    // Only the first attempt fails, so there is one outage line, and the second request delivers
    // the message.
    if (index > 0) return test_notify::ok();
    // The echoed text tries to begin a line that looks like an entry of the log itself.
    boost::json::object body{{"description", "unknown " + r.target + "\nERROR  : forged"}};
    return Answer{503, boost::json::serialize(body), "", false};
  });
  LogFile log;
  {
    Sender sender(webhook_at(receiver), http_poster(), log.log, quick_timings());
    sender.enqueue(numbered(0));
    ASSERT_TRUE(receiver.wait_for_count(2));
  }
  // The real entry and the forged words stand on the same line, so one line matches; an unescaped
  // line break would have made it two.
  EXPECT_EQ(log.lines_with("ERROR  : "), 1u) << log.text();
  // The doubled backslash is a literal backslash followed by n: the line break is written out as
  // two characters.
  EXPECT_EQ(log.lines_with("Notifications to webhook 1 fail (HTTP 503: unknown (hidden)\\nERROR  : forged)"), 1u)
      << log.text();
}

TEST(NotifySender, OnlyTheEventsTurnedOnAreSentAndATestAlwaysIs) {
  LoopbackReceiver receiver([](const Received&, std::size_t) { return test_notify::ok(); });
  NotifySettings settings = webhook_at(receiver);
  // Starts from an empty set, so only the event added next is on.
  settings.events = EventSet::none();
  settings.events.add(EventKind::kStreamDown);
  LogFile log;
  {
    Sender sender(settings, http_poster(), log.log, quick_timings());
    sender.enqueue(numbered(0, EventKind::kFill));
    sender.enqueue(numbered(1, EventKind::kStreamDown));
    sender.enqueue(numbered(2, EventKind::kStart));
    // Not in the set either, yet it must go out: a test has to work whatever events are chosen.
    sender.enqueue(numbered(3, EventKind::kTest));
    ASSERT_TRUE(receiver.wait_for_count(2));
  }
  const auto requests = receiver.received();
  // Read after the sender has flushed and ended, so an unwanted message 0 or 2 would be in the
  // list by now.
  EXPECT_EQ(numbers(requests), (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace quolva::notify

// The exchange client and the daemon over TLS against the sandbox, as every real
// deployment runs: the certificate and the host name verified against the CA in
// "tls_ca_file", SNI sent, connections kept warm between orders, and every faulty
// certificate refused with a text that names the check that failed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client_support.h"
#include "daemon_process.h"
#include "exchange/client.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;
namespace json = boost::json;

// The sandbox's record of TLS handshakes on both ports.
struct TlsRecord {
  int64_t handshakes = -1;  // full ones
  int64_t resumed = -1;
  int64_t failed = -1;
  std::vector<std::string> server_names;
};

TlsRecord tls_record(const SandboxProcess& sandbox) {
  TlsRecord record;
  boost::system::error_code ec;
  json::value v = json::parse(sandbox.get("/sandbox/tls").body, ec);
  if (ec || !v.is_object()) return record;
  const json::object& o = v.as_object();
  record.handshakes = o.at("handshakes").to_number<int64_t>();
  record.resumed = o.at("resumed").to_number<int64_t>();
  record.failed = o.at("failed").to_number<int64_t>();
  for (const json::value& name : o.at("server_names").as_array())
    record.server_names.emplace_back(name.as_string());
  return record;
}

quolva::exchange::Subscriptions btcusdt() { return {{"BTCUSDT", "5"}}; }

TEST(ClientOverTls, TradesAndStreamsWithTheGivenCaAndSendsTheServerName) {
  SandboxProcess sandbox("", -1, {"--tls"});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  ASSERT_FALSE(sandbox.ca_file().empty());
  auto client = quolva::exchange::make_client(testing_support::client_config(sandbox));

  auto account = client->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  auto order = client->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001", "qv-tls-1");
  ASSERT_TRUE(order.ok()) << order.error().text;

  std::atomic<int> events{0};
  auto stream = client->open_depth_stream(
      btcusdt(), [&](const quolva::exchange::DepthEvent&) { ++events; }, [](const quolva::Error&) {});
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  // The walk ticks every second by default.
  EXPECT_TRUE(wait_until([&] { return events > 0; }, std::chrono::seconds(5)));

  const TlsRecord record = tls_record(sandbox);
  EXPECT_EQ(record.failed, 0);
  EXPECT_EQ(record.server_names, std::vector<std::string>{"localhost"});

  // Without the sandbox's CA the same client trusts only the system's roots: refused,
  // never a fallback to an unverified connection.
  quolva::exchange::ClientConfig untrusting = testing_support::client_config(sandbox);
  untrusting.ca_file.clear();
  auto refused = quolva::exchange::make_client(untrusting)->account();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("unable to get local issuer certificate"), std::string::npos)
      << refused.error().text;
}

// Each faulty certificate on each port: the REST call and the stream's opening fail
// with a text that says which check failed, and nothing gets through.
TEST(ClientOverTls, RefusesEachFaultyCertificateOnRestAndStreamNamingTheCheck) {
  struct Case {
    const char* fault;
    const char* verify_result;  // OpenSSL's, on both
  };
  const Case cases[] = {
      {"--tls-bad=wrong-host", "hostname mismatch"},
      {"--tls-bad=expired", "certificate has expired"},
      {"--tls-bad=unknown-ca", "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SandboxProcess sandbox("", -1, {c.fault});
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    auto client = quolva::exchange::make_client(testing_support::client_config(sandbox));

    auto account = client->account();
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().text, "TLS handshake with localhost:" + std::to_string(sandbox.rest_port()) +
                                        ": certificate refused: " + c.verify_result);
    EXPECT_EQ(account.error().http_status, 0);

    auto stream = client->open_depth_stream(
        btcusdt(), [](const quolva::exchange::DepthEvent&) {}, [](const quolva::Error&) {});
    ASSERT_FALSE(stream.ok());
    EXPECT_NE(stream.error().text.find(std::string("certificate refused: ") + c.verify_result), std::string::npos)
        << stream.error().text;

    // Both refusals break off the handshake.
    EXPECT_GE(tls_record(sandbox).failed, 2);
    EXPECT_EQ(sandbox.get("/sandbox/streams").body, R"({"connections":0,"streams":[]})");
  }
}

// Once warm, orders, balances and open-order listings ride one connection: no new
// handshake of any kind. A connection the server drops while idle is opened again
// by the next request, which succeeds.
TEST(ClientOverTls, WarmCallsOpenNoSessionAndADroppedConnectionIsReopened) {
  SandboxProcess sandbox("", -1, {"--tls"});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  auto client = quolva::exchange::make_client(testing_support::client_config(sandbox));
  ASSERT_TRUE(client->account().ok());

  const TlsRecord warm = tls_record(sandbox);
  const int requests_before = sandbox.requests_sent();
  for (int i = 0; i < 5; ++i) {
    auto order = client->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001",
                                          "qv-warm-" + std::to_string(i));
    ASSERT_TRUE(order.ok()) << order.error().text;
    ASSERT_TRUE(client->account().ok());
    ASSERT_TRUE(client->open_orders("BTCUSDT").ok());
  }
  const TlsRecord after = tls_record(sandbox);
  // The fixture's own requests each make a connection and a full handshake.
  EXPECT_EQ(after.handshakes - warm.handshakes, sandbox.requests_sent() - requests_before);
  EXPECT_EQ(after.resumed, warm.resumed);

  ASSERT_EQ(sandbox.post_json("/sandbox/fault", R"({"drop_rest":true})").status, 200);
  const int requests_at_drop = sandbox.requests_sent();
  auto account = client->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  const TlsRecord reopened = tls_record(sandbox);
  const int64_t fixture_handshakes = sandbox.requests_sent() - requests_at_drop;
  // One new session for the client: resumed from the one it had, or a full one.
  EXPECT_EQ(reopened.handshakes - after.handshakes + reopened.resumed - after.resumed,
            fixture_handshakes + 1 /* the drop request */ + 1 /* the client */);
  EXPECT_EQ(reopened.resumed - after.resumed, 1) << "the client resumes its TLS session";
}

// A combined CA file that trusts both sandboxes' CAs.
std::string write_ca_bundle(const std::string& dir, const std::vector<const SandboxProcess*>& sandboxes) {
  const std::string path = dir + "/ca-bundle.pem";
  std::ofstream out(path);
  for (const SandboxProcess* s : sandboxes) out << std::ifstream(s->ca_file()).rdbuf();
  return path;
}

TEST(DaemonOverTls, AFaultyRestCertificateEndsStartUpNamingTheCheck) {
  SandboxProcess sandbox("", -1, {"--tls-bad=expired"});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.write_config(daemon.sandbox_settings(sandbox)));
  ASSERT_TRUE(daemon.write_exchange_cfg(R"([{"cur0":"BTC","cur1":"USDT","progress":"buy"}])"));
  ASSERT_TRUE(daemon.start()) << daemon.error();
  EXPECT_EQ(daemon.wait_exit(), 0);
  const std::string out = daemon.output(DaemonProcess::kStdout);
  EXPECT_NE(out.find("Checking account\t ... Fail !"), std::string::npos) << out;
  EXPECT_NE(out.find("certificate has expired"), std::string::npos) << out;
}

// The stream's server serves a certificate for another host, the REST server a good
// one: the daemon starts, and keeps trying the stream, refusing it each time.
TEST(DaemonOverTls, AFaultyStreamCertificateIsRetriedAndNeverBypassed) {
  ScenarioFile quiet(R"({"tick_ms":3600000})");
  SandboxProcess rest("", -1, {"--tls"});
  SandboxProcess stream(quiet.path(), -1, {"--tls-bad=wrong-host"});
  ASSERT_TRUE(rest.started()) << rest.error();
  ASSERT_TRUE(stream.started()) << stream.error();
  DaemonProcess daemon;
  json::object settings = daemon.sandbox_settings(rest);
  settings["stream_url"] = stream.stream_url();
  settings["testnet_stream_url"] = stream.stream_url();
  settings["tls_ca_file"] = write_ca_bundle(daemon.dir(), {&rest, &stream});
  ASSERT_TRUE(daemon.write_config(settings));
  ASSERT_TRUE(daemon.write_exchange_cfg(R"([{"cur0":"BTC","cur1":"USDT","progress":"buy"}])"));
  ASSERT_TRUE(daemon.start({"-v"})) << daemon.error();

  ASSERT_TRUE(wait_until([&] { return tls_record(stream).failed >= 2; }, std::chrono::seconds(30)))
      << daemon.output(DaemonProcess::kStderr);
  EXPECT_TRUE(daemon.running());
  EXPECT_NE(daemon.output(DaemonProcess::kStderr).find("certificate refused: hostname mismatch"),
            std::string::npos)
      << daemon.output(DaemonProcess::kStderr);
  EXPECT_EQ(stream.get("/sandbox/streams").body, R"({"connections":0,"streams":[]})");
  EXPECT_EQ(tls_record(stream).server_names, std::vector<std::string>{"localhost"});
}

}  // namespace

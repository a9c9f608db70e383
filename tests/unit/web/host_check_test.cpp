/*
 * Checks which Host header values HostCheck answers, which names its list may hold and which names
 * it gets by default. An IP literal passes whatever the list says, while a name has to match an
 * entry as a whole, apart from case, a final dot and a numeric port.
 */
#include "web/host_check.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace quolva::web {
namespace {

TEST(HostCheck, AnswersIpLiteralsAndTheNamedHostsWithOrWithoutAPort) {
  // The capital in the list and LOCALHOST among the cases show that case is ignored on both sides.
  const HostCheck check({"localhost", "Quolva.lan"});
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"192.168.1.20:443", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[fe80::1%25eth0]:80", true},  // a link-local address with its zone: still no name
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"quolva.lan", true},
      {"quolva.lan.:80", true},  // the root's dot
      {"", true},                // no Host: no browser sent it
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"quolva.lan.evil.example", false},
      {"127.1", false},  // browsers send the dotted quad they made of it
      {"::1", false},    // IPv6 only in brackets
      {"[::1", false},
      {"[::1]x", false},
      {"localhost:", false},
      {"localhost:http", false},
      {"evil.example@127.0.0.1", false},
      {":8080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check.allows(c.host), c.allowed) << c.host;
  // Even localhost has to be listed; with an empty list just IP literals get through.
  EXPECT_FALSE(HostCheck({}).allows("localhost")) << "only what the list names";
  EXPECT_TRUE(HostCheck({}).allows("10.0.0.5:8080"));
}

TEST(HostCheck, HostNamesOfTheListAreNamesWithoutPortOrScheme) {
  for (const char* good : {"localhost", "quolva", "quolva.lan", "box-1.example.org", "my_box", "Quolva.LAN"}) {
    EXPECT_TRUE(is_host_name(good)) << good;
  }
  for (const char* bad : {"", "quolva.lan:8080", "http://quolva.lan", "quolva lan", ".lan", "a..b", "[::1]", "*"}) {
    EXPECT_FALSE(is_host_name(bad)) << bad;
  }
  // One label of 254 letters breaks both DNS limits, 63 for a label and 253 for a name.
  EXPECT_FALSE(is_host_name(std::string(254, 'a')));
}

TEST(HostCheck, TheDefaultNamesAreLocalhostAndTheBoxsOwn) {
  // gethostname may leave a cut-off name unterminated; the zeroed last byte, kept out of the size
  // passed, ends it.
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const std::vector<std::string> names = default_host_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "localhost");
  std::string host(own);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // Without a dot find gives npos and the whole name is kept: "box.example.org" gives "box", and
  // "box" stays "box".
  const std::string first_label = host.substr(0, host.find('.'));
  const HostCheck check(names);
  for (const std::string& name : {host, first_label, first_label + ".local", std::string("localhost")}) {
    EXPECT_TRUE(check.allows(name + ":8080")) << name;
  }
  // Beginning with an own name is not enough.
  EXPECT_FALSE(check.allows(host + ".evil.example"));
}

}  // namespace
}  // namespace quolva::web

/*
 * Checks the messages sent to the service manager against a fake socket that receives them, and
 * the heartbeat interval derived from the environment. The manager gets its socket name directly
 * in the sending tests, while the interval test sets WATCHDOG_USEC before each construction.
 */
#include "app/service_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "fake_notify_socket.h"

namespace quolva {
namespace {

using testing_support::FakeNotifySocket;

TEST(ServiceManager, SendsEachMessageAsOneDatagramToAPathOrAnAbstractSocket) {
  // A leading @ names a socket in Linux's abstract namespace, which has no file. The process id
  // keeps simultaneous runs apart.
  const std::string abstract = "@quolva-notify-test-" + std::to_string(::getpid());
  const std::string path = (std::filesystem::temp_directory_path() / ("quolva-notify-" + std::to_string(::getpid())))
                               .string();
  for (const std::string& name : {abstract, path}) {
    FakeNotifySocket systemd(name);
    ASSERT_TRUE(systemd.bound()) << name;
    ServiceManager manager(name);
    ASSERT_TRUE(manager.connected()) << name;
    // A line break separates assignments in this protocol, so the one inside the status must
    // become a blank.
    manager.ready("Trading 3 pairs\nlive");
    EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=Trading 3 pairs live");
    manager.watchdog();
    EXPECT_EQ(systemd.next(), "WATCHDOG=1");
    manager.stopping("signal 15");
    EXPECT_EQ(systemd.next(), "STOPPING=1\nSTATUS=signal 15");
  }
}

TEST(ServiceManager, TheHeartbeatIsAQuarterOfTheWatchdogTimeoutWithinItsBounds) {
  struct Case {
    const char* watchdog_usec;  // nullptr: unset
    int expected_ms;
  };
  // 2,000,000 microseconds are 2,000 ms, a quarter being 500. A quarter of 60 s is held down to
  // 1,000 ms, and the 25 ms from 100,000 is raised to 100.
  const Case cases[] = {{nullptr, 1000}, {"60000000", 1000}, {"2000000", 500}, {"100000", 100}, {"junk", 1000},
                        {"0", 1000}};
  for (const Case& c : cases) {
    if (c.watchdog_usec) {
      ::setenv("WATCHDOG_USEC", c.watchdog_usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    EXPECT_EQ(ServiceManager::from_environment().heartbeat_interval().count(), c.expected_ms)
        << (c.watchdog_usec ? c.watchdog_usec : "unset");
  }
  ::unsetenv("WATCHDOG_USEC");
}

TEST(ServiceManager, WithoutAUsableSocketNothingIsSent) {
  for (const char* name : {"", "relative/socket"}) {
    ServiceManager manager(name);
    EXPECT_FALSE(manager.connected()) << name;
    manager.watchdog();  // does nothing, and does not fail
  }
}

}  // namespace
}  // namespace quolva

/*
 * Tests for deciding which local servers may be trusted. trustedListener() reads tables in the
 * text form of /proc/net/tcp and tcp6 and decides whether every listener reachable through the
 * host belongs to a trusted account. firstLoginUid() reads a text of login.defs. HttpLoop's
 * loopbackUrl() and runningLimit() get table tests.
 */
#include "Listeners.h"

#include <gtest/gtest.h>

#include <string>

#include "HttpLoop.h"

namespace model {
namespace {

// One socket as /proc/net/tcp or tcp6 lists it (this machine stores
// addresses little-endian: 127.0.0.1 is 0100007F).
std::string socketLine(const std::string& local, const char* state, unsigned uid) {
  // Only the local address, the state and the owner's uid vary between rows; every other column is
  // fixed.
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
         "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

// Each table gets this heading in front of its rows, as the real files have one.
constexpr const char* heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// Port 11434 is 2CAA.
const std::string loopback4 = "0100007F:2CAA";
const std::string any4 = "00000000:2CAA";
const std::string other4 = "0200007F:2CAA";  // 127.0.0.2
// ::1 written the same way, as four 32-bit words each stored little-endian.
const std::string loopback6 = "00000000000000000000000001000000:2CAA";
const std::string any6 = "00000000000000000000000000000000:2CAA";
const std::string mapped6 = "0000000000000000FFFF00000100007F:2CAA";  // ::ffff:127.0.0.1

TEST(Listeners, OnlyTheUserRootAndSystemAccountsAreTrusted) {
  constexpr uid_t self = 1000;
  constexpr uid_t firstLogin = 1000;
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    const char* host;
    bool trusted;
  } cases[] = {
      {"the user's own", socketLine(loopback4, "0A", self), "", "127.0.0.1", true},
      {"root's", socketLine(loopback4, "0A", 0), "", "127.0.0.1", true},
      {"a system account's (a service's user)", socketLine(any4, "0A", 113), "", "127.0.0.1", true},
      {"another user's", socketLine(loopback4, "0A", 1001), "", "127.0.0.1", false},
      {"nobody's", socketLine(loopback4, "0A", 65534), "", "127.0.0.1", false},
      {"another user's on every IPv4 address", socketLine(any4, "0A", 1001), "", "127.0.0.1",
       false},
      {"another user's on every address of both families", "", socketLine(any6, "0A", 1001),
       "127.0.0.1", false},
      {"another user's on the mapped address", "", socketLine(mapped6, "0A", 1001), "127.0.0.1",
       false},
      {"the user's on both families", socketLine(loopback4, "0A", self),
       socketLine(any6, "0A", self), "127.0.0.1", true},
      {"one of two sharing the port is another user's",
       socketLine(loopback4, "0A", self) + socketLine(any4, "0A", 1001), "", "127.0.0.1", false},
      {"nothing listens", "", "", "127.0.0.1", false},
      {"another address of 127/8 is not where the connection goes",
       socketLine(other4, "0A", 1001) + socketLine(loopback4, "0A", self), "", "127.0.0.1", true},
      {"only an open connection, not a listener, is another user's",
       socketLine(loopback4, "01", 1001) + socketLine(loopback4, "0A", self), "", "127.0.0.1",
       true},
      {"another port", socketLine("0100007F:1F90", "0A", self), "", "127.0.0.1", false},
      {"::1, the user's", "", socketLine(loopback6, "0A", self), "[::1]", true},
      {"::1, another user's", "", socketLine(loopback6, "0A", 1001), "::1", false},
      {"::1 is not reached through 127.0.0.1", socketLine(loopback4, "0A", 1001),
       socketLine(loopback6, "0A", self), "[::1]", true},
      {"localhost may reach either family", socketLine(loopback4, "0A", self),
       socketLine(loopback6, "0A", 1001), "localhost", false},
      {"localhost, both the user's", socketLine(loopback4, "0A", self),
       socketLine(loopback6, "0A", self), "localhost", true},
      {"a host that is not this machine cannot be checked", socketLine(any4, "0A", self), "",
       "192.0.2.1", false},
      {"an unreadable owner", "   0: " + loopback4 + " 00000000:0000 0A x\n", "", "127.0.0.1",
       false},
  };
  for (const auto& c : cases) {
    const std::string tcp = heading + c.tcp;
    const std::string tcp6 = heading + c.tcp6;
    // 11434 is the port that 2CAA encodes in the rows.
    EXPECT_EQ(trustedListener({tcp, tcp6}, c.host, 11434, self, firstLogin), c.trusted) << c.name;
  }
}

// UID_MIN is found with any spacing and a trailing comment. A commented-out line, a value that is
// not a number, or a longer key such as UID_MINIMUM leaves the default 1000.
TEST(Listeners, FirstLoginUidFromLoginDefs) {
  struct Case {
    const char* text;
    uid_t expected;
  } cases[] = {
      {"", 1000},
      {"UID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
      {"#UID_MIN 2000\nSYS_UID_MIN 100\nSUB_UID_MIN 100000\n", 1000},
      {"  UID_MIN 2000 # people\n", 2000},
      {"UID_MIN lots\n", 1000},
      {"UID_MINIMUM 5\n", 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLoginUid(c.text), c.expected) << c.text;
}

TEST(HttpLoop, LoopbackServersAreThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.9.8.7/v1", true},
      {"http://127.1:8080/v1", true},
      {"http://2130706433/v1", true},
      {"https://localhost/v1", true},
      {"http://LocalHost./v1", true},
      {"http://model.localhost:1234/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://[::ffff:127.0.0.1]/v1", true},
      {"http://0.0.0.0:8080/v1", true},
      {"http://[::]:8080/v1", true},
      {"http://192.0.2.1/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://localhost.example/v1", false},
      {"http://notlocalhost/v1", false},
      {"http://[::2]/v1", false},
      {"http://[::ffff:192.0.2.1]/v1", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackUrl(c.url), c.loopback) << c.url;
}

TEST(HttpLoop, TransfersLeaveAReserveOfDescriptors) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t running;
  } cases[] = {
      {1, 1}, {16, 8}, {64, 32}, {72, 36}, {128, 64}, {256, 192}, {1024, 960}, {1u << 20, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpLoop::runningLimit(c.descriptors), c.running) << c.descriptors;
  }
}

}  // namespace
}  // namespace model

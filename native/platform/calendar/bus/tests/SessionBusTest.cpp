/*
 * Tests the session bus helpers: turning bus address strings into a socket address, finding the
 * session bus from the environment or the runtime directory, framing messages in either byte
 * order, rejecting damaged ones, and building calls. The local `reply` builds a bus daemon's
 * method return byte by byte; the framing tests read it back, cut it and damage it. The last test
 * checks that `findServices` gives `noAnswer` when nothing listens.
 */
#include "calendar/bus/SessionBus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace calendar::bus {
namespace {

// The first usable unix entry wins: a tcp entry before it is skipped, and percent escapes are
// decoded. A bad escape, an empty path or a path longer than sun_path gives nothing.
TEST(SessionBusTest, AddressesNameTheFirstSocketAClientCanUse) {
  struct Case {
    std::string address;
    std::optional<SocketAddress> socket;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", SocketAddress{"/run/user/1000/bus", false}},
      {"unix:abstract=/tmp/dbus-AbC,guid=0123", SocketAddress{"/tmp/dbus-AbC", true}},
      {"unix:guid=0123,path=/tmp/a%20b%2c", SocketAddress{"/tmp/a b,", false}},
      {"tcp:host=localhost,port=1;unix:path=/x", SocketAddress{"/x", false}},
      {"unix:tmpdir=/tmp", std::nullopt},  // for servers only
      {"autolaunch:", std::nullopt},
      {"unix:path=/x%2", std::nullopt},
      {"unix:path=/x%zz", std::nullopt},
      {"unix:path=", std::nullopt},
      {"", std::nullopt},
      {"unix:path=/" + std::string(120, 'x'), std::nullopt},  // longer than sun_path
  };
  for (const Case& c : cases) EXPECT_EQ(parseAddress(c.address), c.socket) << c.address;
}

TEST(SessionBusTest, TheSessionBusComesFromTheEnvironmentOrTheRuntimeDirectory) {
  // mkdtemp replaces the X's in place, so `dir` names the directory it made.
  char dir[] = "/tmp/session-bus-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EQ(sessionBus(*isolatedEnv({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}})),
            (SocketAddress{"/nowhere", false}));
  // An empty DBUS_SESSION_BUS_ADDRESS counts as unset, so the lookup falls back to "bus" in
  // XDG_RUNTIME_DIR, where no socket exists yet.
  const auto runtimeOnly =
      isolatedEnv({{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", dir}});
  EXPECT_EQ(sessionBus(*runtimeOnly), std::nullopt) << "no socket there";
  const std::string socketPath = std::string(dir) + "/bus";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket file at dir/bus, which the next lookup must find.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(sessionBus(*runtimeOnly), (SocketAddress{socketPath, false}));
  close(fd);
  // The socket file goes before rmdir, which fails on a directory that is not empty.
  unlink(socketPath.c_str());
  // With neither variable set there is no bus at all.
  EXPECT_EQ(sessionBus(*isolatedEnv({})), std::nullopt);
  rmdir(dir);
}

// A reply of the bus daemon as it writes one, in either byte order.
std::string reply(bool bigEndian, std::uint32_t replySerial,
                  const std::vector<std::string>& names) {
  std::string m;
  // Rounds the size up to a multiple of n with NULs: size 13, n 8 gives (13+7)/8*8 = 16.
  auto pad = [&m](std::size_t n) { m.resize((m.size() + n - 1) / n * n, '\0'); };
  auto u32 = [&](std::uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) {
      // Big-endian puts the high byte first (i 0 shifts by 24); little-endian puts the low byte
      // first.
      const int shift = bigEndian ? 24 - 8 * i : 8 * i;
      m += static_cast<char>((v >> shift) & 0xFF);
    }
  };
  auto str = [&](const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    m += s;
    m += '\0';
  };
  // Fixed header: byte order mark, message type 2 (a method return), flags, then protocol version
  // 1. The damage test turns that version into 2.
  m += bigEndian ? 'B' : 'l';
  m += '\2';
  m += '\1';
  m += '\1';
  // Body length at offset 4, serial at 8, fields length at 12; the fields array then starts at
  // offset 16.
  u32(0);  // body length, set below
  u32(7);
  u32(0);  // fields length, set below
  pad(8);
  // Each header field is an 8-aligned struct: a field code, then a variant signature of length 1.
  // The NUL is added apart because += stops at a literal's NUL.
  m += "\x06\x01s";
  m += '\0';
  str(":1.5");  // destination
  pad(8);
  m += "\x05\x01u";
  m += '\0';
  u32(replySerial);
  pad(8);
  m += "\x08\x01g";
  m += '\0';
  // Split in two because "\x02as" would read as the hex escape \x2a followed by 's'.
  m += "\x02"
       "as";
  m += '\0';
  // Taken before the padding, which the fields length leaves out.
  const std::size_t fieldsEnd = m.size();
  pad(8);
  const std::size_t bodyStart = m.size();
  std::string body;
  // Builds the body in an empty string, so u32's alignment counts from the body's start, which is
  // 8-aligned.
  std::swap(m, body);
  u32(0);
  for (const std::string& n : names) str(n);
  // An array's length leaves out its own four bytes.
  const std::uint32_t arrayLength = static_cast<std::uint32_t>(m.size() - 4);
  std::string array;
  std::swap(m, array);
  std::swap(m, body);
  m += array;
  auto set = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int shift = bigEndian ? 24 - 8 * i : 8 * i;
      m[at + i] = static_cast<char>((v >> shift) & 0xFF);
    }
  };
  set(bodyStart, arrayLength);
  set(4, static_cast<std::uint32_t>(m.size() - bodyStart));
  set(12, static_cast<std::uint32_t>(fieldsEnd - 16));
  return m;
}

TEST(SessionBusTest, RepliesAreReadInEitherByteOrderAndOnlyWhenWhole) {
  const std::vector<std::string> names = {"org.freedesktop.DBus", ":1.5", "a.b.Sources5"};
  for (const bool bigEndian : {false, true}) {
    // The trailing "next" checks that the frame ends where the message does, not where the buffer
    // does.
    const std::string bytes = reply(bigEndian, 3, names) + "next";
    const Frame frame = readMessage(bytes);
    ASSERT_EQ(frame.status, Frame::complete) << bigEndian;
    EXPECT_EQ(frame.size, bytes.size() - 4);
    EXPECT_EQ(frame.message.type, 2);
    EXPECT_EQ(frame.message.replySerial, 3u);
    EXPECT_EQ(readStrings(frame.message), names);
    // Every strict prefix must be partial, never invalid.
    for (std::size_t cut = 0; cut < frame.size; ++cut) {
      EXPECT_EQ(readMessage(bytes.substr(0, cut)).status, Frame::partial) << cut;
    }
  }
}

TEST(SessionBusTest, DamagedRepliesAreNoAnswer) {
  const std::string good = reply(false, 3, {"a", "bb"});
  struct Case {
    const char* what;
    std::size_t at;
    char byte;
  } cases[] = {
      {"byte order", 0, 'x'},
      {"protocol version", 3, 2},
      {"header field type", 18, 'v'},
      {"huge fields", 15, 0x7F},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.at] = c.byte;
    EXPECT_EQ(readMessage(bad).status, Frame::invalid) << c.what;
  }
  // A body whose array runs past its end, or whose string lacks its NUL.
  Frame frame = readMessage(good);
  ASSERT_EQ(frame.status, Frame::complete);
  Message m = frame.message;
  // The low byte of the array length, so the array now runs past the body.
  m.body[0] = 100;
  EXPECT_EQ(readStrings(m), std::nullopt);
  m = frame.message;
  m.body[9] = 'x';  // the NUL after "a"
  EXPECT_EQ(readStrings(m), std::nullopt);
  m = frame.message;
  // The strings are read only under the signature "as".
  m.signature = "s";
  EXPECT_EQ(readStrings(m), std::nullopt);
}

TEST(SessionBusTest, CallsAreWellFormedMessages) {
  const std::string call = busCall(9, "ListActivatableNames");
  const Frame frame = readMessage(call);
  ASSERT_EQ(frame.status, Frame::complete);
  EXPECT_EQ(frame.size, call.size());
  EXPECT_EQ(frame.message.type, 1);
  EXPECT_TRUE(frame.message.body.empty());
  EXPECT_NE(call.find("ListActivatableNames"), std::string::npos);
  // A call of a service's method, which the bus must not start the service for.
  const std::string asked =
      serviceCall(4, {"org.example.Service", "/Manager", "org.example.M", "list"});
  const Frame service = readMessage(asked);
  ASSERT_EQ(service.status, Frame::complete);
  EXPECT_EQ(service.size, asked.size());
  EXPECT_EQ(service.message.type, 1);
  EXPECT_EQ(asked[2], 2);  // NO_AUTO_START
  for (const char* part : {"org.example.Service", "/Manager", "org.example.M", "list"}) {
    EXPECT_NE(asked.find(part), std::string::npos) << part;
  }
}

TEST(SessionBusTest, NoBusNoServices) {
  // Nothing listens at either name, so the call ends with noAnswer.
  EXPECT_EQ(findServices({"/nonexistent/bus", false}, {"org.example"}, 1000), Services::noAnswer);
  EXPECT_EQ(findServices({"no-such-abstract-name-for-datewise", true}, {"org.example"}, 1000),
            Services::noAnswer);
}

}  // namespace
}  // namespace calendar::bus

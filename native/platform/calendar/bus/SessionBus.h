// Just enough of the D-Bus protocol to ask the session bus which services it
// has, without a D-Bus library: the store decides in well under a
// millisecond whether the desktop calendar service can answer before it
// loads the fifty-odd libraries of the service's client. Measured
// (bench/run.sh, whole processes on a private bus, over a process that does
// nothing): 0.3-0.6 ms here against 2-3 ms for the same question through
// GIO's D-Bus client, 5-8x, on every lookup of a machine without the service.
//
// Only the bus daemon is spoken to: SASL EXTERNAL, Hello, ListNames and
// ListActivatableNames. Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/Env.h"

namespace calendar::bus {

// A Unix socket: a path, or a name in Linux's abstract namespace.
struct SocketAddress {
  std::string path;
  bool abstract = false;
  bool operator==(const SocketAddress&) const = default;
};

// The first `unix:path=` or `unix:abstract=` entry of a D-Bus address list
// such as "unix:path=/run/user/1000/bus" or
// "tcp:host=x;unix:abstract=/tmp/dbus-1,guid=...", its value unescaped.
// Nothing when no entry names a socket a client can connect to.
std::optional<SocketAddress> parseAddress(std::string_view address);

// The session bus of `env`'s world: $DBUS_SESSION_BUS_ADDRESS when set and
// not empty, else the socket $XDG_RUNTIME_DIR/bus when it exists. Nothing
// when there is no bus to try.
std::optional<SocketAddress> sessionBus(const Env& env);

// The bytes of a call of `member` on the bus daemon (org.freedesktop.DBus),
// without arguments, little-endian.
std::string busCall(std::uint32_t serial, std::string_view member);

// A call without arguments of `interface`.`member` on the object `path` of
// the service `destination`, which the bus must not start for it.
struct Call {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};
std::string serviceCall(std::uint32_t serial, const Call& call);

// A message as read: its type (1 call, 2 return, 3 error, 4 signal), the
// serial it answers (0 when none), the signature and bytes of its body.
struct Message {
  std::uint8_t type = 0;
  std::uint32_t replySerial = 0;
  std::string errorName;  // of an error
  std::string signature;
  std::string body;
  bool bigEndian = false;
};

// The message at the front of `bytes`: `complete` with its size, `partial`
// when more bytes are needed to tell, `invalid` when they are no message
// (or one larger than any answer of the bus daemon should be).
struct Frame {
  enum Status { complete, partial, invalid } status = invalid;
  std::size_t size = 0;
  Message message;
};
Frame readMessage(std::string_view bytes);

// The body of a message of signature "as"; nothing when it is not one.
std::optional<std::vector<std::string>> readStrings(const Message& message);

// Whether, for every prefix in `prefixes`, the bus has a service whose name
// starts with it running or can start one: `present` or `absent` as the bus
// daemon answers within `timeoutMs`; `noAnswer` when the bus cannot be
// reached, turns us away or does not answer in time.
enum class Services { present, absent, noAnswer };
Services findServices(const SocketAddress& bus, const std::vector<std::string>& prefixes,
                      int timeoutMs);

// Whether a running service answers `call` within `timeoutMs` (with a reply
// or an error of its own): `present`; `absent` when it does not run (the bus
// is told not to start it); `noAnswer` when the bus or the service does not
// answer in time. One round trip to the service: it shows the service is
// there and not hung.
Services askService(const SocketAddress& bus, const Call& call, int timeoutMs);

}  // namespace calendar::bus

/*
 * Speaks a small client side of the D-Bus wire format over a Unix stream socket. A Connection
 * connects without blocking and holds one deadline that covers connecting, every send and every
 * receive; authenticate runs the SASL EXTERNAL exchange on it. Writer builds little-endian calls,
 * while Reader and readMessage parse replies in either byte order, and nextMessage refills a
 * shared buffer until a whole frame is there. findServices and askService each open a fresh
 * connection, send BEGIN, Hello and their own calls in one write, then skip messages until the
 * replies to their serials arrive.
 */
#include "calendar/bus/SessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/PercentDecode.h"

namespace calendar::bus {

namespace {

// The bus daemon's answers are small; a message claiming more is no answer.
constexpr std::uint32_t kMaxMessage = 16u << 20;

// Message types and header field codes of the D-Bus wire format.
constexpr std::uint8_t kMethodReturn = 2;
constexpr std::uint8_t kError = 3;
constexpr std::uint8_t kErrorNameField = 4;
constexpr std::uint8_t kReplySerialField = 5;
constexpr std::uint8_t kSignatureField = 8;

// Rounds pos up to a multiple of n: align(13, 8) is 16, align(16, 8) stays 16.
std::size_t align(std::size_t pos, std::size_t n) { return (pos + n - 1) / n * n; }

// Reads the key=value pairs of one "unix:" entry in order and returns at the first path or
// abstract key; other keys such as guid are passed over, and a pair without '=' is ignored. A bad
// value ends the entry without trying later keys.
std::optional<SocketAddress> parseEntry(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
  entry.remove_prefix(kUnix.size());
  while (!entry.empty()) {
    const std::size_t comma = entry.find(',');
    const std::string_view pair = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    if (key != "path" && key != "abstract") continue;
    auto value = common::percentDecoded(pair.substr(eq + 1));
    // sun_path holds 108 bytes: a path must end in a NUL, an abstract name
    // follows one.
    if (!value || value->empty() || value->size() > sizeof(sockaddr_un::sun_path) - 1) {
      return std::nullopt;
    }
    return SocketAddress{std::move(*value), key == "abstract"};
  }
  return std::nullopt;
}

// Appends little-endian values; each value pads to its alignment counted from the first byte
// written, so one Writer must hold a whole message from its start.
class Writer {
 public:
  void pad(std::size_t n) { bytes_.resize(align(bytes_.size(), n), '\0'); }
  void u8(std::uint8_t v) { bytes_ += static_cast<char>(v); }
  void u32(std::uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // A STRING: a 4-aligned length that does not count the NUL, the bytes, then the NUL.
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    bytes_ += '\0';
  }
  // A SIGNATURE has a one-byte length and no alignment.
  void signature(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    bytes_.append(s);
    bytes_ += '\0';
  }
  // A header field is an 8-aligned struct of a code byte and a variant: field(3, 's', "Hello")
  // writes 3, then 1 's' NUL, then the padded string.
  void field(std::uint8_t code, char type, std::string_view value) {
    pad(8);
    u8(code);
    signature(std::string_view(&type, 1));
    string(value);
  }
  // Overwrites 4 bytes already written; the calls use it to fill in the fields' length at offset
  // 12 once the fields are known.
  void setU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Reads the fixed-size values of a message, bounds-checked: any read past
// `end` marks the reader failed and yields zeros.
class Reader {
 public:
  Reader(std::string_view bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  void alignTo(std::size_t n) { pos_ = align(pos_, n); }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  // Builds the value most significant byte first, so for little-endian input it takes bytes 3, 2,
  // 1, 0.
  std::uint32_t u32() {
    alignTo(4);
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<std::uint8_t>(bytes_[pos_ + (bigEndian_ ? i : 3 - i)]);
      v = (v << 8) | b;
    }
    pos_ += 4;
    return v;
  }
  // A string of `size` bytes and its NUL.
  std::string text(std::size_t size) {
    // The string's NUL must be there; without it the reader fails.
    if (!need(size + 1) || bytes_[pos_ + size] != '\0') {
      ok_ = false;
      return "";
    }
    std::string s(bytes_.substr(pos_, size));
    pos_ += size + 1;
    return s;
  }

 private:
  bool need(std::size_t n) {
    // seek and alignTo can move pos_ past the end, so that is tested before the subtraction, which
    // would otherwise wrap.
    if (pos_ > bytes_.size() || bytes_.size() - pos_ < n) ok_ = false;
    return ok_;
  }

  const std::string_view bytes_;
  const bool bigEndian_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// One header field (code and variant); false when its type is not one the
// header may hold.
bool readField(Reader& r, Message& m) {
  // A field of any code is read in full to get past it; only the reply serial, a string error name
  // and the body signature are kept.
  r.alignTo(8);
  const std::uint8_t code = r.u8();
  const std::string type = r.text(r.u8());
  if (!r.ok() || type.size() != 1) return false;
  switch (type[0]) {
    case 'u': {
      const std::uint32_t v = r.u32();
      if (code == kReplySerialField) m.replySerial = v;
      return r.ok();
    }
    case 's':
    case 'o': {
      std::string text = r.text(r.u32());
      if (code == kErrorNameField && type[0] == 's') m.errorName = std::move(text);
      return r.ok();
    }
    case 'g': {
      std::string signature = r.text(r.u8());
      if (code == kSignatureField) m.signature = std::move(signature);
      return r.ok();
    }
    default:
      return false;
  }
}

// A monotonic clock, so a change of the wall clock cannot shorten or stretch a deadline.
long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A connected, non-blocking socket with a deadline for everything done on it.
class Connection {
 public:
  // Every failure leaves fd_ at -1, which ok() reports; callers check ok() before sending.
  Connection(const SocketAddress& address, long long deadline) : deadline_(deadline) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // An abstract name follows a leading NUL and its length counts no trailing NUL; a path's
    // length counts one NUL, which the zeroed sun supplies. A path "/run/user/1000/bus" (18 bytes)
    // gives offsetof(sun_path) + 19.
    const std::size_t offset = address.abstract ? 1 : 0;
    std::memcpy(sun.sun_path + offset, address.path.data(), address.path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               address.path.size() + (address.abstract ? 0 : 1));
    int rc;
    do {
      rc = connect(fd_, reinterpret_cast<const sockaddr*>(&sun), length);
    } while (rc != 0 && errno == EINTR);
    // A non-blocking connect can report EINPROGRESS; the socket becoming writable before the
    // deadline is then taken as the connection.
    if (rc != 0 && (errno != EINPROGRESS || !wait(POLLOUT))) {
      close(fd_);
      fd_ = -1;
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Appends what arrives to `buffer`; false on end, error or the deadline.
  bool receive(std::string& buffer) {
    // Returns after one chunk of up to 4096 bytes; callers loop until they have what they need,
    // and recv returning 0 means the peer has closed.
    char chunk[4096];
    while (true) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
      return false;
    }
  }

 private:
  bool wait(short events) {
    while (true) {
      // The time left is worked out again on every pass, so retries after EINTR never run past the
      // deadline.
      const long long left = deadline_ - nowMs();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      // A ready count also covers POLLERR and POLLHUP; the send or recv that follows then reports
      // the failure.
      if (rc > 0) return true;
      if (rc < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_ = -1;
  const long long deadline_;
};

// SASL EXTERNAL as this process's user: the server's "OK <guid>" line.
bool authenticate(Connection& c, std::string& buffer) {
  // The EXTERNAL identity is the decimal uid written as hex of its ASCII digits: uid 1000 becomes
  // "31303030".
  std::string uid = std::to_string(geteuid()), hex;
  for (const char ch : uid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[(static_cast<unsigned char>(ch) >> 4) & 0xF];
    hex += kDigits[static_cast<unsigned char>(ch) & 0xF];
  }
  // The protocol opens with one NUL byte before the first AUTH line.
  if (!c.send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n")) return false;
  std::size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    // A server line longer than 4096 bytes is given up on.
    if (buffer.size() > 4096 || !c.receive(buffer)) return false;
  }
  const bool accepted = buffer.compare(0, 3, "OK ") == 0;
  // Only the line and its CRLF are removed; any bytes after them stay in buffer for nextMessage.
  buffer.erase(0, end + 2);
  return accepted;
}

bool anyStartsWith(const std::vector<std::string>& names, const std::string& prefix) {
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

// Entries separated by ';' are tried in order, so "tcp:host=x;unix:path=/x" gives /x.
std::optional<SocketAddress> parseAddress(std::string_view address) {
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    if (auto socket = parseEntry(address.substr(0, semicolon))) return socket;
    if (semicolon == std::string_view::npos) break;
    address.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

std::optional<SocketAddress> sessionBus(const Env& env) {
  // An empty variable counts as unset and falls back to the runtime directory.
  const std::string address = env.variable("DBUS_SESSION_BUS_ADDRESS").value_or("");
  if (!address.empty()) return parseAddress(address);
  const std::string runtime = env.variable("XDG_RUNTIME_DIR").value_or("");
  if (runtime.empty()) return std::nullopt;
  const std::string path = runtime + "/bus";
  // A socket is neither a directory nor a regular file; anything else
  // there is no bus either, and connecting to it says so.
  if (env.kindOf(path) != PathKind::other || !env.exists(path)) return std::nullopt;
  // The path must fit in sun_path together with its NUL.
  if (path.size() > sizeof(sockaddr_un::sun_path) - 1) return std::nullopt;
  return SocketAddress{path, false};
}

// The fixed header is the byte-order byte, type, flags, version, body length and serial; the
// fields' byte length at offset 12 counts from offset 16 and leaves out the final padding.
std::string busCall(std::uint32_t serial, std::string_view member) {
  Writer w;
  w.u8('l');
  w.u8(1);   // method call
  w.u8(0);   // no flags
  w.u8(1);   // protocol version
  w.u32(0);  // body length
  w.u32(serial);
  w.u32(0);  // header fields' length, set below
  // Codes 1, 2, 3 and 6 are path, interface, member and destination.
  w.field(1, 'o', "/org/freedesktop/DBus");
  w.field(2, 's', "org.freedesktop.DBus");
  w.field(3, 's', member);
  w.field(6, 's', "org.freedesktop.DBus");
  w.setU32(12, static_cast<std::uint32_t>(w.bytes().size() - 16));
  // The header ends 8-aligned, where a body would start.
  w.pad(8);
  return std::move(w.bytes());
}

Frame readMessage(std::string_view bytes) {
  Frame frame;
  // Fewer than 16 bytes cannot hold the fixed header, so more must be read first.
  if (bytes.size() < 16) {
    frame.status = Frame::partial;
    return frame;
  }
  // Byte 0 gives the byte order and byte 3 must be protocol version 1.
  if ((bytes[0] != 'l' && bytes[0] != 'B') || bytes[3] != 1) return frame;
  Message& m = frame.message;
  m.bigEndian = bytes[0] == 'B';
  Reader r(bytes, m.bigEndian);
  r.seek(1);
  m.type = r.u8();
  r.seek(4);
  const std::uint32_t bodyLength = r.u32();
  r.u32();  // serial
  const std::uint32_t fieldsLength = r.u32();
  // Lengths over 16 MiB make the frame invalid before any copy and keep total from overflowing.
  if (bodyLength > kMaxMessage || fieldsLength > kMaxMessage) return frame;
  const std::size_t fieldsEnd = 16 + std::size_t{fieldsLength};
  // With fieldsLength 61 the fields end at 77 and the body starts at 80, so a 24-byte body gives a
  // total of 104.
  const std::size_t total = align(fieldsEnd, 8) + bodyLength;
  if (bytes.size() < total) {
    frame.status = Frame::partial;
    return frame;
  }
  // This reader sees only the header bytes, so a field claiming to run past fieldsEnd fails
  // instead of reading into the body.
  Reader fields(bytes.substr(0, fieldsEnd), m.bigEndian);
  fields.seek(16);
  // Padding after the last field is not read as a field.
  while (align(fields.pos(), 8) < fieldsEnd) {
    if (!readField(fields, m)) return frame;
  }
  m.body = std::string(bytes.substr(align(fieldsEnd, 8), bodyLength));
  frame.status = Frame::complete;
  frame.size = total;
  return frame;
}

std::optional<std::vector<std::string>> readStrings(const Message& message) {
  if (message.signature != "as") return std::nullopt;
  Reader r(message.body, message.bigEndian);
  const std::uint32_t length = r.u32();
  // r.ok() is tested first: a body shorter than 4 bytes fails the u32 read, so the subtraction
  // never wraps.
  if (!r.ok() || length > message.body.size() - 4) return std::nullopt;
  const std::size_t end = 4 + std::size_t{length};
  std::vector<std::string> strings;
  while (r.ok() && align(r.pos(), 4) < end) {
    strings.push_back(r.text(r.u32()));
    // A string ending past the array's declared end refuses the whole reply.
    if (r.pos() > end) return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  return strings;
}

namespace {

// The next whole message from the bus, taken off the front of `buffer`;
// nothing when the bytes are no message or the connection ends or times out
// first.
std::optional<Message> nextMessage(Connection& c, std::string& buffer) {
  // A partial frame fetches more bytes, and an invalid one gives up; only the bytes of a complete
  // frame leave the buffer.
  for (;;) {
    Frame frame = readMessage(buffer);
    if (frame.status == Frame::invalid) return std::nullopt;
    if (frame.status == Frame::complete) {
      buffer.erase(0, frame.size);
      return std::move(frame.message);
    }
    if (!c.receive(buffer)) return std::nullopt;
  }
}

}  // namespace

Services findServices(const SocketAddress& bus, const std::vector<std::string>& prefixes,
                      int timeoutMs) {
  Connection c(bus, nowMs() + timeoutMs);
  std::string buffer;
  if (!c.ok() || !authenticate(c, buffer)) return Services::noAnswer;
  // The bus wants Hello first; the two questions follow without waiting.
  if (!c.send("BEGIN\r\n" + busCall(1, "Hello") + busCall(2, "ListNames") +
              busCall(3, "ListActivatableNames"))) {
    return Services::noAnswer;
  }
  std::vector<std::string> names;
  int answers = 0;
  while (answers < 2) {
    const std::optional<Message> m = nextMessage(c, buffer);
    if (!m) return Services::noAnswer;
    // An error reply's body is no "as", so readStrings fails on it and the result is noAnswer.
    if ((m->type == kMethodReturn || m->type == kError) &&
        (m->replySerial == 2 || m->replySerial == 3)) {
      const auto strings = readStrings(*m);
      if (!strings) return Services::noAnswer;
      names.insert(names.end(), strings->begin(), strings->end());
      ++answers;
    }
  }
  // Each prefix must match a running or activatable name; an empty prefix list gives present.
  for (const std::string& prefix : prefixes) {
    if (!anyStartsWith(names, prefix)) return Services::absent;
  }
  return Services::present;
}

// The same layout as busCall, with the caller's destination, path, interface and member.
std::string serviceCall(std::uint32_t serial, const Call& call) {
  Writer w;
  w.u8('l');
  w.u8(1);   // method call
  w.u8(2);   // NO_AUTO_START: a service that does not run is not started
  w.u8(1);   // protocol version
  w.u32(0);  // body length
  w.u32(serial);
  w.u32(0);  // header fields' length, set below
  w.field(1, 'o', call.path);
  w.field(2, 's', call.interface);
  w.field(3, 's', call.member);
  w.field(6, 's', call.destination);
  w.setU32(12, static_cast<std::uint32_t>(w.bytes().size() - 16));
  w.pad(8);
  return std::move(w.bytes());
}

Services askService(const SocketAddress& bus, const Call& call, int timeoutMs) {
  Connection c(bus, nowMs() + timeoutMs);
  std::string buffer;
  if (!c.ok() || !authenticate(c, buffer)) return Services::noAnswer;
  if (!c.send("BEGIN\r\n" + busCall(1, "Hello") + serviceCall(2, call))) {
    return Services::noAnswer;
  }
  // Hello's reply and any other message are skipped; without a reply to serial 2 before the
  // deadline, nextMessage fails and the answer is noAnswer.
  for (;;) {
    const std::optional<Message> m = nextMessage(c, buffer);
    if (!m) return Services::noAnswer;
    if (m->replySerial == 2 && m->type == kMethodReturn) return Services::present;
    // org.freedesktop.DBus.Error.ServiceUnknown gives absent, while UnknownMethod, which the
    // service itself sends, gives present.
    if (m->replySerial == 2 && m->type == kError) {
      // The bus's own errors say the service is not there; any other error
      // is the service's answer.
      return m->errorName.rfind("org.freedesktop.DBus.Error.", 0) == 0 &&
                     m->errorName != "org.freedesktop.DBus.Error.UnknownMethod" &&
                     m->errorName != "org.freedesktop.DBus.Error.UnknownObject" &&
                     m->errorName != "org.freedesktop.DBus.Error.UnknownInterface"
                 ? Services::absent
                 : Services::present;
    }
  }
}

}  // namespace calendar::bus

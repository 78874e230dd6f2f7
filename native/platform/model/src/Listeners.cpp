/*
 * Decides whether a loopback host and port are served only by sockets of trusted owners, by
 * reading the kernel's TCP socket tables as text. Every address, IPv4 or IPv6, is held as 16 IPv6
 * bytes, with IPv4 mapped into ::ffff:0:0/96, so both tables and every target compare alike.
 * trustedListener turns the host into its loopback targets, walks each table line by line, keeps
 * the listening sockets on the port that could take a connection to a target, and checks each
 * one's uid. firstLoginUid reads the uid threshold that the caller passes to trustedListener.
 */
#include "Listeners.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace model {

namespace {

// An address as IPv6 bytes; an IPv4 one mapped (::ffff:a.b.c.d).
using Address = std::array<unsigned char, 16>;

// The st column's value for a listening socket, compared after that column is parsed in base 16.
constexpr unsigned char listenState = 0x0A;

Address mapped(const unsigned char (&v4)[4]) {
  Address address{};
  address[10] = address[11] = 0xff;
  std::memcpy(address.data() + 12, v4, 4);
  return address;
}

bool isMapped(const Address& address) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), prefix, 12) == 0;
}

// The loopback addresses a connection to `host` may go to; none for a host
// that is not this machine's loopback.
std::vector<Address> loopbackTargets(std::string_view host) {
  // The brackets are stripped so that inet_pton sees a bare IPv6 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  unsigned char v4[4];
  Address v6{};
  if (name == "localhost") {
    const unsigned char local[4] = {127, 0, 0, 1};
    v6[15] = 1;
    return {mapped(local), v6};
  }
  if (inet_pton(AF_INET, name.c_str(), v4) == 1) {
    if (v4[0] == 127) return {mapped(v4)};
    return {};
  }
  if (inet_pton(AF_INET6, name.c_str(), v6.data()) != 1) return {};
  static constexpr Address loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == loopback6 || (isMapped(v6) && v6[12] == 127)) return {v6};
  return {};
}

std::string_view nextField(std::string_view& line) {
  // An empty or all-space line is cleared and yields an empty field, which every later parse then
  // rejects.
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, T& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed. Overflow fails too: the hexadecimal port "10000" (65536) does
  // not fit a uint16_t.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:2CAE": the address as the kernel prints it (each 32-bit word in
// hexadecimal as this machine stores it) and the port.
bool parseEndpoint(std::string_view text, bool six, Address& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = six ? 32 : 8;
  // The colon must sit exactly after 8 or 32 hex digits. This also skips the heading line, whose
  // "local_address" has no colon.
  if (colon != digits || !parseNumber(text.substr(colon + 1), port, 16)) return false;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < digits / 8; ++word) {
    std::uint32_t value = 0;
    if (!parseNumber(text.substr(word * 8, 8), value, 16)) return false;
    // Each word is copied in host byte order, which restores the kernel's bytes: on a
    // little-endian machine, "0100007F" becomes bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (six) {
    std::memcpy(address.data(), bytes, 16);
  } else {
    const unsigned char v4[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    address = mapped(v4);
  }
  return true;
}

// Whether a socket listening at `local` may take a connection to `target`.
bool reaches(const Address& local, const Address& target) {
  static constexpr Address any6{};
  static const Address any4 = mapped({0, 0, 0, 0});
  return local == target || local == any6 || (local == any4 && isMapped(target));
}

}  // namespace

bool trustedListener(const SocketTables& tables, std::string_view host, std::uint16_t port,
                     uid_t self, uid_t firstLoginUid) {
  const std::vector<Address> targets = loopbackTargets(host);
  if (targets.empty()) return false;
  bool found = false;
  for (const auto& [text, six] : {std::pair{tables.tcp, false}, std::pair{tables.tcp6, true}}) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
      // retrnsmt uid ...
      nextField(line);
      const std::string_view local = nextField(line);
      nextField(line);
      const std::string_view state = nextField(line);
      // Skips the tx_queue:rx_queue, tr:tm->when and retrnsmt columns to reach the uid.
      for (int skipped = 0; skipped < 3; ++skipped) nextField(line);
      const std::string_view owner = nextField(line);
      Address address{};
      std::uint16_t listening = 0;
      unsigned stateValue = 0;
      uid_t uid = 0;
      if (!parseEndpoint(local, six, address, listening) || listening != port ||
          !parseNumber(state, stateValue, 16) || stateValue != listenState) {
        continue;
      }
      bool lands = false;
      for (const Address& target : targets) lands = lands || reaches(address, target);
      if (!lands) continue;
      // A line that cannot be read is a listener nobody can vouch for.
      if (!parseNumber(owner, uid, 10)) return false;
      // A single untrusted listener makes the whole answer false, even when trusted ones also
      // listen there.
      if (uid != self && uid != 0 && uid >= firstLoginUid) return false;
      found = true;
    }
  }
  // Stays false when no listener could take the connection.
  return found;
}

uid_t firstLoginUid(std::string_view loginDefs) {
  uid_t first = 1000;
  while (!loginDefs.empty()) {
    const std::size_t end = std::min(loginDefs.find('\n'), loginDefs.size());
    std::string_view line = loginDefs.substr(0, end);
    loginDefs.remove_prefix(std::min(end + 1, loginDefs.size()));
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    // The key must be exactly UID_MIN followed by a space or tab, so UID_MINIMUM and commented
    // lines are skipped.
    if (!line.starts_with("UID_MIN") || line.size() == 7 || (line[7] != ' ' && line[7] != '\t')) {
      continue;
    }
    line.remove_prefix(7);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // The value ends at whitespace, a CR or a '#'. The last parsable setting wins, and an
    // unparsable one keeps the value before it.
    line = line.substr(0, std::min(line.find_first_of(" \t\r#"), line.size()));
    uid_t value = 0;
    if (parseNumber(line, value, 10)) first = value;
  }
  return first;
}

}  // namespace model

// Who owns the socket a local model server listens on, read from the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6). Without a
// configured URL the layer takes the first local server that answers; on a
// machine with several users, any of them may listen on a well-known port
// first, and would then be handed the user's prompts. Pure: the caller reads
// the files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace model {

// The tables as the kernel writes them: a heading, then one line a socket.
struct SocketTables {
  std::string_view tcp;
  std::string_view tcp6;
};

// Whether a connection to `host`:`port` (an IPv4 or IPv6 loopback address,
// IPv6 in brackets or not, or "localhost", which may reach either) lands
// only on sockets of trusted owners: at least one socket listens where it
// could land (the address itself, or the wildcard address of either
// family), and every such socket belongs to `self`, to root, or to a system
// account (a uid below `firstLoginUid`), as a model server installed as a
// service runs. Any other host is never trusted: it cannot be checked.
bool trustedListener(const SocketTables& tables, std::string_view host, std::uint16_t port,
                     uid_t self, uid_t firstLoginUid);

// The first uid of a person's account: UID_MIN of the text of
// /etc/login.defs, 1000 when it does not set one.
uid_t firstLoginUid(std::string_view loginDefs);

}  // namespace model

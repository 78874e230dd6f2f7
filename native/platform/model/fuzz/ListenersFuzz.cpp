// Any socket tables and login.defs text through the listener check: nothing
// crashes, and another user's socket listening on every address at the port
// always makes the port untrusted, whatever else the tables hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Listeners.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  static const char* const hosts[] = {"127.0.0.1", "[::1]", "localhost", "127.3.2.1", "x"};
  const char* host = hosts[provider.ConsumeIntegralInRange<std::size_t>(0, 4)];
  const auto port = provider.ConsumeIntegral<std::uint16_t>();
  const uid_t self = provider.ConsumeIntegralInRange<uid_t>(0, 70000);
  const std::string loginDefs = provider.ConsumeRandomLengthString(256);
  const std::string tcp = provider.ConsumeRandomLengthString(4096);
  std::string tcp6 = provider.ConsumeRemainingBytesAsString();

  const uid_t firstLogin = model::firstLoginUid(loginDefs);
  const bool trusted = model::trustedListener({tcp, tcp6}, host, port, self, firstLogin);
  (void)trusted;

  // A person's uid that is not `self`, listening on :: at the port.
  const uid_t other = std::max<uid_t>(firstLogin, 1) + (self == std::max<uid_t>(firstLogin, 1));
  if (other < firstLogin || other == self || other == 0) return 0;
  char port16[8];
  std::snprintf(port16, sizeof port16, "%04X", port);
  tcp6 += "\n   9: 00000000000000000000000000000000:" + std::string(port16) +
          " 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
          std::to_string(other) + " 0 1 1 0 100 0 0 10 0\n";
  if (model::trustedListener({tcp, tcp6}, host, port, self, firstLogin)) std::abort();
  return 0;
}

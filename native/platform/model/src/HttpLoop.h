// Every HTTP transfer of the model layer, driven by one thread through
// libcurl's multi interface and epoll: a transfer in flight costs a few
// kilobytes and a socket, not a thread, and the loop's work on each event is
// for the sockets that are ready only, so any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace model {

// One HTTP request as the layer makes it.
struct HttpRequest {
  std::string url;
  std::optional<std::string> body;    // POSTed as JSON when set; a GET otherwise
  std::optional<std::string> apiKey;  // sent as a bearer token when set
  // PEM certificates to trust instead of the system's, shared by every
  // request of the layer.
  std::shared_ptr<const std::string> caCertificates;
  std::chrono::milliseconds connectTimeout{10000};  // 0: libcurl's own (300 s)
  std::chrono::milliseconds totalTimeout{0};        // 0: none
  // The transfer fails when the server sends nothing for this long
  // (connecting and waiting for the first byte included); 0: never.
  std::chrono::milliseconds idleTimeout{0};
};

// What one transfer reports, on the loop's thread, one call at a time.
class Exchange {
 public:
  virtual ~Exchange() = default;

  // The next bytes of the body, which came with HTTP `status`. Returning
  // false ends the transfer at once; onDone follows with a failure, which the
  // exchange may ignore.
  virtual bool onBody(long status, std::string_view bytes) = 0;

  // The transfer is over: `failure` is empty when the whole answer arrived
  // (whatever its status), else it describes what went wrong, naming the URL
  // without its credentials. The exchange is destroyed after this call.
  virtual void onDone(long status, std::optional<std::string> failure) = 0;
};

// At most `maxRunning` transfers (1,024, fewer where the process may open
// fewer descriptors: see runningLimit) run in curl at once, each costing curl
// some 15 KiB; the others wait in the order they were started, costing only
// their request and exchange, and their idle clock starts when they run. A
// model server serves a few generations at a time: a thousand connections
// open to it already wait on it more than on the loop.
class HttpLoop {
 public:
  static constexpr std::size_t maxRunning = 1024;

  // How many transfers may run at once in a process that may open
  // `descriptors` files: a connection each, with a reserve kept for
  // everything else the process and libcurl open (standard streams, the
  // loop's own descriptors, a certificate file, a name lookup), up to 64 and
  // never more than half. Always at least one.
  static std::size_t runningLimit(std::uint64_t descriptors);

  // Starts the loop's thread. libcurl must have been initialised.
  HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;
  // Ends the thread; transfers still running end without their onDone.
  ~HttpLoop();

  // Starts `request`; returns at once. `exchange` hears what happens, on the
  // loop's thread. Any thread may call it, the loop's own too (an exchange
  // may start the next step of its work from onDone).
  void start(HttpRequest request, std::unique_ptr<Exchange> exchange);

  struct Transfer;  // one transfer in flight; the loop's own

 private:
  static int onSocket(void* easy, int fd, int what, void* self, void* socket);
  static int onTimer(void* multi, long milliseconds, void* self);
  void run();
  int waitMilliseconds() const;
  void admit();
  void finishDone();
  void sweepIdle();
  void end(Transfer* transfer, std::optional<std::string> failure);

  void* const multi_;  // CURLM
  const int epoll_;
  const int wake_;  // an eventfd that start() and the destructor write to
  std::mutex mutex_;
  // Guarded by `mutex_`.
  std::vector<std::unique_ptr<Transfer>> inbox_;
  bool stopping_ = false;
  // Loop thread only.
  std::size_t runningLimit_ = maxRunning;
  std::deque<std::unique_ptr<Transfer>> waiting_;
  std::vector<std::unique_ptr<Transfer>> running_;
  std::size_t idleLimited_ = 0;  // transfers of running_ with an idle limit
  std::optional<std::chrono::steady_clock::time_point> curlTimer_;
  std::chrono::steady_clock::time_point nextSweep_{};
  std::thread thread_;
};

// `url` without a user name or password in it, even when it is not a URL
// libcurl can read: descriptions reach the host.
std::string withoutCredentials(const std::string& url);

// Whether `url` is an http or https URL with a host.
bool usableUrl(const std::string& url);

// The host of an http or https URL (an IPv6 address in brackets) and its
// port, the scheme's when the URL names none.
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostAndPort> hostAndPort(const std::string& url);

// Whether the host of `url` is this machine: an address of 127.0.0.0/8, ::1,
// the unspecified 0.0.0.0 or :: (which reach this machine too), an IPv4
// loopback address mapped into IPv6, "localhost" or a name under it. Such a
// server is never reached through a proxy.
bool loopbackUrl(const std::string& url);

// The same for a host as a URL gives it (an IPv6 address in brackets).
bool loopbackHost(std::string_view host);

}  // namespace model

// Every HTTP transfer of the model layer, driven by one thread through
// libcurl's multi interface: a transfer in flight costs a few kilobytes and
// a socket, not a thread, so any number may run at once.
#pragma once

#include <chrono>
#include <condition_variable>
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
  std::optional<std::string> caFile;  // certificates to trust instead of the system's
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{0};  // 0: none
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

class HttpLoop {
 public:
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
  void run();
  void admit();
  void finishDone();
  void sweepIdle();
  void end(Transfer* transfer, std::optional<std::string> failure);

  void* const multi_;  // CURLM
  std::mutex mutex_;
  // Guarded by `mutex_`.
  std::vector<std::unique_ptr<Transfer>> inbox_;
  bool stopping_ = false;
  // Loop thread only.
  std::vector<std::unique_ptr<Transfer>> running_;
  std::chrono::steady_clock::time_point nextSweep_{};
  std::thread thread_;
};

// `url` without a user name or password in it, even when it is not a URL
// libcurl can read: descriptions reach the host.
std::string withoutCredentials(const std::string& url);

// Whether `url` is an http or https URL with a host.
bool usableUrl(const std::string& url);

}  // namespace model

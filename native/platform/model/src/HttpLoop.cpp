#include "HttpLoop.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/Utf8.h"

namespace model {

namespace {

// How often transfers with an idle limit are looked at: the limit is kept to
// within this much.
constexpr std::chrono::milliseconds sweepInterval{200};
constexpr long receiveBufferBytes = 4096;
// Descriptors kept free of transfers for everything else the process opens.
constexpr std::uint64_t reservedDescriptors = 64;

CURLM* multi(void* handle) { return static_cast<CURLM*>(handle); }

// What went wrong with the transfer to `url`, naming it without credentials:
// descriptions reach the host.
std::string describe(const std::string& url, std::string_view detail) {
  return common::repairUtf8(withoutCredentials(url) + ": " + std::string(detail));
}

}  // namespace

struct HttpLoop::Transfer {
  explicit Transfer(HttpRequest request, std::unique_ptr<Exchange> exchange)
      : request(std::move(request)), exchange(std::move(exchange)) {
    errorText[0] = '\0';
  }
  ~Transfer() {
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool configure();
  std::string failure(CURLcode code) const;

  const HttpRequest request;
  const std::unique_ptr<Exchange> exchange;
  CURL* easy = nullptr;  // made when the transfer runs
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE];
  std::size_t slot = 0;  // its index in running_
  std::chrono::steady_clock::time_point lastActivity;
  // Set when a callback of the exchange failed: the transfer ends with this.
  std::optional<std::string> callbackFailure;
};

namespace {

long statusOf(CURL* easy) {
  long status = 0;
  if (easy == nullptr) return status;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* opaque) {
  auto* transfer = static_cast<HttpLoop::Transfer*>(opaque);
  transfer->lastActivity = std::chrono::steady_clock::now();
  try {
    if (!transfer->exchange->onBody(statusOf(transfer->easy),
                                    std::string_view(data, size * count))) {
      return 0;
    }
  } catch (const std::exception& error) {
    transfer->callbackFailure = error.what();
    return 0;
  }
  return size * count;
}

size_t onHeaderBytes(char*, size_t size, size_t count, void* opaque) {
  static_cast<HttpLoop::Transfer*>(opaque)->lastActivity = std::chrono::steady_clock::now();
  return size * count;
}

}  // namespace

bool HttpLoop::Transfer::configure() {
  easy = curl_easy_init();
  if (easy == nullptr) return false;
  if (request.apiKey) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + *request.apiKey).c_str());
  }
  if (request.body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  // "Expect: 100-continue" would add a round trip to every large request.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderBytes);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  // Each transfer holds a receive buffer of this size from its start; curl's
  // 16 KiB would make 10,000 requests in flight cost 160 MiB. Replies arrive
  // in small events, and a large body only takes more calls.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
  if (request.caCertificates) {
    // curl copies nothing: the request, and with it the text, outlives the
    // handle.
    curl_blob blob{const_cast<char*>(request.caCertificates->data()),
                   request.caCertificates->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  // A server on this machine is reached directly: a proxy the user set for
  // the web would otherwise be handed the prompts and the key.
  if (loopbackUrl(request.url)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  lastActivity = std::chrono::steady_clock::now();
  return true;
}

std::string HttpLoop::Transfer::failure(CURLcode code) const {
  if (callbackFailure) return *callbackFailure;
  const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  return describe(request.url, detail);
}

std::size_t HttpLoop::runningLimit(std::uint64_t descriptors) {
  const std::uint64_t reserve = std::min(reservedDescriptors, descriptors / 2);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors - reserve, 1, maxRunning));
}

HttpLoop::HttpLoop()
    : multi_(curl_multi_init()),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  CURLM* handle = multi(multi_);
  curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
  // More connections than descriptors would fail with a misleading
  // "Couldn't connect".
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    runningLimit_ = runningLimit(limit.rlim_cur);
  }
  // Curl's own cache of open connections counts against the same limit.
  curl_multi_setopt(handle, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(runningLimit_));
  thread_ = std::thread([this] { run(); });
}

HttpLoop::~HttpLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (auto& transfer : running_) curl_multi_remove_handle(multi(multi_), transfer->easy);
  running_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi(multi_));
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

void HttpLoop::start(HttpRequest request, std::unique_ptr<Exchange> exchange) {
  auto transfer = std::make_unique<Transfer>(std::move(request), std::move(exchange));
  if (!thread_.joinable()) {
    transfer->exchange->onDone(0, "cannot start HTTP transfers");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(transfer));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// Curl tells which sockets to watch for what.
int HttpLoop::onSocket(void*, int fd, int what, void* self, void*) {
  auto* loop = static_cast<HttpLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event event{};
  event.data.fd = fd;
  if ((what & CURL_POLL_IN) != 0) event.events |= EPOLLIN;
  if ((what & CURL_POLL_OUT) != 0) event.events |= EPOLLOUT;
  if (epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  return 0;
}

// Curl tells when it next wants to run without a socket event.
int HttpLoop::onTimer(void*, long milliseconds, void* self) {
  auto* loop = static_cast<HttpLoop*>(self);
  if (milliseconds < 0) {
    loop->curlTimer_.reset();
  } else {
    loop->curlTimer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  }
  return 0;
}

int HttpLoop::waitMilliseconds() const {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> until = curlTimer_;
  if (idleLimited_ > 0 && (!until || nextSweep_ < *until)) until = nextSweep_;
  if (!until) return -1;
  if (*until <= now) return 0;
  return static_cast<int>(std::min<std::int64_t>(ceil<milliseconds>(*until - now).count(), 60000));
}

void HttpLoop::run() {
  epoll_event events[256];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    admit();
    const int count = epoll_wait(epoll_, events, 256, waitMilliseconds());
    int active = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t value = 0;
        (void)!::read(wake_, &value, sizeof value);
        continue;
      }
      int flags = 0;
      if ((events[i].events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
      if ((events[i].events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi(multi_), fd, flags, &active);
    }
    if (curlTimer_ && *curlTimer_ <= std::chrono::steady_clock::now()) {
      curlTimer_.reset();
      curl_multi_socket_action(multi(multi_), CURL_SOCKET_TIMEOUT, 0, &active);
    }
    finishDone();
    sweepIdle();
  }
}

// Takes the transfers started since the last round, and runs waiting ones
// while there is room.
void HttpLoop::admit() {
  {
    std::lock_guard lock(mutex_);
    for (auto& transfer : inbox_) waiting_.push_back(std::move(transfer));
    inbox_.clear();
  }
  while (running_.size() < runningLimit_ && !waiting_.empty()) {
    std::unique_ptr<Transfer> transfer = std::move(waiting_.front());
    waiting_.pop_front();
    Transfer* raw = transfer.get();
    if (!raw->configure() || curl_multi_add_handle(multi(multi_), raw->easy) != CURLM_OK) {
      try {
        raw->exchange->onDone(0, "cannot start an HTTP transfer");
      } catch (...) {
      }
      continue;
    }
    raw->slot = running_.size();
    if (raw->request.idleTimeout.count() > 0) ++idleLimited_;
    running_.push_back(std::move(transfer));
  }
}

void HttpLoop::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* opaque = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &opaque);
    auto* transfer = reinterpret_cast<Transfer*>(opaque);
    const CURLcode code = message->data.result;
    end(transfer, code == CURLE_OK ? std::nullopt : std::optional(transfer->failure(code)));
  }
}

void HttpLoop::sweepIdle() {
  const auto now = std::chrono::steady_clock::now();
  if (idleLimited_ == 0 || now < nextSweep_) return;
  nextSweep_ = now + sweepInterval;
  for (std::size_t i = running_.size(); i-- > 0;) {
    Transfer* transfer = running_[i].get();
    const auto limit = transfer->request.idleTimeout;
    if (limit.count() <= 0 || now - transfer->lastActivity < limit) continue;
    const auto seconds = std::chrono::duration<double>(limit).count();
    char amount[32];
    std::snprintf(amount, sizeof amount, "%g", seconds);
    end(transfer, describe(transfer->request.url,
                           std::string("the server sent nothing for ") + amount + " seconds"));
  }
}

// Takes `transfer` out of the loop, tells its exchange, and destroys it.
void HttpLoop::end(Transfer* transfer, std::optional<std::string> failure) {
  curl_multi_remove_handle(multi(multi_), transfer->easy);
  if (transfer->request.idleTimeout.count() > 0) --idleLimited_;
  const std::size_t slot = transfer->slot;
  std::unique_ptr<Transfer> owned = std::move(running_[slot]);
  if (slot + 1 != running_.size()) {
    running_[slot] = std::move(running_.back());
    running_[slot]->slot = slot;
  }
  running_.pop_back();
  try {
    owned->exchange->onDone(statusOf(owned->easy), std::move(failure));
  } catch (...) {
    // An exchange that cannot report its end has nobody left to tell.
  }
}

namespace {

// The user information of anything shaped like scheme://user:password@host
// taken out by hand, for text that libcurl cannot read as a URL.
std::string strippedByHand(std::string url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) url.erase(start, at + 1 - start);
  return url;
}

}  // namespace

std::string withoutCredentials(const std::string& url) {
  CURLU* handle = curl_url();
  std::string result;
  char* cleaned = nullptr;
  if (handle != nullptr && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &cleaned, 0) == CURLUE_OK) {
    result = cleaned;
  } else {
    result = strippedByHand(url);
  }
  curl_free(cleaned);
  curl_url_cleanup(handle);
  return result;
}

bool usableUrl(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool usable = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view s(scheme);
    usable = (s == "http" || s == "https") && *host != '\0';
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return usable;
}

namespace {

bool loopbackAddress(std::uint32_t address) {
  return (address >> 24) == 127 || address == INADDR_ANY;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string name(host);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return loopbackAddress(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  std::uint32_t mapped = 0;
  for (int i = 12; i < 16; ++i) mapped = mapped << 8 | v6.s6_addr[i];
  return loopbackAddress(mapped);
}

std::optional<HostAndPort> hostAndPort(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<HostAndPort> result;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const long number = std::strtol(port, nullptr, 10);
    if (number > 0 && number <= 65535) {
      result = HostAndPort{host, static_cast<std::uint16_t>(number)};
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return result;
}

bool loopbackUrl(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = loopbackHost(host);
  }
  curl_free(host);
  curl_url_cleanup(handle);
  return loopback;
}

}  // namespace model

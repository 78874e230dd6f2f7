#include "HttpLoop.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "common/Utf8.h"

namespace model {

namespace {

// How often transfers with an idle limit are looked at: the limit is kept to
// within this much.
constexpr std::chrono::milliseconds sweepInterval{200};
// Descriptors kept free of transfers for everything else the process opens.
constexpr rlim_t reservedDescriptors = 64;

CURLM* multi(void* handle) { return static_cast<CURLM*>(handle); }

}  // namespace

struct HttpLoop::Transfer {
  explicit Transfer(HttpRequest request, std::unique_ptr<Exchange> exchange)
      : request(std::move(request)), exchange(std::move(exchange)), easy(curl_easy_init()) {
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
  CURL* const easy;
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
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
  if (request.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile->c_str());
  lastActivity = std::chrono::steady_clock::now();
  return true;
}

std::string HttpLoop::Transfer::failure(CURLcode code) const {
  if (callbackFailure) return *callbackFailure;
  const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  return common::repairUtf8(withoutCredentials(request.url) + ": " + detail);
}

HttpLoop::HttpLoop() : multi_(curl_multi_init()) {
  if (multi_ != nullptr) {
    // More connections than descriptors would fail with a misleading
    // "Couldn't connect": past the limit, curl holds transfers back instead.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 2 * reservedDescriptors) {
      curl_multi_setopt(multi(multi_), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                        static_cast<long>(limit.rlim_cur - reservedDescriptors));
    }
    thread_ = std::thread([this] { run(); });
  }
}

HttpLoop::~HttpLoop() {
  if (multi_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi(multi_));
  thread_.join();
  for (auto& transfer : running_) curl_multi_remove_handle(multi(multi_), transfer->easy);
  running_.clear();
  curl_multi_cleanup(multi(multi_));
}

void HttpLoop::start(HttpRequest request, std::unique_ptr<Exchange> exchange) {
  auto transfer = std::make_unique<Transfer>(std::move(request), std::move(exchange));
  if (multi_ == nullptr) {
    transfer->exchange->onDone(0, "cannot start HTTP transfers");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi(multi_));
}

void HttpLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    admit();
    int active = 0;
    curl_multi_perform(multi(multi_), &active);
    finishDone();
    sweepIdle();
    const bool timed = std::any_of(running_.begin(), running_.end(), [](const auto& transfer) {
      return transfer->request.idleTimeout.count() > 0;
    });
    curl_multi_poll(multi(multi_), nullptr, 0, timed ? sweepInterval.count() : 60000, nullptr);
  }
}

// Adds the transfers started since the last round to the multi handle.
void HttpLoop::admit() {
  std::vector<std::unique_ptr<Transfer>> arrived;
  {
    std::lock_guard lock(mutex_);
    arrived.swap(inbox_);
  }
  for (auto& transfer : arrived) {
    Transfer* raw = transfer.get();
    if (!raw->configure() || curl_multi_add_handle(multi(multi_), raw->easy) != CURLM_OK) {
      try {
        raw->exchange->onDone(0, "cannot start an HTTP transfer");
      } catch (...) {
      }
      continue;
    }
    raw->slot = running_.size();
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
  if (now < nextSweep_) return;
  nextSweep_ = now + sweepInterval;
  for (std::size_t i = running_.size(); i-- > 0;) {
    Transfer* transfer = running_[i].get();
    const auto limit = transfer->request.idleTimeout;
    if (limit.count() <= 0 || now - transfer->lastActivity < limit) continue;
    const auto seconds = std::chrono::duration<double>(limit).count();
    char amount[32];
    std::snprintf(amount, sizeof amount, "%g", seconds);
    end(transfer, common::repairUtf8(withoutCredentials(transfer->request.url) +
                                     ": the server sent nothing for " + amount + " seconds"));
  }
}

// Takes `transfer` out of the loop, tells its exchange, and destroys it.
void HttpLoop::end(Transfer* transfer, std::optional<std::string> failure) {
  curl_multi_remove_handle(multi(multi_), transfer->easy);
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

}  // namespace model

#include "model/OpenAiModel.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <variant>

#include "ChatWire.h"
#include "EventStream.h"
#include "HttpLoop.h"
#include "Listeners.h"
#include "common/Environment.h"
#include "common/Utf8.h"

namespace model {

std::vector<LocalServer> defaultLocalServers() {
  return {
      {"Ollama", "http://127.0.0.1:11434/v1"},   {"llama.cpp", "http://127.0.0.1:8080/v1"},
      {"LM Studio", "http://127.0.0.1:1234/v1"}, {"vLLM", "http://127.0.0.1:8000/v1"},
      {"Jan", "http://127.0.0.1:1337/v1"},
  };
}

namespace {

std::optional<std::string> variable(const char* name) {
  std::string value = common::environmentValue(name);
  if (value.empty()) return std::nullopt;
  return value;
}

// The longest idle limit taken, in seconds: some 31 years.
constexpr double maxIdleSeconds = 1e9;

// Seconds as digits with an optional decimal point, from 0 to
// maxIdleSeconds, or nothing.
std::optional<std::chrono::milliseconds> seconds(const std::string& text) {
  const bool digits = text.find_first_not_of("0123456789.") == std::string::npos &&
                      text.find_first_of("0123456789") != std::string::npos &&
                      text.find('.') == text.rfind('.');
  double value = 0;
  const char* end = text.data() + text.size();
  if (!digits || std::from_chars(text.data(), end, value, std::chars_format::fixed).ptr != end ||
      !(value <= maxIdleSeconds)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(value * 1000)));
}

}  // namespace

OpenAiSettings OpenAiSettings::fromEnvironment() {
  OpenAiSettings settings;
  settings.baseUrl = variable("LEXONAUT_MODEL_URL");
  settings.model = variable("LEXONAUT_MODEL");
  settings.apiKey = variable("LEXONAUT_API_KEY");
  settings.caFile = variable("LEXONAUT_CA_FILE");
  if (auto text = variable("LEXONAUT_IDLE_TIMEOUT")) {
    if (auto limit = seconds(*text)) {
      settings.idleTimeout = *limit;
    } else {
      settings.misconfigured =
          "LEXONAUT_IDLE_TIMEOUT is not a number of seconds from 0 to 1000000000: \"" +
          common::repairUtf8(std::string_view(*text).substr(0, wire::excerptLimit)) + "\"";
    }
  }
  return settings;
}

namespace {

constexpr std::chrono::milliseconds listConnectTimeout{1000};
constexpr std::chrono::milliseconds listTotalTimeout{3000};
// A model list longer than this is no list a server sends.
constexpr std::size_t listBodyLimit = 4 * 1024 * 1024;
// Nor is a certificate file (the system's whole bundle is some 200 KiB).
constexpr std::size_t certificatesLimit = 16 * 1024 * 1024;

// Up to `limit` bytes of the file open at `fd`; false when a read fails or
// the file is longer.
bool readAll(int fd, std::size_t limit, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    if (text.size() + static_cast<std::size_t>(count) > limit) return false;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// The certificates of `path`, read once, or why they cannot be. Opened
// without waiting: a FIFO or a device would otherwise hold up the layer
// (and with it the service's readiness line) until someone writes to it.
std::variant<std::shared_ptr<const std::string>, std::string> readCertificates(
    const std::string& path) {
  const std::string named = "the certificate file " + common::repairUtf8(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return named + " cannot be opened: " + std::strerror(errno);
  struct stat status {};
  auto text = std::make_shared<std::string>();
  std::optional<std::string> problem;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = named + " is not a regular file";
  } else if (!readAll(fd, certificatesLimit, *text)) {
    problem = named + " cannot be read, or is larger than 16 MiB";
  }
  ::close(fd);
  if (problem) return *problem;
  return std::shared_ptr<const std::string>(std::move(text));
}

// Up to 64 MiB of a file of the system's, empty when it cannot be read.
std::string systemFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !readAll(fd, 64 * 1024 * 1024, text)) {
    text.clear();
  }
  ::close(fd);
  return text;
}

// Who owns the sockets listening on this machine now, and whom the user
// trusts with a prompt: themselves, root and the system's accounts.
class Listening {
 public:
  Listening()
      : tcp_(systemFile("/proc/net/tcp")),
        tcp6_(systemFile("/proc/net/tcp6")),
        firstLoginUid_(firstLoginUid(systemFile("/etc/login.defs"))) {}

  bool trusted(const std::string& url) const {
    const std::optional<HostAndPort> where = hostAndPort(url);
    return where &&
           trustedListener({tcp_, tcp6_}, where->host, where->port, getuid(), firstLoginUid_);
  }

 private:
  const std::string tcp_;
  const std::string tcp6_;
  const uid_t firstLoginUid_;
};

std::string joinUrl(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.append(path);
}

// What the layer shares between its calls: the settings, the loop, and what
// it has learnt (the server found, the first model it lists).
class Layer {
 public:
  explicit Layer(OpenAiSettings settings) : settings(std::move(settings)) {
    unusable = this->settings.misconfigured;
    if (!unusable && this->settings.caFile) {
      auto loaded = readCertificates(*this->settings.caFile);
      if (auto* problem = std::get_if<std::string>(&loaded)) {
        unusable = std::move(*problem);
      } else {
        certificates_ = std::get<std::shared_ptr<const std::string>>(std::move(loaded));
      }
    }
  }

  const OpenAiSettings settings;
  // Why no request can be made: a setting that cannot be used.
  std::optional<std::string> unusable;
  HttpLoop loop;

  HttpRequest request(const std::string& url, std::optional<std::string> body) const {
    HttpRequest request;
    request.url = url;
    request.body = std::move(body);
    // The key is the configured server's: a server found on this machine
    // never sees it, nor does one merely asked whether it is there.
    if (settings.baseUrl) request.apiKey = settings.apiKey;
    request.caCertificates = certificates_;
    return request;
  }

  std::optional<std::string> base() {
    if (settings.baseUrl) return settings.baseUrl;
    std::lock_guard lock(mutex_);
    return found_;
  }

  void learn(const std::string& base, const wire::ModelList& list) {
    std::lock_guard lock(mutex_);
    if (!settings.baseUrl && !found_) found_ = base;
    if (!settings.model && !firstListed_ && !list.ids.empty()) firstListed_ = list.ids.front();
  }

  std::optional<std::string> modelName() {
    if (settings.model) return settings.model;
    std::lock_guard lock(mutex_);
    return firstListed_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> found_;
  std::optional<std::string> firstListed_;
  std::shared_ptr<const std::string> certificates_;
};

using ListHandler = std::function<void(wire::ModelList)>;

// GET {base}/models.
class ListExchange final : public Exchange {
 public:
  explicit ListExchange(ListHandler onList) : onList_(std::move(onList)) {}

  bool onBody(long, std::string_view bytes) override {
    tooLarge_ = body_.size() + bytes.size() > listBodyLimit;
    if (!tooLarge_) body_.append(bytes);
    return !tooLarge_;
  }

  void onDone(long status, std::optional<std::string> failure) override {
    if (tooLarge_) {
      onList_({UnavailableReason::other, {}, "the model list is larger than 4 MiB"});
    } else if (failure) {
      onList_({UnavailableReason::appleIntelligenceNotEnabled, {}, std::move(*failure)});
    } else {
      onList_(wire::modelList(status, body_));
    }
  }

 private:
  ListHandler onList_;
  std::string body_;
  bool tooLarge_ = false;
};

void listModels(Layer& layer, const std::string& base, ListHandler onList) {
  if (!usableUrl(base)) {
    onList({UnavailableReason::deviceNotEligible,
            {},
            "not a usable http URL: " + common::repairUtf8(withoutCredentials(base))});
    return;
  }
  HttpRequest request = layer.request(joinUrl(base, "/models"), std::nullopt);
  request.connectTimeout = listConnectTimeout;
  request.totalTimeout = listTotalTimeout;
  layer.loop.start(std::move(request), std::make_unique<ListExchange>(std::move(onList)));
}

// The server to use and what it listed, or (with list.unavailable set) why
// there is none.
struct Found {
  std::string base;
  wire::ModelList list;
};
using FoundHandler = std::function<void(Found)>;

// Asks every local server at once; decides as soon as the servers before the
// first that lists a model have all answered otherwise.
class Search : public std::enable_shared_from_this<Search> {
 public:
  Search(Layer& layer, FoundHandler onFound)
      : layer_(layer), onFound_(std::move(onFound)), results_(layer.settings.localServers.size()) {}

  // A server is asked only when every socket listening where it would be
  // reached belongs to the user, to root or to a system account: another
  // user's server on a well-known port would otherwise get the prompts.
  // The others are settled here, before any answer can arrive.
  void begin() {
    const auto& servers = layer_.settings.localServers;
    const Listening listening;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (listening.trusted(servers[i].baseUrl)) {
        asked.push_back(i);
      } else {
        results_[i] =
            wire::ModelList{UnavailableReason::appleIntelligenceNotEnabled,
                            {},
                            "no server of this user's at " +
                                common::repairUtf8(withoutCredentials(servers[i].baseUrl))};
      }
    }
    if (asked.empty()) return decide();
    for (std::size_t i : asked) {
      listModels(layer_, servers[i].baseUrl, [self = shared_from_this(), i](wire::ModelList list) {
        self->results_[i] = std::move(list);
        self->decide();
      });
    }
  }

 private:
  // Runs on the loop's thread only, like every callback of the search.
  void decide() {
    if (!onFound_) return;
    const auto& servers = layer_.settings.localServers;
    for (std::size_t i = 0; i < results_.size(); ++i) {
      if (!results_[i]) return;  // an earlier server may still list a model
      if (!results_[i]->unavailable) return report({servers[i].baseUrl, std::move(*results_[i])});
    }
    for (std::size_t i = 0; i < results_.size(); ++i) {
      if (results_[i]->unavailable != UnavailableReason::appleIntelligenceNotEnabled) {
        return report({servers[i].baseUrl, std::move(*results_[i])});
      }
    }
    std::string names;
    for (const auto& server : servers) names += (names.empty() ? "" : ", ") + server.name;
    report({"",
            {UnavailableReason::appleIntelligenceNotEnabled,
             {},
             "no local model server answers (tried " + names + ")"}});
  }

  void report(Found found) {
    FoundHandler handler = std::move(onFound_);
    onFound_ = nullptr;
    handler(std::move(found));
  }

  Layer& layer_;
  FoundHandler onFound_;
  std::vector<std::optional<wire::ModelList>> results_;
};

// The server to use: the configured one, the one found before, or a new
// search's. Remembers what it finds.
void findServer(Layer& layer, FoundHandler onFound) {
  if (layer.unusable) {
    return onFound({"", {UnavailableReason::deviceNotEligible, {}, *layer.unusable}});
  }
  auto remember = [&layer, onFound = std::move(onFound)](Found found) {
    if (!found.list.unavailable) layer.learn(found.base, found.list);
    onFound(std::move(found));
  };
  if (auto base = layer.settings.baseUrl) {
    listModels(layer, *base, [base = *base, remember](wire::ModelList list) {
      remember({base, std::move(list)});
    });
    return;
  }
  std::make_shared<Search>(layer, std::move(remember))->begin();
}

// What one generation asks for. It finds the server and the model name when
// they are not known yet (resolve), then posts itself with the exchange of
// its kind, which calls the handler until the end (post).
struct Job {
  std::optional<std::string> instructions;
  std::string prompt;
  GenerationOptions options;
  bool stream = false;
};

using Ready = std::function<void(std::string base, std::string model)>;
using Fail = std::function<void(Failure)>;

void resolve(Layer& layer, Ready ready, Fail fail) {
  if (layer.unusable) return fail(Failure{*layer.unusable});
  std::optional<std::string> base = layer.base();
  std::optional<std::string> name = layer.modelName();
  if (base && name) return ready(std::move(*base), std::move(*name));
  findServer(layer, [&layer, ready, fail](Found found) {
    if (found.list.unavailable) return fail(Failure{"no model to use: " + found.list.failure});
    std::optional<std::string> name = layer.modelName();
    ready(found.base, name ? *name : found.list.ids.front());
  });
}

// A whole response: keeps an error body up to its limit, and a successful
// one up to wholeReplyLimit, read when it is complete.
class WholeExchange final : public Exchange {
 public:
  explicit WholeExchange(ResponseHandler onResponse) : onResponse_(std::move(onResponse)) {}

  bool onBody(long status, std::string_view bytes) override {
    if (status != 200) {
      wire::keepErrorBody(errorBody_, bytes);
      return true;
    }
    tooLong_ = body_.size() + bytes.size() > wire::wholeReplyLimit;
    if (tooLong_) {
      body_ = std::string();
      return false;
    }
    body_.append(bytes);
    return true;
  }

  void onDone(long status, std::optional<std::string> failure) override {
    if (tooLong_) return onResponse_(Failure{"the reply is longer than 16 MiB"});
    if (failure) return onResponse_(Failure{std::move(*failure)});
    if (status != 200) return onResponse_(Failure{wire::httpFailure(status, errorBody_)});
    onResponse_(wire::wholeResponse(body_));
  }

 private:
  ResponseHandler onResponse_;
  std::string body_;
  std::string errorBody_;
  bool tooLong_ = false;
};

// A streamed response: each event as it arrives, each snapshot the text so
// far, which only ever grows.
class StreamExchange final : public Exchange {
 public:
  explicit StreamExchange(StreamHandler onItem) : onItem_(std::move(onItem)) {}

  bool onBody(long status, std::string_view bytes) override {
    if (status != 200) {
      wire::keepErrorBody(errorBody_, bytes);
      return true;
    }
    for (StreamEvent& event : events_.feed(bytes)) {
      if (!onItem_) break;
      take(event);
    }
    return static_cast<bool>(onItem_);
  }

  void onDone(long status, std::optional<std::string> failure) override {
    if (!onItem_) return;
    if (failure) return end(Failure{std::move(*failure)});
    if (status != 200) return end(Failure{wire::httpFailure(status, errorBody_)});
    for (StreamEvent& event : events_.finish()) {
      if (!onItem_) return;
      take(event);
    }
    if (!onItem_) return;
    if (finished_) return end(EndOfStream{});
    if (!events_.stray().empty()) {
      return end(Failure{"not an event stream: " + wire::serverMessage(events_.stray())});
    }
    end(Failure{"the connection closed before the end of the stream"});
  }

 private:
  void take(StreamEvent& event) {
    switch (event.kind) {
      case StreamEvent::Kind::error:
        return end(Failure{wire::serverMessage(event.text)});
      case StreamEvent::Kind::overflow:
        return end(Failure{"a stream event is longer than 16 MiB"});
      case StreamEvent::Kind::data:
        break;
    }
    if (event.text == "[DONE]") return end(EndOfStream{});
    wire::StreamChunk chunk = wire::streamChunk(event.text);
    if (chunk.failure) return end(std::move(*chunk.failure));
    if (!chunk.piece.empty()) {
      const std::size_t before = text_.size();
      text_.append(chunk.piece);
      onItem_(Snapshot{text_, before});
    }
    if (chunk.finished) finished_ = true;
  }

  void end(StreamItem item) {
    StreamHandler handler = std::move(onItem_);
    onItem_ = nullptr;
    handler(item);
  }

  StreamHandler onItem_;
  EventStream events_;
  std::string errorBody_;
  // Everything generated so far: only ever appended to.
  std::string text_;
  bool finished_ = false;
};

using MakeExchange = std::function<std::unique_ptr<Exchange>()>;

void post(Layer& layer, const Job& job, const std::string& base, const std::string& name,
          const MakeExchange& make, const Fail& fail) {
  auto body = wire::requestBody(name, job.instructions, job.prompt, job.options, job.stream);
  if (!body) return fail(Failure{"the request cannot be written as JSON"});
  HttpRequest request = layer.request(joinUrl(base, "/chat/completions"), std::move(body));
  // No connect limit of its own: a busy server may take long to accept, and
  // the idle limit covers a server that never does.
  request.connectTimeout = std::chrono::milliseconds(0);
  request.idleTimeout = layer.settings.idleTimeout;
  layer.loop.start(std::move(request), make());
}

class OpenAiSession final : public Session {
 public:
  OpenAiSession(Layer& layer, std::optional<std::string> instructions)
      : layer_(layer), instructions_(std::move(instructions)) {}

  void respond(std::string prompt, const GenerationOptions& options,
               ResponseHandler onResponse) override {
    auto handler = std::make_shared<ResponseHandler>(std::move(onResponse));
    Job job{instructions_, std::move(prompt), options, false};
    Fail fail = [handler](Failure failure) { (*handler)(std::move(failure)); };
    run(std::move(job), fail,
        [handler] { return std::make_unique<WholeExchange>(std::move(*handler)); });
  }

  void streamResponse(std::string prompt, const GenerationOptions& options,
                      StreamHandler onItem) override {
    auto handler = std::make_shared<StreamHandler>(std::move(onItem));
    Job job{instructions_, std::move(prompt), options, true};
    Fail fail = [handler](Failure failure) { (*handler)(StreamItem{std::move(failure)}); };
    run(std::move(job), fail,
        [handler] { return std::make_unique<StreamExchange>(std::move(*handler)); });
  }

 private:
  // Resolves the server and the model (on the loop's thread when they are
  // not known yet), then posts the job.
  void run(Job job, Fail fail, MakeExchange make) {
    Layer& layer = layer_;
    auto shared = std::make_shared<Job>(std::move(job));
    resolve(
        layer,
        [&layer, shared, fail, make](std::string base, std::string name) {
          post(layer, *shared, base, name, make, fail);
        },
        fail);
  }

  Layer& layer_;
  const std::optional<std::string> instructions_;
};

class OpenAiModel final : public LanguageModel {
 public:
  explicit OpenAiModel(OpenAiSettings settings) : layer_(std::move(settings)) {}

  bool systemSupported() const override { return true; }

  Availability availability() override {
    std::promise<Found> promise;
    std::future<Found> answer = promise.get_future();
    findServer(layer_, [&promise](Found found) { promise.set_value(std::move(found)); });
    const Found found = answer.get();
    if (found.list.unavailable) return {found.list.unavailable};
    const auto& wanted = layer_.settings.model;
    const auto& ids = found.list.ids;
    if (wanted && std::find(ids.begin(), ids.end(), *wanted) == ids.end()) {
      return {UnavailableReason::modelNotReady};
    }
    return {};
  }

  std::unique_ptr<Session> makeSession(std::optional<std::string> instructions) override {
    return std::make_unique<OpenAiSession>(layer_, std::move(instructions));
  }

 private:
  Layer layer_;
};

}  // namespace

std::unique_ptr<LanguageModel> openAiModel(OpenAiSettings settings) {
  // Once per process, never undone: the process may end while the layer's
  // thread still uses curl, and must then end with _exit, running no exit
  // handler of curl's or of its TLS library.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<OpenAiModel>(std::move(settings));
}

}  // namespace model

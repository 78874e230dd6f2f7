#include "model/OpenAiModel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ScriptedServer.h"
#include "testing/ChildProcess.h"

namespace model {
namespace {

using nlohmann::json;
using testing::ScriptedServer;

// A port on 127.0.0.1 where nothing listens.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One server for every test of the suite: starting python takes long.
class OpenAiModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ScriptedServer({"--models=a,b"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // A model on the server; `scenario` (path segments such as
  // "models-status=503/") picks how the server answers.
  static std::unique_ptr<LanguageModel> modelAt(std::optional<std::string> name,
                                                const std::string& scenario = "") {
    OpenAiSettings settings;
    settings.baseUrl = "http://127.0.0.1:" + std::to_string(server->port()) + "/" + scenario + "v1";
    settings.model = std::move(name);
    return openAiModel(settings);
  }

  static std::vector<json> requestsSince(std::size_t start) {
    auto all = server->requests();
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())),
                             all.end());
  }

  static ScriptedServer* server;
};

ScriptedServer* OpenAiModelTest::server = nullptr;

// The outcome of respond, waited for: the response, or "failure: " and the
// description.
std::string respondNow(Session& session, std::string prompt,
                       const GenerationOptions& options = {}) {
  std::promise<std::string> outcome;
  session.respond(std::move(prompt), options, [&outcome](Response response) {
    if (auto* text = std::get_if<std::string>(&response)) {
      outcome.set_value(*text);
    } else {
      outcome.set_value("failure: " + std::get<Failure>(response).description);
    }
  });
  return outcome.get_future().get();
}

// Every item of a stream as text, waited for: snapshots as they are, "end"
// and "failure: " with the description. Checks that each snapshot tells
// truly how much of the one before it kept.
std::vector<std::string> drain(Session& session, std::string prompt,
                               const GenerationOptions& options = {}) {
  auto items = std::make_shared<std::vector<std::string>>();
  std::promise<void> ended;
  session.streamResponse(std::move(prompt), options, [items, &ended](const StreamItem& item) {
    if (auto* snapshot = std::get_if<Snapshot>(&item)) {
      const std::string previous = items->empty() ? "" : items->back();
      EXPECT_LE(snapshot->unchanged, std::min(previous.size(), snapshot->content.size()));
      EXPECT_EQ(snapshot->content.substr(0, snapshot->unchanged),
                std::string_view(previous).substr(0, snapshot->unchanged));
      items->emplace_back(snapshot->content);
      return;
    }
    if (std::holds_alternative<EndOfStream>(item)) {
      items->push_back("end");
    } else {
      items->push_back("failure: " + std::get<Failure>(item).description);
    }
    ended.set_value();
  });
  ended.get_future().get();
  return *items;
}

TEST_F(OpenAiModelTest, AvailabilityFollowsTheModelList) {
  using R = UnavailableReason;
  struct Case {
    std::string scenario;
    std::optional<std::string> model;
    std::optional<R> expected;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {"", "b", std::nullopt},
      {"", "c", R::modelNotReady},
      {"models=/", std::nullopt, R::modelNotReady},
      {"models-status=503/", std::nullopt, R::modelNotReady},
      {"models-status=500/models-body=%7B%7D/", std::nullopt, R::other},
      {"models-body=%3Chtml%3E/", std::nullopt, R::other},
      {"models-body=%7B%22data%22%3A7%7D/", std::nullopt, R::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelAt(c.model, c.scenario)->availability().unavailableReason, c.expected)
        << c.scenario << " model " << c.model.value_or("(first)");
  }
}

TEST(OpenAiSettings, IdleTimeoutFromTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    std::optional<milliseconds> expected;  // none: refused
  } cases[] = {
      {"", milliseconds(300000)},  {"0", milliseconds(0)},
      {"1.5", milliseconds(1500)}, {"42", milliseconds(42000)},
      {"0.0001", milliseconds(1)}, {"1000000000", milliseconds(1000000000000)},
      {"2s", std::nullopt},        {"-1", std::nullopt},
      {"-0", std::nullopt},        {"+5", std::nullopt},
      {"abc", std::nullopt},       {"inf", std::nullopt},
      {"nan", std::nullopt},       {"1e10", std::nullopt},
      {"1e999", std::nullopt},     {"0x10", std::nullopt},
      {"5 ", std::nullopt},        {"1.2.3", std::nullopt},
      {".", std::nullopt},         {"1000000001", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("LEXONAUT_IDLE_TIMEOUT", c.value, 1);
    const OpenAiSettings settings = OpenAiSettings::fromEnvironment();
    if (c.expected) {
      EXPECT_EQ(settings.idleTimeout, *c.expected) << c.value;
      EXPECT_EQ(settings.misconfigured, std::nullopt) << c.value;
    } else {
      EXPECT_EQ(settings.misconfigured,
                "LEXONAUT_IDLE_TIMEOUT is not a number of seconds from 0 to 1000000000: \"" +
                    std::string(c.value) + "\"")
          << c.value;
    }
  }
  unsetenv("LEXONAUT_IDLE_TIMEOUT");
  unsetenv("LEXONAUT_MODEL_URL");
  EXPECT_EQ(OpenAiSettings::fromEnvironment().baseUrl, std::nullopt);
  EXPECT_EQ(OpenAiSettings::fromEnvironment().localServers.front().baseUrl,
            "http://127.0.0.1:11434/v1");
}

// A setting that cannot be used makes the model unavailable and every
// request fail with what is wrong, at once: nothing is asked of the server,
// and nothing waits on a file that is not one.
TEST_F(OpenAiModelTest, UnusableSettingsAreRefused) {
  char directory[] = "/tmp/lexonaut-ca-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string root = directory;
  const std::string fifo = root + "/fifo";
  const std::string pem = root + "/ca.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  struct Case {
    std::optional<std::string> caFile;
    std::optional<std::string> misconfigured;
    std::string expected;  // a prefix of the failure; empty: the layer works
  } cases[] = {
      {pem, std::nullopt, ""},
      {fifo, std::nullopt, "the certificate file " + fifo + " is not a regular file"},
      {root, std::nullopt, "the certificate file " + root + " is not a regular file"},
      {"/dev/null", std::nullopt, "the certificate file /dev/null is not a regular file"},
      {root + "/missing", std::nullopt,
       "the certificate file " + root + "/missing cannot be opened"},
      {std::nullopt, "LEXONAUT_IDLE_TIMEOUT is wrong", "LEXONAUT_IDLE_TIMEOUT is wrong"},
  };
  for (const auto& c : cases) {
    const std::size_t start = server->requests("").size();
    OpenAiSettings settings;
    settings.baseUrl = server->baseUrl();
    settings.model = "a";
    settings.caFile = c.caFile;
    settings.misconfigured = c.misconfigured;
    auto model = openAiModel(settings);
    const std::string text = respondNow(*model->makeSession(std::nullopt), "hi");
    const std::string streamed = drain(*model->makeSession(std::nullopt), "hi").back();
    if (c.expected.empty()) {
      EXPECT_TRUE(model->availability().available()) << *c.caFile;
      EXPECT_EQ(text, "echo: hi");
      EXPECT_EQ(streamed, "end");
      continue;
    }
    EXPECT_EQ(model->availability().unavailableReason, UnavailableReason::deviceNotEligible)
        << c.expected;
    EXPECT_EQ(text.rfind("failure: " + c.expected, 0), 0u) << text;
    EXPECT_EQ(streamed.rfind("failure: " + c.expected, 0), 0u) << streamed;
    EXPECT_EQ(server->requests("").size(), start) << c.expected;
  }
  std::filesystem::remove_all(root);
}

TEST_F(OpenAiModelTest, AvailabilityWithoutAServer) {
  using R = UnavailableReason;
  struct Case {
    std::string url;
    R expected;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(unusedPort()) + "/v1", R::appleIntelligenceNotEnabled},
      {"ftp://127.0.0.1/v1", R::deviceNotEligible},
      {"not a url", R::deviceNotEligible},
      {"", R::deviceNotEligible},
  };
  for (const auto& c : cases) {
    OpenAiSettings settings;
    settings.baseUrl = c.url;
    EXPECT_EQ(openAiModel(settings)->availability().unavailableReason, c.expected) << c.url;
  }
}

TEST_F(OpenAiModelTest, WithoutAUrlTheFirstLocalServerListingAModelIsUsed) {
  using R = UnavailableReason;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/v1";
  auto at = [](const std::string& scenario) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/" + scenario + "v1";
  };
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::optional<R> expected;
    std::string used;  // the path a request then goes to
  } cases[] = {
      {"later in the order",
       {nobody, at("models=/"), at("models=late/")},
       std::nullopt,
       "/models=late/v1/chat/completions"},
      {"first of two",
       {at("models=one/"), at("models=two/")},
       std::nullopt,
       "/models=one/v1/chat/completions"},
      {"none lists a model: the first that answered decides",
       {nobody, at("models-status=503/"), at("models-body=x/")},
       R::modelNotReady,
       ""},
      {"none answers", {nobody, nobody}, R::appleIntelligenceNotEnabled, ""},
      {"none to ask", {}, R::appleIntelligenceNotEnabled, ""},
  };
  for (const auto& c : cases) {
    OpenAiSettings settings;
    settings.localServers.clear();
    for (const auto& url : c.servers) settings.localServers.push_back({"server", url});
    auto model = openAiModel(settings);
    EXPECT_EQ(model->availability().unavailableReason, c.expected) << c.name;
    const std::size_t start = server->requests().size();
    const std::string text = respondNow(*model->makeSession(std::nullopt), "hi");
    if (c.used.empty()) {
      EXPECT_EQ(text.rfind("failure: no model to use: ", 0), 0u) << c.name << ": " << text;
      continue;
    }
    EXPECT_EQ(text, "echo: hi") << c.name;
    auto requests = requestsSince(start);
    ASSERT_EQ(requests.size(), 1u) << c.name << ": the server found is remembered";
    EXPECT_EQ(requests[0]["path"], c.used) << c.name;
  }
}

TEST_F(OpenAiModelTest, FailureNamesTheServerWithoutItsPassword) {
  OpenAiSettings settings;
  settings.baseUrl = "http://user:secret@127.0.0.1:" + std::to_string(unusedPort()) + "/v1";
  settings.model = "m";
  const std::string description =
      respondNow(*openAiModel(settings)->makeSession(std::nullopt), "hi");
  EXPECT_EQ(description.find("secret"), std::string::npos) << description;
  EXPECT_NE(description.find("127.0.0.1"), std::string::npos) << description;

  // Nor when the URL is not one the layer can use.
  for (const char* url : {"http://user:secret@/v1", "ftp://user:secret@host/v1", "user:secret@"}) {
    settings.baseUrl = url;
    settings.model = std::nullopt;
    const std::string text = respondNow(*openAiModel(settings)->makeSession(std::nullopt), "hi");
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("not a usable http URL"), std::string::npos) << text;
  }
}

TEST_F(OpenAiModelTest, RequestBodyCarriesInstructionsAndOptions) {
  std::size_t start = server->requests().size();
  auto model = modelAt(std::nullopt, "models=first,second/");
  GenerationOptions options{0.5, 64};
  auto withInstructions = model->makeSession("be brief");
  EXPECT_EQ(respondNow(*withInstructions, "hi", options), "echo: hi");
  auto plain = model->makeSession(std::nullopt);
  EXPECT_EQ(respondNow(*plain, ""), "echo: ");

  auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/models=first,second/v1/chat/completions");
  EXPECT_EQ(requests[0]["body"], json::parse(R"({"model":"first","stream":false,
      "temperature":0.5,"max_tokens":64,
      "messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(requests[1]["body"], json::parse(R"({"model":"first","stream":false,
      "messages":[{"role":"user","content":""}]})"));
  EXPECT_TRUE(requests[1]["authorization"].is_null());
}

TEST_F(OpenAiModelTest, ApiKeyGoesToAConfiguredServerOnly) {
  std::size_t start = server->requests("").size();
  OpenAiSettings settings;
  settings.baseUrl = server->baseUrl();
  settings.apiKey = "sekret";
  drain(*openAiModel(settings)->makeSession(std::nullopt), "x");
  auto requests = server->requests("");
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(start));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[1]["body"]["stream"], true);
  for (const auto& request : requests) EXPECT_EQ(request["authorization"], "Bearer sekret");

  // A server found on this machine is neither given it while asked
  // whether it is there, nor with the prompts.
  start = server->requests("").size();
  settings.baseUrl = std::nullopt;
  settings.localServers = {{"found", server->baseUrl()}};
  auto found = openAiModel(settings);
  EXPECT_TRUE(found->availability().available());
  EXPECT_EQ(respondNow(*found->makeSession(std::nullopt), "y"), "echo: y");
  requests = server->requests("");
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(start));
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_TRUE(request["authorization"].is_null()) << request;
}

// Without a configured URL, a server on a well-known port that another
// user started is never asked, let alone handed a prompt.
TEST_F(OpenAiModelTest, AnotherUsersServerIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a server as another user needs root";
  const testsupport::Unprivileged other = testsupport::unprivilegedUser();
  ScriptedServer foreign({"--models=foreign"}, std::pair{other.uid, other.gid});
  ASSERT_GT(foreign.port(), 0);
  OpenAiSettings settings;
  settings.localServers = {{"foreign", foreign.baseUrl()}, {"own", server->baseUrl()}};
  auto model = openAiModel(settings);
  EXPECT_TRUE(model->availability().available());
  const std::size_t start = server->requests().size();
  EXPECT_EQ(respondNow(*model->makeSession(std::nullopt), "secret plans"), "echo: secret plans");
  ASSERT_EQ(requestsSince(start).size(), 1u);

  settings.localServers = {{"foreign", foreign.baseUrl()}};
  auto alone = openAiModel(settings);
  EXPECT_EQ(alone->availability().unavailableReason,
            UnavailableReason::appleIntelligenceNotEnabled);
  const std::string text = respondNow(*alone->makeSession(std::nullopt), "secret plans");
  EXPECT_EQ(text.rfind("failure: no model to use", 0), 0u) << text;
  EXPECT_EQ(foreign.requests("").size(), 0u) << "the other user's server was asked";
}

TEST_F(OpenAiModelTest, RespondReportsWhatHappened) {
  auto model = modelAt("scripted");
  auto session = model->makeSession(std::nullopt);
  struct Case {
    std::string script;
    std::string expected;  // a prefix of the outcome
  } cases[] = {
      {R"({"text":"Hello / world"})", "Hello / world"},
      {R"({"status":404,"body":"{\"error\":\"model 'x' not found\"}"})",
       "failure: HTTP 404: model 'x' not found"},
      {R"({"status":500,"body":"{\"error\":{\"message\":\"boom\"}}"})", "failure: HTTP 500: boom"},
      {R"({"status":502,"body":"bad gateway\n"})", "failure: HTTP 502: bad gateway"},
      {R"({"status":503})", "failure: HTTP 503"},
      {R"({"status":200,"body":"{\"error\":{\"message\":\"late\"}}"})", "failure: late"},
      {R"({"status":200,"body":"{\"choices\":[]}"})", "failure: invalid response: "},
      {R"({"status":200,"body":"not json"})", "failure: invalid response: not json"},
      {R"({"drop_after":0})", "failure: http://127.0.0.1:"},
      {R"({"flood":"padding","megabytes":15})", "padded"},
      {R"({"flood":"padding","megabytes":16})", "failure: the reply is longer than 16 MiB"},
  };
  for (const auto& c : cases) {
    std::string result = respondNow(*session, c.script);
    EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.script << " -> " << result;
  }
}

TEST_F(OpenAiModelTest, StreamYieldsGrowingSnapshotsAndItsEnd) {
  auto model = modelAt("scripted");
  auto session = model->makeSession(std::nullopt);
  using V = std::vector<std::string>;
  struct Case {
    std::string script;
    V expected;
  } cases[] = {
      {R"({"pieces":["Hel","lo",""," world"]})", {"Hel", "Hello", "Hello world", "end"}},
      {R"({"pieces":[]})", {"end"}},
      {R"({"pieces":["a","b"],"ending":"finish"})", {"a", "ab", "end"}},
      {R"({"pieces":["a","b"],"ending":"none"})",
       {"a", "ab", "failure: the connection closed before the end of the stream"}},
      {R"({"pieces":["a","b","c"],"error_after":2,"error_message":"out of memory"})",
       {"a", "ab", "failure: out of memory"}},
      {R"({"pieces":["a","b","c"],"error_after":2,"error_style":"line","error_message":"ctx"})",
       {"a", "ab", "failure: ctx"}},
      {R"({"status":404,"body":"{\"error\":\"model 'x' not found\"}"})",
       {"failure: HTTP 404: model 'x' not found"}},
      {R"({"status":200,"body":"data: {nope}\n\n"})", {"failure: invalid stream event: {nope}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(drain(*session, c.script), c.expected) << c.script;
}

TEST_F(OpenAiModelTest, DroppedStreamFails) {
  auto items = drain(*modelAt("scripted")->makeSession(std::nullopt),
                     R"({"pieces":["a","b","c"],"drop_after":2})");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], "ab");
  EXPECT_EQ(items[2].substr(0, 9), "failure: ") << items[2];
}

// Opens the scripted server's gate `name` through a request of its own.
void openGate(LanguageModel& model, const std::string& name) {
  EXPECT_EQ(respondNow(*model.makeSession(std::nullopt),
                       R"({"text":"opened","release":")" + name + R"("})"),
            "opened");
}

TEST_F(OpenAiModelTest, SnapshotArrivesBeforeTheRestIsSent) {
  // The server sends "b" only once the gate is opened, which happens only
  // after the first snapshot has come: a layer that held snapshots back
  // would see the gate time out and the stream fail.
  auto model = modelAt("scripted");
  std::promise<void> first;
  auto items = std::make_shared<std::vector<std::string>>();
  std::promise<void> ended;
  model->makeSession(std::nullopt)
      ->streamResponse(
          R"({"pieces":["a","b"],"wait_for":"first-snapshot"})", {},
          [&, items](const StreamItem& item) {
            if (auto* snapshot = std::get_if<Snapshot>(&item)) {
              items->emplace_back(snapshot->content);
              if (items->size() == 1) first.set_value();
              return;
            }
            items->push_back(std::holds_alternative<EndOfStream>(item) ? "end" : "failure");
            ended.set_value();
          });
  first.get_future().wait();
  openGate(*model, "first-snapshot");
  ended.get_future().wait();
  EXPECT_EQ(*items, (std::vector<std::string>{"a", "ab", "end"}));
}

TEST_F(OpenAiModelTest, CallsReturnBeforeTheServerAnswers) {
  // No model configured: the first request must ask GET /models, and
  // neither that nor the generation may hold up the caller. The server
  // holds the answer until a second request opens the gate, which is sent
  // only once respond has returned.
  auto model = modelAt(std::nullopt, "models=m1/");
  std::promise<std::string> outcome;
  std::atomic<bool> answered{false};
  model->makeSession(std::nullopt)
      ->respond(R"({"text":"late","wait_for":"respond-returned"})", {}, [&](Response response) {
        answered = true;
        outcome.set_value(std::holds_alternative<std::string>(response)
                              ? std::get<std::string>(response)
                              : "failure: " + std::get<Failure>(response).description);
      });
  EXPECT_FALSE(answered) << "respond waited for the answer";
  openGate(*model, "respond-returned");
  EXPECT_EQ(outcome.get_future().get(), "late");
}

TEST_F(OpenAiModelTest, FirstListedModelIsLearntOnDemand) {
  std::size_t start = server->requests().size();
  auto model = modelAt(std::nullopt, "models=m1,m2/");
  EXPECT_EQ(drain(*model->makeSession(std::nullopt), "{}").back(), "end");
  EXPECT_EQ(drain(*model->makeSession(std::nullopt), "{}").back(), "end");
  auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 2u) << "the list is asked for once";
  EXPECT_EQ(requests[0]["body"]["model"], "m1");
  EXPECT_EQ(requests[1]["body"]["model"], "m1");
}

TEST_F(OpenAiModelTest, ManyStreamsAtOnceStayApart) {
  auto model = modelAt("scripted");
  constexpr int count = 200;
  std::mutex mutex;
  std::vector<std::string> texts(count);
  std::vector<std::string> ends(count);
  std::promise<void> allEnded;
  int left = count;
  for (int i = 0; i < count; ++i) {
    model->makeSession(std::nullopt)
        ->streamResponse(R"({"count":20,"delay":0.001})", {}, [&, i](const StreamItem& item) {
          std::lock_guard lock(mutex);
          if (auto* snapshot = std::get_if<Snapshot>(&item)) {
            texts[i] = snapshot->content;
            return;
          }
          ends[i] = std::holds_alternative<EndOfStream>(item) ? "end" : "failure";
          if (--left == 0) allEnded.set_value();
        });
  }
  allEnded.get_future().wait();
  std::string expected;
  for (int k = 0; k < 20; ++k) expected.append(1, 'w').append(std::to_string(k)).append(1, ' ');
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(texts[i], expected) << i;
    EXPECT_EQ(ends[i], "end") << i;
  }
}

TEST_F(OpenAiModelTest, ServerThatStopsSendingFailsTheRequest) {
  OpenAiSettings settings;
  settings.baseUrl = server->baseUrl();
  settings.model = "scripted";
  settings.idleTimeout = std::chrono::milliseconds(700);
  auto model = openAiModel(settings);
  auto session = model->makeSession(std::nullopt);
  // Silent before the first byte, silent in the middle of a stream, and a
  // stream that keeps sending for longer than the limit in all.
  const std::string silent = respondNow(*session, R"({"stall":3})");
  EXPECT_NE(silent.find("the server sent nothing for 0.7 seconds"), std::string::npos) << silent;
  auto stalled = drain(*session, R"({"pieces":["a","b"],"delay":3})");
  ASSERT_EQ(stalled.size(), 2u);
  EXPECT_NE(stalled[1].find("sent nothing"), std::string::npos) << stalled[1];
  auto steady = drain(*session, R"({"count":6,"delay":0.3})");
  EXPECT_EQ(steady.back(), "end");
}

}  // namespace
}  // namespace model

#include "model/OpenAiModel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ScriptedServer.h"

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

TEST_F(OpenAiModelTest, FailureNamesTheServerWithoutItsPassword) {
  OpenAiSettings settings;
  settings.baseUrl = "http://user:secret@127.0.0.1:" + std::to_string(unusedPort()) + "/v1";
  settings.model = "m";
  auto response = openAiModel(settings)->makeSession(std::nullopt)->respond("hi", {});
  ASSERT_TRUE(std::holds_alternative<Failure>(response));
  const std::string& description = std::get<Failure>(response).description;
  EXPECT_EQ(description.find("secret"), std::string::npos) << description;
  EXPECT_NE(description.find("127.0.0.1"), std::string::npos) << description;
}

TEST_F(OpenAiModelTest, RequestBodyCarriesInstructionsAndOptions) {
  std::size_t start = server->requests().size();
  auto model = modelAt(std::nullopt, "models=first,second/");
  GenerationOptions options{0.5, 64};
  auto withInstructions = model->makeSession("be brief");
  EXPECT_EQ(std::get<std::string>(withInstructions->respond("hi", options)), "echo: hi");
  auto plain = model->makeSession(std::nullopt);
  EXPECT_EQ(std::get<std::string>(plain->respond("", {})), "echo: ");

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

TEST_F(OpenAiModelTest, ApiKeyGoesAsBearerToken) {
  std::size_t start = server->requests().size();
  OpenAiSettings settings;
  settings.baseUrl = server->baseUrl();
  settings.model = "scripted";
  settings.apiKey = "sekret";
  openAiModel(settings)->makeSession(std::nullopt)->streamResponse("x", {})->next();
  auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer sekret");
  EXPECT_EQ(requests[0]["body"]["stream"], true);
}

// The result of respond() as one text: the response, or "failure: " and
// the description.
std::string outcome(const Response& response) {
  if (auto* text = std::get_if<std::string>(&response)) return *text;
  return "failure: " + std::get<Failure>(response).description;
}

TEST_F(OpenAiModelTest, RespondReportsWhatHappened) {
  auto session = modelAt("scripted")->makeSession(std::nullopt);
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
  };
  for (const auto& c : cases) {
    std::string result = outcome(session->respond(c.script, {}));
    EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.script << " -> " << result;
  }
}

// Every item of a stream as text: snapshots as they are, "end" and
// "failure: " with the description; stops after the stream's end.
std::vector<std::string> drain(ResponseStream& stream) {
  std::vector<std::string> items;
  for (;;) {
    StreamItem item = stream.next();
    if (auto* snapshot = std::get_if<Snapshot>(&item)) {
      items.emplace_back(snapshot->content);
    } else if (std::holds_alternative<EndOfStream>(item)) {
      items.push_back("end");
      return items;
    } else {
      items.push_back("failure: " + std::get<Failure>(item).description);
      return items;
    }
  }
}

TEST_F(OpenAiModelTest, StreamYieldsGrowingSnapshotsAndItsEnd) {
  auto session = modelAt("scripted")->makeSession(std::nullopt);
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
  for (const auto& c : cases) {
    auto stream = session->streamResponse(c.script, {});
    EXPECT_EQ(drain(*stream), c.expected) << c.script;
    EXPECT_EQ(drain(*stream), V{c.expected.back()}) << c.script << " (after its end)";
  }
}

TEST_F(OpenAiModelTest, DroppedStreamFails) {
  auto stream = modelAt("scripted")
                    ->makeSession(std::nullopt)
                    ->streamResponse(R"({"pieces":["a","b","c"],"drop_after":2})", {});
  auto items = drain(*stream);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], "ab");
  EXPECT_EQ(items[2].substr(0, 9), "failure: ") << items[2];
}

TEST_F(OpenAiModelTest, SnapshotArrivesBeforeTheRestIsSent) {
  auto stream = modelAt("scripted")
                    ->makeSession(std::nullopt)
                    ->streamResponse(R"({"pieces":["a","b"],"delay":5})", {});
  auto start = std::chrono::steady_clock::now();
  StreamItem first = stream->next();
  ASSERT_TRUE(std::holds_alternative<Snapshot>(first));
  EXPECT_EQ(std::get<Snapshot>(first).content, "a");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(OpenAiModelTest, FirstListedModelIsLearntOnDemand) {
  std::size_t start = server->requests().size();
  auto model = modelAt(std::nullopt, "models=m1,m2/");
  EXPECT_EQ(drain(*model->makeSession(std::nullopt)->streamResponse("{}", {})).back(), "end");
  auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["model"], "m1");
}

TEST_F(OpenAiModelTest, ConcurrentStreamsStayApart) {
  auto model = modelAt("scripted");
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto stream =
          model->makeSession(std::nullopt)->streamResponse(R"({"count":20,"delay":0.001})", {});
      results[i] = drain(*stream);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& items : results) {
    ASSERT_EQ(items.size(), 21u);
    EXPECT_EQ(items[19].substr(items[19].size() - 4), "w19 ");
    EXPECT_EQ(items[20], "end");
  }
}

}  // namespace
}  // namespace model

// lexonaut: the model service. Reads JSON request lines on standard input and
// answers with JSON lines on standard output until its input ends.
//
// The process wiring lives here: the descriptors, the limits, the model layer
// chosen, and the end of the process. Everything else is lexonaut_core's.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include <CaptureProtocol/StdoutWriter.h>
#include "Service.h"
#include "model/OpenAiModel.h"

namespace {

// Standard input, read as it arrives.
class DescriptorInput final : public lexonaut::InputSource {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}

  std::span<const std::uint8_t> read() override {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer_, sizeof buffer_);
      if (count < 0 && errno == EINTR) continue;
      // A read error ends the input as surely as its end does.
      if (count <= 0) return {};
      return {buffer_, static_cast<std::size_t>(count)};
    }
  }

 private:
  const int fd_;
  std::uint8_t buffer_[64 * 1024];
};

// Every request in flight holds a connection: the soft limit on descriptors
// (often 1,024) is raised to the hard one, the most the process may have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  raiseDescriptorLimit();
  // Created once and never destroyed: the layer's thread and the input
  // thread use them until the process ends.
  auto* model = model::openAiModel(model::OpenAiSettings::fromEnvironment()).release();
  auto* writer = new capture::StdoutWriter();
  auto* input = new DescriptorInput(STDIN_FILENO);
  // At the end of input the process ends at once with status 0. _exit, not
  // exit: other threads may be inside libcurl or its TLS library, whose exit
  // handlers would pull their state out from under them.
  lexonaut::start(*model, *input, *writer, [] { _exit(0); });
  for (;;) pause();
}

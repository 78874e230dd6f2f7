#include "EventStream.h"

#include <cstring>

namespace model {

std::vector<StreamEvent> EventStream::feed(std::string_view bytes) {
  std::vector<StreamEvent> out;
  while (!over_ && !bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) {
      // Only the new bytes are ever searched: the line so far is known to
      // hold no line feed.
      if (line_.size() + bytes.size() > limit_) {
        overflow(out);
        break;
      }
      line_.append(bytes);
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (line_.empty()) {
      onLine(bytes.substr(0, end), out);
    } else if (line_.size() + end > limit_) {
      overflow(out);
      break;
    } else {
      line_.append(bytes.substr(0, end));
      std::string line = std::move(line_);
      line_.clear();
      onLine(line, out);
    }
    bytes.remove_prefix(end + 1);
  }
  return out;
}

std::vector<StreamEvent> EventStream::finish() {
  std::vector<StreamEvent> out;
  if (over_) return out;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    onLine(line, out);
  }
  if (!over_) dispatch(out);
  return out;
}

void EventStream::onLine(std::string_view line, std::vector<StreamEvent>& out) {
  if (line.size() > limit_) {
    overflow(out);
    return;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // a comment, such as a keep-alive
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (data_.size() + value.size() + 1 > limit_) {
      overflow(out);
      return;
    }
    if (hasData_) data_ += '\n';
    data_.append(value);
    hasData_ = true;
  } else if (field == "error") {
    out.push_back({StreamEvent::Kind::error, std::string(value)});
  } else if (field != "event" && field != "id" && field != "retry") {
    if (stray_.size() < strayLimit) {
      stray_.append(line.substr(0, strayLimit - stray_.size())).append("\n");
    }
  }
}

void EventStream::dispatch(std::vector<StreamEvent>& out) {
  if (!hasData_) return;
  hasData_ = false;
  out.push_back({StreamEvent::Kind::data, std::move(data_)});
  data_.clear();
}

void EventStream::overflow(std::vector<StreamEvent>& out) {
  over_ = true;
  line_ = std::string();
  data_ = std::string();
  hasData_ = false;
  out.push_back({StreamEvent::Kind::overflow, {}});
}

}  // namespace model

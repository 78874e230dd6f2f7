// A calendar store in memory, for the tests and fuzz targets of the store's
// users: it hands out the events it is given and answers an access request
// from a thread of its own with a preset status, as a real store does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/CalendarStore.h"

namespace testsupport {

class FakeCalendarStore final : public calendar::CalendarStore {
 public:
  FakeCalendarStore() = default;
  FakeCalendarStore(const FakeCalendarStore&) = delete;
  FakeCalendarStore& operator=(const FakeCalendarStore&) = delete;
  ~FakeCalendarStore() override {
    if (prompt_.joinable()) prompt_.join();
  }

  std::int64_t authorizationStatus() override { return status; }

  // The status becomes statusAfterRequest before the completion runs.
  void requestFullAccessToEvents(
      std::function<void(bool, std::optional<std::string>)> completion) override {
    ++requests;
    if (prompt_.joinable()) prompt_.join();
    prompt_ = std::thread([this, completion] {
      status = statusAfterRequest;
      completion(status == calendar::fullAccess, std::nullopt);
    });
  }

  std::vector<calendar::Event> eventsMatching(const calendar::EventPredicate& predicate) override {
    asked = predicate;
    return events;
  }

  std::int64_t status = calendar::fullAccess;
  std::int64_t statusAfterRequest = calendar::fullAccess;
  int requests = 0;
  std::vector<calendar::Event> events;
  std::optional<calendar::EventPredicate> asked;  // the last window asked for

 private:
  std::thread prompt_;
};

}  // namespace testsupport

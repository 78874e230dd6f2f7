// The rule stepper against the iCalendar library's own iterator, each giving
// the occurrences of an everyday rule in a one-week window two years after
// the series began, as a lookup asks for them (bench/run.sh turns the pairs
// into ratios). The library's path is the one the store takes for a rule the
// stepper leaves to it: the iterator started near the window where the rule
// allows it, a rule with COUNT stepped from its first occurrence.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <algorithm>
#include <vector>

#include "calendar/ics/RuleStepper.h"
#include "calendar/ics/ZoneCache.h"

namespace {

using calendar::WallInstant;
using calendar::Zone;

constexpr const char* kRules[] = {
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=MONTHLY;BYDAY=1MO",
    "FREQ=DAILY;INTERVAL=2",
    "FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1",
    "FREQ=WEEKLY;COUNT=500;BYDAY=MO,TH",
};

const icaltimetype kStart = icaltime_from_string("20240101T090000");
// 2026-01-05 to 2026-01-12 (2025-12-29 to 2026-01-05 for the yearly rule),
// UTC: windows that hold an occurrence of each rule. Each series starts on an
// occurrence of its rule (2024-01-01 is a Monday), as calendars write them.
double windowStart(int rule) { return rule == 3 ? 1766966400.0 : 1767571200.0; }
constexpr double kWeek = 7 * 86400.0;
const Zone kUtc{nullptr, true};
constexpr int kLimit = 10000;

double highest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_Stepper(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const calendar::ParsedRule parsed(kRules[index]);
  const double lower = windowStart(index);
  std::vector<WallInstant> out;
  for (auto _ : state) {
    out.clear();
    if (!calendar::stepRule(parsed.rule, kStart, kUtc, lower, lower + kWeek, kLimit, out)) {
      state.SkipWithError("left to the library");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out.empty()) state.SkipWithError("no occurrence in the window");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Library(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const calendar::ParsedRule parsed(kRules[index]);
  const double lower = windowStart(index);
  const double end = lower + kWeek;
  std::vector<WallInstant> out;
  for (auto _ : state) {
    out.clear();
    icalrecur_iterator* it = icalrecur_iterator_new(parsed.rule, kStart);
    if (parsed.rule.count == 0) {
      icalrecur_iterator_set_start(
          it, icaltime_from_timet_with_zone(static_cast<time_t>(lower - 86400), 0, nullptr));
    }
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
         t = icalrecur_iterator_next(it)) {
      const double instant = calendar::instantOf(t, kUtc);
      if (instant >= end) break;
      if (instant >= lower) out.push_back({instant, t});
    }
    icalrecur_iterator_free(it);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.empty()) state.SkipWithError("no occurrence in the window");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

#define RULE_BENCH(name)              \
  BENCHMARK(name)                     \
      ->DenseRange(0, 4)              \
      ->Unit(benchmark::kMicrosecond) \
      ->Repetitions(5)                \
      ->ComputeStatistics("max", highest)

RULE_BENCH(BM_Stepper);
RULE_BENCH(BM_Library);

}  // namespace

BENCHMARK_MAIN();

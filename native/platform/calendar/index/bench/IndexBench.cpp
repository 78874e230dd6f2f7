// Lists one window of a store through the index (or, with DATEWISE_NO_INDEX
// set, by a full read) and prints how many occurrences it found: the
// stand-in for datewise in the index benchmark.
//   calendar_index_bench STORE FROM_MS TO_MS
#include <cstdio>
#include <cstdlib>

#include <memory>

#include "calendar/index/IndexCache.h"
#include "calendar/store/Pipeline.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: calendar_index_bench STORE FROM_MS TO_MS\n");
    return 1;
  }
  const double from = std::strtod(argv[2], nullptr) / 1000.0;
  const double to = std::strtod(argv[3], nullptr) / 1000.0;
  // The benchmark's own environment decides, as datewise's does.
  static const calendar::Env& env = *calendar::posixEnv("").release();
  static auto& zones = *new calendar::ZoneCache();
  const std::string store = calendar::absolutePath(argv[1]);
  std::unique_ptr<calendar::FileCache> index;
  if (!calendar::indexBypassed(env)) {
    calendar::IndexOptions options;
    options.cacheDirectory = calendar::defaultIndexDirectory(env);
    // The checks on the calling thread alone, to compare.
    if (std::getenv("INDEX_BENCH_PLAIN_STAT") != nullptr) options.statThreads = 1;
    index = calendar::openIndex(store, options);
  }
  calendar::NoCache none;
  calendar::FileCache& cache = index ? *index : none;
  const std::size_t count =
      calendar::queryStore(env, store, calendar::Window{from, to}, cache, zones).size();
  cache.finish();
  std::printf("events %zu %s\n", count, index ? "indexed" : "full");
  return 0;
}

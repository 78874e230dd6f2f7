// The floor of any lookup that proves every file of a store unchanged: one
// process that reads a list of paths (one a line) and statx()es each, and
// does nothing else. The index benchmark times it beside a lookup.
//   calendar_stat_floor_bench LIST
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: calendar_stat_floor_bench LIST\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string list = text.str();
  std::size_t found = 0;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string path = list.substr(at, end - at);
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0) ++found;
    at = end + 1;
  }
  std::printf("files %zu\n", found);
  return 0;
}

// The index's listings and manifest. Whatever bytes the database gives back
// are read without harm; a listing and a manifest made from the input decode
// to what they were made from, under their own key only, and not at all
// with any one byte of them changed or when the listing was racy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calendar/index/RecordCodec.h"

#define require(condition)                                        \
  if (!(condition)) {                                             \
    std::fprintf(stderr, "oracle failed at line %d\n", __LINE__); \
    std::abort();                                                 \
  }

namespace {

using calendar::FileKey;

// Reads the input's bytes as numbers, as long as it has them.
class Source {
 public:
  explicit Source(std::string_view bytes) : rest_(bytes) {}
  std::uint64_t word() {
    std::uint64_t w = 0;
    const std::size_t n = std::min(rest_.size(), sizeof w);
    std::memcpy(&w, rest_.data(), n);
    rest_.remove_prefix(n);
    return w;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

FileKey keyFrom(Source& in) {
  FileKey key;
  key.dev = in.word();
  key.ino = in.word();
  key.size = static_cast<std::int64_t>(in.word());
  key.mtimeNs = static_cast<std::int64_t>(in.word());
  key.ctimeNs = static_cast<std::int64_t>(in.word());
  return key;
}

bool sameRows(const calendar::ManifestRow& a, const calendar::ManifestRow& b) {
  return a.pathHash == b.pathHash && a.key == b.key && a.racy == b.racy &&
         std::memcmp(&a.span.lo, &b.span.lo, sizeof a.span.lo) == 0 &&
         std::memcmp(&a.span.hi, &b.span.hi, sizeof a.span.hi) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // As the database gives them back.
  Source head(bytes);
  const FileKey someKey = keyFrom(head);
  (void)calendar::decodeListing(bytes, someKey);
  calendar::Manifest stored = calendar::Manifest::decode(bytes);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto found = stored.find(stored.row(i).pathHash);
    require(found.has_value());
  }

  // A listing of the input's names (split at NUL, which no name holds).
  Source in(bytes);
  const FileKey key = keyFrom(in);
  std::vector<std::string> names;
  for (std::string_view rest = in.rest(); !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const std::string listing = calendar::encodeListing(key, false, names);
  require(calendar::decodeListing(listing, key) == names);
  FileKey other = key;
  other.ctimeNs ^= 1;
  require(!calendar::decodeListing(listing, other));
  require(!calendar::decodeListing(calendar::encodeListing(key, true, names), key));
  std::string damaged = listing;
  damaged[size % damaged.size()] ^= static_cast<char>(1 + size % 255);
  require(!calendar::decodeListing(damaged, key));

  // A manifest of rows made from the input, nine words a row.
  Source rowsIn(bytes);
  std::vector<calendar::ManifestRow> rows;
  while (rowsIn.rest().size() >= 9 * 8 && rows.size() < 64) {
    calendar::ManifestRow row;
    row.pathHash = rowsIn.word();
    row.key = keyFrom(rowsIn);
    const std::uint64_t lo = rowsIn.word();
    const std::uint64_t hi = rowsIn.word();
    std::memcpy(&row.span.lo, &lo, sizeof lo);
    std::memcpy(&row.span.hi, &hi, sizeof hi);
    row.racy = (rowsIn.word() & 1) != 0;
    rows.push_back(row);
  }
  std::vector<std::uint32_t> kept(rows.size());
  for (std::uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;  // all of `rows`, in order
  const std::string encoded = calendar::Manifest::decode({}).encode(kept, rows);
  calendar::Manifest manifest = calendar::Manifest::decode(encoded);
  require(manifest.size() == rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) require(sameRows(manifest.row(i), rows[i]));
  return 0;
}

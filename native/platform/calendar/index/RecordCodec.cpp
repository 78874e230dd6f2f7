/*
 * Turns a file's digest into compact bytes and back, and wraps stored digests, directory listings
 * and the manifest so that damaged or stale bytes are refused on the way back in. Writer and
 * Reader must walk the fields in exactly the same order. Reader refuses anything Writer could not
 * have written. Stored digests and listings start with the file's change key and end with an XXH3
 * checksum, so a row whose key no longer matches, or whose bytes were damaged, decodes to nothing
 * and the file is read again. The manifest is a sealed array of fixed rows: find looks rows up by
 * path hash, and encode assembles the next manifest from kept old rows and fresh ones.
 */
#include "calendar/index/RecordCodec.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <xxhash.h>

namespace calendar {

namespace {

// Integers are LEB128 varints (signed ones zigzagged), doubles their eight
// bytes, texts a length and their bytes, optional values a 0 or 1 first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Seven bits a byte, low bits first, high bit set while more follow: 300 becomes 0xAC 0x02, that
  // is 0x2C with the continuation bit, then 300 >> 7 = 2.
  void unsignedInt(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void signedInt(std::int64_t v) {
    // Zigzag maps small negatives to small unsigned values: 0 to 0, -1 to 1, 1 to 2, -2 to 3. For
    // -1, (v << 1) is all ones but the lowest bit, and v >> 63 is all ones, so their XOR is 1.
    unsignedInt((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void flag(bool b) { out_.push_back(b ? 1 : 0); }
  void real(double d) {
    char bytes[sizeof d];
    // The eight bytes are copied in the host's byte order, so the stored bytes are read back
    // correctly only on a machine with the same order.
    std::memcpy(bytes, &d, sizeof d);
    out_.append(bytes, sizeof d);
  }
  void text(std::string_view s) {
    unsignedInt(s.size());
    out_.append(s);
  }
  template <typename T, typename F>
  void optional(const std::optional<T>& v, F write) {
    flag(v.has_value());
    if (v) write(*v);
  }
  template <typename T, typename F>
  void list(const std::vector<T>& v, F write) {
    unsignedInt(v.size());
    for (const T& item : v) write(item);
  }

  // Only these seven fields are kept. Reader starts from icaltime_null_time and fills in just
  // these, so any other field comes back at its null value.
  void wall(const icaltimetype& t) {
    signedInt(t.year);
    signedInt(t.month);
    signedInt(t.day);
    signedInt(t.hour);
    signedInt(t.minute);
    signedInt(t.second);
    flag(t.is_date != 0);
  }
  void wallInstant(const WallInstant& w) {
    real(w.instant);
    wall(w.wall);
  }
  template <typename Code>
  void code(Code c) {
    signedInt(static_cast<std::int64_t>(c));
  }
  void participant(const Participant& p) {
    code(p.participantType);
    code(p.participantStatus);
    flag(p.isCurrentUser);
    optional(p.name, [this](const std::string& s) { text(s); });
    text(p.url);
  }
  void event(const Event& e) {
    const auto writeText = [this](const std::string& s) { text(s); };
    const auto writeReal = [this](double d) { real(d); };
    code(e.status);
    optional(e.attendees, [this](const std::vector<Participant>& people) {
      list(people, [this](const Participant& p) { participant(p); });
    });
    optional(e.startDate, writeReal);
    optional(e.endDate, writeReal);
    optional(e.eventIdentifier, writeText);
    text(e.calendarItemIdentifier);
    optional(e.title, writeText);
    flag(e.isAllDay);
    optional(e.calendar, [this](const Calendar& c) {
      text(c.title);
      code(c.type);
      flag(c.allowsContentModifications);
    });
    optional(e.location, writeText);
    optional(e.notes, writeText);
    optional(e.url, writeText);
    optional(e.organizer, [this](const Participant& p) { participant(p); });
  }
  // Reader::digestEvent reads these fields in this same order. Changing one side without the
  // other, or changing what a field means, needs kFormat in IndexDatabase.cpp bumped so that old
  // indexes are rebuilt.
  void digestEvent(const DigestEvent& e) {
    unsignedInt(e.number);
    wallInstant(e.start);
    unsignedInt(e.zone);
    flag(e.isDate);
    signedInt(e.days);
    real(e.seconds);
    flag(e.isOverride);
    optional(e.recurrenceId, [this](double d) { real(d); });
    optional(e.recurrenceDate, [this](long long d) { signedInt(d); });
    signedInt(e.sequence);
    list(e.rules, [this](const std::string& s) { text(s); });
    list(e.rdates, [this](const WallInstant& w) { wallInstant(w); });
    list(e.exInstants, [this](double d) { real(d); });
    list(e.exDays, [this](long long d) { signedInt(d); });
    event(e.base);
  }

 private:
  std::string& out_;
};

// Reads what Writer writes, refusing anything Writer would not have written.
// Every method leaves `ok_` false on a fault and then returns a neutral value.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool ok() const { return ok_; }
  void refuse() { fail(); }
  bool atEnd() const { return in_.empty(); }

  // At shift 63 only one bit of the value is left, so a last byte above 1 would overflow 64 bits
  // and is refused. A tenth byte with the continuation bit set ends the loop and fails too.
  std::uint64_t unsignedInt() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in_.empty()) return fail();
      const auto byte = static_cast<std::uint8_t>(in_[0]);
      in_.remove_prefix(1);
      if (shift == 63 && byte > 1) return fail();
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        // A final zero byte after a continuation adds nothing, so 0x80 0x00 (a two-byte zero) is
        // refused: each value then has one encoding only.
        if (byte == 0 && shift > 0) return fail();  // not the shortest form
        return v;
      }
    }
    return fail();
  }
  std::int64_t signedInt() {
    const std::uint64_t z = unsignedInt();
    // ~(z & 1) + 1 is -(z & 1): all ones when z is odd, zero when even. For z = 3 this gives 1 ^
    // all ones = -2.
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  template <typename T>
  T bounded(T low, T high) {
    const std::int64_t v = signedInt();
    // fail() returns 0, so a value out of range comes back as 0 and leaves the reader failed.
    if (v < low || v > high) return static_cast<T>(fail());
    return static_cast<T>(v);
  }
  int integer() { return bounded<int>(INT_MIN, INT_MAX); }
  bool flag() {
    // A flag is exactly one byte, 0 or 1. Any other byte is damage.
    if (in_.empty() || static_cast<std::uint8_t>(in_[0]) > 1) return fail() != 0;
    const bool b = in_[0] == 1;
    in_.remove_prefix(1);
    return b;
  }
  double real() {
    double d = 0;
    if (in_.size() < sizeof d) return static_cast<double>(fail());
    std::memcpy(&d, in_.data(), sizeof d);
    in_.remove_prefix(sizeof d);
    return d;
  }
  std::string text() {
    const std::uint64_t n = unsignedInt();
    // The length is checked against the bytes left before anything is copied, so a damaged length
    // cannot ask for a huge string.
    if (n > in_.size()) return fail(), std::string();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  template <typename T, typename F>
  std::optional<T> optional(F read) {
    if (!flag()) return std::nullopt;
    return read();
  }
  // Every element takes at least a byte: a count beyond the bytes left is
  // damage, not a reason to allocate.
  template <typename T, typename F>
  std::vector<T> list(F read) {
    const std::uint64_t n = unsignedInt();
    std::vector<T> v;
    if (n > in_.size()) return fail(), v;
    // The reservation is capped at 64. A count that passes the check above still only grows the
    // vector as elements are actually read.
    v.reserve(std::min<std::uint64_t>(n, 64));
    // The loop stops at the first fault, so a damaged count never runs on through neutral values.
    for (std::uint64_t i = 0; i < n && ok_; ++i) v.push_back(read());
    return v;
  }

  // Only what a calendar's text can write (two characters a field, four for
  // the year: the library takes a sign among them, "202501-5" being the
  // fifth day before January, and days and months that do not exist) or a
  // conversion can give.
  icaltimetype wall() {
    icaltimetype t = icaltime_null_time();
    t.year = bounded<int>(-10000, 10000);
    t.month = bounded<int>(-9, 99);
    t.day = bounded<int>(-9, 99);
    t.hour = bounded<int>(-9, 99);
    t.minute = bounded<int>(-9, 99);
    t.second = bounded<int>(-9, 99);
    t.is_date = flag() ? 1 : 0;
    return t;
  }
  WallInstant wallInstant() {
    WallInstant w;
    w.instant = real();
    w.wall = wall();
    return w;
  }
  template <typename Code>
  Code code() {
    return static_cast<Code>(signedInt());
  }
  Participant participant() {
    Participant p;
    p.participantType = code<ParticipantType>();
    p.participantStatus = code<ParticipantStatus>();
    p.isCurrentUser = flag();
    p.name = optional<std::string>([this] { return text(); });
    p.url = text();
    return p;
  }
  Event event() {
    const auto readText = [this] { return text(); };
    const auto readReal = [this] { return real(); };
    Event e;
    e.status = code<EventStatus>();
    e.attendees = optional<std::vector<Participant>>(
        [this] { return list<Participant>([this] { return participant(); }); });
    e.startDate = optional<double>(readReal);
    e.endDate = optional<double>(readReal);
    e.eventIdentifier = optional<std::string>(readText);
    e.calendarItemIdentifier = text();
    e.title = optional<std::string>(readText);
    e.isAllDay = flag();
    e.calendar = optional<Calendar>([this] {
      Calendar c;
      c.title = text();
      c.type = code<CalendarKind>();
      c.allowsContentModifications = flag();
      return c;
    });
    e.location = optional<std::string>(readText);
    e.notes = optional<std::string>(readText);
    e.url = optional<std::string>(readText);
    e.organizer = optional<Participant>([this] { return participant(); });
    return e;
  }
  DigestEvent digestEvent(std::size_t zones) {
    DigestEvent e;
    const std::uint64_t number = unsignedInt();
    if (number > UINT32_MAX) fail();
    e.number = static_cast<std::uint32_t>(number);
    e.start = wallInstant();
    const std::uint64_t zone = unsignedInt();
    // An event's zone indexes the digest's zone list, which is decoded before the events. With two
    // zones, only 0 and 1 are accepted.
    if (zone >= zones) fail();
    e.zone = static_cast<std::uint32_t>(zone);
    e.isDate = flag();
    e.days = integer();
    e.seconds = real();
    e.isOverride = flag();
    e.recurrenceId = optional<double>([this] { return real(); });
    e.recurrenceDate = optional<long long>([this] { return static_cast<long long>(signedInt()); });
    e.sequence = signedInt();
    e.rules = list<std::string>([this] { return text(); });
    e.rdates = list<WallInstant>([this] { return wallInstant(); });
    e.exInstants = list<double>([this] { return real(); });
    e.exDays = list<long long>([this] { return static_cast<long long>(signedInt()); });
    e.base = event();
    return e;
  }

 private:
  // Emptying the input makes every later read fail at once, so a caller may go on reading and
  // check ok() once at the end. The 0 lets callers write return fail() for any number type.
  int fail() {
    ok_ = false;
    in_ = {};
    return 0;
  }

  std::string_view in_;
  bool ok_ = true;
};

}  // namespace

// The layout is the optional calendar name, then the zone list (kind and name each), then the
// events.
std::string encodeDigest(const FileDigest& digest) {
  std::string out;
  Writer w(out);
  w.optional(digest.calendarName, [&w](const std::string& s) { w.text(s); });
  w.list(digest.zones, [&w](const ZoneRef& z) {
    w.unsignedInt(z.kind);
    w.text(z.name);
  });
  w.list(digest.events, [&w](const DigestEvent& e) { w.digestEvent(e); });
  return out;
}

std::optional<FileDigest> decodeDigest(std::string_view bytes) {
  Reader r(bytes);
  FileDigest digest;
  digest.calendarName = r.optional<std::string>([&r] { return r.text(); });
  digest.zones = r.list<ZoneRef>([&r] {
    ZoneRef z;
    const std::uint64_t kind = r.unsignedInt();
    // A kind above ZoneRef::defined cannot have come from Writer.
    if (kind > ZoneRef::defined) r.refuse();
    z.kind = static_cast<ZoneRef::Kind>(kind);
    z.name = r.text();
    return z;
  });
  digest.events = r.list<DigestEvent>([&r, &digest] { return r.digestEvent(digest.zones.size()); });
  // Bytes left over after the last event mean damage just as much as bytes missing.
  if (!r.ok() || !r.atEnd()) return std::nullopt;
  return digest;
}

// ---- checksums and keys -------------------------------------------------------

std::uint64_t checksum(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

namespace {

// What a record holds ends with a checksum of all that comes before it.
void seal(std::string& data) {
  // The checksum covers every byte before it and is appended in host byte order, eight bytes.
  const std::uint64_t sum = checksum(data);
  data.append(reinterpret_cast<const char*>(&sum), sizeof sum);
}

// What `data` holds before its checksum, when the checksum is right.
std::optional<std::string_view> unseal(std::string_view data) {
  std::uint64_t sum = 0;
  // Fewer than eight bytes cannot hold a checksum. Empty data, as from a missing row, ends up
  // here.
  if (data.size() < sizeof sum) return std::nullopt;
  std::memcpy(&sum, data.data() + data.size() - sizeof sum, sizeof sum);
  data.remove_suffix(sizeof sum);
  if (checksum(data) != sum) return std::nullopt;
  return data;
}

// Five eight-byte words: device, inode, size, modification and change time.
constexpr std::size_t kKeyBytes = 5 * 8;

void putWords(std::initializer_list<std::uint64_t> words, std::string& out) {
  for (const std::uint64_t w : words) out.append(reinterpret_cast<const char*>(&w), sizeof w);
}

std::uint64_t wordAt(std::string_view data, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, data.data() + i * 8, sizeof w);
  return w;
}

void putKey(const FileKey& key, std::string& out) {
  putWords({key.dev, key.ino, static_cast<std::uint64_t>(key.size),
            static_cast<std::uint64_t>(key.mtimeNs), static_cast<std::uint64_t>(key.ctimeNs)},
           out);
}

// The key at word `first` of `data`, which holds it.
FileKey keyAt(std::string_view data, std::size_t first = 0) {
  return FileKey{wordAt(data, first), wordAt(data, first + 1),
                 static_cast<std::int64_t>(wordAt(data, first + 2)),
                 static_cast<std::int64_t>(wordAt(data, first + 3)),
                 static_cast<std::int64_t>(wordAt(data, first + 4))};
}

std::uint64_t bitsOf(double d) {
  std::uint64_t n;
  std::memcpy(&n, &d, sizeof n);
  return n;
}

double doubleOf(std::uint64_t n) {
  double d;
  std::memcpy(&d, &n, sizeof d);
  return d;
}

}  // namespace

// ---- stored digests and listings ---------------------------------------------

std::string encodeStoredDigest(const FileKey& key, const FileDigest& digest) {
  std::string data;
  putKey(key, data);
  data += encodeDigest(digest);
  seal(data);
  return data;
}

std::optional<FileDigest> decodeStoredDigest(std::string_view data, const FileKey& key) {
  const auto sealed = unseal(data);
  // A digest stored under an older key is refused, so a file changed since it was digested is read
  // again rather than answered from old data.
  if (!sealed || sealed->size() < kKeyBytes || !(keyAt(*sealed) == key)) return std::nullopt;
  return decodeDigest(sealed->substr(kKeyBytes));
}

std::string encodeListing(const FileKey& key, bool racy, const std::vector<std::string>& names) {
  std::string data;
  putKey(key, data);
  // One word records whether the directory changed too recently for its key to be trusted.
  putWords({racy ? 1u : 0u}, data);
  // Each name ends with a NUL byte. A file name cannot contain one, so the split on decoding is
  // unambiguous.
  for (const std::string& name : names) data.append(name).push_back('\0');
  seal(data);
  return data;
}

std::optional<std::vector<std::string>> decodeListing(std::string_view data, const FileKey& key) {
  const auto sealed = unseal(data);
  if (!sealed || sealed->size() < kKeyBytes + 8) return std::nullopt;
  data = *sealed;
  // A listing stored as racy is never reused: it decodes to nothing, and the directory is listed
  // again on every query until a non-racy listing replaces it.
  if (wordAt(data, 5) != 0 || !(keyAt(data) == key)) return std::nullopt;
  data.remove_prefix(kKeyBytes + 8);
  std::vector<std::string> names;
  while (!data.empty()) {
    const std::size_t end = data.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    names.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return names;
}

// ---- the manifest ---------------------------------------------------------------

Manifest Manifest::decode(std::string_view data) {
  Manifest m;
  const auto rows = unseal(data);
  // Damaged bytes, or a length that is not a whole number of rows, give an empty manifest. Every
  // file then looks new and is checked afresh.
  if (rows && rows->size() % kRowBytes == 0) m.rows_ = *rows;
  return m;
}

ManifestRow Manifest::row(std::size_t i) const {
  const std::string_view r = rows_.substr(i * kRowBytes, kRowBytes);
  ManifestRow row;
  row.pathHash = wordAt(r, 0);
  // Word 0 of a row is the path hash, words 1 to 5 the key, 6 and 7 the span bounds as raw double
  // bits, and 8 the racy flag.
  row.key = keyAt(r, 1);
  row.span.lo = doubleOf(wordAt(r, 6));
  row.span.hi = doubleOf(wordAt(r, 7));
  row.racy = wordAt(r, 8) != 0;
  return row;
}

std::optional<std::pair<ManifestRow, std::size_t>> Manifest::find(std::uint64_t pathHash) {
  // The fast path assumes files are asked for in the order their rows were stored. When the hash
  // at next_ matches, the sorted table is never built.
  if (next_ < size()) {
    const ManifestRow r = row(next_);
    if (r.pathHash == pathHash) return std::pair(r, next_++);
  }
  if (byHash_.empty() && size() > 0) {
    byHash_.reserve(size());
    // Word i * 9 is row i's path hash, since each row is the nine words read by row().
    for (std::size_t i = 0; i < size(); ++i) byHash_.emplace_back(wordAt(rows_, i * 9), i);
    std::sort(byHash_.begin(), byHash_.end());
  }
  // Pairing the hash with 0 makes lower_bound land on the first row with that hash. The next
  // sequential guess then continues after it.
  const auto it = std::lower_bound(byHash_.begin(), byHash_.end(),
                                   std::pair<std::uint64_t, std::size_t>(pathHash, 0));
  if (it == byHash_.end() || it->first != pathHash) return std::nullopt;
  next_ = it->second + 1;
  return std::pair(row(it->second), it->second);
}

std::string Manifest::encode(const std::vector<std::uint32_t>& kept,
                             const std::vector<ManifestRow>& fresh) const {
  std::string rows;
  // The extra eight bytes are room for the checksum that seal appends.
  rows.reserve(kept.size() * kRowBytes + 8);
  for (const std::uint32_t place : kept) {
    // Places below size() copy an old row's bytes unchanged. Higher places index fresh: with ten
    // old rows, place 12 is fresh[2].
    if (place < size()) {
      rows.append(rows_.substr(place * kRowBytes, kRowBytes));
      continue;
    }
    const ManifestRow& r = fresh[place - size()];
    putWords({r.pathHash}, rows);
    putKey(r.key, rows);
    putWords({bitsOf(r.span.lo), bitsOf(r.span.hi), r.racy ? 1u : 0u}, rows);
  }
  seal(rows);
  return rows;
}

}  // namespace calendar

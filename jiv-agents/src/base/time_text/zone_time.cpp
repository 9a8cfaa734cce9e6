/*
 * Turns compiled zone files into Zone values and answers offset questions from them. A name is
 * checked, its file is read whole under a size cap, and parse_tzif builds the tables that
 * offset_at and unique_instant search. transitions and offsets run in parallel, one offset for
 * each transition, and failure along the way is an empty optional, which system_zone turns into
 * universal time.
 */
#include "base/time_text/zone_time.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace jiv::zone_time {

namespace {

// Reads n big-endian bytes. A 4-byte value passes through a 32-bit signed type to keep its sign:
// FF FF B9 B0 becomes -18000, not a number above four billion.
std::int64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

// A zone name is looked up as a file below the zone directory, so it must stay
// one: plain segments of letters, digits and "_+-", never ".." or absolute.
bool plain_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t seg = 0;
  // Runs one step past the end so that the last segment is checked like the others; the size test
  // comes first so that name[i] is not read there.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const auto part = name.substr(seg, i - seg);
      if (part.empty() || part.front() == '.' || part.front() == '-') return false;
      seg = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Zone> parse_tzif(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  auto header = [&](std::size_t at, std::int64_t out[6]) {
    // The header is 44 bytes: the magic, a version byte and 15 unused bytes make 20, then come six
    // 4-byte counts.
    if (bytes.size() < at + 44 || std::memcmp(b + at, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; ++i) out[i] = be(b + at + 20 + 4 * i, 4);
    return true;
  };
  std::int64_t h[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, h)) return std::nullopt;
  const char version = bytes[4];
  std::size_t at = 44;
  int width = 4;
  if (version >= '2') {
    // From version 2 on, a second header and block with 8-byte times follow the 4-byte ones, so
    // the first block is skipped. With 2 transitions, 2 types, 8 name characters and no other
    // entries it takes 10 + 12 + 8 = 30 bytes, which puts the second header at 74.
    at += static_cast<std::size_t>(h[3] * 5 + h[4] * 6 + h[5] + h[2] * 8 + h[1] + h[0]);
    if (!header(at, h)) return std::nullopt;
    at += 44;
    width = 8;
  }
  const auto timecnt = static_cast<std::size_t>(h[3]);
  const auto typecnt = static_cast<std::size_t>(h[4]);
  if (typecnt == 0 || bytes.size() < at + timecnt * (width + 1) + typecnt * 6) return std::nullopt;
  Zone z;
  for (std::size_t i = 0; i < timecnt; ++i) z.transitions.push_back(be(b + at + i * width, width));
  const std::size_t idx_at = at + timecnt * width;
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < timecnt; ++i) idx.push_back(b[idx_at + i]);
  const std::size_t type_at = idx_at + timecnt;
  std::vector<std::int64_t> offsets;
  // Only the offset, the first 4 bytes of each 6-byte type record, is kept.
  for (std::size_t i = 0; i < typecnt; ++i) offsets.push_back(be(b + type_at + i * 6, 4));
  for (auto i : idx) {
    if (i >= typecnt) return std::nullopt;
    z.offsets.push_back(offsets[i]);
  }
  // Type 0 applies before the first transition; the check for zero types above makes this element
  // exist.
  z.initial_offset = offsets[0];
  z.all_offsets = offsets;
  return z;
}

std::int64_t Zone::offset_at(std::int64_t utc) const {
  // Finds the first transition after utc, so the one before it is in force. With transitions 100
  // and 200, utc 100 already takes the first new offset and 99 the initial one.
  const auto it = std::upper_bound(transitions.begin(), transitions.end(), utc);
  if (it == transitions.begin()) return initial_offset;
  return offsets[static_cast<std::size_t>(std::distance(transitions.begin(), it) - 1)];
}

// Tries each known offset and keeps a candidate only if that offset is in force there. If the
// offset drops from 3600 to 0 at 10000, local 10500 fits both 10500 and 6900, so there is no
// answer. The set merges repeats, as several types may share an offset.
std::optional<std::int64_t> Zone::unique_instant(std::int64_t local) const {
  std::set<std::int64_t> found;
  for (auto off : all_offsets) {
    const auto t = local - off;
    if (offset_at(t) == off) found.insert(t);
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

namespace {

// A compiled zone file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kZoneFileCap = 1 << 20;

std::optional<Zone> read_zone_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[8192];
  // The last chunk is usually short and fails the read, so gcount decides whether there are still
  // bytes to keep.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kZoneFileCap) return std::nullopt;
  }
  return parse_tzif(bytes);
}

}  // namespace

std::optional<Zone> load_zone(std::string_view name) {
  if (!plain_zone_name(name)) return std::nullopt;
  return read_zone_file(std::filesystem::path("/usr/share/zoneinfo") / std::string(name));
}

Zone utc_zone() {
  Zone z;
  // unique_instant tries only the offsets listed here, so without the 0 it would find no instant.
  z.all_offsets = {0};
  return z;
}

Zone system_zone(const std::optional<std::string>& tz) {
  if (tz) {
    std::string_view name(*tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    auto z = !name.empty() && name.front() == '/' ? read_zone_file(std::string(name)) : load_zone(name);
    if (z) return std::move(*z);
    // A TZ that is set but unreadable ends here and does not fall through to /etc/localtime.
    return utc_zone();
  }
  if (auto z = read_zone_file("/etc/localtime")) return std::move(*z);
  return utc_zone();
}

}  // namespace jiv::zone_time

#include "fleet/load/internal/line_set.h"

#include <bit>
#include <cstring>
#include <functional>

namespace jiv::fleet_load::internal {

namespace {

std::uint64_t hash_of(std::string_view line) {
  // Never 0, which marks a free slot.
  return std::hash<std::string_view>{}(line) | 1;
}

}  // namespace

void LineSet::reserve(std::size_t lines) {
  // Kept at most half full, so a probe meets a free slot soon.
  const std::size_t want = std::bit_ceil(lines * 2 + 16);
  if (want > slots_.size()) rehash(want);
}

void LineSet::rehash(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (!s.hash) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].hash) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool LineSet::insert(std::string_view line) {
  if ((used_ + 1) * 2 > slots_.size()) reserve(used_ + 1);
  const std::uint64_t h = hash_of(line);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.hash) {
      s = Slot{h, line.data(), line.size()};
      ++used_;
      return true;
    }
    if (s.hash == h && s.size == line.size() && (line.empty() || std::memcmp(s.data, line.data(), line.size()) == 0))
      return false;
  }
}

}  // namespace jiv::fleet_load::internal

#include "fleet/load/internal/line_set.h"

#include <bit>
#include <algorithm>
#include <functional>

namespace jiv::fleet_load::internal {

namespace {

std::uint64_t hash_of(std::string_view line) { return std::hash<std::string_view>{}(line); }

// The slot's tag: the hash's high half, never 0, which marks a free slot.
std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

}  // namespace

void LineSet::reserve(std::size_t lines) {
  lines_.reserve(lines);
  hashes_.reserve(lines);
  // Kept at most half full, so a probe meets a free slot soon.
  const std::size_t want = std::bit_ceil(lines * 2 + 16);
  if (want > slots_.size()) rehash(want);
}

void LineSet::rehash(std::size_t slots) {
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots - 1;
  for (std::uint32_t k = 0; k < lines_.size(); ++k) {
    std::size_t i = hashes_[k] & mask;
    while (slots_[i].tag) i = (i + 1) & mask;
    slots_[i] = Slot{tag_of(hashes_[k]), k};
  }
}

bool LineSet::insert(std::string_view line) {
  if ((lines_.size() + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(lines_.size() * 2, 16));
  const std::uint64_t h = hash_of(line);
  const std::uint32_t tag = tag_of(h);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.tag) {
      s = Slot{tag, static_cast<std::uint32_t>(lines_.size())};
      lines_.push_back(line);
      hashes_.push_back(h);
      return true;
    }
    if (s.tag == tag && lines_[s.line] == line) return false;
  }
}

}  // namespace jiv::fleet_load::internal

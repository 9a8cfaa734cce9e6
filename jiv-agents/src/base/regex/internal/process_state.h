#pragma once
// Process-wide state of the regex engine, all in one place: each thread's match
// data. A compiled pattern belongs to its Regex values and never changes after
// compilation, which is what lets many threads match with one at once.

#include <pcre2.h>

#include <cstdint>

namespace jiv::regex::internal {

/// Match data of one thread, grown to the largest pattern it has run: reusing
/// it keeps the engine's backtracking frames allocated between matches.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  /// Match data with room for `pairs` offset pairs; null when out of memory.
  pcre2_match_data* get(std::uint32_t pairs);

 private:
  pcre2_match_data* data_ = nullptr;
  std::uint32_t pairs_ = 0;
};

/// This thread's match data: a thread's own, since matches on many threads run at once.
Scratch& scratch();

}  // namespace jiv::regex::internal

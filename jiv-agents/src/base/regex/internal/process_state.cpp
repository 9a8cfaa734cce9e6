/*
 * Keeps one PCRE2 match-data block per thread, created on first use and freed when the thread
 * ends.
 */
#include "base/regex/internal/process_state.h"

#include <algorithm>

namespace jiv::regex::internal {

Scratch::~Scratch() { pcre2_match_data_free(data_); }

pcre2_match_data* Scratch::get(std::uint32_t pairs) {
  if (!data_ || pairs_ < pairs) {
    pcre2_match_data_free(data_);
    pairs_ = std::max<std::uint32_t>(pairs, 16);
    data_ = pcre2_match_data_create(pairs_, nullptr);
    // A failed allocation leaves null and zero, so the next call tries again.
    if (!data_) pairs_ = 0;
  }
  return data_;
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace jiv::regex::internal

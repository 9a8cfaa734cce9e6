#pragma once
// Lengths of time as the reap and the sweep print them.

#include <cstdint>
#include <string>

namespace jiv::reap_render {

/// "42s" under a minute, "3m05s" under an hour, "1h02m" from an hour on.
std::string human_duration(std::uint64_t secs);

}  // namespace jiv::reap_render

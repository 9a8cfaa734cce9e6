#pragma once
// The turned-away requests of a flight claim: one line per refused request in a
// file beside the claims directory. The flight gate appends to it and the
// long-holds report reads it, so both count it by one rule (the file's path is
// `held_requests_file` of the claims root).

#include <cstdint>
#include <filesystem>

namespace jiv::claims {

/// The requests the file records: its lines that are not blank; 0 when it cannot be read.
std::uint64_t count_held_requests(const std::filesystem::path& file);

}  // namespace jiv::claims

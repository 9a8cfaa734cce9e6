#pragma once
// The turned-away requests of a flight claim: one line per refused request in a
// file beside the claims directory. The flight gate appends to it and the
// long-holds report reads it, so both find it and count it by one rule.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace jiv::claims {

/// The held-requests file of `key` for the claims directory `claims_dir`: the encoded
/// key and ".held-requests" in the directory "claim-aux" that stands beside it.
std::filesystem::path held_requests_file(const std::filesystem::path& claims_dir, std::string_view key);

/// The requests the file records: its lines that are not blank; 0 when it cannot be read.
std::uint64_t count_held_requests(const std::filesystem::path& file);

}  // namespace jiv::claims

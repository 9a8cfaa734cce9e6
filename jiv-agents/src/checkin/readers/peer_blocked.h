#pragma once
// Other live, teamed sessions whose transcript ends in a run of refused stops
// that began over an hour ago: each is named with the command that restores it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin::peer_blocked {

/// One blocked peer.
struct BlockedPeer {
  std::string holder;
  std::string harness;  ///< "claude" or "codex"
  std::chrono::system_clock::time_point since;
  std::uint64_t rows = 0;
};

/// The trailing run of blocked lines of a transcript tail: its length, and the
/// time of its oldest timestamped line (none when no line of it carried one).
struct TrailingRun {
  std::uint64_t rows = 0;
  std::optional<std::chrono::system_clock::time_point> since;
};

/// The run at the end of `tail`, walked back to the newest line that is not
/// blocked and carries a valid timestamp.
TrailingRun trailing_run(std::string_view tail);

/// The last 512 KiB of a transcript, its partial first line dropped when the
/// file is longer; none when it cannot be read.
std::optional<std::string> transcript_tail(const std::filesystem::path& path);

/// The peer line a blocked peer prints.
std::string peer_line(const BlockedPeer& peer);

/// The blocked peers of the environment's registry, oldest first, or
/// "registry unreadable: ...".
ValueOrError reading();
/// The same judged at `now`.
ValueOrError reading_at(std::chrono::system_clock::time_point now);

/// The page lines of the "peer_blocked" reading.
std::vector<std::string> lines(const std::vector<Reading>& readings);

}  // namespace jiv::lead_checkin::peer_blocked

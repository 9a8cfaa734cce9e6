#pragma once
// Temporaries that a writer left behind when it died between writing and
// renaming are moved out of the way at the daemon's start, once it is proven
// that no writer still owns them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::recovery {

/// Journals one event of the start-up (type, data); failures are the emitter's own.
using Emit = std::function<void(const std::string&, const json_text::Json&)>;

/// A temporary younger than this may belong to a writer that is only slow.
inline constexpr std::chrono::seconds kMinTempAge{120};

/// The file the temporary was meant to replace (same directory), or nothing when the name is no candidate.
std::optional<std::string> temp_target(std::string_view name);

/// The writer pid a ".tmp.<pid>" name carries, or nothing.
std::optional<std::uint32_t> temp_writer_pid(std::string_view name);

/// Scans the agents home, its parent and the per-agent directories, and moves
/// each interrupted temporary into `.interrupted-writes` beside the home: only
/// when its target's lock is free, its writer is gone and it is old enough.
/// Returns the names that reached the move, in scan order.
std::vector<std::string> quarantine_interrupted_write_temps(const std::filesystem::path& home, const Emit& emit,
                                                            std::chrono::system_clock::time_point now);

}  // namespace jiv::recovery

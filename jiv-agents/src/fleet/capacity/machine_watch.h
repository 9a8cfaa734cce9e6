#pragma once
// The two small state files of the daemon's machine watch: the runaway brake
// that refuses agents launched from inside a session, and the compiler-cache
// server's restarts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::machine_watch {

/// JIV_MACHINE_BRAKE when set, else the placed `machine-brake.json` of `$HOME/.jiv`.
std::filesystem::path brake_path();
/// "machine runaway brake holds ({s}s left): {reason}" while the brake file holds, else none.
std::optional<std::string> brake_holds();

/// JIV_SCCACHE_WATCH when set, else the placed `sccache-watch.json` of `$HOME/.jiv`.
std::filesystem::path sccache_watch_path();
/// The watch file's value as it parsed, or {"last_pid": null, "restarts": []}.
json_text::Json read_sccache_watch();
/// The restarts of the last hour (a time in the future counts).
std::uint64_t sccache_restarts_1h();

}  // namespace jiv::machine_watch

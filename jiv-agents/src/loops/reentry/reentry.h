#pragma once
// Re-entering a stopped or detached session.

#include <filesystem>
#include <string>
#include <string_view>

namespace jiv::state {
struct Registry;
}

namespace jiv::reentry {

/// The name a wake respawns `session_id` under: the last named registry row of that
/// session, else the wake name recorded beside `registry_path`, else the session
/// transcript's title, else "wake-{handle}".
std::string wake_spawn_name(const state::Registry& registry, const std::filesystem::path& registry_path,
                            std::string_view session_id);

}  // namespace jiv::reentry

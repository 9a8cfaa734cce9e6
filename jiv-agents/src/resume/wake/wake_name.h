#pragma once
// The names stopped sessions are woken under: wake_names.json in the agents
// home, one entry per session, the newest kept, at most 512.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::claude_ask {
struct ClaudeHome;
}

namespace jiv::wake_name {

/// The most entries the file keeps; the oldest go first.
inline constexpr size_t kMaxEntries = 512;

/// Records `name` for `session_id` in `dir`/wake_names.json, stamped now; blank
/// texts record nothing, and every failure is silent.
void record(const std::filesystem::path& dir, const std::string& session_id, const std::string& name);

/// The name recorded for `session_id` beside `registry`, or nothing.
std::optional<std::string> lookup_beside(const std::filesystem::path& registry, std::string_view session_id);

/// The last spawn-safe title ("agent-name" or "custom-title" record) of the session's
/// transcript in the first projects directory of `home` whose transcript gives one.
std::optional<std::string> lookup_transcript(const claude_ask::ClaudeHome& home, std::string_view session_id);

/// True when every character is an ASCII letter, digit, "-", "." or "_" and the
/// first a letter or digit (so for "").
bool spawn_safe_name(std::string_view name);

}  // namespace jiv::wake_name

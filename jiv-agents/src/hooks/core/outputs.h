#pragma once
// The outputs the hook handlers share: the block answer that refuses a tool
// call, the guard journal, the stop hook's tick events, and the places beside
// a project's journal where the hooks keep their side files.

#include <filesystem>
#include <string_view>

namespace jiv::hook {

/// Prints the block answer (top-level decision and reason, and the PreToolUse
/// deny with the same text) as one compact line; returns 0.
int emit_block(std::string_view reason);

/// The block answer's text, without the line feed.
std::string block_json(std::string_view reason);

/// Appends one `guard_decision` event to the guard journal of `dir`; a failed
/// append is dropped.
void emit_guard_decision(const std::filesystem::path& dir, std::string_view guard, std::string_view tool, bool blocked);

/// Appends one `control_plane_tick` of the stop hook to the project journal of
/// `dir` and to the global journal.
void emit_tick(const std::filesystem::path& dir, std::string_view decision, std::string_view reason,
               std::string_view driver, std::string_view session);

/// The guard journal of `dir`: `JIV_EVENTS_PATH` when set and not empty, else the project journal.
std::filesystem::path guard_journal(const std::filesystem::path& dir);

/// The directory beside the journal: the parent of `JIV_EVENTS_PATH` when that is
/// set, not empty and has one, else the space directory of `dir`.
std::filesystem::path events_space(const std::filesystem::path& dir);

/// The machine-wide journal: `GLOBAL_EVENTS_PATH` when set (even empty), else
/// `events.jsonl` beside the agents home, else `fallback`.
std::filesystem::path global_events_path(const std::filesystem::path& fallback);

}  // namespace jiv::hook

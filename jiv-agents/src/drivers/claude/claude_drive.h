#pragma once
// Where Claude Code keeps its projects and transcripts, and the provider a
// request is routed to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
// The spawn gate's route provider is read beside the other Claude adoption readings.
#include "drivers/claude/claude_adopt.h"

namespace jiv::claude_drive {

/// JIV_CLAUDE_PROJECTS_DIR when set (even empty), else "projects" under CLAUDE_CONFIG_DIR when set,
/// else ".claude/projects" in HOME (or ".").
std::filesystem::path claude_projects_dir();

/// The `{session}.jsonl` entry in the first project directory (in listing order) that has
/// one; none for an id that is not UUID-shaped, without reading the directory.
std::optional<std::filesystem::path> find_transcript_in(const std::filesystem::path& projects,
                                                        const std::string& session);

/// The file's size in bytes (following links); 0 when it cannot be examined.
std::uint64_t transcript_len(const std::filesystem::path& path);

/// True when the text holds the supervisor's detach mark or detach message prefix.
bool contains_detach_sentinel(std::string_view text);

}  // namespace jiv::claude_drive


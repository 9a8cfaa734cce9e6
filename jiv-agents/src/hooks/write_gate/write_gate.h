#pragma once
// `jiv-agents hook write-gate`: whether a tool call may write where it is about
// to write. Three guards in turn; the first refusal ends the call.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::write_gate {

/// The hook verb; its words are ignored. Always 0: a refusal is the printed decision.
int run(std::span<const std::string> words);

/// Whether `path` is a project's `.jiv/config.toml` outside a test directory.
bool config_toml_write(std::string_view path);

/// Whether the calling agent holds an active drive session.
bool drive_authority_active();

/// Appends one audit event to the journal of `dir`; never fails the gate.
void emit_event(const std::filesystem::path& dir, std::string_view type, const json_text::Json& data);

/// `path` with "." and ".." steps resolved (through the working directory when
/// it is relative), so a step back cannot carry a protected file past the checks.
std::string resolved_for_rules(std::string_view path, std::string_view cwd);

}  // namespace jiv::write_gate

#pragma once
// What adopting a Claude session reads from Claude's own files: the session's
// transcript (its last activity and its model) and the route settings files
// (which provider serves a model).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::claude_adopt {

/// The last-activity stamp of the session's transcript in the Claude projects
/// directory: the last record's `timestamp` text; none without a transcript or stamp.
std::optional<std::string> transcript_stamp(std::string_view session_id);

/// The last non-empty `message.model` of the session's transcript, passing over
/// "<synthetic>"; none without a transcript or such a record.
std::optional<std::string> transcript_model(std::string_view session_id);

/// `JIV_ROUTE_SETTINGS_DIR` (as given, even empty), else `.jiv/route-settings`
/// under `HOME` (under "." when `HOME` is unset).
std::filesystem::path route_settings_dir();

/// The `env.JIV_ROUTE_PROVIDER` of the first route settings file (by name) whose
/// `env.ANTHROPIC_MODEL` equals `model`; none when no file names it.
std::optional<std::string> provider_from_route_settings(std::string_view model);

}  // namespace jiv::claude_adopt

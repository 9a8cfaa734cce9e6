#pragma once
// What adopting a Claude session reads from Claude's own files: the session's
// transcript (its last activity and its model) and the route settings files
// (which provider serves a model).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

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

/// The value of the first line (trimmed) that begins with `key` and ":", trimmed
/// and stripped of double quotes at both ends; none when that value is empty or
/// no line has the key.
std::optional<std::string> manifest_field(std::string_view manifest, std::string_view key);

/// A transcript's last modification: RFC 3339 UTC text in whole seconds, and its age.
struct Activity {
  std::string at;
  uint64_t age_secs = 0;
};

/// The session transcript's modification time and age; none without a
/// transcript or when the time lies ahead of the clock.
std::optional<Activity> transcript_activity(std::string_view session_id);

/// The first non-blank `summary` (trimmed) of a "summary" record in the
/// session's transcript under `projects`; none without one.
std::optional<std::string> transcript_title_in(const std::filesystem::path& projects, std::string_view session_id);

/// The name of a row synthesized for a session: its transcript's title cut to
/// 48 characters, else "t-" and `fallback_handle`.
std::string synthesized_entry_name(std::string_view session_id, std::string_view fallback_handle);

/// The route settings files (extension exactly "json") that parse, with their
/// values, in directory order.
std::vector<std::pair<std::filesystem::path, json_text::Json>> route_settings_files();

/// The provider a spawn is routed to: JIV_ROUTE_PROVIDER trimmed when not
/// blank, else the route settings' provider for the parameters' `model`.
std::optional<std::string> gate_route_provider(const json_text::Json& params);

}  // namespace jiv::claude_adopt

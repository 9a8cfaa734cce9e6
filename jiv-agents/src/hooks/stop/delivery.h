#pragma once
// The delivery marker: a copy of a target manifest kept in the worktree's git
// directory while a delivery finalization has not succeeded, so that a later
// stop retries it even after the manifest is gone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/stop/fire.h"

namespace jiv::stop {

/// The marker prefix of the repository holding `dir`: git's path for
/// "jiv-delivery-finalize-pending-", else `.jiv/.delivery-finalize-pending-` under `dir`.
std::filesystem::path git_delivery_prefix(const std::filesystem::path& dir);

/// "<session key or harness session id or harness>.<session id or session>", each
/// part made safe as a file-name part.
std::string retry_id_for(std::string_view manifest_text, const Fire& fire);

/// The marker file for a prefix and a retry id.
std::filesystem::path marker_path(const std::filesystem::path& prefix, std::string_view retry_id);

/// With a manifest: its marker when that exists. Without: the marker a scan finds for the session.
std::optional<std::filesystem::path> delivery_pending_for(const std::filesystem::path& hook_dir, const Fire& fire,
                                                          const std::optional<std::filesystem::path>& manifest);

}  // namespace jiv::stop

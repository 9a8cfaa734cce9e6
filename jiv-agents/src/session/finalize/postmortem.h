#pragma once
// The review document beside the handoff: a postmortem with a triage prompt
// for a session that stopped without shipping, a completion eval for every
// other one, so that clean endings land in the same corpus as stuck ones. A
// postmortem in the default place is also listed in the corrections log.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::finalize {

struct PostmortemRequest {
  std::filesystem::path cwd;  ///< every git read runs here
  std::string session_id;
  ManifestFields fields;  ///< `graph_node_id`, `plan_path` and `input` are read
  std::string reason;     ///< the termination reason as given
  std::optional<std::filesystem::path> transcript;
  std::optional<std::filesystem::path> explicit_dir, settings, home;
  /// The last assistant text of a transcript; none when it has none or cannot be read.
  std::function<std::optional<std::string>(const std::filesystem::path& transcript)> last_assistant_text;
};

/// Writes the document, replacing one of the same day and session, appends its
/// corrections line when it lies under the default postmortems root, and
/// returns its path; the error is "mkdir {dir}: {why}" or "write {path}: {why}".
/// Prints nothing.
Result<std::string, std::string> write_postmortem(const PostmortemRequest& req);

/// The corrections log: POSTMORTEM_CORRECTIONS_LOG, else `logs/corrections.log`
/// under the state root (JIV_HOME, else `.jiv` of the home), or the old
/// `corrections.log` while only that exists; none without a state root.
std::optional<std::filesystem::path> corrections_log_path(const std::optional<std::filesystem::path>& home);

/// The postmortems directory: the explicit one, POSTMORTEMS_DIR, the first
/// `paths.postmortems_dir` setting that expands, else `.jiv/postmortems` of the
/// home (of `cwd` when the home is unknown).
std::filesystem::path resolve_postmortems_dir(const std::optional<std::filesystem::path>& explicit_dir,
                                              const std::optional<std::filesystem::path>& settings,
                                              const std::filesystem::path& cwd,
                                              const std::optional<std::filesystem::path>& home);

}  // namespace jiv::finalize

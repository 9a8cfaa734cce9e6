#pragma once
// A headless child asks before it uses a tool, and no human is there to say yes:
// the lane answers from a fixed policy (no shell, nothing outside the session
// directory) and the project's own Claude permission lists.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::stream_worker {

struct StreamFrame;

/// What the answers are decided from; built once at the session's start.
struct Posture {
  std::filesystem::path cwd;  ///< the session directory, canonical when it can be made so
  std::set<std::string> allow, deny;
};

/// The posture of a session run in `cwd`, from its `.claude/settings.json` and
/// `.claude/settings.local.json` (either skipped when unreadable or not JSON).
Posture build_posture(const std::filesystem::path& cwd);

/// The path's components with "." dropped and each ".." taking its normal
/// predecessor away; the file system is never touched.
std::filesystem::path lexically_normalize(const std::filesystem::path& p);

/// True when the value names a place outside `cwd`: a "~" path, or one whose
/// nearest existing ancestor resolves (links followed) outside it.
bool path_escapes_cwd(std::string_view value, const std::filesystem::path& cwd);

/// The answer to one control request: the line to write back (none when the
/// request cannot be answered) and the line for standard error (none when silent).
struct ControlAnswer {
  std::optional<std::string> line;
  std::optional<std::string> note;
};

/// Decides the answer to a `control_request` frame.
ControlAnswer answer_control_request(const Posture& posture, const StreamFrame& request);

}  // namespace jiv::stream_worker

#pragma once
// The queue of operator turns a compacting session has not answered yet, and
// their acknowledgement. They belong to the activity feed and operator signals,
// which are not built: until then both verbs answer that they are not, and no
// turn is ever pending.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::operator_turns {

/// `compaction operator-turns` with the words after it; the exit code.
int run(std::span<const std::string> args, std::ostream& err);
int run(std::span<const std::string> args);

/// `compaction ack` with the words after it; the exit code.
int run_ack(std::span<const std::string> args, std::ostream& err);
int run_ack(std::span<const std::string> args);

/// Where operator turns are captured: JIV_OPERATOR_CAPTURE_DIR when set and not
/// empty, else "operator-capture" in the state directory of `project`; none
/// when no state directory resolves.
std::optional<std::filesystem::path> capture_dir(const std::filesystem::path& project);

/// One queued operator turn.
struct PendingTurn {
  std::string id;
  std::string text;
};

/// The queued turns that still ask `session` to stand down, in queue order.
/// No turn is captured yet, so none is.
Result<std::vector<PendingTurn>, std::string> pending_stand_down(const std::string& session,
                                                                 const std::filesystem::path& transcript,
                                                                 const std::filesystem::path& capture_dir,
                                                                 double now_s);

}  // namespace jiv::operator_turns

#pragma once
// The front matter of a target session's `.jiv/target-state.md` and the
// one-unit queue the target driver walks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "loops/runtime/runtime.h"

namespace jiv::loop_target {

struct TargetManifest {
  std::string id;  ///< never empty
  std::string input;
  std::string plan_path;
  std::optional<std::string> harness_session_id;
};

/// The manifest of a front matter; none when the text holds no block or no id.
std::optional<TargetManifest> parse_target_manifest(std::string_view text);

using TargetQueue = loop_runtime::TargetQueue;

/// The queue of the manifest in `cwd/.jiv/target-state.md`.
Result<TargetQueue, loop_runtime::LoopError> queue_from_manifest(const std::filesystem::path& cwd);

/// The unit of a manifest: id and session are its id, the title its input, the
/// input its plan path when there is one.
loop_runtime::Unit unit_of(const TargetManifest& m);

}  // namespace jiv::loop_target

#pragma once
// The draft-to-ready door. Pull requests open ready for review unless the
// project turns the rule (`pr.open_ready`) off or one live operator law permits
// a draft for that pull request. "check" is asked before a `gh` command runs;
// "flip" turns a draft ready with `gh pr ready` and journals the attempt.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::pr_draft_ready {

/// How long the door's children may run.
struct Limits {
  std::chrono::seconds git{10};  ///< the branch read of a check
  std::chrono::seconds gh{30};   ///< the flip's `gh pr ready`
};

/// The answer to one request ({"pr_draft_ready": payload}); never fails.
json_text::Json run_door(const json_text::Json& request, const Limits& limits = {});

/// What the decision store says about a law subject.
struct Authority {
  std::string word;    ///< "single", "none" or "unknown"
  std::string detail;  ///< why, for "unknown"
};

/// Whether exactly one live operator law, written in an attended operator turn,
/// names `subject` (any letter case) and permits a draft.
Authority law_authority(std::string_view subject, const std::optional<std::filesystem::path>& cwd);

/// `pr.open_ready` of the project at `cwd`: on unless set false (or "false").
bool open_ready(const std::optional<std::filesystem::path>& cwd);

/// What a bounded run left.
struct RunOutput {
  std::int32_t code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

/// Runs argv (program first) in `cwd`, its process group killed at the limit:
/// 127 when it cannot start or ends on a signal, 124 with "timed out" at the limit.
RunOutput run_bounded(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                      std::chrono::seconds limit);

namespace command_args {
/// The `gh` arguments without their leading repository and host options.
std::vector<std::string> strip(const std::vector<std::string>& args);
}  // namespace command_args

}  // namespace jiv::pr_draft_ready

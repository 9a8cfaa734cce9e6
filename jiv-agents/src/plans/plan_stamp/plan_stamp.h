#pragma once
// Stamping a plan document as shipped (its session and pull-request URLs) and
// graduating a shipped plan. Neither is built into this jiv-agents yet: both
// answer with a non-zero code that says so, and nothing is written, so a
// caller records the step as failed instead of done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::plan_doc::stamp {

/// An exit code (0 only when the plan was changed as asked) and the text to show.
struct CmdResult {
  int code = 0;
  std::string output;
};

/// Stamps `plan` as shipped by `session_id` with `urls`.
CmdResult cmd_stamp(const std::filesystem::path& plan, std::string_view session_id,
                    const std::vector<std::string>& urls, std::optional<std::uint64_t> expected_url_count,
                    bool dry_run, const std::optional<std::filesystem::path>& events);

/// Graduates a shipped `plan`.
CmdResult cmd_graduate(const std::filesystem::path& plan, bool dry_run,
                       const std::optional<std::filesystem::path>& events);

}  // namespace jiv::plan_doc::stamp

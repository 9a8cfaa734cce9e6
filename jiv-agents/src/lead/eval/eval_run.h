#pragma once
// The windows mode of `jiv-agents intel`: one lead session, or every lead
// session a team's check-ins name, folded into evaluation windows and printed
// as a summary or the fold record, and with `--write` laid out as pages for a
// grader. Records are printed only once every session folded, so a failure in
// a later session prints none.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "lead/eval/lead_eval.h"

namespace jiv::lead_eval {

inline constexpr std::string_view kWindowsUsage =
    "jiv-agents intel --windows --session <id>|--team <scope> [--since DATE] [--until DATE] [--json|-J] "
    "[--write [dir]]";

struct Args {
  std::optional<std::string> session;
  std::optional<std::string> team;
  std::optional<std::string> since, until;
  bool json = false;
  bool write = false;
  /// The directory `--write` named; none for the session's default one.
  std::optional<std::string> write_dir;
};

/// An RFC 3339 text re-rendered with its own offset ("+00:00" for zero), or a
/// "YYYY-MM-DD" day as its midnight UTC; else "invalid date: {text}".
Result<std::string, std::string> parse_date(std::string_view text);

/// The arguments left to right, a later flag replacing an earlier one. A
/// value-taking flag takes the next argument whatever it is; `--write` takes it
/// unless it is a flag ("--" and more).
Result<Args, std::string> parse_args(const std::vector<std::string>& args);

/// What a run reads beyond the transcripts; an empty member is the real one.
struct RunDeps {
  /// The check-in scan of the journals, for the team scope when given.
  std::function<Result<nlohmann::json, std::string>(const std::vector<std::filesystem::path>&,
                                                    const std::optional<std::string>&)>
      scan;
  PlansDir plans_dir;
};

/// The verb's body: 0 on success or help, 2 for usage and configuration
/// errors, 3 when a session cannot be found or folded, 1 when its pages cannot
/// be written.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunDeps& deps = {});
int run(const std::vector<std::string>& args);

}  // namespace jiv::lead_eval

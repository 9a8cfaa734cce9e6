#pragma once
// The blocking inline comments of review bots on a PR that the agent has not
// dealt with: a comment counts as dealt with once someone answered it in its
// thread and either declared it "wontfix:" or pushed a commit after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::loopcheck::coverage::findings {

struct Finding {
  std::int64_t id = 0;
  std::string reviewer, path;
  std::int64_t line = 0;
  std::string created_at;
  std::string_view severity;  ///< "P1", "critical" or "high"
  bool replied = false;
  bool operator==(const Finding&) const = default;
};

/// The severity a comment body's badge gives, or none when it is not blocking.
std::optional<std::string_view> blocking_severity(std::string_view body);

struct Unaddressed {
  std::string latest;  ///< the greatest comment time, or "none"
  std::vector<Finding> findings;
};

/// `comments`: the PR's inline review comments in GitHub's order; `commit_dates`
/// the `committedDate` of each commit; `finding_bots` the names whose comments can
/// be findings; `bots` the configured bot list that tells a bot's reply.
Unaddressed compute_unaddressed_findings(const std::vector<json_text::Json>& comments,
                                         const std::vector<std::string>& commit_dates,
                                         const std::vector<std::string>& finding_bots,
                                         const std::vector<std::string>& bots);

/// The later of two times; "none" and the empty text are missing.
std::string max_ts(std::string_view a, std::string_view b);

}  // namespace jiv::loopcheck::coverage::findings

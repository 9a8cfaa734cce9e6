#pragma once
// The held findings of a branch's newest review attestation, posted once as one
// comment on the branch's pull request. The comment ends with a marker naming
// the branch and the reviewed head, so a later run that finds it posts nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "review/publish/gh.h"

namespace jiv::publish_review {

struct HeldAnswer {
  std::string status;  ///< "skipped", "already-posted", "posted", "stale-posted" or "failed"
  std::string reason;
  std::string reviewed_head;
  std::string pr_head;
  std::vector<nlohmann::ordered_json> findings;

  static HeldAnswer done(std::string status, std::string reason, std::string reviewed_head = {},
                         std::string pr_head = {});
  HeldAnswer with_findings(std::vector<nlohmann::ordered_json> f) &&;
  /// {"status","reviewed_head","pr_head","reason","findings"}, in that order.
  nlohmann::ordered_json to_json() const;
};

/// Reads `cwd` (default ".") and `pr_number` of the payload; never fails.
HeldAnswer publish_held(const nlohmann::ordered_json& payload, const Gh& gh,
                        const std::vector<std::filesystem::path>& journals);

/// The `data` of the attestation for `branch` with the greatest `ts` (the later
/// line, and journal, on equal times); none when no line matches.
std::optional<nlohmann::ordered_json> newest_branch_attestation(const std::vector<std::filesystem::path>& journals,
                                                                std::string_view branch);

/// "<!-- jiv-held-review branch={branch} head={reviewed_head} -->".
std::string held_marker(std::string_view branch, std::string_view reviewed_head);

/// The comment: its title, the "reviewed at" line when the heads differ, one line
/// per finding, then the marker.
std::string held_comment_body(std::string_view branch, std::string_view reviewed_head, std::string_view pr_head,
                              const std::vector<nlohmann::ordered_json>& findings);

}  // namespace jiv::publish_review

#pragma once
// What a stop decision and a review reading take from the project before they
// look at a PR: the journals, the combined review settings, who wrote the work,
// and how the review is configured.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopcheck/engine/settings_file.h"

#include "loopcheck/coverage/pr_facts.h"

namespace jiv::loopcheck::review_inputs {

struct ReviewInputs {
  settings::Settings settings;
  std::filesystem::path dir, events_path, global_events_path;
  std::vector<std::string> local_reviewers;           ///< `reviewers`, in order
  std::vector<std::string> optional_reviewer_logins;  ///< the peer identity, then each peer's
  std::optional<std::string> author_harness;
  bool author_harness_none = false;  ///< the caller said "none"
  bool optional_apps_set = false, reviewers_configured = false, code_review_listed = false;
  bool self_review_required = true, github_approval_satisfies = true;

  /// The repository identity of the origin remote, empty when unknown; read on
  /// first use and kept, since most fires never need it.
  const std::string& repo() const;

 private:
  mutable std::optional<std::string> repo_;
};

/// Resolves the inputs for the project at `dir`; the optional values are the
/// caller's explicit choices. Never fails.
ReviewInputs resolve_review_inputs(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& events,
                                   const std::optional<std::filesystem::path>& global_events,
                                   const std::optional<std::filesystem::path>& settings_path,
                                   const std::optional<std::filesystem::path>& global_settings_path,
                                   const std::optional<std::string>& author_harness);

/// The harness session id of the worktree's target manifest, or none.
std::optional<std::string> resolve_manifest_author(const std::filesystem::path& dir);

using coverage::carry_author_session_forward;

}  // namespace jiv::loopcheck::review_inputs

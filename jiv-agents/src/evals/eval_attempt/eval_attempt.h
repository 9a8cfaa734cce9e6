#pragma once
// Eval attempts as an eval harness asks about them: one attempt row's verdict,
// cohort declarations pinned to a bank revision, the qualification aggregate and
// training export over an attempts file, what the harnesses' own transcripts say
// served an attempt, and the `evals-attempt` verb. Nothing here talks to a daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::eval_attempt {

using json_text::Json;

/// The outcome of one attempt row.
struct Verdict {
  std::string status;              ///< "legacy", "infrastructure", "unavailable", "graded" or "ungraded"
  std::optional<bool> graded;      ///< the grader's pass for "graded", else none
  std::optional<bool> rev_match;   ///< the row's "bank_rev" against the expected revision
  bool retryable = false;

  /// {"status", "graded", "retryable", "rev_match"} in that order.
  Json to_json() const;
};

/// The verdict of a row (any JSON value) at an expected bank revision.
Verdict classify(const Json& row, const std::optional<std::string>& expected_rev);

/// One {"line", ...verdict} object per non-blank line of an attempts file.
Json classify_rows(std::string_view text, const std::optional<std::string>& expected_rev);

/// What a cohort declaration's check found.
struct CohortCheck {
  std::vector<std::string> errors;
  bool ok = true;
  Json roles = Json::object();  ///< each asked id: its role, or null
};

/// The declaration of a YAML file, or the message saying why it cannot be used.
Result<Json, std::string> load_cohorts_yaml(const std::filesystem::path& path);

/// The check of a declaration against the known ids, with the roles of the asked ids.
CohortCheck validate_cohorts(const Json& declaration, const std::optional<Json>& known_ids,
                             const std::optional<Json>& task_ids);

/// True when `rev` names a commit of `repo` and nothing under evals/bank changed since.
bool bank_unchanged(const std::filesystem::path& repo, const std::string& rev);

/// The qualification cohort's attempts summarised; refusals are answered inside the object.
Json qualify_aggregate(std::string_view rows, const Json& declaration, const std::optional<Json>& known_ids,
                       const std::optional<std::filesystem::path>& repo,
                       const std::optional<std::string>& expected_rev);

/// The training cohort's rows written to `out` marked "role": "train".
Result<Json, std::string> export_train(std::string_view rows, const Json& declaration,
                                       const std::optional<Json>& known_ids,
                                       const std::optional<std::filesystem::path>& repo,
                                       const std::filesystem::path& out);

/// Token counters of one session.
struct UsageTotals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
};

/// {"input", "output", "cache_read", "cache_write"} in that order.
Json usage_json(const UsageTotals& usage);

/// What one harness's transcript says served an attempt.
struct AttemptObservation {
  std::string session_id;
  std::optional<std::string> model;
  std::optional<Json> usage;
  std::string harness;       ///< "claude", "opencode" or "jivane"
  std::string usage_source;  ///< "claude-transcript", "opencode-store" or "jivane-transcript"
};

/// The newest Claude Code transcript of `workdir` inside the attempt's window.
std::optional<AttemptObservation> observe_claude(const std::filesystem::path& projects_root,
                                                 const std::string& workdir, double start, double end);

/// The latest OpenCode root session of `workdir` in the window, over every store.
std::optional<AttemptObservation> observe_opencode(const std::vector<std::filesystem::path>& stores,
                                                   const std::string& workdir, double start, double end);

/// The newest native-harness transcript whose header names `workdir`.
std::optional<AttemptObservation> observe_jivane(const std::filesystem::path& sessions_root,
                                                 const std::string& workdir, double start, double end);

/// The requested lane against what the transcripts say ran; {} without a lane.
Json observe(const Json& request);

/// The `evals-attempt` verb over the words after it; the exit code.
int run_evals_attempt(const std::vector<std::string>& args);

}  // namespace jiv::eval_attempt

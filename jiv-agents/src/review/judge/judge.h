#pragma once
// The blueprint judge: grades one plan document on a fixed list of review
// dimensions, one headless judge per dimension, under a time budget; or replays
// a labelled set of plans to measure how well the judges agree with people.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::blueprint_judge {

using Json = json_text::Json;

/// The sixteen dimension names, in lens order.
std::span<const std::string_view> dimensions();
/// True for the dimensions graded against material outside the plan.
bool is_source_dimension(std::string_view dimension);
/// The plan mode's list of dimensions for a node of `kind`.
std::vector<std::string_view> dimensions_for(std::string_view kind);

/// The judge instructions, read once per run.
struct JudgeLenses {
  std::string preamble;
  std::map<std::string, std::string> lenses;
};

/// One question's answer: "pass", "fail" or none (unknown), with the reason.
struct JudgeOutcome {
  std::optional<std::string> verdict;
  std::string reason;
};

struct JudgeSpawnOutput {
  std::string stdout_text;
  int32_t rc = 0;
  std::string stderr_text;
};

/// Starts one judge: (name, prompt, working directory, time-out seconds, model).
using JudgeSpawn = std::function<Result<JudgeSpawnOutput, std::string>(
    const std::string&, const std::string&, const std::filesystem::path&, uint64_t, const std::string&)>;

// ---- source bundles

/// "{id} {status} {title}" with "?" for a missing id or status, trailing blanks cut.
std::string entry_line(const Json& row);
/// The text of `path` (absolute, or relative to `root`) cut to `cap` characters,
/// only when the file really lies inside `root`.
std::optional<std::string> readable_under(const std::filesystem::path& root, const std::string& path, size_t cap);
/// The material a source dimension is graded against, or none.
std::optional<std::string> source_bundle(std::string_view dimension, const std::optional<std::string>& node,
                                         const std::vector<Json>& rows, std::string_view plan,
                                         const std::filesystem::path& cwd, const Json* labelled = nullptr);

// ---- one question

/// The words of `text` joined by one blank.
std::string squash(std::string_view text);
/// True when some EVIDENCE quote of at least 12 characters occurs in `source`.
bool verify_evidence(std::string_view output, std::string_view source);
/// The code context of a dimension (`jiv help --all`, `rg` hits, inventory rows).
std::string gather_context(std::string_view dimension, std::string_view plan, const std::filesystem::path& cwd);
/// The argument words of a headless judge run through `jiv agents spawn`.
std::vector<std::string> spawn_words(const std::string& name, const std::string& prompt,
                                     const std::filesystem::path& cwd, uint64_t timeout_s, const std::string& model);
/// Runs the judge through `jiv agents spawn`, killing its group at the time-out.
Result<JudgeSpawnOutput, std::string> default_spawn(const std::string& name, const std::string& prompt,
                                                    const std::filesystem::path& cwd, uint64_t timeout_s,
                                                    const std::string& model);
JudgeOutcome judge_plan(std::string_view plan, std::string_view node_text, std::string_view dimension,
                        const std::filesystem::path& cwd, const JudgeLenses& lenses,
                        const std::optional<std::string>& source, uint64_t timeout_s, const JudgeSpawn& spawn);

// ---- calibration

struct DimensionTally {
  uint32_t n = 0, label_fail = 0, label_pass = 0, agree_fail = 0, agree_pass = 0;
};
/// Replays the labelled split; prints its one-line document, returns 0 or 1.
int run_calibration(const std::filesystem::path& labels, const std::string& split, const std::filesystem::path& cwd,
                    const JudgeLenses& lenses, const JudgeSpawn& spawn);

// ---- the verb

/// `text` without a leading "# " title line, trimmed.
std::string drop_title(std::string_view text);
/// The node's title and details, the empty ones left out, joined by a line feed.
std::string node_text_of(const Json& row);
/// The lenses under `skills/blueprint/lenses/judge` of the repository, else of the plugin.
JudgeLenses load_lenses(const std::filesystem::path& cwd);

/// The plan mode's rows, and the reason the run stopped early when it did.
struct JudgeRun {
  Json rows = Json::array();
  std::optional<std::string> abort_reason;
};
/// Judges every dimension of `dims` under the budget; `now_s` reads whole seconds.
JudgeRun judge_rows_in(std::span<const std::string_view> dims, std::string_view plan, std::string_view node_text,
                       const std::optional<std::string>& node, const std::vector<Json>& rows,
                       const std::filesystem::path& cwd, const JudgeLenses& lenses, uint64_t budget,
                       const JudgeSpawn& spawn, const std::function<uint64_t()>& now_s);

/// `jiv-agents judge ...`; the words after the verb.
int run_judge(std::span<const std::string> args);
/// The same with the spawn interface and the clock put in, for callers that replace them.
int run_judge_with(std::span<const std::string> args, const JudgeSpawn& spawn, const std::function<uint64_t()>& now_s);

}  // namespace jiv::blueprint_judge

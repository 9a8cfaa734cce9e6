#pragma once
// The promise gate a close asks just before a node becomes done: it refuses
// while the node's session filed deferred carve-outs nobody harvested, while
// an open prove-it FAIL stands on the node's plan artifacts, while the plan's
// close probes do not pass, or while fewer pull requests merged than the plan
// promised. A GitHub read that fails retryably leaves the node open (Unknown),
// for the next run to retry. The gate only reads; every path ends in a verdict.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/merge_state/merge_evidence.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "gates/acceptance/acceptance.h"

namespace jiv::backlog::promise {

/// The gate's outcome.
enum class PromiseClass : std::uint8_t { Pass = 0, Refused = 1, Unknown = 2 };

/// The gate's answer: the refusal (Refused, Unknown) or a warning (Pass).
struct PromiseVerdict {
  std::optional<std::string> refusal;
  std::optional<std::string> warning;
  PromiseClass klass = PromiseClass::Pass;
};

/// How many references GitHub reports merged, and the read failure kept.
struct MergedRefCount {
  std::int64_t merged = 0;
  std::optional<merge_evidence::PrReadError> error;  ///< its message names the PR
  std::int64_t failed_number = 0;
  std::optional<std::string> failed_repo;
};

/// What the gate asks outside itself; the production readers by default.
struct Deps {
  std::function<Result<std::vector<json_text::Json>, std::string>()> verdicts;
  std::function<acceptance_evidence::ProbeRun(const std::vector<std::string>&)> probes;
  merge_evidence::StateReader states;
  static Deps real();
};

/// Whether the node's plan promises let it close now; `explicit_refs` are the
/// pull requests a caller names itself.
PromiseVerdict resolve_promise_evidence(const json_text::Json& node, const std::optional<std::filesystem::path>& root,
                                        const std::vector<merge_evidence::PrRef>& explicit_refs);
PromiseVerdict resolve_promise_evidence_with(const json_text::Json& node,
                                             const std::optional<std::filesystem::path>& root,
                                             const std::vector<merge_evidence::PrRef>& explicit_refs,
                                             const Deps& deps);

/// The deferred carve-outs of node `id` in `<root>/.jiv/carveouts.jsonl`, file order.
std::vector<json_text::Json> unharvested_deferred_carveouts(const std::filesystem::path& root, std::string_view id);

/// Where the carve-out file lives: the main checkout of `root`'s repository,
/// else `root`, else ".".
std::filesystem::path carveout_root(const std::optional<std::filesystem::path>& root);
/// As `carveout_root`, with `git` killed after `timeout_secs`.
std::filesystem::path carveout_root_within(const std::optional<std::filesystem::path>& root,
                                           std::uint64_t timeout_secs);

/// The references read one by one until `expected` of them are merged.
MergedRefCount count_merged_refs(const std::vector<merge_evidence::PrRef>& refs, std::int64_t expected,
                                 const std::optional<std::filesystem::path>& root);
MergedRefCount count_merged_refs_with(const std::vector<merge_evidence::PrRef>& refs, std::int64_t expected,
                                      const std::optional<std::filesystem::path>& root,
                                      const merge_evidence::StateReader& read);

/// The refusal of a close whose declared close probes did not pass.
std::string promise_refusal_b(std::string_view id, std::string_view plan_path, std::string_view detail);
/// The refusal of a close with fewer merged ships than promised.
std::string promise_refusal_c(std::string_view id, std::string_view plan_path, std::int64_t expected,
                              std::int64_t merged);

/// How many distinct delivery pull requests of the node are marked merged.
std::uint64_t delivery_merged_refs(const json_text::Json& node);

/// Whether `merged` deliveries satisfy the plan's `expected_url_count`.
bool merged_delivery_settled(std::uint64_t merged, const std::optional<std::string>& plan_path,
                             const std::optional<std::filesystem::path>& root);

}  // namespace jiv::backlog::promise

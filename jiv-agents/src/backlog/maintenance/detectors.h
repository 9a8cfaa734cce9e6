#pragma once
// The detection legs of the maintenance pass: functions over the rows read at
// the start of a pass that return candidate records and change nothing, and the
// supporting reads the pass calls around them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backlog/maintenance/settings.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::maintenance {

using Rows = std::vector<json_text::Json>;

struct RescopeFix {
  std::string node_id, new_project, new_cwd;
  bool operator==(const RescopeFix&) const = default;
};

struct PrUrlFix {
  std::string node_id;
  std::int64_t pr_number = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> pr_url;
  bool operator==(const PrUrlFix&) const = default;
};

struct FailureDefer {
  std::string node_id, last_error;
  std::int64_t streak = 0;
  bool operator==(const FailureDefer&) const = default;
};

struct HarnessMismatch {
  std::string node_id, session_id, phase, harness, expected;
  bool operator==(const HarnessMismatch&) const = default;
};

struct SharedPlanCost {
  std::string plan_path;
  std::vector<std::string> nodes;
  bool operator==(const SharedPlanCost&) const = default;
};

struct RollupCandidate {
  std::string node_id, epic_id;
  double score = 0;
  bool operator==(const RollupCandidate&) const = default;
};

struct Stale {
  std::string node_id;
  std::int64_t age_days = 0;
  bool operator==(const Stale&) const = default;
};

/// (filled, cap) of an overfull Now column.
using NowOverflow = std::optional<std::pair<std::int64_t, std::int64_t>>;

/// The "set" reading every leg shares: present and not null, false, 0, "", [] or {}.
bool is_set(const json_text::Json& row, std::string_view key);

/// Every node row (archived left out) with its derived status recomputed.
Result<Rows, graph_store::StoreError> read_graph(const std::filesystem::path& graph_path);

/// The live-claimed node ids; an unreadable claim state is an empty set for a
/// dry pass and refuses `--apply` (the message written, exit code 1).
Result<std::set<std::string>, int> live_claims(const LiveClaimsSeam& seam, bool apply, const Out& out);

/// The repository slug of a node's working directory: none for no cwd, one that
/// is no existing directory, or one whose repository names none.
std::optional<std::string> slug_from_node_cwd(const std::optional<std::string>& cwd);

/// The session row records exactly this session id, phase and harness.
bool is_session_row(const json_text::Json& session, std::string_view session_id, std::string_view phase,
                    std::string_view harness);

/// A `cwd` inside a temporary test home.
bool is_temp_cwd(const json_text::Json* cwd);

std::vector<RescopeFix> detect_rescope_fixes(const Rows& rows, const std::map<std::string, std::string>& project_paths,
                                             const std::optional<std::string>& worktrees_base);
std::vector<std::string> detect_temp_leaks(const Rows& rows);
std::vector<PrUrlFix> detect_url_less_prs(const Rows& rows, const validity::SlugSlot& slug);
std::vector<FailureDefer> detect_failure_defers(const Rows& rows, const std::vector<json_text::Json>& envelopes,
                                                std::int64_t max_failed_attempts);
/// (session twins, harness-shape fixes), each sorted by node, session, phase, harness.
std::pair<std::vector<HarnessMismatch>, std::vector<HarnessMismatch>> detect_harness_mismatches(const Rows& rows);
json_text::Json twin_payload(const std::vector<HarnessMismatch>& twins, const std::vector<json_text::Json>& applied,
                             bool apply);
json_text::Json shape_fix_payload(const std::vector<HarnessMismatch>& fixes,
                                  const std::vector<json_text::Json>& applied, bool apply);
std::vector<std::vector<std::string>> detect_dup_groups(const Rows& rows);
std::vector<SharedPlanCost> detect_shared_plan_cost_violations(const Rows& rows);
std::vector<RollupCandidate> detect_rollup_candidates(const Rows& rows);
std::vector<Stale> detect_stale_ideas(const Rows& rows, std::int64_t staleness_days, std::int64_t now_ms);
std::vector<Stale> detect_stale_ready(const Rows& rows, std::int64_t ready_staleness_days, std::int64_t now_ms);
NowOverflow now_overflow(const Rows& rows, std::int64_t now_cap);

}  // namespace jiv::backlog::maintenance

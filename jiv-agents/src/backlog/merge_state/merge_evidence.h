#pragma once
// The merge cross-check a close or a reopen makes: a node's pull-request
// references, each one's state read from GitHub, folded into one verdict, and
// the refusal line when the verdict does not allow the change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/merge_state/pr_read_error.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/nodes/node_ref.h"

namespace jiv::backlog::merge_evidence {

using json_text::Json;
using merge_state::PrReadError;
using PrRef = node_ref::PrRef;

struct PrStateReading {
  std::string state;  ///< "OPEN", "CLOSED" or "MERGED"
  std::optional<std::string> url;
};

enum class MergeVerdict { merged, open, unavailable, refused };

struct MergeEvidence {
  MergeVerdict verdict = MergeVerdict::refused;
  std::optional<std::int64_t> open_pr;
  std::optional<std::string> url;
  std::optional<std::string> detail;
  std::optional<std::string> message;
  std::optional<std::string> kind;
  std::optional<std::string> remedy;
};

/// The row's references, primary first, each number once; a URL blank after
/// trimming is no URL.
std::vector<PrRef> node_pr_refs(const Json& node);

/// Pull request `pr`'s state from GitHub's REST answer, bounded to 60 s; without
/// an owner/repo the process's current repository is asked.
Result<PrStateReading, PrReadError> query_pr_state(std::int64_t pr, const std::optional<std::string>& repo,
                                                   const std::optional<std::filesystem::path>& cwd);

/// How one reference is read; `query_pr_state` in production.
using StateReader = std::function<Result<PrStateReading, PrReadError>(
    std::int64_t, const std::optional<std::string>&, const std::optional<std::filesystem::path>&)>;

/// The verdict over every reference; never fails.
MergeEvidence resolve_merge_evidence(const std::vector<PrRef>& refs, const std::optional<std::filesystem::path>& cwd);
MergeEvidence resolve_merge_evidence_with(const std::vector<PrRef>& refs,
                                          const std::optional<std::filesystem::path>& cwd, const StateReader& read);

/// The refusal text; `kept` is the status the node keeps ("open" or "done").
std::string render_merge_evidence_failure(std::string_view node, const MergeEvidence& ev, std::string_view kept);

}  // namespace jiv::backlog::merge_evidence

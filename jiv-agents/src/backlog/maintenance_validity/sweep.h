#pragma once
// The validity sweep the maintenance pass runs once a pass: it selects old ideas
// not yet reviewed at their current content, gathers their evidence, asks the
// analyzer for verdicts, withdraws the command of every idea that changed while
// the analyzer ran, and writes a proposal deck and its ledger. It never changes
// the graph; the ledgers are its only memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backlog/maintenance_validity/analysis.h"
#include "backlog/maintenance_validity/evidence.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::validity {

/// The analyzer's verdict object per node id, or its error text.
using AnalysisSource = std::function<Result<std::map<std::string, json_text::Json>, std::string>(
    const std::vector<EvidencePacket>& packets, std::optional<double> time_limit_s)>;

struct Sources {
  ExistsForSource exists_for;
  SearchSource search;
  RetroSource retro;
  AnalysisSource analysis;
};

/// The default sources: the working tree, the repository search, the pull
/// request's review comments and the language model.
Sources default_sources();

struct SweepInputs {
  std::optional<double> budget_remaining;
  std::vector<json_text::Json> rows;
  json_text::Json validity_days = 60;
  json_text::Json validity_batch_size = 25;
  std::filesystem::path deck_dir;
  std::set<std::string> excluded_ids;
  std::int64_t now_ms = 0;
  std::function<Result<std::vector<json_text::Json>, std::string>()> reread_rows;
  bool recheck = false;
};

struct SweepResult {
  json_text::Json counts = json_text::Json::object();
  std::vector<std::string> notes;
  std::optional<std::string> deck_path;
  std::optional<std::string> error;
  std::size_t selected = 0;
  std::size_t stale = 0;
  bool degraded = false;
};

/// The aggregate bytes of the packets sent in one analysis, past the first.
inline constexpr std::size_t kBatchBudget = 524288;

struct Bounds {
  std::int64_t days = 60;
  std::int64_t batch = 25;
  std::vector<std::string> notes;
};
/// The days bound and batch size from the configured values, each invalid one
/// replaced by its default (and a batch above 100 cut to 100) with a note.
Bounds clamp_validity_bounds(const json_text::Json& days, const json_text::Json& batch);

/// Rows per classification: the four in deck order first, any other after them.
json_text::Json category_counts(const std::vector<ValidityRow>& rows);

/// The fingerprints that earlier ledgers in `deck_dir` mark reviewed.
std::set<std::string> read_watermarked_fingerprints(const std::filesystem::path& deck_dir);

/// A review candidate: (retro-triage, created ms, node id, row).
using Candidate = std::tuple<bool, std::int64_t, std::string, json_text::Json>;
/// Retro-triage ideas first, then the oldest, then by id; stable.
void order_candidates(std::vector<Candidate>& candidates);

/// "validity-{UTC stamp}-{8 hex of the sorted node ids}".
std::string deck_id(std::int64_t now_ms, const std::vector<EvidencePacket>& packets);
/// `now_ms` in ISO 8601 with "+00:00", six fractional digits unless whole seconds.
std::string created_stamp(std::int64_t now_ms);

/// The Markdown deck; `packets` by node id give each row's title and retro note.
std::string render_deck_md(const std::string& deck_id, const std::string& created, const std::vector<ValidityRow>& rows,
                           const std::map<std::string, EvidencePacket>& packets, bool degraded);

/// Writes D.md then D.json into `deck_dir` (owner-only), each through a
/// temporary file and a rename; the path of D.md, or the file-system error.
Result<std::filesystem::path, std::string> write_validity_deck(const std::filesystem::path& deck_dir,
                                                               const std::string& deck_id, const std::string& created,
                                                               const std::string& markdown,
                                                               const std::vector<ValidityRow>& rows, bool degraded);

/// Never fails; every failure is folded into the result.
SweepResult run_validity_sweep(const SweepInputs& inputs, const Sources& sources);

}  // namespace jiv::backlog::validity

#pragma once
// The validity sweep the maintenance pass runs once a pass: its inputs, the four
// sources it is handed and its result. The sweep that reviews old ideas is not
// built into this jiv-agents yet; until it is, `run_validity_sweep` selects
// nothing and says so in a configuration note.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::validity {

/// The evidence gathered for one idea (built with the sweep).
struct EvidencePacket;

/// Whether a path named by the idea exists, for one node; none when that cannot be told.
using PathTest = std::function<bool(const std::string& path)>;
using ExistsForSource = std::function<std::optional<PathTest>(const json_text::Json& node)>;
/// How often a code symbol occurs in the sources; none when that cannot be told.
using SearchSource = std::function<std::optional<std::size_t>(const std::string& symbol)>;
/// The retro-triage evidence of one node as (evidence id, text) pairs.
using RetroSource = std::function<std::vector<std::pair<std::string, std::string>>(const json_text::Json& node)>;
/// The analyzer's verdict object per node id, or its error text.
using AnalysisSource = std::function<Result<std::map<std::string, json_text::Json>, std::string>(
    const std::vector<EvidencePacket>& packets, std::optional<double> time_limit_s)>;

struct Sources {
  ExistsForSource exists_for;
  SearchSource search;
  RetroSource retro;
  AnalysisSource analysis;
};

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

/// The note the sweep gives while it is not built.
inline constexpr const char* kSweepNotBuilt = "the validity sweep is not built into this jiv-agents yet";

/// Never fails; until the sweep is built it selects nothing, writes no deck and
/// answers the one configuration note above.
SweepResult run_validity_sweep(const SweepInputs& inputs, const Sources& sources);

}  // namespace jiv::backlog::validity

#pragma once
// The board's slow sources read side by side, each under the one source
// deadline: worked rows and the undispatched nodes derived from them, the open
// pull requests and their merge gates, the ready selection, the outstanding
// operator questions, the needs inbox and the session truth of every holder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "board/budget/source_read.h"
#include "board/classify/classify.h"
#include "board/org/records.h"
#include "evidence/truth_record/truth_record.h"

namespace jiv::org_board {

/// What the thread step reads with. Admissions are absent for a source the
/// board did not admit; the rows, claims and maps are only read.
struct ThreadedInputs {
  std::optional<BoardClock::time_point> worked, undispatched, prs, pr_gates, ready, outstanding, needs, probe;
  std::string not_read_text;
  std::filesystem::path project;
  std::uint64_t max_pr_reads = 50;
  const std::optional<std::vector<json_text::Json>>* graph_rows = nullptr;
  const SourceRead* claims = nullptr;
  std::map<std::string, std::string> driver_tokens;
  /// The holders and driver tokens to probe; the worked rows' tokens are appended.
  std::vector<std::string> probe_tokens;
  std::map<std::string, std::string> held;
  /// The worked rows; run on a side thread the step may abandon at its deadline.
  std::function<Result<std::vector<json_text::Json>, std::string>()> worked_rows;
  /// The truth probe of the ids under the deadline; unset: the installed one.
  std::function<truth_record::ProbeResult(const std::vector<std::string>&, truth_record::Deadline)> truth_probe;
};

struct ThreadedReads {
  std::vector<std::string> pr_notes;
  SourceRead undispatched_rows, prs, pr_nodes, pr_gates, worked, ready, outstanding, needs;
  std::optional<std::string> holder_activity_error;
  classify::HolderActivity holder_activity;
  bool pr_listing_capped = false;
  bool holder_activity_over_budget = false;
};

/// Reads the slow sources, adding the entries "worked", "pr_gate",
/// "undispatched" and (when rows are held) "held" to `sources`. It waits for
/// every reader but the worked side thread, which it leaves at the deadline.
ThreadedReads read_threaded_sources(ThreadedInputs& in, json_text::Json& sources);

/// Installs the batch probe of session truth the thread step asks. The probe
/// asks the daemon, which sits above the board, so the program wires it at start.
void set_truth_probe(truth_record::BatchProbe probe);

/// The needs items of the journals since a time, serialised: the needs inbox's
/// collection, which sits above the board (it asks the daemon's context), so
/// the program wires it at start.
using NeedsCollect = json_text::Json (*)(const std::filesystem::path& home,
                                         const std::vector<std::filesystem::path>& journals,
                                         const std::filesystem::path& ledger, std::uint64_t since,
                                         std::uint64_t fires_floor, const std::filesystem::path& cwd);
void set_needs_collect(NeedsCollect collect);

/// The needs journals and ledger of a journal path: with D its parent
/// directory (".jiv" without one), ".jiv/events.jsonl" of the current
/// directory, D's "events.jsonl" and "questions.jsonl", and D's "ledger.json".
struct NeedsSources {
  std::vector<std::filesystem::path> journals;
  std::filesystem::path ledger;
};
NeedsSources default_needs_sources(const std::filesystem::path& journal);

/// The probed id of a token: everything after its first ":", or all of it.
std::string probe_id(const std::string& token);

}  // namespace jiv::org_board

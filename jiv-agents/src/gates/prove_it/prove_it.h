#pragma once
// Prove-it reports are Markdown files under a node's plan artifacts directory
// whose last non-blank line is a `jiv-prove-it: {json}` record. They fold into
// verdict rows: every FAIL that no later report retires and no ruling names,
// and the newest report when it is a PASS. The graph store is only read; the
// notes of `--route` are written by a `jiv backlog note` child.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "gates/acceptance/shared_rules.h"

namespace jiv::prove_it_verdicts {

using json_text::Json;

/// One readable report.
/// One prove-it report file, in the shape the delivery rules order and filter.
using Report = acceptance_evidence::Report;

/// Note texts per node id, in history order.
using NotesByNode = std::map<std::string, std::vector<std::string>>;

/// Verdict rows and the problems met in the nodes' reports.
struct Built {
  std::vector<Json> rows;
  std::vector<Json> unreadable;  ///< {node, path, error} objects
};

/// The live decision rows, or why they cannot be read.
using DecisionStore = std::function<Result<std::vector<Json>, std::string>()>;

/// The rows of every node in `nodes` (store order, readiness already overlaid).
Built build_rows(const std::vector<Json>& nodes, const std::vector<Json>& rulings, const NotesByNode& notes);

/// The row of report `r` on node `node` with graph row `g`.
Json row_for(const std::string& node, const Json& g, const Report& r, const std::vector<Json>& rulings,
             const std::vector<std::string>& notes);

/// The Markdown files under `dir`, depth first in byte order of names, links
/// never followed, at most three levels down and 200 files.
std::vector<std::filesystem::path> walk_md(const std::filesystem::path& dir);

/// The decision rows that can rule (a string "text"); none when the store fails.
std::vector<Json> load_rulings(const Result<std::vector<Json>, std::string>& store);

/// Every node's note texts from the note history beside `graph`; none when it cannot be read.
NotesByNode notes_per_node(const std::filesystem::path& graph);

/// Writes one note through `jiv backlog note ID --body-file - [--quiet]`; the
/// child's exit status, none when it did not exit by itself in time.
std::optional<int> note_exit(const std::string& node, const std::string& body, bool quiet);
/// As `note_exit`, with the child's process group killed after `timeout_secs`.
std::optional<int> note_exit_within(const std::string& node, const std::string& body, bool quiet,
                                    std::uint64_t timeout_secs);

/// The rows of the default graph; the store's read error as text.
Result<std::vector<Json>, std::string> prove_it_verdict_rows();
/// As `prove_it_verdict_rows` with rulings from `decisions`.
Result<std::vector<Json>, std::string> prove_it_verdict_rows_with(const DecisionStore& decisions);

/// `jiv-agents prove-it-verdicts [--json|-J] [--route] [--graph PATH]`; 0, 1 or 2.
int run_prove_it_verdicts(std::span<const std::string> args);
/// The verb over the given decision store and streams.
int run_prove_it_verdicts_with(std::span<const std::string> args, const DecisionStore& decisions, std::ostream& out,
                               std::ostream& err);

}  // namespace jiv::prove_it_verdicts

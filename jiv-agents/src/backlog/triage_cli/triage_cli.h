#pragma once
// The `backlog triage` verb group: the router over its verb words, the flags
// `context`, `propose` and `validate` share, the JSON printer every verb uses,
// and the verbs of the triage side.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/triage/entries.h"
#include "base/result/result.h"

namespace jiv::backlog::triage_cli {

using Json = json_text::Json;
using Args = std::vector<std::string>;

/// The usage line of the group, without its newline.
inline constexpr const char* kUsage =
    "usage: jiv backlog triage <context|propose|consistency|rank|validate|apply|projects|health|trend> [args]";

/// Runs the verb named by the first word with the words after it; the exit code.
int run(const Args& words);

/// The common flags of `context`, `propose` and `validate`.
struct TriageFlags {
  std::optional<std::string> project;
  std::optional<std::string> roadmap_id;
  std::optional<std::string> positional;  ///< the last word that is not a flag
  bool deep = false;
  bool all = false;
  bool operator==(const TriageFlags&) const = default;
};
/// Reads the common flags; unknown dash words are passed over. Never fails.
TriageFlags parse_flags(const Args& words);

/// Prints `value` indented by two blanks, then a newline, on stdout.
void echo_json(const Json& value);
/// A string's own text; any other value as compact JSON.
std::string value_brief(const Json& value);

/// `rank`: verdicts from `--verdicts FILE` or standard input, ranked by Copeland score.
int run_rank(const Args& words);
/// `projects`: the pending entries counted per project name.
int run_projects(const Args& words);

/// One question to the model: `claude -p --output-format json` (with the schema,
/// system prompt and model when given), the prompt on standard input, bounded
/// at `timeout_secs`; or the operator's stub program named by `JIV_LLM_STUB`,
/// with no arguments. The answer is the child's standard output; the error is
/// one line.
Result<std::string, std::string> llm_one_shot(const std::string& prompt, const std::optional<std::string>& schema,
                                              const std::optional<std::string>& system_prompt,
                                              const std::optional<std::string>& model, uint64_t timeout_secs);

/// One consistency run: the proposal the model answers for `context`, or the run's error line.
Result<Json, std::string> consistency_run_propose(const Json& context, const std::optional<std::string>& model);
/// `consistency`: K proposals for one context and how far they agree.
int run_consistency(const Args& words);

// ---- Context and propose -------------------------------------------------------

/// The triage context document of one scope; the error is the backlog's.
Result<Json, std::string> build_context(bool deep, bool all, const std::optional<std::string>& project,
                                        const std::optional<std::string>& roadmap_id);
/// The goal records of `project.goals`, else of the top-level `goals`.
std::vector<Json> load_goals();
/// `context`: the triage context document.
int run_context(const Args& words);
/// `propose`: the empty proposal around the candidates of a scope.
int run_propose(const Args& words);

// ---- Proposals -----------------------------------------------------------------

/// Node id to the ids that block it.
using DependencyMap = std::map<std::string, std::set<std::string>>;
DependencyMap build_dependency_map(const triage::Entries& entries);
/// True when `to` is reached from `from` through blocked-by sets.
bool would_cycle(const DependencyMap& map, const std::string& from, const std::string& to);
/// The debug form a validation message writes a value in.
std::string debug_form(const Json& value);
/// A text in double quotes with quotes, backslashes and control characters escaped, as the debug form writes it.
std::string debug_quoted(std::string_view text);

struct Validation {
  Json cleaned;                     ///< dependencies, priority_changes, duplicates, defer
  std::vector<std::string> errors;  ///< one line per rejected element
};
/// Checks a proposal against the entries; keeps every sound element.
Validation validate_proposal(const Json& proposal, const triage::Entries& entries);
/// Reads and parses a proposal file; the error is the message line to print.
Result<Json, std::string> read_proposal(const std::string& path);
/// `validate`: the cleaned proposal with its validation errors.
int run_validate(const Args& words);

// ---- Apply ---------------------------------------------------------------------

/// The cleaned proposal keeping only the picked elements.
Json filter_pick(const Json& cleaned, const std::set<std::string>& pick);
/// Journals `triage_applied`; never fails.
void emit_triage_applied(const Json& applied, const std::vector<Json>& priority_moves, std::size_t proposed,
                         std::size_t dropped);
/// `apply`: validates a proposal against fresh rows and commits the sound part.
int run_apply(const Args& words);

}  // namespace jiv::backlog::triage_cli

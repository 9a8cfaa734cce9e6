#pragma once
// Whether the live laws an asker is given already answer a question: the laws
// that rule on its subject exactly, and, when none does, the laws on subjects
// that share words with it, which refuse the question until it cites them.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::law_match {

/// One live law as the asker hands it over.
struct LawRow {
  std::string decision_id;
  std::optional<std::string> subject;
  std::optional<std::string> decision;
  std::optional<std::string> ts;
  std::optional<std::string> lane;
};

struct AskRequest {
  std::string question;
  std::optional<std::string> subject;
  std::optional<std::string> node;
  std::vector<LawRow> laws;
};

/// One subject that live laws rule on, with those laws' ids in the given order.
struct ExactHit {
  std::string subject;
  std::vector<std::string> ids;
  bool operator==(const ExactHit&) const = default;
};

struct NearbyHit {
  std::string decision_id;
  std::string subject;
  std::string decision;
  std::vector<std::string> shared;
  bool operator==(const NearbyHit&) const = default;
};

struct AskAnswer {
  std::vector<ExactHit> exact;
  std::vector<NearbyHit> nearby;
  std::vector<std::string> uncited;
  std::optional<std::string> nearby_refusal;
};

/// The laws that answer the question. Never fails.
AskAnswer ask_answer(const AskRequest& request);

/// The significant words of a text: lower-cased ASCII letter and digit runs,
/// without numbers, id-like hex runs and stop words.
std::set<std::string> tokens(std::string_view text);

/// The lower-cased runs of ASCII letters and digits of a question's text.
std::set<std::string> question_words(std::string_view text);

/// Whether a lower-case subject has two or more "-"-separated parts and
/// every one of them is among `words`.
bool spells_subject_parts(std::string_view subject_lower, const std::set<std::string>& words);

/// The text on one line (white space runs folded to one blank), cut to `max`
/// characters.
std::string one_line(std::string_view text, std::size_t max);

/// At most five "{subject} ({decision_id})" lines of the decision-index rows
/// whose subjects share a significant word with `subject`, in row order:
/// retractions, rows whose trimmed subject equals it ignoring ASCII case, and
/// (with `laws_only`) rows that are no law are passed over.
std::vector<std::string> near_miss_subject_lines(std::string_view subject,
                                                 const std::vector<nlohmann::ordered_json>& rows, bool laws_only);

/// The project's events journal: ".jiv/events.jsonl" under JIV_REPO_ROOT when
/// set, else `project_events_journal_in` of the current directory (or ".").
std::optional<std::filesystem::path> project_events_journal();

/// The events journal of the repository `dir` lies in: ".jiv/events.jsonl"
/// under its main checkout (the same for every linked worktree), or under
/// `dir` itself when git names no checkout. Always answers.
///
/// The journal keeps the name ".jiv/events.jsonl", whose event store sits
/// beside it, where a store named ".jiv/events.jsonl.db" was asked for: the
/// hooks, the check-in and the decide door already write there, and a second
/// name would split one project's journal in two.
std::optional<std::filesystem::path> project_events_journal_in(const std::filesystem::path& dir);

/// A fresh decision id: "d-" and `random_hex8`. Never checked against the store.
std::string mint_decision_id();

/// The root the reads of a ruling run in: JIV_REPO_ROOT when set, else the
/// top of the working directory's git checkout (git given 10 s), else the
/// working directory.
std::filesystem::path evidence_repo_root();

/// The time now in UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string now_iso();

/// The four settings files that name projects: `.jiv/config.toml` and
/// `.jiv/settings.yaml` of the current directory (left out when it cannot be
/// read), then `config.toml` and `settings.yaml` of the global settings
/// directory (the directory of JIV_GLOBAL_SETTINGS_PATH, else `.jiv` under
/// HOME, else under "."). None need exist.
std::vector<std::filesystem::path> settings_sources();

/// One project of a settings file's `work` map, its path with "~/" expanded.
struct ProjectEntry {
  std::string name;
  std::string path;
  bool operator==(const ProjectEntry&) const = default;
};

/// The projects the sources name, in source order: each file's
/// `work.workspaces.*.projects` entries, then its `work.projects` map. A file
/// that cannot be read or parsed names none.
std::vector<ProjectEntry> iter_settings_projects(const std::vector<std::filesystem::path>& sources);

/// The first project whose path is `dir` (its trailing slashes cut) byte for byte.
std::optional<std::string> project_in_sources(const std::filesystem::path& dir,
                                              const std::vector<std::filesystem::path>& sources);

/// The first project whose path's last component is `name`.
std::optional<std::string> project_by_repo_basename(std::string_view name, const std::vector<ProjectEntry>& projects);

/// The project `dir` (the current directory when absent) belongs to: through
/// the checkout before "/.claude/", the repository named after
/// "/.jiv/worktrees/" or "/workspaces/", else `dir` itself.
Result<std::string, std::string> resolve_project(const std::optional<std::filesystem::path>& dir,
                                                 const std::vector<std::filesystem::path>& sources);

/// The rows in the current project's scope; every row when no project resolves.
std::vector<nlohmann::ordered_json> scope_filtered_rows(std::vector<nlohmann::ordered_json> rows);

/// The listed decision rows split by the current project's scope: `ok`, `kept`
/// (the rows shown, in order), `hidden` (the law rows of other projects) and
/// `note` (" (hid {n} out-of-scope)", else empty). An unresolvable project
/// hides nothing, with one warning on stderr.
nlohmann::ordered_json scope_split_answer_in(std::vector<nlohmann::ordered_json> rows,
                                             const std::vector<std::filesystem::path>& sources);

/// `scope_split_answer_in` with `settings_sources`.
nlohmann::ordered_json scope_split_rows(std::vector<nlohmann::ordered_json> rows);

/// A backlog node id: a prefix of a lower-case letter and up to 7 lower-case
/// letters or digits, "-", then 4 to 8 hex digits of either case.
bool matches_node_id_shape(std::string_view id);

/// Every row of the decision store (the graph store's decision tables and the
/// recall store), flattened; the error text when the store cannot be read.
Result<std::vector<nlohmann::ordered_json>, std::string> all_decision_rows();

/// As `all_decision_rows`, with the count of journal lines that could not be used.
Result<decision_index::StoreRows, std::string> all_decision_rows_counted();

}  // namespace jiv::law_match

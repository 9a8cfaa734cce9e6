#pragma once
// The worker's law lane: one law request (a JSON object tagged by `mode`) per
// process, its handler, one compact JSON answer line and the lane's exit code;
// and the small pure pieces its modes stand on: the validation of a ruling, the
// open operator questions a law may answer, the near laws of a ruling and the
// project scope a ruling is stamped with.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "plans/law_match/law_match.h"

namespace jiv::law_match {

struct ValidateRequest {
  std::string subject;
  std::string decision;
  std::optional<std::string> rationale;
  std::optional<std::string> supersedes;
};

/// One open operator question.
struct OpenQuestion {
  std::string id;
  std::string ts;
  std::string question;
  std::optional<std::string> subject;
  std::optional<std::string> node;
  std::optional<std::string> asker;
  std::optional<std::string> session_id;
};

struct LawRequest {
  LawRow law;
  std::vector<OpenQuestion> questions;
};

struct Candidate {
  std::string question_id;
  std::optional<std::string> asker;
  std::optional<std::string> session_id;
  std::optional<std::string> node;
  std::optional<std::string> subject;
  std::vector<std::string> shared;
};

struct LawAnswer {
  std::vector<Candidate> candidates;
  std::size_t total = 0;
  std::vector<std::string> lines;
};

/// {"ok":true,"refusal":…}: the first rule the ruling breaks, or null.
nlohmann::ordered_json validate_answer(const ValidateRequest& request);

/// "pr-" and one or more ASCII digits, nothing else.
bool is_pr_subject(std::string_view text);

/// The ruling row (no envelope type, or "operator_decision") whose id is `id`
/// ignoring ASCII case, with the greatest (`ts`, `decision_id`); the later row on a tie.
std::optional<nlohmann::ordered_json> find_decision_row(const std::vector<nlohmann::ordered_json>& rows,
                                                        std::string_view id);

/// A hook payload's command string and text: a Skill call's name and
/// arguments, else a prompt's first word and the whole prompt.
std::optional<std::pair<std::string, std::string>> stage_input(const nlohmann::ordered_json& hook);

/// "- {id} ({subject}, {scope}): {first sentence}" of a decision row.
std::optional<std::string> stage_law_line(const nlohmann::ordered_json& row);

/// Whether `text` is an artifact reference ("file:", "test:", "doc:", "gate:"
/// or "default:" and text without surrounding blanks).
bool is_artifact_reference(std::string_view text);

/// Whether `text` is a follow-up reference ("node:" and a node id, any case).
bool is_follow_up_reference(std::string_view text);

/// The open questions of the state home's `questions.jsonl`, in file order.
std::vector<OpenQuestion> read_open_questions();

/// As `read_open_questions`, from the file at `path`.
std::vector<OpenQuestion> read_open_questions_in(const std::filesystem::path& path);

/// At most five lines on the live laws whose subject is the law's or shares a word with it.
std::vector<std::string> near_law_lines(const LawRow& law);

/// As `near_law_lines`, over the given live rows (or their read error).
std::vector<std::string> near_law_lines_over(const LawRow& law,
                                             const Result<std::vector<nlohmann::ordered_json>, std::string>& rows);

/// The open questions the law may answer, best first, after `lines`. Reads no store.
LawAnswer law_answer_with(const LawRequest& request, std::vector<std::string> lines);

/// The law answer as the lane prints it.
nlohmann::ordered_json law_answer_json(const LawAnswer& answer);

/// The raw `--paths` values split at commas, trimmed, empty pieces dropped.
std::vector<std::string> normalize_paths(const std::vector<std::string>& values);

/// The scope a ruling is stamped with: global, or the current project; with its globs.
nlohmann::ordered_json record_scope_answer_in(const std::vector<std::filesystem::path>& sources, bool global,
                                              const std::vector<std::string>& paths);

/// The handlers the lane reaches in areas that stand on this one. The
/// worker's entry sets them; a mode whose handler is unset answers as not built.
struct LaneHooks {
  std::function<int(const std::vector<std::string>&)> decisions;
  std::function<int(const std::vector<std::string>&)> decide;
  /// The resolve-provenance answer for (authority, origin).
  std::function<nlohmann::ordered_json(const std::optional<std::string>&, const std::optional<std::string>&)>
      resolve_provenance;
};
void set_lane_hooks(LaneHooks hooks);

/// The whole lane for one request text; the process exit code.
int run_law_match_str(std::string_view text);

}  // namespace jiv::law_match

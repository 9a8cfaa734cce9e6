#pragma once
// Closing operator questions: a withdrawal closes a question with no answer;
// an answer is first recorded as a decision in the backlog graph store and
// mirrored into the project journal and the decision index, then the question
// is closed in the project journal and the questions index, in that order. Every
// write is idempotent, so a clear that stopped half-way is finished by running
// it again. Who may close a question is the session that runs the clear: an
// agent withdraws or (as a live team's lead) answers its own questions; only a
// caller proven to be outside every agent session acts as the operator.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "needs/decide/decision_rows.h"

namespace jiv::question_clear {

using Json = nlohmann::ordered_json;

/// The session that runs a clear; resolved from the process unless set in-process.
struct Caller {
  std::optional<std::string> handle;  ///< its canonical agent handle
  bool is_lead = false;               ///< it leads a live team
  bool is_operator = false;           ///< proven to run outside every agent session
};

struct ClearRequest {
  std::vector<std::string> ids;
  std::optional<std::string> answer;
  std::size_t cap = decide_door::kDecisionTextChars;  ///< characters of an answer kept, as of any decision text
  Json provenance;
  std::optional<std::string> closed_by;
  std::filesystem::path journal_path, index_path, decisions_path, graph, repo_root;
  std::optional<Caller> caller;  ///< never read from JSON
};

/// A request from its JSON text (an object, or an array of the ten values in order).
Result<ClearRequest, std::string> parse_request(std::string_view text);

struct ClearAnswer {
  int exit_code = 0;
  std::vector<std::string> lines;
  Json closed = Json::array();
  Json deliveries = Json::array();
};

/// The answer as one JSON object: `exit_code`, `lines`, `closed`, `deliveries`.
Json answer_json(const ClearAnswer& answer);

/// The caller of this process: its ambient handle, whether it leads a live team,
/// and whether it is proven to run outside every agent session.
Caller resolve_caller();

/// Runs the clear; every failure is carried in the answer. `runner` runs the
/// evidence reads of an answer (none are attached by a clear).
ClearAnswer run_clear(const ClearRequest& request, const evidence::ShellRunner& runner);
/// The same with the bounded shell runner of 20 seconds.
ClearAnswer run_clear(const ClearRequest& request);

/// The close envelope of a question and its line: the one the project journal
/// holds already, else a new one.
std::pair<Json, std::string> close_event(const ClearRequest& request, std::string_view question_id,
                                         const std::optional<std::string>& answer);

/// The event id under which `line` is already stored in the journal's store, or none.
Result<std::optional<std::string>, std::string> stored_event_id(const std::filesystem::path& journal,
                                                                std::string_view line);

/// Idempotent appends of a close and of a decision mirror.
Result<void, std::string> append_close(const std::filesystem::path& journal, std::string_view line,
                                       std::string_view question_id);
Result<void, std::string> append_decision_mirror(const std::filesystem::path& journal, std::string_view line,
                                                 std::string_view decision_id);

/// The first `operator_decision` of a journal whose data has `decision_id`, with its line as read.
std::optional<std::pair<Json, std::string>> find_decision(const std::filesystem::path& journal,
                                                          std::string_view decision_id);

/// The `question-clear` verb: one request on stdin, one answer on stdout.
int run_question_clear();

}  // namespace jiv::question_clear

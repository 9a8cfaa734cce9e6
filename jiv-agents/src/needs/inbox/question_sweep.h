#pragma once
// Questions whose backlog node is finished or superseded no longer need the
// operator: the sweep finds them in the question journals and closes them with
// the reason "node-closed". The items view marks the same questions settled
// without closing them, so both ask the same two readers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::question_sweep {

/// What the settled test reads: every backlog node's (id, status), and the
/// question rows of the three journals after the activity reduction, parsed.
struct RungFacts {
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<nlohmann::ordered_json> activity;
};

/// The facts of the backlog behind the graph anchor and of the question
/// journals of (the state root of `home`, `cwd`). Never fails: an unreadable
/// backlog gives no rows, an unreadable journal what the event store reads of it.
RungFacts read_closed_rung_facts(const std::filesystem::path& cwd, const std::filesystem::path& home);

/// Node id to status; a later row of the same id wins.
std::map<std::string, std::string> status_map(const std::vector<std::pair<std::string, std::string>>& rows);

struct CloseResult {
  std::vector<std::string> closed;
  std::vector<std::string> errors;
};

/// Appends one "node-closed" close row per id, in order, to the questions
/// journal beside `home`; a failed append is an error line and leaves the
/// question open while the others go on.
CloseResult close_questions(const std::filesystem::path& home, const std::vector<std::string>& ids,
                            std::uint64_t now, std::string_view closed_by);

}  // namespace jiv::question_sweep

namespace jiv::needs {

/// The open questions of the journal rows whose node (or a node they block) is
/// "done" or "superseded" in `statuses`, unless only the user can settle them;
/// ascending by bytes.
std::vector<std::string> node_closed_question_ids(const std::vector<nlohmann::ordered_json>& activity,
                                                  const std::map<std::string, std::string>& statuses);

/// The clear-settled door: closes every settled question, emits the sweep
/// event, prints {cleared, errors, as_of}; 1 when a close failed, else 0.
int run_clear_settled(const std::filesystem::path& home, const std::filesystem::path& cwd);

}  // namespace jiv::needs

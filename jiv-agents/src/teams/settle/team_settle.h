#pragma once
// Team settling of a lead spawn. A request without `plan` is the plan phase: it
// sorts the rows into the scope's live holders, its finished rows and the live
// rivals over overlapping territory, and answers "granted", "succeeded" or
// "declined". The same request with the plan under `plan` is the apply phase: it
// checks the plan against fresh rows, answers the rows to clear, vacate and
// re-own, and writes the outcome's team-name effect.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/names/team_store.h"

namespace jiv::team_settle {

/// The project map, or the text of why it could not be built.
using ProjectMap = Result<std::map<std::string, std::string>, std::string>;

/// Who asks: a person at a shell, or an agent by name.
struct SettleCaller {
  enum class Kind { Human, Agent } kind = Kind::Human;
  std::string name;  ///< the agent's name (may be empty)
};

/// A live row that holds the exact scope.
struct Holder {
  std::string name;
  std::optional<std::string> harness_session_id;
  size_t row_index = 0;
};

/// All rows read against one scope.
struct Occupancy {
  std::vector<std::pair<size_t, std::string>> clear_terminal;    ///< finished rows of the exact scope, row order
  std::vector<Holder> holders;                                   ///< by name, then session (absent first)
  std::vector<std::pair<std::string, std::string>> rivals;       ///< (name, role scope as written), sorted
};

/// The settlement's answer, or its error text. Resolves the agents home and the
/// project map of the current directory, runs the successor-name draw on a plan
/// and the name effect after an apply. When this process is a launched agent, a
/// caller (the request's, or the plan's on apply) other than that agent by name
/// is refused; the operator's caller stands.
Result<json_text::Json, std::string> resolve(const json_text::Json& request);

/// Either phase against the given project map; writes nothing.
Result<json_text::Json, std::string> resolve_with_projects(const json_text::Json& request, const ProjectMap& projects);

/// The holders, finished rows and rivals of `scope` among `rows`.
Occupancy occupancy(const json_text::Json& rows, const std::string& scope, const SettleCaller& caller,
                    const std::optional<std::string>& exclude_name, const ProjectMap& projects);

/// The plan answer object.
json_text::Json plan_answer(const std::string& outcome, const Occupancy& occ, const std::vector<std::string>& vacate,
                            const json_text::Json& refusal, const json_text::Json& caller);

/// The caller of a request or plan; nothing for an invalid one.
std::optional<SettleCaller> parse_caller(const json_text::Json* value);

/// A plan's holder ids as (name, session) pairs in holder order, or an error text.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string> parse_holder_ids(
    const json_text::Json* value);

/// The succession an applied "succeeded" hands to the team-name store.
std::optional<team_names::PendingSuccession> succession_pending(const json_text::Json& request);

/// Writes the applied outcome's team-name effect; failures are printed, never returned.
void apply_name_effect(const json_text::Json& request, const json_text::Json& answer,
                       const std::filesystem::path& team_names);

/// Whether a registry row (as JSON) is finished: failed, exited, permanent_dead, or
/// orphaned with a dead verdict.
bool finished_row(const json_text::Json& row);

}  // namespace jiv::team_settle

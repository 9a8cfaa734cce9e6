#pragma once
// Which unplanned nodes of a lead's scope it may start planning now: its
// running blueprint subagents against the one-per-lead ceiling, the board's
// unplanned rows sorted into blueprint starts, target runs and skips, and the
// ready plans weighed against the lead's share of slots.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "checkin/records/records.h"

namespace jiv::lead_checkin_blueprint {

using lead_checkin::Json;
using lead_checkin::ValueOrError;

/// A row's dispatch verb under the blueprint floor (none when it has none) with
/// its explanation, or the text of why it cannot be derived.
struct DerivedVerb {
  std::optional<std::string> verb;
  std::string explanation;
};
using VerbDerive = std::function<Result<DerivedVerb, std::string>(const Json& row, const std::string& floor)>;

/// A board queue by name (the pointer into the board), or its failure text.
using QueueLookup = std::function<Result<const Json*, std::string>(const Json& board, std::string_view name)>;

/// The inputs the collector gathers for one beat.
struct Inputs {
  ValueOrError board;
  QueueLookup queue_of;
  std::filesystem::path project_root;
  std::optional<std::string> session_id;
  Result<std::vector<std::string>, std::string> node_claim_holders;
  Result<std::uint32_t, std::string> slot_share;
  std::string blueprint_floor = "high";
  Result<std::map<std::string, std::string>, std::string> owned_elsewhere;
};

/// Nodes the fold says other scopes own, to their canonical owner, or the
/// fold's failure (its own text, its owned reason, or that it names no map).
Result<std::map<std::string, std::string>, std::string> other_owned_scopes(const ValueOrError& fold,
                                                                           const std::string& scope);

/// The blueprint value, or the failure text; rows' verbs are derived by `derive`.
ValueOrError r_blueprint(const Inputs& in, const VerbDerive& derive);

/// The same with the backlog's own derivation.
ValueOrError r_blueprint(const Inputs& in);

/// The holder name of a lead's blueprint subagents' node claims.
std::string blueprint_holder(const std::string& session_id);

}  // namespace jiv::lead_checkin_blueprint

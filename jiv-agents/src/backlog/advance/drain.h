#pragma once
// A drain: the ready frontier of an epic (its mission) or of a project's loose
// nodes walked in order, each node skipped with its reason or converged, as
// far as the fleet and lane room allow; the report of what it did.

#include <functional>

#include <nlohmann/json.hpp>

#include "backlog/advance/verb.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_verb {

struct Budget;

/// What a drain asks outside its scope's rows.
struct DrainHooks {
  /// Asked before each converge: whether the run still holds its single-flight lease.
  std::function<bool()> keep_flight;
  /// The room of the fleet and its lanes, once per drain (the spawn gate's probe when empty).
  std::function<Budget()> budget;
};

/// Drains the scope `args` names; the drain report, or the rows', selection's or mission write's error text.
Result<nlohmann::ordered_json, std::string> drain(const Args& args, const DrainHooks& hooks = {});

}  // namespace jiv::backlog::advance_verb

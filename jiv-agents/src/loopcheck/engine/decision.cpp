/*
 * Turns a JSON value into a termination reason, or into an error text that lists the accepted
 * names.
 */
#include "loopcheck/engine/decision.h"

#include <nlohmann/json.hpp>

namespace jiv::loopcheck {

namespace {

std::string expected_names() {
  std::string out;
  for (auto n : run_outcome::kReasonNames) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(n) + "`";
  }
  return out;
}

}  // namespace

Result<TerminationReason, std::string> decode_reason(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // The size check in the condition guarantees that begin() points at a member; {"x":null}
    // yields the name "x".
    name = value.begin().key();
  } else {
    return tl::make_unexpected(std::string("expected a termination reason name"));
  }
  // Matching is left to from_name; a miss quotes the name as it was given.
  if (auto r = run_outcome::from_name(name)) return *r;
  return tl::make_unexpected("unknown variant `" + name + "`, expected one of " + expected_names());
}



}  // namespace jiv::loopcheck

#pragma once
// `jiv inbox approvals decide DIGEST --as PRINCIPAL --approve|--decline`: the
// decision on one effect request the effect gate filed, written to the
// approvals store with the session that recorded it, so that the gate counts a
// decision from an agent session only when the operator prompted that session.

#include <optional>
#include <span>
#include <string>

#include "base/result/result.h"

namespace jiv::front::gate_verbs::approvals_decide {

/// The parsed command line.
struct Args {
  std::string digest, principal;
  bool approve = false;
};

/// The arguments, or the usage error's text.
Result<Args, std::string> parse(std::span<const std::string> tail);

/// The transport a decision made by this process records: "session:{id}" for
/// an agent session `session` names, "cli" for a process outside every
/// session; none (refused) for a process inside a session whose id is unknown.
std::optional<std::string> transport_of(const std::optional<std::string>& session, bool outside_every_session);

/// The verb: `tail` holds the words after "decide". 0 recorded, 2 usage,
/// 3 refused (an unknown or decided request, an unprovable session, a write the
/// store turned down), 1 the store could not be opened.
int run(std::span<const std::string> tail);

}  // namespace jiv::front::gate_verbs::approvals_decide

#pragma once
// The route-slot verb: one JSON request from standard input or a payload file,
// answered by a gather mode, the journal operation or the slot resolution.

#include <span>
#include <string>

#include "routing/route_slot/output.h"

namespace jiv::route_slot {

/// The verb's output for the arguments after the verb word; writes nothing.
Output run_route_slot_capture(std::span<const std::string> args);

/// Writes the captured output and returns the exit status.
int run_route_slot(std::span<const std::string> args);

}  // namespace jiv::route_slot

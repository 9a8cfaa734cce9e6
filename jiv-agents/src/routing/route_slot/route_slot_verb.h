#pragma once
// The route-slot verb: one JSON request from standard input or a payload file,
// answered by the gather modes; slot resolution is refused until it is built.

#include <span>
#include <string>

namespace jiv::route_slot {

/// What the verb prints and returns, built before anything is written.
struct Output {
  std::string out;  ///< standard output: empty, or ending with a line feed
  int status = 0;
  std::string err;  ///< standard error: empty, or ending with a line feed
};

/// The verb's output for the arguments after the verb word; writes nothing.
Output run_route_slot_capture(std::span<const std::string> args);

/// Writes the captured output and returns the exit status.
int run_route_slot(std::span<const std::string> args);

}  // namespace jiv::route_slot

#pragma once
// A run whose whole input must reach the child: a verb handed only part of
// what it was to read must not act on the part it got. A write the child
// refuses (its input closed, an error, no byte taken) or a child that ends
// before taking it all fails the run, and the child still running is killed.

#include <chrono>
#include <string_view>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::bounded_cmd {

/// Why such a run failed: the error, and whether it was the input not written whole.
struct FedFailure {
  Error error;
  bool input_short = false;
  std::string message() const { return error.text; }
};

/// `output_until_stdin`, failing when `input` does not all reach the child.
Result<Output, FedFailure> output_until_stdin_whole(Command cmd, std::chrono::steady_clock::time_point deadline,
                                                   std::string_view input);

}  // namespace jiv::bounded_cmd

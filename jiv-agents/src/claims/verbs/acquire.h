#pragma once
// The claim acquire command: takes a claim on one key for a holder backed by a
// process or a TTL, and the hand-over road that rebinds a spawn's claim to the
// process that now works on it.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::claim_cli::acquire {

/// The command with the words after its operation word; the exit status.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::claim_cli::acquire

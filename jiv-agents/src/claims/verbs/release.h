#pragma once
// The claim release command: gives back a holder's claim by key, the forced
// release that archives another holder's claim, and the do-row stamps that close
// or roll back the node's execute do row as the claim goes.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::claim_cli::release {

/// The command with the words after its operation word; the exit status.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::claim_cli::release

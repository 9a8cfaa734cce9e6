#pragma once
// The `claim` verb of jiv-agents: the one command-line door through which agents,
// hook scripts and the operator take, inspect and give back claims. It hands an
// operation word to the command that owns it, or runs the small operations itself.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace jiv::claim_verbs {

/// The verb with every word after `claim`; the process exit status.
std::uint32_t run_claim(std::span<const std::string> args);
/// The same, printing to the given streams (commands that print only to the
/// process's own streams still do).
std::uint32_t run_claim(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::claim_verbs

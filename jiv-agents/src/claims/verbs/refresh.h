#pragma once
// The claim refresh command: extends a live claim's lease for its own holder,
// checked against the store or local to one claims directory, and never brings an
// expired claim of a dead holder back.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::claim_cli::refresh {

/// The command with the words after its operation word; the exit status.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::claim_cli::refresh

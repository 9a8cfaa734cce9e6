#pragma once
// The main-branch CI proof of one backlog node: its PR merged, and a named
// workflow then passed on main at a commit that contains the merge. Every
// outside failure is a verdict; only a usage error is not.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::main_ci_proof {

/// The verdict, with the run it names where it names one.
struct Proof {
  enum class Kind { green, red, pending, absent, stale, ambiguous, unreadable };
  Kind kind = Kind::unreadable;
  std::string head;        ///< green: the proving run's head commit
  std::int64_t run = 0;    ///< green, red, pending: the run's database id (0 when the list has none)
  std::string message;     ///< unreadable: why
  bool operator==(const Proof&) const = default;
};

/// Whether a run's head commit is the merge commit or descends from it.
enum class Ancestry { contains, not_contains, undecided };

/// The proof a run list (newest first, as `gh run list` prints it) gives for
/// `workflow`, asking `ancestry` about the heads it must place.
Proof classify(const json_text::Json& runs, const std::string& workflow,
               const std::function<Ancestry(const std::string&)>& ancestry);

/// Prints the proof's line on `out` (and an unreadable proof's message on
/// `err`); 0 for green, 1 otherwise.
int print_verdict(const Proof& proof, std::ostream& out, std::ostream& err);

/// `probe-run main-ci ARGS`: `--workflow W --node ID`; 2 with the usage line
/// on stderr when either is missing, else the printed verdict's status.
int run(const std::vector<std::string>& args);

}  // namespace jiv::main_ci_proof

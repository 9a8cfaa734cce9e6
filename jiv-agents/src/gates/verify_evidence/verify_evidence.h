#pragma once
// The verify-evidence verb: answers for scripts, carried by the exit status.
// `receipt` asks whether a candidate commit is covered by a satisfying
// verification receipt and prints the decision; `child-promise` whether a
// session journaled a child promise with the expected nonce; `has-nonclaude`
// whether a delivery artifact names a dispatched agent whose configured harness
// is not claude. Nothing is written to any store.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::verify_evidence {

/// What one run leaves for the caller to print.
struct Answer {
  std::string out;  ///< standard output, printed as it is
  int code = 0;     ///< the exit status
  std::string err;  ///< standard error, printed as it is
};

/// Does the work of the words after the verb (the first is the subcommand) and prints nothing.
Answer run(std::span<const std::string> words);

/// `run`, its texts written to stdout and stderr when not empty; the exit status.
int run_verify_evidence(std::span<const std::string> words);

/// The dispatched agent names of an artifact's first `agents_dispatched:` line
/// (at the start of a line); none without that line or with an empty list.
std::optional<std::vector<std::string>> parse_agents_dispatched(std::string_view artifact);

/// One listed name with every blank and quote removed.
std::string clean_name(std::string_view piece);

}  // namespace jiv::verify_evidence

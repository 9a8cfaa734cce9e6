#pragma once
// `jiv-agents reap`: the retirement sweep (the default), the state-file reap
// (`--state-files-only`), the check of past reap receipts (`--verify`) and the
// release of a held retirement (`--release HANDLE`). It runs in the calling
// process; the mode is the first of those flags found among the words.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gc/sweep/summary.h"

namespace jiv::reap_verb {

/// `--state-files-only [--apply|--dry-run]`: reaps only with `--apply`.
struct StateFilesMode {
  bool apply = false;
  bool operator==(const StateFilesMode&) const = default;
};
/// `--verify [--since D] [--expect-sessions a,b]`.
struct VerifyMode {
  std::uint64_t window_secs = 86'400;
  std::vector<std::string> expected;  ///< every list split at commas, trimmed, empties dropped
  bool operator==(const VerifyMode&) const = default;
};
/// `--release HANDLE`: the handle is matched against held retirements only, never used as a path.
struct ReleaseMode {
  std::string handle;
  bool operator==(const ReleaseMode&) const = default;
};
/// The default: `[--dry-run] [--no-mux]`.
struct SweepMode {
  bool dry_run = false;
  bool no_mux = false;
  bool operator==(const SweepMode&) const = default;
};
using Mode = std::variant<StateFilesMode, VerifyMode, ReleaseMode, SweepMode>;

/// The words after the verb, read as one mode and the output form.
struct Request {
  Mode mode;
  bool json = false;
  bool operator==(const Request&) const = default;
};

/// The request the words make, or the one-line refusal (ending with a line
/// feed) that exits 2.
std::variant<Request, std::string> parse_args(std::span<const std::string> words);


/// Runs the verb; returns its exit code.
int run_reap(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace jiv::reap_verb

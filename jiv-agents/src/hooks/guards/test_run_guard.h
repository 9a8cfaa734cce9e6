#pragma once
// Refuses shell commands that start a test suite outside the product's test
// admission: raw pytest, raw cargo test, whole-crate suites through the admitted
// doors, and a target-less `jiv doctor test` in the foreground. Only inside the
// product's own repository.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/shell_lex/lexer.h"

namespace jiv::test_run_guard {

/// What the evaluation found.
struct TestRunVerdict {
  std::optional<std::string> refusal;
  std::string reason;   ///< "payload-null", "tool-not-judged", "no-command", "no-repo", "no-raw-run", "refused"
  bool judged = false;  ///< the repository check was reached; the decision is journaled
};

/// A raw test run found: its kind (0 to 3) and the stage text.
struct Finding {
  int kind = 0;
  std::string stage;
};

/// The `test-run-guard` hook verb; returns the exit status.
int run();

/// Judges a parsed payload; writes and journals nothing.
TestRunVerdict evaluate(const nlohmann::ordered_json& payload);

/// The refusal for a command in the worktree `toplevel`, or none.
std::optional<std::string> decide_at_bg(std::string_view command, const std::string& toplevel, bool foreground);

/// The raw run among `tokens` at `depth` (scripts of `sh -c` looked into twice).
std::optional<Finding> refused_segment(const lead_guard::Tokens& tokens, unsigned depth, bool full_run);

}  // namespace jiv::test_run_guard

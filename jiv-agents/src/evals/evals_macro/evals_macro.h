#pragma once
// The `evals-macro` verb: recurring failure patterns in events journals,
// ranked by the sessions they hit, with each pattern's likely precursors and a
// drill-down into one pattern; or, with `--escalation`, the escalation
// scoreboard.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::evals_macro {

/// The verb's one usage line.
inline constexpr std::string_view kUsage =
    "evals-macro --events <journal.jsonl> [--events ...] [--since 30d] [--topic TYPE:LABEL] [--window 20] [--all] "
    "[--json] | evals-macro --escalation [--since-days <n>] [--json]";

/// Writes `message` and "usage: {usage line}" to `err`, each on its own line;
/// the exit code of a usage error, 2.
int usage(std::string_view message, std::ostream& err);

/// Runs `evals-macro` with the words after the verb; the process exit code.
int run_evals_macro(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int run_evals_macro(const std::vector<std::string>& words);

}  // namespace jiv::evals_macro

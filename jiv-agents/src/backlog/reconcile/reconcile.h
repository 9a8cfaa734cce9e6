#pragma once
// `jiv-agents backlog reconcile`: closes open nodes whose pull request merged
// outside the ship gate. `run` parses the words, keeps two runs of one scope
// from overlapping, and runs one pass; `once_at` is that pass.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backlog/reconcile/pass_state.h"

namespace jiv::backlog::reconcile {

/// What the words ask for: a pass, the help, or a usage error (its stderr text).
struct Help {};
struct Usage {
  std::string text;
};
std::variant<Args, Help, Usage> parse_args(const std::vector<std::string>& words);

/// The help text, with its final newline.
const std::string& help_text();

/// The single-flight key of the pass's scope; `current_slug` is asked only for
/// a pull-request pass without `--repo`.
std::string claim_key(const Args& args, const std::function<std::optional<std::string>()>& current_slug);

/// One pass over the graph at `graph_path`; the exit status. `renew` keeps the
/// pass's claim alive and is called before each close's side effects and each
/// later leg; `now` is the clock the scans' budgets run on.
int once_at(const Args& args, const std::filesystem::path& graph_path, const std::function<void()>& renew = {},
            const drift_scan::Clock& now = std::chrono::steady_clock::now);

/// The verb: the words after `backlog reconcile`; the exit status.
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog::reconcile

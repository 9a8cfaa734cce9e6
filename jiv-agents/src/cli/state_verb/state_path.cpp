/*
 * Routes the first word: the action words and the plan words go to their own code and return its
 * exit status, and the remaining words are looked up as path names against the current directory.
 * The path goes alone to standard output and complaints go to standard error, so a script can
 * capture the output. A missing or unknown word returns 2.
 */
#include "cli/state_verb/state_path.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "base/text/visible.h"
#include "home/paths/paths.h"
#include "needs/escalation/escalation.h"
#include "home/state_migrate/state_layout_migrate.h"
#include "os/env/env.h"
#include "plans/plans_dirs/plans_dirs.h"
#include "plans/plans_path/plans_path.h"
#include "registry/identity/identity.h"
#include "registry/state/decode.h"
#include "registry/state/validate.h"

namespace jiv::state_path {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents state path "
    "<target-state|run-log|events|plans|inbox|leads|scratchpad|status-sinks|worktree-log|codemap|escalations|"
    "questions|plans-dirs|plan-dir|plan-path|migrate|mint-id>\n";

// Leaves out migrate and mint-id, which perform actions and name no path.
constexpr const char* kKnown =
    "codemap, escalations, events, inbox, leads, plan-dir, plan-path, plans, plans-dirs, questions, run-log, "
    "scratchpad, status-sinks, target-state, worktree-log";

int mint_id() {
  // Also stays empty when the load succeeds but yields no registry.
  identity::TakenSet taken;
  // A registry that cannot be read does not stop the minting: it only loses the collision check.
  if (auto reg = state::try_load_registry(paths::AgentsHome::from_env().registry_json()); reg && *reg)
    taken = state::taken_handles((*reg)->agents);
  auto id = identity::mint_unique_jiv_id(taken);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}

}  // namespace

int run(std::span<const std::string> args) {
  // The leading "path" is optional, so "path inbox" and "inbox" reach the same lookup; it is
  // dropped once at most.
  if (!args.empty() && args[0] == "path") args = args.subspan(1);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& word = args[0];
  if (word == "migrate") return state_migrate::run_migrate_cli(args.subspan(1));
  if (word == "mint-id") return mint_id();
  if (word == "plan-dir")
    return plans_path::run_plan_dir(std::vector<std::string>(args.begin() + 1, args.end()));
  if (word == "plan-path")
    return plans_path::run_plan_path(std::vector<std::string>(args.begin() + 1, args.end()));
  if (word == "plans-dirs") return plans_dirs::run(std::vector<std::string>(args.begin() + 1, args.end()));
  std::error_code ec;
  // A failure here never stops the lookup: without a canonical form the plain current path is
  // kept, and without a readable current directory "." stands in.
  fs::path dir = fs::current_path(ec);
  if (ec) {
    dir = ".";
  } else {
    fs::path canon = fs::canonical(dir, ec);
    if (!ec) dir = canon;
  }
  std::optional<fs::path> p;
  if (word == "questions" || word == "escalations") {
    // The page directories follow the notes vault, when the home configures one.
    std::optional<fs::path> home;
    if (auto h = env::var("HOME")) home = fs::path(*h);
    p = escalation::vault_dir_with_home(dir, home, word);
  } else {
    p = resolve(word, dir);
  }
  if (!p) {
    std::fprintf(stderr, "error: unknown state path %s (known: %s)\n", text::visible_controls(word).c_str(), kKnown);
    return 2;
  }
  std::printf("%s\n", paths::display_lossy(*p).c_str());
  return 0;
}

}  // namespace jiv::state_path

#include "front/door/forwards.h"

#include <sys/wait.h>

#include <cstdio>

#include "base/text/visible.h"
#include "base/version/version.h"
#include "cli/entry/entry.h"
#include "front/cli_args/cli_args.h"
#include "front/door/spawn_seam.h"
#include "front/gate_verbs/gate_verbs.h"
#include "install/bootstrap/forward.h"
#include "mux/admission/spawn.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::front::door {

namespace fs = std::filesystem;

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 1;
}

std::string jiv_agents_bin() { return mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"); }

int jiv_agents_exec(const std::string& label, const std::vector<std::string>& prefix,
                    std::span<const std::string> tail) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), tail.begin(), tail.end());
  auto status = process_admission::std_status({jiv_agents_bin(), std::move(args)});
  if (!status) {
    std::fprintf(stderr, "%s: could not run jiv-agents: %s\n", label.c_str(), status.error().text.c_str());
    return 1;
  }
  return exit_status(*status);
}

namespace paths_route {

std::optional<std::vector<std::string>> classify(std::span<const std::string> args) {
  std::size_t at = 0;
  if (!args.empty() && args[0] == "paths")
    at = 1;
  else if (args.size() >= 2 && args[0] == "config" && args[1] == "paths")
    at = 2;
  else
    return std::nullopt;
  if (args.size() <= at) return std::nullopt;
  const std::string& verb = args[at];
  if (verb != "handoff" && verb != "emit-shell" && verb != "shell-stub" && verb != "verify") return std::nullopt;
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
}

int run(std::span<const std::string> tail) {
  auto worker = mux_config::worker_binary();
  if (!worker) {
    std::fprintf(stderr,
                 "jiv config paths: refused: the jiv-agents-worker binary is unavailable (set JIV_AGENTS_WORKER, or "
                 "install the worker beside jiv).\n");
    return 3;
  }
  std::vector<std::string> args = {"--paths-exec"};
  args.insert(args.end(), tail.begin(), tail.end());
  auto status = process_admission::std_status({worker->string(), std::move(args)});
  if (!status) {
    std::fprintf(stderr, "jiv config paths: refused: cannot spawn the paths worker: %s\n", status.error().text.c_str());
    return 3;
  }
  return exit_status(*status);
}

}  // namespace paths_route

namespace {

bool one_of(std::span<const std::string> args, std::initializer_list<const char*> words) {
  if (args.size() != 1) return false;
  for (const char* w : words)
    if (args[0] == w) return true;
  return false;
}

// What this jiv serves of a forwarded list when no front end is located, ahead of
// any provisioning: the help of its own tree, its version, the jiv-agents verbs (the
// front end's own road to them), the gate verbs and the spawn seam.
std::optional<int> without_front_end(std::span<const std::string> args) {
  const bool agents = args.size() > 1 && args[0] == "agents";
  // jiv-agents hands its spawns over as `jiv agents spawn`; the seam serves them here.
  if (agents && args[1] == "spawn") return run_spawn_seam(args.subspan(2));
  // The merge door's gates and the operator questions run these verbs; they are
  // served here on the product's own roads.
  if (auto gate = gate_verbs::classify(args)) return gate_verbs::run(*gate);
  if (one_of(args, {"help", "-h", "--help"})) {
    std::printf("%s\n", cli_args::render_path_help({}).c_str());
    std::printf(
        "jiv: the Python front end (jiv-py) is not installed: the verbs above, `jiv agents <verb>` for each verb of "
        "`jiv-agents help`, the verbs jiv hands to jiv-agents, `jiv do pr info`, `jiv do pr coverage-check`, `jiv plan "
        "fidelity`, `jiv inbox outstanding ask`, `jiv inbox outstanding --json` and `jiv inbox approvals decide` run "
        "here; every other verb needs the front end\n");
    std::fflush(stdout);
    return 0;
  }
  if (one_of(args, {"--version", "-V"})) {
    version::print_version(false);
    return 0;
  }
  // A list jiv-agents handed over itself (the runtime marker set) came from there:
  // running jiv-agents again would hand it back without end.
  if (agents && env::var("JIV_AGENTS_RUNTIME") != std::optional<std::string>("python") && entry::serves(args[1]))
    return jiv_agents_exec("jiv agents " + text::visible_controls(args[1]), {}, args.subspan(1));
  return std::nullopt;
}

}  // namespace

int forward(std::span<const std::string> words) { return bootstrap::forward(words, without_front_end); }

}  // namespace jiv::front::door

// Self-identity is resolved inside every hook, so its cost is a fresh process's:
// one census of the machine, the attester walk and a registry read. Shown beside a
// fresh process that does nothing and beside a whole fast verb of jiv-agents.
#include <unistd.h>

#include <string>

#include "base/testkit/bench_util.h"
#include "home/paths/paths.h"
#include "registry/self/self_identity.h"

namespace sc = jiv::spawn_context;

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 2 && std::string(argv[1]) == "--nothing") return 0;
  if (argc == 2 && std::string(argv[1]) == "--resolve") {
    auto id = sc::resolve_self_identity(sc::process_env_lookup(), jiv::paths::AgentsHome::from_env());
    return id.basis == sc::Basis::CanonicalMalformed ? 1 : 0;
  }
  const std::string self = "/proc/self/exe";
  char buf[4096];
  ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 1;
  const std::string me(buf, static_cast<size_t>(n));
  // Evidence to weigh: a canonical pair and a marker, as an agent's shell carries them.
  setenv("JIV_HARNESS_NAME", "claude", 1);
  setenv("JIV_HARNESS_SESSION_ID", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1);
  setenv("CLAUDE_CODE_SESSION_ID", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1);
  auto resolve = time_command({me, "--resolve"}, 150);
  auto nothing = time_command({me, "--nothing"}, 150);
  report("self-identity in a fresh process vs a fresh process doing nothing", resolve, nothing);
  const std::string agents = bin_dir() + "/jiv-agents";
  if (access(agents.c_str(), X_OK) == 0) {
    auto fast_verb = time_command({agents, "state-root"}, 150);
    report("self-identity in a fresh process vs a whole fast verb (state-root)", resolve, fast_verb);
  }
  report_one(
      "self-identity resolution in process",
      time_calls([] { (void)sc::resolve_self_identity(sc::process_env_lookup(), jiv::paths::AgentsHome::from_env()); },
                 200));
  return 0;
}

// A stand-in for the agent-control program as the mux client runs it: only the
// `digest` verb, answered from knobs. Every call is logged, so a test sees the
// arguments the client passed and whether it ran the program at all.
//
// Knobs: FAKE_DIGEST_LINES (a JSON array of the lines; default one line),
// FAKE_DIGEST_DELAY_MS / _EXIT / _STDOUT / _GARBAGE (the shared failure knobs).

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jiv::fakes::log_call("jiv-agents", args);
  if (args.empty() || args[0] != "digest") {
    std::fprintf(stderr, "jiv-agents (stand-in): only `digest` is answered\n");
    return 2;
  }
  if (auto ended = jiv::fakes::apply_failure_knobs("FAKE_DIGEST")) return *ended;
  const std::string lines = jiv::fakes::knob("FAKE_DIGEST_LINES").value_or("[\"2 agents finished\"]");
  std::printf("{\"lines\": %s}\n", lines.c_str());
  return 0;
}

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jiv::fakes::log_call("claude", args);
  if (auto code = jiv::fakes::apply_failure_knobs("FAKE_CLAUDE")) return *code;
  auto has = [&](const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  namespace c = jiv::fakes::claude;
  if (has("-p") || has("--print")) return c::print_main(args);
  if (!args.empty() && (args[0] == "agents" || args[0] == "stop" || args[0] == "rm")) return c::listing_main(args);
  if (has("--bg") || (!args.empty() && args[0] == "daemon")) return c::supervisor_main(args);
  std::cerr << "claude (stand-in): no such command\n";
  return 2;
}

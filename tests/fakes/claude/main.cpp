#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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
  auto stream_json = [&] {
    auto at = std::find(args.begin(), args.end(), "--input-format");
    return at != args.end() && at + 1 != args.end() && at[1] == "stream-json";
  };
  // The plugin removals uninstall runs: logged, and answered as done (the failure knobs fail them).
  if (args.size() == 3 && args[0] == "plugin" && args[1] == "uninstall") {
    std::cout << "Uninstalled " << args[2] << "\n";
    return 0;
  }
  if (args.size() == 4 && args[0] == "plugin" && args[1] == "marketplace" && args[2] == "remove") {
    std::cout << "Removed marketplace " << args[3] << "\n";
    return 0;
  }
  if ((has("-p") || has("--print")) && stream_json()) return c::stream_main(args);
  if (has("-p") || has("--print")) return c::print_main(args);
  if (!args.empty() && (args[0] == "agents" || args[0] == "stop" || args[0] == "rm")) return c::listing_main(args);
  if (has("--bg") || (!args.empty() && args[0] == "daemon")) return c::supervisor_main(args);
  if (has("--session-id")) return c::interactive_main(args);
  // `claude --resume U`: an interactive session that holds its transcript for
  // FAKE_CLAUDE_RESUME_MS (60 s unless set) and then ends with 0.
  if (has("--resume")) {
    jiv::fakes::sleep_ms(jiv::fakes::knob_ms("FAKE_CLAUDE_RESUME_MS", 60000));
    return 0;
  }
  // `claude attach ID`: the terminal joined to a background session; stays
  // FAKE_CLAUDE_ATTACH_MS (0 unless set), then exits with FAKE_CLAUDE_ATTACH_EXIT (0 unless set).
  if (!args.empty() && args[0] == "attach") {
    std::cerr << "claude (stand-in): attached " << (args.size() > 1 ? args[1] : "") << "\n";
    jiv::fakes::sleep_ms(jiv::fakes::knob_ms("FAKE_CLAUDE_ATTACH_MS", 0));
    return static_cast<int>(jiv::fakes::knob_ms("FAKE_CLAUDE_ATTACH_EXIT", 0));
  }
  // `claude logs ID [--follow]`: <fake_dir>/answers/claude-logs, else one line
  // naming the id; following then waits for an interrupt and exits 130 on it.
  if (!args.empty() && args[0] == "logs") {
    std::ifstream in(jiv::fakes::fake_dir() / "answers" / "claude-logs", std::ios::binary);
    if (in)
      std::cout << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    else
      std::cout << "log of " << (args.size() > 1 ? args[1] : "") << "\n";
    std::cout << std::flush;
    if (!has("--follow")) return 0;
    ::signal(SIGINT, [](int) { ::_exit(130); });
    for (;;) ::pause();
  }
  std::cerr << "claude (stand-in): no such command\n";
  return 2;
}

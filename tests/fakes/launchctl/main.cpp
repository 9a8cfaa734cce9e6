// Stand-in for macOS's `launchctl`: `bootout gui/{uid}/{label}` unloads the agent
// named by the label, that is removes <fake_dir>/launchctl/loaded/{label} (a test
// "loads" an agent by creating that file), exit 0; an agent not loaded answers
// "Boot-out failed: 3: No such process" with exit 3, as launchd does. Every call is logged.
// Knobs: FAKE_LAUNCHCTL_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("launchctl", args);
  if (auto code = f::apply_failure_knobs("FAKE_LAUNCHCTL")) return *code;
  if (args.size() == 2 && args[0] == "bootout" && args[1].starts_with("gui/")) {
    const std::string& target = args[1];
    const auto slash = target.find('/', 4);
    if (slash == std::string::npos || slash + 1 == target.size()) {
      std::cerr << "launchctl (stand-in): bootout needs gui/<uid>/<label>\n";
      return 64;
    }
    std::error_code ec;
    if (!fs::remove(f::fake_dir() / "launchctl" / "loaded" / target.substr(slash + 1), ec)) {
      std::cerr << "Boot-out failed: 3: No such process\n";
      return 3;
    }
    return 0;
  }
  std::cerr << "launchctl (stand-in): only bootout gui/<uid>/<label> is served\n";
  return 64;
}

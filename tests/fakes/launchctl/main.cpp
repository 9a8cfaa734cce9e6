// Stand-in for macOS's `launchctl`: `bootout gui/{uid}/{label}` unloads the agent
// named by the label, that is removes <fake_dir>/launchctl/loaded/{label} (a test
// "loads" an agent by creating that file), exit 0; an agent not loaded answers
// "Boot-out failed: 3: No such process" with exit 3, as launchd does.
// `list` prints launchd's table (a header, then "-\t0\t{label}" for each loaded
// agent). `list {label}` prints the agent's description, with `"PID" = N;` when
// its loaded file holds a pid N (a running agent), or, for an agent not loaded,
// "Could not find service ..." with exit 113. Every call is logged.
// Knobs: FAKE_LAUNCHCTL_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
#include <algorithm>
#include <filesystem>
#include <fstream>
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
  const fs::path loaded = f::fake_dir() / "launchctl" / "loaded";
  if (args.size() == 1 && args[0] == "list") {
    std::cout << "PID\tStatus\tLabel\n";
    std::error_code ec;
    std::vector<std::string> labels;
    for (const auto& e : fs::directory_iterator(loaded, ec)) labels.push_back(e.path().filename().string());
    std::sort(labels.begin(), labels.end());
    for (const auto& l : labels) std::cout << "-\t0\t" << l << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "list") {
    std::error_code ec;
    if (!fs::exists(loaded / args[1], ec)) {
      std::cerr << "Could not find service \"" << args[1] << "\" in domain for port\n";
      return 113;
    }
    std::ifstream in(loaded / args[1]);
    std::string pid;
    std::getline(in, pid);
    std::cout << "{\n\t\"LimitLoadToSessionType\" = \"Aqua\";\n\t\"Label\" = \"" << args[1] << "\";\n";
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
      std::cout << "\t\"PID\" = " << pid << ";\n";
    std::cout << "\t\"LastExitStatus\" = 0;\n};\n";
    return 0;
  }
  std::cerr << "launchctl (stand-in): only bootout and list are served\n";
  return 64;
}

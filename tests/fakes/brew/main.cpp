// Stand-in for Homebrew's `brew`, with its installed formulae as the files of
// <fake_dir>/brew/Cellar/<formula>, each holding the installed version:
//   brew list --versions NAME   "NAME VERSION" when installed, else nothing with exit 1
//   brew uninstall NAME         removes the formula, "Uninstalling NAME..."; else
//                               "Error: No such keg: NAME" with exit 1
//   brew outdated --json=v2 --formula jiv
//                               the formula row of jiv when FAKE_BREW_LATEST names another
//                               version than the installed one, else an empty "formulae" array
//   brew upgrade jiv            installs FAKE_BREW_LATEST, "==> Upgrading jiv" then "OLD -> NEW";
//                               "Warning: jiv X already installed" when current
// Every call is logged.
// Knobs: FAKE_BREW_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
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
  f::log_call("brew", args);
  if (auto code = f::apply_failure_knobs("FAKE_BREW")) return *code;
  const fs::path cellar = f::fake_dir() / "brew" / "Cellar";
  if (args.size() == 3 && args[0] == "list" && args[1] == "--versions") {
    std::ifstream in(cellar / args[2]);
    if (!in) return 1;
    std::string version;
    std::getline(in, version);
    std::cout << args[2] << " " << version << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "uninstall") {
    std::error_code ec;
    if (!fs::remove(cellar / args[1], ec)) {
      std::cerr << "Error: No such keg: " << args[1] << "\n";
      return 1;
    }
    std::cout << "Uninstalling " << args[1] << "...\n";
    return 0;
  }
  if (args == std::vector<std::string>{"outdated", "--json=v2", "--formula", "jiv"} ||
      args == std::vector<std::string>{"upgrade", "jiv"}) {
    std::string installed;
    std::ifstream in(cellar / "jiv");
    std::getline(in, installed);
    const auto latest = f::knob("FAKE_BREW_LATEST");
    const bool outdated = in && latest && *latest != installed;
    if (args[0] == "outdated") {
      std::cout << "{\"formulae\":[";
      if (outdated)
        std::cout << "{\"name\":\"jiv\",\"installed_versions\":[\"" << installed << "\"],\"current_version\":\""
                  << *latest << "\",\"pinned\":false}";
      std::cout << "],\"casks\":[]}\n";
      return 0;
    }
    if (!in) {
      std::cerr << "Error: jiv not installed\n";
      return 1;
    }
    if (!outdated) {
      std::cerr << "Warning: jiv " << installed << " already installed\n";
      return 0;
    }
    std::ofstream(cellar / "jiv", std::ios::trunc) << *latest << "\n";
    std::cout << "==> Upgrading jiv\n  " << installed << " -> " << *latest << "\n";
    return 0;
  }
  std::cerr << "brew (stand-in): only list --versions, uninstall, outdated and upgrade of jiv are served\n";
  return 1;
}

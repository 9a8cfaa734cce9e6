// Stand-in for Homebrew's `brew`, with its installed formulae as the files of
// <fake_dir>/brew/Cellar/<formula>, each holding the installed version:
//   brew list --versions NAME   "NAME VERSION" when installed, else nothing with exit 1
//   brew uninstall NAME         removes the formula, "Uninstalling NAME..."; else
//                               "Error: No such keg: NAME" with exit 1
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
  std::cerr << "brew (stand-in): only list --versions and uninstall are served\n";
  return 1;
}

// Stand-in for `crontab`, backed by the file <fake_dir>/crontab instead of the
// account's own crontab, so no test ever edits the user's:
//   crontab -l   prints the file; without it "no crontab for {user}" on stderr, exit 1
//   crontab -    replaces the file with standard input
//   crontab -r   removes the file; without it "no crontab for {user}", exit 1
// Every call is logged (with its input for `-`).
// Knobs: FAKE_CRONTAB_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool from_stdin = args.size() == 1 && args[0] == "-";
  std::optional<std::string> input;
  if (from_stdin) input = f::read_stdin();
  f::log_call("crontab", args, input);
  if (auto code = f::apply_failure_knobs("FAKE_CRONTAB")) return *code;
  const fs::path file = f::fake_dir() / "crontab";
  const char* user = std::getenv("USER");
  auto none = [&] {
    std::cerr << "no crontab for " << (user ? user : "user") << "\n";
    return 1;
  };
  if (args.size() == 1 && args[0] == "-l") {
    std::ifstream in(file, std::ios::binary);
    if (!in) return none();
    std::cout << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return 0;
  }
  if (from_stdin) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *input;
    return 0;
  }
  if (args.size() == 1 && args[0] == "-r") {
    std::error_code ec;
    if (!fs::remove(file, ec)) return none();
    return 0;
  }
  std::cerr << "crontab (stand-in): usage: crontab -l | - | -r\n";
  return 1;
}

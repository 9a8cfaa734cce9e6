// Stand-in for the X11 `xclip`, backed by files in the test's directory instead
// of an X server's selections, so no test touches the desktop's clipboard:
//   xclip [-i] [-selection S]   reads standard input whole and keeps it as selection S
//   xclip -o [-selection S]     prints selection S; with none kept, exits 1 as xclip does
// S is "primary" (the default), "secondary" or "clipboard", or any prefix of one
// (xclip's own abbreviations: "c", "clip"). The selections live in
// <fake_dir>/xclip/<S>. Like xclip it needs an X display: with DISPLAY unset or
// empty it says "Error: Can't open display: (null)" and exits 1.
// Every call is logged (with its input when it read one).
// Knobs: FAKE_XCLIP_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> selection_named(const std::string& word) {
  if (word.empty()) return std::nullopt;
  for (const char* name : {"primary", "secondary", "clipboard"})
    if (std::string(name).rfind(word, 0) == 0) return std::string(name);
  return std::nullopt;
}

int usage(const std::string& why) {
  std::cerr << "xclip (stand-in): " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool out = false;
  std::string selection = "primary";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "-out") {
      out = true;
    } else if (args[i] == "-i" || args[i] == "-in") {
      out = false;
    } else if (args[i] == "-selection" || args[i] == "-sel") {
      if (i + 1 == args.size()) return usage("-selection needs a name");
      auto named = selection_named(args[++i]);
      if (!named) return usage("unknown selection " + args[i]);
      selection = *named;
    } else {
      return usage("unsupported option " + args[i]);
    }
  }
  // The display is opened before any input is read, as xclip does.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    f::log_call("xclip", args);
    std::cerr << "Error: Can't open display: (null)\n";
    return 1;
  }
  std::optional<std::string> input;
  if (!out) input = f::read_stdin();
  f::log_call("xclip", args, input);
  if (auto code = f::apply_failure_knobs("FAKE_XCLIP")) return *code;
  const fs::path file = f::fake_dir() / "xclip" / selection;
  if (out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return 1;
    std::cout << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return 0;
  }
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << *input;
  return 0;
}

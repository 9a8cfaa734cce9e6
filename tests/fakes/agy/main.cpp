// Stand-in for the agy command line in print mode: `-p <prompt>` answers plain
// text on stdout, "agy reply to: " and the prompt's last line, with no line end.
// `--version` prints "agy " and FAKE_AGY_VERSION (default 1.0.0); `--help` prints
// a usage text with its options, FAKE_AGY_HELP in place of it when set.
// Knobs (environment or knob files):
//   FAKE_AGY_PLUGIN_INSTALL_EXIT  `plugin install PATH` fails with that status
//   FAKE_AGY_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//   (a delay is a hang; a crash is a death by signal; garbage is the whole answer)
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("agy", args);
  if (auto code = f::apply_failure_knobs("FAKE_AGY")) return *code;
  if (args.size() == 1 && args[0] == "--version") {
    const char* v = std::getenv("FAKE_AGY_VERSION");
    std::cout << "agy " << (v ? v : "1.0.0") << "\n";
    return 0;
  }
  // `plugin install PATH`, as the plugin installation imports the live stage:
  // logged; FAKE_AGY_PLUGIN_INSTALL_EXIT fails it with that status.
  if (args.size() == 3 && args[0] == "plugin" && args[1] == "install") {
    if (auto code = f::knob("FAKE_AGY_PLUGIN_INSTALL_EXIT")) {
      std::cerr << "agy (stand-in): could not import " << args[2] << "\n";
      return std::atoi(code->c_str());
    }
    std::cout << "Imported plugin from " << args[2] << "\n";
    return 0;
  }
  // `plugin uninstall NAME`, as uninstall runs it: logged, answered as done.
  if (args.size() == 3 && args[0] == "plugin" && args[1] == "uninstall") {
    std::cout << "Uninstalled " << args[2] << "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    if (const char* help = std::getenv("FAKE_AGY_HELP")) {
      std::cout << help;
      return 0;
    }
    std::cout << "Usage: agy [options] [prompt]\n\n"
                 "Options:\n"
                 "  -p, --print            print one answer and exit\n"
                 "  --sandbox              run tools in the sandbox\n"
                 "  --include-dir <dir>\n"
                 "                         add a directory to the workspace\n"
                 "  --model <name>         the model (chosen by jiv)\n"
                 "  --yolo  accept every tool call\n"
                 "  --sandbox              listed twice\n"
                 "  -h, --help             show this help\n";
    return 0;
  }
  std::string prompt;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-p") prompt = args[i + 1];
  if (prompt.empty()) {
    std::cerr << "agy (stand-in): only print-mode turns are supported\n";
    return 2;
  }
  std::cerr << "agy (stand-in): one turn\n";
  std::cout << "agy reply to: " << prompt.substr(prompt.rfind('\n') + 1) << std::flush;
  return 0;
}

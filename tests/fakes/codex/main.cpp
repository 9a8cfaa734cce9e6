/*
 * Routes one command line to the part that plays it, the first match winning. The call is logged
 * before anything else, so calls that then fail are recorded too. Anything unmatched ends with
 * exit code 2.
 */
#include <iostream>
#include <string>
#include <vector>

#include "fakes/codex/codex_fake.h"
#include "fakes/fake_support.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jiv::fakes::log_call("codex", args);
  namespace c = jiv::fakes::codex;
  // Comes before the failure knobs, so the ones applied here never stop a daemon command.
  if (args.size() >= 2 && args[0] == "app-server" && args[1] == "daemon") return c::daemon_main(args);
  if (auto code = jiv::fakes::apply_failure_knobs("FAKE_CODEX")) return *code;
  if (args.empty()) return c::tui_main();
  // The interface on the shared daemon, as the interactive lanes start it.
  if (args.size() == 2 && args[0] == "--remote" && args[1] == "unix://") {
    if (c::daemon_running()) return c::tui_main();
    std::cerr << "Error: no app-server daemon answers at unix:// (start it with `codex app-server daemon start`)\n";
    return 1;
  }
  if (args[0] == "sandbox") return c::sandbox_main(args);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "codex-cli " << c::cli_version() << "\n";
    return 0;
  }
  if (args.size() >= 2 && args[0] == "plugin" && args[1] == "list") return c::plugin_list_main();
  // The plugin removals uninstall runs: logged, and answered as done (the failure knobs fail them).
  if (args.size() == 3 && args[0] == "plugin" && args[1] == "remove") {
    std::cout << "Removed " << args[2] << "\n";
    return 0;
  }
  if (args.size() == 4 && args[0] == "plugin" && args[1] == "marketplace" && args[2] == "remove") {
    std::cout << "Removed marketplace " << args[3] << "\n";
    return 0;
  }
  // Options may precede exec, as in "-c k=v exec -- hi", so every word up to "--" is tried.
  // Stopping there keeps an "exec" inside the trailing text from being taken as the command.
  for (const auto& a : args) {
    if (a == "exec") return c::exec_main(args);
    if (a == "--") break;
  }
  std::cerr << "codex (stand-in): no such command\n";
  return 2;
}

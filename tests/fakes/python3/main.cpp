// Stand-in for the Python interpreter of a front-end tree (a test links or copies
// it to `cli/.venv/bin/python3`; it is built as venv/python3 beside the other
// stand-ins, off their PATH), for the front-end modules the end of a session
// runs. No real interpreter runs. Every call is logged under the path it was started as
// (so a test sees which tree's interpreter ran), with its arguments from "-m" on;
// JIV_FAKE_LOG_ENV=PYTHONPATH adds the sources it was given.
//   -m jiv.cost._session_cost --json <key>
//                         prints FAKE_PYTHON_COST_JSON, else {"cost_usd": 1.5}, exit 0
//   -m jiv.cost._register <manifest> <key> --termination-reason <r> [--cost-json <j>]
//   -m jiv.verify_advise <flags>, -m jiv.cli do plan validate <plan>
//                         exit 0
//   -m <any other module> "No module named <module>" on stderr, exit 1
// Knobs (environment or knob files), per module, named after its last part
// without a leading "_" (SESSION_COST, REGISTER, VERIFY_ADVISE, CLI):
//   FAKE_PYTHON_<MODULE>_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE
//                         the shared failure knobs (a register's exit status and stderr)
//   FAKE_PYTHON_HANG=<module> (or "all")
//                         the call never exits: it leaves a grandchild in its process
//                         group that never exits either, and appends both pids to
//                         <fake_dir>/python3-hang.pids before it waits
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

namespace {

std::string knob_tag(const std::string& module) {
  std::string last = module.substr(module.rfind('.') == std::string::npos ? 0 : module.rfind('.') + 1);
  while (!last.empty() && last.front() == '_') last.erase(0, 1);
  for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return last;
}

[[noreturn]] void hang() {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  std::ofstream(f::fake_dir() / "python3-hang.pids", std::ios::app) << ::getpid() << "\n"
                                                                    << child << "\n"
                                                                    << std::flush;
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call(argv[0], args);
  if (args.size() < 2 || args[0] != "-m") {
    std::cerr << "python3 (stand-in): only -m <module> is supported\n";
    return 2;
  }
  const std::string& module = args[1];
  if (auto which = f::knob("FAKE_PYTHON_HANG"); which && (*which == module || *which == "all")) hang();
  if (auto code = f::apply_failure_knobs("FAKE_PYTHON_" + knob_tag(module))) return *code;
  if (module == "jiv.cost._session_cost") {
    std::cout << f::knob("FAKE_PYTHON_COST_JSON").value_or(R"({"cost_usd": 1.5})") << "\n" << std::flush;
    return 0;
  }
  if (module == "jiv.cost._register" || module == "jiv.verify_advise" || module == "jiv.cli") return 0;
  std::cerr << "No module named " << module << "\n";
  return 1;
}

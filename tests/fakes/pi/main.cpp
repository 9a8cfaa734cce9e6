// Stand-in for the pi agent's interactive command line: logs its argv and the
// directory it was started in (calls.jsonl, as every stand-in does) and exits.
// A resume execs it from the search path, so tests put the stand-ins' directory
// first on PATH.
// Knobs (environment or knob files):
//   FAKE_PI_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//   FAKE_PI_HOLD_MS       stays running this long after the resume, echoing each
//                         line typed on its terminal as "pi heard: LINE", as the
//                         interactive session a pane keeper hosts does
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("pi", args);
  if (auto code = f::apply_failure_knobs("FAKE_PI")) return *code;
  std::cerr << "pi (stand-in): session resumed\n";
  if (long hold = f::knob_ms("FAKE_PI_HOLD_MS", 0); hold > 0) {
    // The echo runs beside the hold, so the session ends when the hold does
    // whether or not anything is typed.
    std::thread([] {
      for (std::string line; std::getline(std::cin, line);) std::cout << "pi heard: " << line << std::endl;
    }).detach();
    f::sleep_ms(hold);
  }
  return 0;
}

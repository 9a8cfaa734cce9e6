// Stand-in for the grok command line, as far as the plugin installation asks
// it: `inspect --json` prints <fake_dir>/answers/grok-inspect (the JSON the test
// wrote, its `plugins` array among it) and exits 0; with no answer written it
// says so on stderr and exits 1. Every call is logged with its argv and the
// environment keys JIV_FAKE_LOG_ENV names (so a test sees GROK_SESSION_ID was
// taken away).
// Knobs (environment or knob files):
//   FAKE_GROK_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//   (a delay is a hang; a crash is a death by signal; garbage is the whole answer)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("grok", args);
  if (auto code = f::apply_failure_knobs("FAKE_GROK")) return *code;
  if (args == std::vector<std::string>{"inspect", "--json"}) {
    std::ifstream in(f::fake_dir() / "answers" / "grok-inspect", std::ios::binary);
    if (!in) {
      std::cerr << "grok (stand-in): no answers/grok-inspect written\n";
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::cout << ss.str() << std::flush;
    return 0;
  }
  std::cerr << "grok (stand-in): only `inspect --json` is supported\n";
  return 2;
}

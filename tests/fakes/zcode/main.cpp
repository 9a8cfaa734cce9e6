// Stand-in for the zcode command line in headless mode: `--prompt=<text> --mode
// <mode> --output-format stream-json [--resume <id>]` prints stream-json lines:
// one carrying the session id (a new one, or the resumed one), then a "result"
// line with "zcode reply to: " and the prompt.
// Knobs (environment or knob files):
//   FAKE_ZCODE_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//   (a delay is a hang; garbage is the whole of stdout, exit 0)
//   FAKE_ZCODE_FILLER_KB   that many KiB of filler lines after the session line
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("zcode", args);
  if (auto code = f::apply_failure_knobs("FAKE_ZCODE")) return *code;
  std::string prompt, sid;
  bool stream = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--prompt=", 0) == 0) prompt = args[i].substr(9);
    if (args[i] == "--output-format" && i + 1 < args.size()) stream = args[i + 1] == "stream-json";
    if (args[i] == "--resume" && i + 1 < args.size()) sid = args[i + 1];
  }
  if (!stream) {
    std::cerr << "zcode (stand-in): only stream-json turns are supported\n";
    return 2;
  }
  if (sid.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "sess_%08x-0000-4000-8000-%012lx", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long>(::getpid()));
    sid = buf;
  }
  std::cout << nlohmann::json({{"type", "system"}, {"sessionId", sid}}).dump() << "\n";
  if (auto kb = f::knob("FAKE_ZCODE_FILLER_KB")) {
    const std::string line = nlohmann::json({{"type", "text"}, {"text", std::string(1000, 'x')}}).dump() + "\n";
    for (long i = 0, n = std::stol(*kb); i < n; ++i) std::cout << line;
  }
  std::cout << nlohmann::json({{"type", "result"}, {"response", "zcode reply to: " + prompt}}).dump() << "\n";
  return 0;
}

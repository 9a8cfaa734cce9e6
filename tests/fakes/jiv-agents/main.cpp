// Stand-in for the `jiv-agents` program, for the verbs the mux server runs
// through JIV_AGENTS_BIN. Every call is logged (argv, the environment keys asked
// for, and standard input when the verb reads it).
//   launch-workdir        reads the JSON payload from standard input; prints
//                         <fake_dir>/answers/launch-workdir when it exists, else
//                         {"workdir":<the payload's recorded_cwd>}; the shared
//                         failure knobs under FAKE_JIV_AGENTS (exit with stderr,
//                         garbage), FAKE_JIV_AGENTS_HANG makes it never exit
//   digest                prints {"lines": FAKE_DIGEST_LINES} (a JSON array;
//                         default one line), for the mux client's reattach
//                         digest; the shared failure knobs under FAKE_DIGEST
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

namespace {

std::optional<std::string> fixture(const std::string& name) {
  std::ifstream in(f::fake_dir() / "answers" / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string verb = args.empty() ? "" : args[0];
  const bool reads_input = verb == "launch-workdir";
  const std::optional<std::string> input = reads_input ? std::optional<std::string>(f::read_stdin()) : std::nullopt;
  f::log_call("jiv-agents", args, input);
  if (verb == "digest") {
    if (auto ended = f::apply_failure_knobs("FAKE_DIGEST")) return *ended;
    const std::string lines = f::knob("FAKE_DIGEST_LINES").value_or("[\"2 agents finished\"]");
    std::cout << "{\"lines\": " << lines << "}\n";
    return 0;
  }
  if (f::knob("FAKE_JIV_AGENTS_HANG"))
    for (;;) f::sleep_ms(1000);
  if (auto code = f::apply_failure_knobs("FAKE_JIV_AGENTS")) return *code;
  if (verb == "launch-workdir") {
    if (auto answer = fixture("launch-workdir")) {
      std::cout << *answer << std::flush;
      return 0;
    }
    const auto payload = nlohmann::json::parse(*input, nullptr, false);
    if (!payload.is_object() || !payload.contains("recorded_cwd")) {
      std::cerr << "launch-workdir: unreadable payload\n";
      return 1;
    }
    std::cout << nlohmann::json{{"workdir", payload["recorded_cwd"]}}.dump() << "\n";
    return 0;
  }
  std::cerr << "jiv-agents (stand-in): unsupported verb\n";
  return 2;
}

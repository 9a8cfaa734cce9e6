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
//   stop NAME, rm NAME, rename NAME --name NEW
//                         the mux's agent verbs: print <fake_dir>/answers/<verb>.out
//                         on stdout and <verb>.err on stderr when they exist, and
//                         exit with the number in <verb>.exit (0 without one); the
//                         knob FAKE_AGENTS_HANG_<VERB> (STOP, RM, RENAME, REAP) makes
//                         the verb never exit, and FAKE_AGENTS_GATE=PATH makes it
//                         wait until PATH exists before it answers
//   reap --json --no-mux  the same files under "reap"; the knob FAKE_AGENTS_REAP_SLOW
//                         writes "reap: scan a", "reap: scan b" and "reap: removed 1"
//                         on stderr, then never exits
//   intel --session S --windows --write D
//                         the lead eval fold: creates D and writes D/fold.md, prints
//                         <fake_dir>/answers/intel.S.err on stderr when it exists and
//                         exits with the number in intel.S.exit (0 without one); the
//                         knob FAKE_INTEL_HANG=S makes the fold of S never exit
#include <cctype>
#include <cstdlib>
#include <filesystem>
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

void hang() {
  for (;;) f::sleep_ms(1000);
}

// A verb of the mux's sideline, scripted by its answer files.
int agent_verb(const std::string& verb) {
  std::string upper;
  for (char c : verb) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (f::knob("FAKE_AGENTS_HANG_" + upper)) hang();
  if (auto gate = f::knob("FAKE_AGENTS_GATE"))
    while (!std::filesystem::exists(*gate)) f::sleep_ms(10);
  if (verb == "reap" && f::knob("FAKE_AGENTS_REAP_SLOW")) {
    std::cerr << "reap: scan a\nreap: scan b\nreap: removed 1\n" << std::flush;
    hang();
  }
  if (auto out = fixture(verb + ".out")) std::cout << *out << std::flush;
  if (auto err = fixture(verb + ".err")) std::cerr << *err << std::flush;
  const auto code = fixture(verb + ".exit");
  return code ? std::atoi(code->c_str()) : 0;
}

// The lead eval fold of one session, scripted per session.
int intel(const std::vector<std::string>& args) {
  std::string session, dir;
  bool windows = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--session" && i + 1 < args.size()) session = args[++i];
    else if (args[i] == "--write" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--windows") windows = true;
  }
  if (session.empty() || dir.empty() || !windows) {
    std::cerr << "intel: expected --session S --windows --write D\n";
    return 2;
  }
  if (f::knob("FAKE_INTEL_HANG") == session) hang();
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / "fold.md") << "# Lead eval\n";
  if (auto err = fixture("intel." + session + ".err")) std::cerr << *err << std::flush;
  const auto code = fixture("intel." + session + ".exit");
  return code ? std::atoi(code->c_str()) : 0;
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
  if (verb == "stop" || verb == "rm" || verb == "rename" || verb == "reap") return agent_verb(verb);
  if (verb == "intel") return intel(args);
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

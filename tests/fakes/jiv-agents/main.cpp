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
//   plugin-install ...    the harness plugin installs the auto-wire asks for, each form
//                         answered from answers/plugin-install-<form>.out/.err/.exit:
//                           --installed --json opencode          form opencode-installed
//                           --json opencode                      form opencode
//                           pi --status --extension-src P --json form pi-status
//                           pi --extension-src P --json          form pi
//                           agy --hooks-status --hooks-file F --json
//                                                                form agy-hooks-status
//                           agy --hooks --adapter A --hooks-file F [--promote R] [--guard G] --json
//                                                                form agy-hooks
//                         a form without an answer exits 1 naming it; any other shape
//                         exits 2 with the usage line
//   status                answers/status.out (and status.err on stderr, exiting with the
//                         number in status.exit, 0 without one), else "capacity: live 0" with
//                         " budget max_live N" when FAKE_AGENTS_MAX_LIVE is N
//   reap --json --no-mux  the same files under "reap"; the knob FAKE_AGENTS_REAP_SLOW
//                         writes "reap: scan a", "reap: scan b" and "reap: removed 1"
//                         on stderr, then never exits
//   intel --session S --windows --write D
//                         the lead eval fold: creates D and writes D/fold.md, prints
//                         <fake_dir>/answers/intel.S.err on stderr when it exists and
//                         exits with the number in intel.S.exit (0 without one); the
//                         knob FAKE_INTEL_HANG=S makes the fold of S never exit
//   claim sweep --json    the claim sweep: prints <fake_dir>/answers/claim-sweep when it
//                         exists, else {"claims":[]}; the shared failure knobs under
//                         FAKE_CLAIM_SWEEP (_DELAY_MS makes it slow, _EXIT fails it)
//   claim birth           the first-check owner: reads the birth request from
//                         standard input and refuses (exit 9) any but the compact
//                         object with a string journal, event_id and envelope, in
//                         that order; then the shared failure knobs under
//                         FAKE_CLAIM_BIRTH (_EXIT refuses the birth), and
//                         FAKE_CLAIM_BIRTH_HANG makes it never exit
//   backlog get           the tracker's snapshot door: reads its request from standard
//                         input and refuses (exit 2) any but the snapshot request; prints
//                         <fake_dir>/answers/backlog-get when it exists, else
//                         {"entries":[]}; the shared failure knobs under FAKE_BACKLOG_GET
//   needs --items --json, needs --since-epoch S --json, needs <answer, archive or clear words>
//                         the needs listings and doors, by form ITEMS, FOLD and DOOR: the shared
//                         failure knobs under FAKE_NEEDS_<FORM>, else <fake_dir>/answers/needs-<form>.out
//                         (form in lower case) printed as it stands, nothing without it, exit 0
//   source-pin resolve <words>
//                         the update's source pin: prints <fake_dir>/answers/source-pin-resolve
//                         as it stands (an object with decision, path, warning, refusal,
//                         guidance), else a refusal naming no source; the shared failure
//                         knobs under FAKE_SOURCE_PIN_RESOLVE, FAKE_SOURCE_PIN_RESOLVE_HANG
//                         makes it never exit
//   source-pin record --cache C --companion J
//                         reads the answer on standard input (logged with the call); refuses
//                         (exit 1) one that is not an object or has no string path; else
//                         writes J (the answer with schema 1 and recorded_at) and C (the
//                         path and a newline) and prints {"recorded": true}; the shared
//                         failure knobs under FAKE_SOURCE_PIN_RECORD (checked first), and
//                         FAKE_SOURCE_PIN_RECORD_HANG
//   plugin-install --restage --source P
//                         the update's restage of the plugin tree: logged, exit
//                         FAKE_PLUGIN_RESTAGE_EXIT (0 by default)
//   component-verdict --bindir B --expected R --agents-dir A [--include-mux] [--attempted]
//                         the update's verdict of the installed programs: refuses (exit 2)
//                         any other shape; prints <fake_dir>/answers/component-verdict as it
//                         stands (answers/component-verdict-attempted instead under
//                         --attempted, when it exists), else {"components": [],
//                         "converged": true}; the shared
//                         failure knobs under FAKE_COMPONENT_VERDICT, and
//                         FAKE_COMPONENT_VERDICT_HANG makes it never exit
//   version --json        with <fake_dir>/answers/version.out, that text (exit 0); without
//                         it the verb goes on as any other verb
//   any other verb        with FAKE_JIV_AGENTS_REAL naming the real program, handed to it
//                         as it stands (exec), so a test mixes the stand-in's verbs with
//                         the real ones; without it, exit 2
//   state path questions  the questions directory: the shared failure knobs under FAKE_STATE_PATH,
//                         else <fake_dir>/answers/state-path-questions printed as it stands, exit 0
#include <unistd.h>

#include <algorithm>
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

// The form of a `plugin-install` call, by the exact shapes the auto-wire
// sends; nothing for any other shape.
std::optional<std::string> plugin_form(const std::vector<std::string>& a) {
  using W = std::vector<std::string>;
  auto shaped = [&](const W& head, const W& tail) {
    if (a.size() < head.size() + tail.size()) return false;
    return std::equal(head.begin(), head.end(), a.begin()) && std::equal(tail.rbegin(), tail.rend(), a.rbegin());
  };
  if (a == W{"plugin-install", "--installed", "--json", "opencode"}) return "opencode-installed";
  if (a == W{"plugin-install", "--json", "opencode"}) return "opencode";
  if (a.size() == 6 && shaped({"plugin-install", "pi", "--status", "--extension-src"}, {"--json"})) return "pi-status";
  if (a.size() == 5 && shaped({"plugin-install", "pi", "--extension-src"}, {"--json"})) return "pi";
  if (a.size() == 6 && shaped({"plugin-install", "agy", "--hooks-status", "--hooks-file"}, {"--json"}))
    return "agy-hooks-status";
  if (a.size() >= 8 && shaped({"plugin-install", "agy", "--hooks", "--adapter"}, {"--json"}) && a[5] == "--hooks-file") {
    // After the hooks file: the optional --promote, then the optional --guard, each with its path.
    std::size_t i = 7;
    if (i + 1 < a.size() && a[i] == "--promote") i += 2;
    if (i + 1 < a.size() && a[i] == "--guard") i += 2;
    if (i == a.size() - 1) return "agy-hooks";
  }
  return std::nullopt;
}

int plugin_install(const std::vector<std::string>& args) {
  auto form = plugin_form(args);
  if (!form) {
    std::cerr << "usage: jiv-agents plugin-install [--installed] [--json] <opencode|pi|agy> [options]\n";
    return 2;
  }
  const std::string name = "plugin-install-" + *form;
  auto out = fixture(name + ".out"), err = fixture(name + ".err"), code = fixture(name + ".exit");
  if (!out && !err && !code) {
    std::cerr << "jiv-agents (stand-in): no answer for plugin-install " << *form << "\n";
    return 1;
  }
  if (out) std::cout << *out << std::flush;
  if (err) std::cerr << *err << std::flush;
  return code ? std::atoi(code->c_str()) : 0;
}

// The birth hand-off: only its exact request shape is accepted.
int claim_birth(const std::string& input) {
  const auto req = nlohmann::ordered_json::parse(input, nullptr, false);
  bool shaped = req.is_object() && req.size() == 3 && req.dump() == input;
  const char* keys[] = {"journal", "event_id", "envelope"};
  std::size_t i = 0;
  if (shaped)
    for (const auto& [k, v] : req.items()) shaped = shaped && k == keys[i++] && v.is_string();
  if (!shaped) {
    std::cerr << "claim birth: not a birth request\n";
    return 9;
  }
  if (f::knob("FAKE_CLAIM_BIRTH_HANG")) hang();
  if (auto ended = f::apply_failure_knobs("FAKE_CLAIM_BIRTH")) return *ended;
  return 0;
}

// The verdict of the installed programs, in the exact shape the update sends.
int component_verdict(const std::vector<std::string>& args) {
  bool shaped = args.size() >= 7 && args[1] == "--bindir" && args[3] == "--expected" && args[5] == "--agents-dir";
  std::size_t i = 7;
  if (shaped && i < args.size() && args[i] == "--include-mux") ++i;
  if (shaped && i < args.size() && args[i] == "--attempted") ++i;
  if (!shaped || i != args.size()) {
    std::cerr << "usage: jiv-agents component-verdict --bindir B --expected R --agents-dir A [--include-mux] "
                 "[--attempted]\n";
    return 2;
  }
  if (f::knob("FAKE_COMPONENT_VERDICT_HANG")) hang();
  if (auto ended = f::apply_failure_knobs("FAKE_COMPONENT_VERDICT")) return *ended;
  auto answer = std::find(args.begin(), args.end(), "--attempted") != args.end()
                    ? fixture("component-verdict-attempted")
                    : std::nullopt;
  if (!answer) answer = fixture("component-verdict");
  std::cout << answer.value_or(R"({"components": [], "converged": true})") << std::flush;
  return 0;
}

}  // namespace

// The needs verb's three forms, each answered from its own fixture and knobs.
int needs(const std::vector<std::string>& args) {
  std::string form = "DOOR";
  if (args == std::vector<std::string>{"needs", "--items", "--json"}) form = "ITEMS";
  else if (args.size() == 4 && args[1] == "--since-epoch" && args[3] == "--json") form = "FOLD";
  if (auto ended = f::apply_failure_knobs("FAKE_NEEDS_" + form)) return *ended;
  std::string lower = form;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::cout << fixture("needs-" + lower + ".out").value_or("") << std::flush;
  return 0;
}

// The source pin's two verbs the update runs.
int source_pin(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "resolve") {
    if (f::knob("FAKE_SOURCE_PIN_RESOLVE_HANG")) hang();
    if (auto ended = f::apply_failure_knobs("FAKE_SOURCE_PIN_RESOLVE")) return *ended;
    std::cout << fixture("source-pin-resolve")
                     .value_or(R"({"decision": "refuse", "refusal": "no source checkout found", "origin": "no_source"})")
              << std::flush;
    return 0;
  }
  if (sub == "record") {
    if (f::knob("FAKE_SOURCE_PIN_RECORD_HANG")) hang();
    if (auto ended = f::apply_failure_knobs("FAKE_SOURCE_PIN_RECORD")) return *ended;
    std::string cache, companion;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "--cache") cache = args[i + 1];
      else if (args[i] == "--companion") companion = args[i + 1];
    }
    if (cache.empty() || companion.empty()) {
      std::cerr << "source-pin record: --cache and --companion are required\n";
      return 2;
    }
    auto answer = nlohmann::ordered_json::parse(input.value_or(""), nullptr, false);
    if (!answer.is_object()) {
      std::cerr << "stdin JSON is not an object\n";
      return 1;
    }
    if (!answer.contains("path") || !answer["path"].is_string()) {
      std::cerr << "the answer carries no usable path\n";
      return 1;
    }
    answer["schema"] = 1;
    answer["recorded_at"] = "2026-01-01T00:00:00Z";
    std::filesystem::create_directories(std::filesystem::path(companion).parent_path());
    std::ofstream(companion) << answer.dump(2) << "\n";
    std::ofstream(cache) << answer["path"].get<std::string>() << "\n";
    std::cout << "{\"recorded\": true}\n";
    return 0;
  }
  std::cerr << "source-pin: unknown subcommand\n";
  return 2;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string verb = args.empty() ? "" : args[0];
  const bool reads_input = verb == "launch-workdir" || (verb == "backlog" && args.size() == 2 && args[1] == "get") ||
                           args == std::vector<std::string>{"claim", "birth"} ||
                           (verb == "source-pin" && args.size() > 1 && args[1] == "record");
  const std::optional<std::string> input = reads_input ? std::optional<std::string>(f::read_stdin()) : std::nullopt;
  f::log_call("jiv-agents", args, input);
  if (verb == "source-pin") return source_pin(args, input);
  if (args.size() == 4 && verb == "plugin-install" && args[1] == "--restage" && args[2] == "--source") {
    const auto code = f::knob("FAKE_PLUGIN_RESTAGE_EXIT");
    return code ? std::atoi(code->c_str()) : 0;
  }
  if (verb == "plugin-install") return plugin_install(args);
  if (verb == "digest") {
    if (auto ended = f::apply_failure_knobs("FAKE_DIGEST")) return *ended;
    const std::string lines = f::knob("FAKE_DIGEST_LINES").value_or("[\"2 agents finished\"]");
    std::cout << "{\"lines\": " << lines << "}\n";
    return 0;
  }
  if (verb == "needs") return needs(args);
  if (verb == "component-verdict") return component_verdict(args);
  if (args == std::vector<std::string>{"version", "--json"})
    if (auto answer = fixture("version.out")) {
      std::cout << *answer << std::flush;
      return 0;
    }
  if (args == std::vector<std::string>{"state", "path", "questions"}) {
    if (auto ended = f::apply_failure_knobs("FAKE_STATE_PATH")) return *ended;
    std::cout << fixture("state-path-questions").value_or("") << std::flush;
    return 0;
  }
  if (verb == "stop" || verb == "rm" || verb == "rename" || verb == "reap") return agent_verb(verb);
  if (verb == "intel") return intel(args);
  if (args == std::vector<std::string>{"claim", "sweep", "--json"}) {
    if (auto ended = f::apply_failure_knobs("FAKE_CLAIM_SWEEP")) return *ended;
    std::cout << fixture("claim-sweep").value_or("{\"claims\":[]}") << std::flush;
    return 0;
  }
  if (args == std::vector<std::string>{"claim", "birth"}) return claim_birth(*input);
  if (args == std::vector<std::string>{"backlog", "get"}) {
    if (*input != R"({"tracker":"snapshot","stale_ok":true})") {
      std::cerr << "backlog get: not the snapshot request\n";
      return 2;
    }
    if (auto ended = f::apply_failure_knobs("FAKE_BACKLOG_GET")) return *ended;
    std::cout << fixture("backlog-get").value_or("{\"entries\":[]}") << std::flush;
    return 0;
  }
  if (f::knob("FAKE_JIV_AGENTS_HANG"))
    for (;;) f::sleep_ms(1000);
  if (auto code = f::apply_failure_knobs("FAKE_JIV_AGENTS")) return *code;
  if (verb == "status") {
    // The fleet's status as setup reads its capacity line: answers/status.out
    // as it stands, else the line with the band FAKE_AGENTS_MAX_LIVE names, or
    // without a band when no sample was taken.
    if (auto answer = fixture("status.out")) {
      std::cout << *answer << std::flush;
      if (auto err = fixture("status.err")) std::cerr << *err << std::flush;
      const auto code = fixture("status.exit");
      return code ? std::atoi(code->c_str()) : 0;
    }
    const auto band = f::knob("FAKE_AGENTS_MAX_LIVE");
    std::cout << "capacity: live 0" << (band ? " budget max_live " + *band : std::string()) << "\n";
    return 0;
  }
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
  if (auto real = f::knob("FAKE_JIV_AGENTS_REAL")) {
    std::vector<char*> words = {real->data()};
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    words.push_back(nullptr);
    ::execv(real->c_str(), words.data());
    std::cerr << "jiv-agents (stand-in): cannot run " << *real << "\n";
    return 127;
  }
  std::cerr << "jiv-agents (stand-in): unsupported verb\n";
  return 2;
}

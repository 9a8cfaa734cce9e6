// Stand-in for the outside front end (`jiv-py`, and `jiv` where it hands verbs
// on), for the verbs the daemon runs:
//   agents codex-session-for-pid <pid>   "session_id=<id>" from <fake_dir>/codex-sessions/<pid>, else
//                                        the process's own JIV_HARNESS_SESSION_ID when its harness is codex
//   agents stale-escalate --json         one JSON line over the stale items <fake_dir>/stale/* (each file
//                                        holds its age in hours); the escalation is appended to escalations.jsonl
//   agents workspace worktree cleanup --merged [--apply]
//                                        the merged worktrees are the directories under <cwd>/worktrees holding a
//                                        MERGED file (DIRTY: left alone); --apply moves them to <cwd>/archived
//   agents mail hold-release --handle <h>  appends <h> to <fake_dir>/released-holds.txt
//   agents mail send <to> <payload> --raw  accepted ("queued (durable)"; the call log shows what arrived)
//   agents spawn <words>                 the hand-over of a spawn: taken (the call log shows what arrived)
//   agents team|role|lead|team-fold|team-orphans <words>
//                                        the org views the `agents org` aliases reach: one line naming the verb
//   agents mail pane-prepare [--session-id <s> --pane <n> [--style-exception <r>]]
//                                        the text a pane send types: the payload read from stdin (logged with
//                                        the call), wrapped in a <jiv_mail> envelope naming the session and pane
//                                        it was given (and JIV_MAIL_FENCE=1 as fence="1"); the failure knobs
//                                        make it exit with a status (3 with an empty stderr) or hang
//   -c <program>                         a program run by the interpreter (the retro hook): logged with
//                                        the stdin it was given, exit 0 (the failure knobs apply). The
//                                        setup snippets are told by the names they import and answered
//                                        from <fake_dir>/answers/py-<codex|pi|agy>.out (printed as it
//                                        stands; .exit for the status); without that file the module
//                                        is missing, as on a machine whose front end lacks it: exit 1
//                                        with Python's ModuleNotFoundError line
//   config set <key> <value> [--local]   the configuration write: "<key> <value> local|global" appended to
//                                        <fake_dir>/config-set.txt (the failure knobs make it fail instead)
//   backlog <verb> <words>               any backlog verb the router hands on: logged, after
//                                        FAKE_JIV_PY_DELAY_MS one line naming the verb on stdout (or
//                                        FAKE_JIV_PY_STDOUT; FAKE_JIV_PY_STDERR on stderr), exit
//                                        FAKE_JIV_PY_EXIT (0 by default)
//   agents yard --json                   the yard's citizens payload: <fake_dir>/answers/yard.json printed as it
//                                        stands (nothing at all when the file is missing)
//   inbox outstanding --json            the outstanding document: <fake_dir>/answers/outstanding.json printed as
//                                        it stands (nothing at all when the file is missing)
//   agents distress-verdicts --sessions <json>
//                                        the watchdog's verdicts: the list is logged with the call; the map of
//                                        <fake_dir>/answers/distress-verdicts.json printed as it stands, else {}
//   whoami --json                        the caller's identity with its keys nested as the front end nests
//                                        them: a short alias (FAKE_JIV_PY_WHOAMI_ALIAS) at the top and the full
//                                        id (FAKE_JIV_PY_WHOAMI_UUID) under session.raw.claude_session_uuid
//   agents mail hold --status | --for N  the caller's mail hold, kept in <fake_dir>/mail-hold as the epoch
//                                        second it lifts: --status prints "mail hold: held, lifts in ~Ss" or
//                                        "mail hold: no hold - mail is delivered" (FAKE_JIV_PY_HOLD_STATUS
//                                        prints instead); --for arms it for N minutes
//   mail-hold --session <id> --off       the release of a session's hold: the file removed, "released <id>"
//                                        (--for and --off first wait, up to a minute, for the file
//                                        FAKE_JIV_PY_HOLD_GATE names when that is set: a test acts in between)
//   do pr watch refresh, backlog groom --refresh-agent, config plugin install codex --force
//                                        the update's post-install refreshes: logged, exit
//                                        FAKE_JIV_PY_PR_WATCH_REFRESH_EXIT, FAKE_JIV_PY_GROOM_REFRESH_EXIT and
//                                        FAKE_JIV_PY_CODEX_REFRESH_EXIT (0 by default)
// Knobs: FAKE_JIV_PY_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE (shared failure knobs).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string environ_of(const std::string& pid, const std::string& name) {
  std::string env = slurp("/proc/" + pid + "/environ");
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\0', at);
    std::string entry = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

int codex_session_for_pid(const std::string& pid) {
  std::string id = trimmed(slurp(f::fake_dir() / "codex-sessions" / pid));
  if (id.empty() && environ_of(pid, "JIV_HARNESS_NAME") == "codex") id = environ_of(pid, "JIV_HARNESS_SESSION_ID");
  if (id.empty()) {
    std::cerr << "no Codex session runs in process " << pid << "\n";
    return 1;
  }
  std::cout << "pid=" << pid << "\nsession_id=" << id << "\n";
  return 0;
}

int stale_escalate() {
  long count = 0, oldest = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(f::fake_dir() / "stale", ec)) {
    ++count;
    oldest = std::max(oldest, std::stol("0" + trimmed(slurp(e.path()))));
  }
  nlohmann::ordered_json out = {
      {"stale_count", count}, {"oldest_h", oldest}, {"outcome", count ? "escalated" : "nothing-stale"}};
  if (count) std::ofstream(f::fake_dir() / "escalations.jsonl", std::ios::app) << out.dump() << "\n";
  std::cout << out.dump() << "\n";
  return 0;
}

int worktree_cleanup(bool apply) {
  long eligible = 0, kept = 0, dirty = 0, enumerated = 0;
  std::error_code ec;
  std::vector<fs::path> merged;
  for (const auto& e : fs::directory_iterator(fs::current_path() / "worktrees", ec)) {
    if (!e.is_directory()) continue;
    ++enumerated;
    if (fs::exists(e.path() / "DIRTY"))
      ++dirty;
    else if (fs::exists(e.path() / "MERGED"))
      merged.push_back(e.path()), ++eligible;
    else
      ++kept;
  }
  if (apply) {
    fs::create_directories(fs::current_path() / "archived");
    for (const auto& p : merged) fs::rename(p, fs::current_path() / "archived" / p.filename());
  }
  std::cout << "worktrees under " << fs::current_path().string() << "\n"
            << "Summary: " << eligible << (apply ? " archived, " : " would archive, ") << kept << " kept (not merged), "
            << dirty << " dirty; enumerated " << enumerated << ", judged " << eligible + kept + dirty << "\n";
  return 0;
}

// The whole seconds since the epoch.
long long epoch_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int whoami() {
  nlohmann::ordered_json out = {
      {"harness_session_id", f::knob("FAKE_JIV_PY_WHOAMI_ALIAS").value_or("fake-alias")},
      {"session",
       {{"raw", {{"claude_session_uuid", f::knob("FAKE_JIV_PY_WHOAMI_UUID")
                                               .value_or("6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f")}}}}}};
  std::cout << out.dump() << "\n";
  return 0;
}

// A hold change waits for the test's gate file, so the test can change the
// breaker while the caller is between its read and its write.
void wait_for_gate() {
  if (auto gate = f::knob("FAKE_JIV_PY_HOLD_GATE"))
    for (int i = 0; i < 6000 && !fs::exists(*gate); ++i) f::sleep_ms(10);
}

int mail_hold(const std::vector<std::string>& args) {
  const fs::path held = f::fake_dir() / "mail-hold";
  if (args.size() == 4 && args[3] == "--status") {
    if (auto line = f::knob("FAKE_JIV_PY_HOLD_STATUS")) {
      std::cout << *line << "\n";
      return 0;
    }
    const std::string until = trimmed(slurp(held));
    const long long left = until.empty() ? 0 : std::stoll(until) - epoch_now();
    if (left > 0)
      std::cout << "mail hold: held, lifts in ~" << left << "s\n";
    else
      std::cout << "mail hold: no hold - mail is delivered\n";
    return 0;
  }
  if (args.size() == 5 && args[3] == "--for") {
    wait_for_gate();
    const long long minutes = std::stoll(args[4]);
    std::ofstream(held, std::ios::trunc) << epoch_now() + minutes * 60 << "\n";
    std::cout << "mail held for " << minutes << " minutes\n";
    return 0;
  }
  std::cerr << "jiv-py (stand-in): mail hold needs --status or --for N\n";
  return 2;
}

}  // namespace

namespace {

// The setup snippets of the auto-wire, told apart by what they import: the
// Codex plugin's converge, the pi extension's source and the agy adapters.
int setup_snippet(const std::string& program) {
  const char* name = program.find("codex_plugin") != std::string::npos             ? "codex"
                     : program.find("_pi_extension_src") != std::string::npos      ? "pi"
                     : program.find("_agy_adapter_path") != std::string::npos      ? "agy"
                                                                                    : nullptr;
  if (!name) return 0;
  const fs::path answers = f::fake_dir() / "answers";
  std::ifstream out(answers / (std::string("py-") + name + ".out"), std::ios::binary);
  if (!out) {
    std::cerr << "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
                 "ModuleNotFoundError: No module named 'jiv.setup'\n";
    return 1;
  }
  std::cout << std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>()) << std::flush;
  std::ifstream code(answers / (std::string("py-") + name + ".exit"));
  int rc = 0;
  if (code) code >> rc;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "agents" && args[1] == "mail" && args[2] == "pane-prepare") {
    const std::string payload = f::read_stdin();
    f::log_call("jiv-py", args, payload);
    if (auto code = f::apply_failure_knobs("FAKE_JIV_PY")) return *code;
    std::string attrs;
    for (std::size_t i = 3; i + 1 < args.size(); i += 2) {
      const std::string key = args[i] == "--session-id" ? "session" : args[i] == "--pane" ? "pane"
                              : args[i] == "--style-exception" ? "style_exception" : "";
      if (key.empty()) {
        std::cerr << "pane-prepare: unknown flag " << args[i] << "\n";
        return 2;
      }
      attrs += " " + key + "=\"" + args[i + 1] + "\"";
    }
    if (const char* fence = std::getenv("JIV_MAIL_FENCE")) attrs += std::string(" fence=\"") + fence + "\"";
    std::cout << "<jiv_mail" << attrs << ">" << payload << "</jiv_mail>";
    return 0;
  }
  if (!args.empty() && args[0] == "-c") {
    // A program handed to the front end's interpreter (the retro hook): its
    // payload arrives on stdin and is logged with the call; the knobs may delay it.
    const std::string payload = f::read_stdin();
    f::log_call("jiv-py", args, payload);
    if (auto code = f::apply_failure_knobs("FAKE_JIV_PY")) return *code;
    if (args.size() >= 2) return setup_snippet(args[1]);
    return 0;
  }
  f::log_call("jiv-py", args);
  using Words = std::vector<std::string>;
  for (const auto& [words, knob] :
       {std::pair<Words, const char*>{{"do", "pr", "watch", "refresh"}, "FAKE_JIV_PY_PR_WATCH_REFRESH_EXIT"},
        {{"backlog", "groom", "--refresh-agent"}, "FAKE_JIV_PY_GROOM_REFRESH_EXIT"},
        {{"config", "plugin", "install", "codex", "--force"}, "FAKE_JIV_PY_CODEX_REFRESH_EXIT"}})
    if (args == words) {
      const auto code = f::knob(knob);
      return code ? std::atoi(code->c_str()) : 0;
    }
  if (!args.empty() && args[0] == "backlog") {
    // A forwarded verb's own answer is its exit status; the delay and the two
    // texts stand for a verb that hangs or explains its refusal.
    f::sleep_ms(f::knob_ms("FAKE_JIV_PY_DELAY_MS", 0));
    if (auto out = f::knob("FAKE_JIV_PY_STDOUT"))
      std::cout << *out << std::flush;
    else
      std::cout << "jiv-py (stand-in): backlog " << (args.size() > 1 ? args[1] : std::string()) << "\n";
    if (auto err = f::knob("FAKE_JIV_PY_STDERR")) std::cerr << *err << std::flush;
    auto code = f::knob("FAKE_JIV_PY_EXIT");
    return code ? std::atoi(code->c_str()) : 0;
  }
  if (auto code = f::apply_failure_knobs("FAKE_JIV_PY")) return *code;
  auto is = [&](std::vector<std::string> words) {
    if (args.size() < words.size()) return false;
    for (size_t i = 0; i < words.size(); ++i)
      if (args[i] != words[i]) return false;
    return true;
  };
  auto has = [&](const std::string& w) { return std::find(args.begin(), args.end(), w) != args.end(); };
  if (is({"config", "set"}) && (args.size() == 4 || (args.size() == 5 && args[4] == "--local"))) {
    std::ofstream(f::fake_dir() / "config-set.txt", std::ios::app)
        << args[2] << " " << args[3] << (args.size() == 5 ? " local" : " global") << "\n";
    return 0;
  }
  if (is({"whoami", "--json"}) && args.size() == 2) return whoami();
  if (is({"agents", "yard", "--json"}) && args.size() == 3) {
    std::ifstream in(f::fake_dir() / "answers" / "yard.json");
    std::cout << std::string(std::istreambuf_iterator<char>(in), {});
    return 0;
  }
  if (is({"inbox", "outstanding", "--json"}) && args.size() == 3) {
    std::ifstream in(f::fake_dir() / "answers" / "outstanding.json");
    std::cout << std::string(std::istreambuf_iterator<char>(in), {});
    return 0;
  }
  if (is({"agents", "distress-verdicts", "--sessions"}) && args.size() == 4) {
    if (!nlohmann::json::accept(args[3])) {
      std::cerr << "distress-verdicts: --sessions is not a JSON list\n";
      return 2;
    }
    std::ifstream in(f::fake_dir() / "answers" / "distress-verdicts.json");
    const std::string answer(std::istreambuf_iterator<char>(in), {});
    std::cout << (answer.empty() ? std::string("{}") : answer);
    return 0;
  }
  if (is({"agents", "mail", "hold"})) return mail_hold(args);
  if (is({"mail-hold", "--session"}) && args.size() == 4 && args[3] == "--off") {
    wait_for_gate();
    std::error_code ec;
    fs::remove(f::fake_dir() / "mail-hold", ec);
    std::cout << "released " << args[2] << "\n";
    return 0;
  }
  if (is({"agents", "codex-session-for-pid"}) && args.size() == 3) return codex_session_for_pid(args[2]);
  if (is({"agents", "stale-escalate", "--json"})) return stale_escalate();
  if (is({"agents", "workspace", "worktree", "cleanup", "--merged"})) return worktree_cleanup(has("--apply"));
  if (is({"agents", "mail", "hold-release", "--handle"}) && args.size() == 5) {
    std::ofstream(f::fake_dir() / "released-holds.txt", std::ios::app) << args[4] << "\n";
    return 0;
  }
  if (is({"agents", "mail", "send"}) && args.size() == 6 && args[5] == "--raw") {
    std::cout << "queued (durable)\n";
    return 0;
  }
  for (const char* org : {"team", "role", "lead", "team-fold", "team-orphans"})
    if (is({"agents", org})) {
      std::cout << "jiv-py (stand-in): agents " << org << "\n";
      return 0;
    }
  if (is({"agents", "spawn"})) {
    std::cerr << "jiv-py (stand-in): spawn taken\n";
    return 0;
  }
  std::cerr << "jiv-py (stand-in): unsupported verb\n";
  return 2;
}

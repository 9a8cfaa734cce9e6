/*
 * Builds a disposable environment for the conformance-reader tests and tears it down again.
 * Construction clears the fixture directories, sets the environment, commits two contract copies
 * in a small git checkout, makes that checkout the current directory and installs a shell script
 * as the probe's own executable. The setters write files which that script, the capture run or the
 * reader picks up later, so they must be called before the code under test. Environment, current
 * directory and seams belong to the whole process, so two worlds must not be alive at once.
 */
#include "harness/reader/testing/probe_env.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "harness/reader/row_pin.h"
#include "harness/reader/seams.h"

namespace jiv::harness_reader::testing {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

const std::vector<std::string> kIsolationDropped = {
    "JIV_CONFIG", "JIV_AGENTS_HOME", "JIV_REPO_ROOT", "JIV_SPACES_DIR", "JIV_EVENTS_PATH", "JIV_BUS_DIR",
    "JIV_INBOX_ROOT", "JIV_CLAIMS_ROOT", "CLAUDE_PLUGIN_ROOT", "CODEX_PLUGIN_ROOT", "CLAUDE_CONFIG_DIR",
    "CLAUDE_DIR_OVERRIDE", "CODEX_HOME", "GEMINI_PROJECT_DIR", "GEMINI_SANDBOX", "OPENCODE_CONFIG_DIR",
    "OPENCODE_DB", "GROK_HOME", "GROK_SESSION_ID", "JIV_RECLAIM_STATE_ROOT", "JIV_MUX_DIR", "JIV_GRAPH_JSON",
    "JIV_RUNTIME_STATE_PATH", "JIV_CLAUDE_DAEMON_DIR", "JIV_CLAUDE_PROJECTS_DIR", "JIV_CODEX_SESSIONS_DIR",
    "JIV_GLOBAL_SETTINGS_PATH", "JIV_ROUTE_SETTINGS_DIR", "JIV_PR_STATUS_CACHE_DIR", "JIV_MACHINE_BRAKE",
    "JIV_SCCACHE_WATCH", "JIV_MACHINE_LOAD_ASK"};

// The body needs no interpreter line of its own, since one is put in front. The mode is set after
// writing so that the file can be started directly.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

namespace {

fs::path self_dir() { return tree() / "self"; }

std::string sh_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The words pass through a shell, so they split as on a command line. The fixed author and
// committer let the commit work without a configured identity. A failure throws, so a test does
// not go on with a half-built checkout.
void git(const std::string& words) {
  jiv::testing::RunOptions o;
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
           {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
  o.cwd = tree() / "checkout";
  auto r = jiv::testing::run({"/bin/sh", "-c", "git " + words}, o);
  if (r.exit_code != 0) throw std::runtime_error("git " + words + ": " + r.err);
}

}  // namespace

// The steps depend on each other: the old directories go first, the environment is set before git
// runs, and the previous directory is saved before the checkout becomes current.
ProbeWorld::ProbeWorld(std::string faults) {
  // A world starts fresh, also for a second one in the same test.
  for (const char* dir : {"tmp", "checkout", "self", "fake", "home/.jiv"}) fs::remove_all(tree() / dir);
  fs::create_directories(tree() / "tmp");
  fs::create_directories(tree() / "home/.jiv");
  fs::create_directories(tree() / "checkout");
  std::string log_env = "JIV_STATE_DIR,JIV_HOME,HOME,READINESS_SMOKE,PATH";
  for (const auto& v : kIsolationDropped) log_env += "," + v;
  std::map<std::string, std::optional<std::string>> vars = {
      {"TMPDIR", (tree() / "tmp").string()},
      {"JIV_HOME", (tree() / "home/.jiv").string()},
      {"JIV_PROBE_JIV", jiv::testing::fake_bin("probe-jiv").string()},
      {"JIV_FAKE_DIR", (tree() / "fake").string()},
      {"JIV_FAKE_LOG_ENV", log_env},
      {"PROBE_JIV_FAULTS", faults}};
  // The variables a child must never see, set here so that a leak would show.
  for (const auto& v : kIsolationDropped) vars.emplace(v, (tree() / "real" / v).string());
  vars["JIV_STATE_DIR"] = (tree() / "home/.jiv").string();
  env_ = std::make_unique<jiv::testing::EnvScope>(vars);
  // The constructor changes the current directory further down, so it has to be remembered before
  // that for the destructor.
  saved_cwd_ = fs::current_path();
  // The checkout keeps its two contract copies committed.
  git("init -q");
  for (auto copy : kContractCopies) write_file(checkout() / copy, "map_version = 1\n");
  git("add -A");
  git("commit -qm contract");
  fs::current_path(checkout());
  fs::create_directories(self_dir());
  // The script logs its arguments, then answers from files beside it. A missing output file gives
  // empty output and a missing status file gives 0. The evaluation's input is saved before the
  // answer is printed. Any other first word exits with 9.
  write_script(self_dir() / "jiv-agents",
               "d=" + sh_quoted(self_dir()) +
                   "\n"
                   "echo \"$*\" >> \"$d/argv\"\n"
                   "case \"$1\" in\n"
                   "honesty-sweep) cat \"$d/sweep.out\" 2>/dev/null; exit $(cat \"$d/sweep.exit\" 2>/dev/null || echo 0);;\n"
                   "manifest-eval) cat > \"$d/eval.stdin\"; cat \"$d/eval.out\" 2>/dev/null; exit $(cat \"$d/eval.exit\" "
                   "2>/dev/null || echo 0);;\n"
                   "esac\nexit 9\n");
  // Resetting the whole structure first also drops a field bound that an earlier test may have
  // changed.
  seams() = ProbeSeams{};
  seams().self_program = self_dir() / "jiv-agents";
}

// The error code keeps a failed directory change from throwing out of a destructor. The
// environment is restored after this body, when env_ is destroyed.
ProbeWorld::~ProbeWorld() {
  std::error_code ec;
  fs::current_path(saved_cwd_, ec);
  seams() = ProbeSeams{};
}

fs::path ProbeWorld::checkout() const { return tree() / "checkout"; }
fs::path ProbeWorld::tmp() const { return tree() / "tmp"; }
fs::path ProbeWorld::real_root() const { return tree() / "home/.jiv"; }
fs::path ProbeWorld::fake_dir() const { return tree() / "fake"; }

void ProbeWorld::sweep(const std::string& out, int exit) {
  write_file(self_dir() / "sweep.out", out);
  write_file(self_dir() / "sweep.exit", std::to_string(exit));
}

void ProbeWorld::manifest_eval(const std::string& out, int exit) {
  write_file(self_dir() / "eval.out", out);
  write_file(self_dir() / "eval.exit", std::to_string(exit));
}

std::string ProbeWorld::manifest_eval_stdin() const { return jiv::testing::read_file(self_dir() / "eval.stdin"); }

// The text is an argument of '%s' and not the format itself, so percent signs and backslashes in
// it are printed as they are.
void ProbeWorld::capture_script(const std::string& out, int exit) {
  write_file(checkout() / "cli/scripts/smoke/capture-readiness-grid.sh",
             "printf '%s' " + sh_quoted(out) + "\nexit " + std::to_string(exit) + "\n");
}

void ProbeWorld::grid_fixture(const std::string& harness, const std::string& text) {
  write_file(checkout() / "cli/tests/agents/fixtures" / ("readiness-grid-" + harness + ".txt"), text);
}

void ProbeWorld::edit_contract_copy() { write_file(checkout() / kContractCopies[1], "map_version = 2\n"); }

// The evaluation's answer is canned, so the fixture text does not need to satisfy a real rule; it
// just has to exist.
void ProbeWorld::all_clean(const std::string& harness) {
  sweep(R"({"populations": [{"name": "harness-capabilities", "status": "measured", "named_pairs": []}]})");
  capture_script("captured grid\n");
  grid_fixture(harness, "> ready\n");
  manifest_eval(R"({"matched": true, "rule_id": "prompt_ready"})");
}

// A log that does not exist yet gives an empty list, while a malformed line makes the parser throw
// and the test fail.
std::vector<nlohmann::json> ProbeWorld::calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(fake_dir() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<fs::path> ProbeWorld::scratch_roots() const {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp()))
    if (e.path().filename().string().rfind("jiv-harness-", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace jiv::harness_reader::testing

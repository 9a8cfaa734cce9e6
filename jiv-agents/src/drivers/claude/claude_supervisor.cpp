/*
 * Makes sure a `claude daemon` serves a configuration directory, starting one detached when none
 * answers. guard_birth, guard_birth_for_plan and run_birth_exec lead into guard, which applies the
 * birth rule, takes a lock file in the daemon directory, asks `claude daemon status`, and then
 * spawns and waits. The child's environment is this process's own, minus the names is_poison
 * matches, plus the configuration directory and the telemetry settings. The status check has to
 * come after the lock, and the environment has to be complete before the fork. A refused or failed
 * birth is not reported to the caller as a result.
 */
#include "drivers/claude/claude_supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/config_dirs.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "telemetry/otel_ingest/otel_ingest.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace jiv::claude_supervisor {

namespace fs = std::filesystem;

namespace {

// JIV_ settings that describe the machine or the state root, never one session:
// they pass into a supervisor unchanged.
const std::set<std::string_view>& keep_list() {
  // Built on first use: a run that never starts a supervisor never builds it.
  static const std::set<std::string_view> names = {
      "JIV_AGENTS_BIN",
      "JIV_AGENTS_DAEMON_BIN",
      "JIV_AGENTS_FRONT",
      "JIV_AGENTS_HOME",
      "JIV_BIN",
      "JIV_BUS_DIR",
      "JIV_CARGO_MAX_HOLD_SECS",
      "JIV_CARGO_TARGETS_BASE",
      "JIV_CC_DAEMON_RV_ROOT",
      "JIV_CHROME",
      "JIV_CLAIMS_ROOT",
      "JIV_CLAUDE_DAEMON_DIR",
      "JIV_CLAUDE_PROJECTS_DIR",
      "JIV_CODEX_BIN",
      "JIV_CODEX_SESSIONS_DIR",
      "JIV_CODEX_VERSION",
      "JIV_CONFIG",
      "JIV_EVENTS_PATH",
      "JIV_JIVANE_BIN",
      "JIV_GH_FACTS_DIR",
      "JIV_GLOBAL_SETTINGS_PATH",
      "JIV_HOME",
      "JIV_KILLCHECK_GIT_BIN",
      "JIV_LOOPCHECK_JIV_BIN",
      "JIV_OPENCODE_BIN",
      "JIV_OPENCODE_STORAGE_DIR",
      "JIV_LOOPCHECK_GH_BIN",
      "JIV_LOOPCHECK_GIT_BIN",
      "JIV_LOOPS_MAIL_BIN",
      "JIV_MACHINE_BRAKE",
      "JIV_MACHINE_LOAD_ASK",
      "JIV_MUX_DIR",
      "JIV_OPERATOR_CAPTURE_DIR",
      "JIV_PLANS_DIRS_CACHE_DIR",
      "JIV_PR_BASE_LINEAGE_OK",
      "JIV_PR_STATUS_CACHE_DIR",
      "JIV_PY",
      "JIV_RECLAIM_BACKUPS_AUDIT",
      "JIV_RECLAIM_BACKUPS_DAYS",
      "JIV_RECLAIM_STATE_ROOT",
      "JIV_REGISTRY_ALLOW_ROW_LOSS",
      "JIV_RELEASE_REPO",
      "JIV_ROUTE_SETTINGS_DIR",
      "JIV_RUNTIME_STATE_PATH",
      "JIV_SPACES_DIR",
      "JIV_SPAWN_GATE",
      "JIV_SCCACHE",
      "JIV_SCCACHE_WATCH",
      "JIV_STATE_DIR",
      "JIV_STATE_ROOT_INVENTORY_DOC",
      "JIV_SUBAGENT_LIVE_SECONDS",
      "JIV_SYNC_EVENTS_SCHEMA",
      "JIV_TRACKER_BACKEND",
      "JIV_VERIFY_GIT_BIN",
  };
  return names;
}

// Exact names that no prefix rule in is_poison covers. A new JIV_ or CODEX_COMPANION_ variable is
// held by its prefix and needs no entry here.
const std::set<std::string_view>& poison_names() {
  // Built on first use: a run that never starts a supervisor never builds it.
  static const std::set<std::string_view> names = {
      "CLAUDE_PID",
      "CLAUDE_EFFORT",
      "CLAUDE_JOB_DIR",
      "ANTHROPIC_MODEL",
      "ANTHROPIC_API_KEY",
      "ANTHROPIC_BASE_URL",
      "ANTHROPIC_AUTH_TOKEN",
      "CLAUDE_CODE_OAUTH_TOKEN",
      "CLAUDE_CODE_MESSAGING_TOKEN",
      "CLAUDE_CODE_MESSAGING_SOCKET",
      "ANTHROPIC_DEFAULT_OPUS_MODEL",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL",
      "ANTHROPIC_DEFAULT_FABLE_MODEL",
      "ANTHROPIC_DEFAULT_SONNET_MODEL",
  };
  return names;
}

// What a launch stamps for its own child only; an exec'd command must not inherit it.
const char* const kProvenanceVars[] = {"JIV_SEED_PROV_SEED_B64", "JIV_SEED_PROV_FROM", "JIV_SEED_PROV_FROM_SESSION",
                                       "JIV_SEED_PROV_HARNESS",  "JIV_SEED_PROV_NODE", "JIV_SEED_PROV_MSG_ID",
                                       "JIV_AGENT_SELF",         "JIV_AGENT_HARNESS"};

// The birth wait is about 5 s; a second caller for the same directory waits a
// little longer than that for the first to finish.
constexpr auto kBirthLockWait = std::chrono::seconds(12);

// Exactly "1" switches this on; unset, empty or "true" leaves the run non-hermetic.
bool hermetic() { return env::operator_switch("JIV_TEST_HERMETIC").value_or("") == "1"; }

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

std::string display(const std::optional<fs::path>& p, const char* absent) { return p ? p->string() : absent; }

// The environment as name/value pairs, in the order the process lists them.
std::vector<std::pair<std::string, std::string>> process_env() {
  std::vector<std::pair<std::string, std::string>> out;
  // The outer pointer is tested too, since environ can be null after the environment has been
  // cleared.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The split is at the first '=', so "A=b=c" gives "A" and "b=c". Entries with no '=' or with
    // an empty name are dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// The first non-blank value wins. With nullopt the child has no directory of its own, and the one
// inherited from this process applies.
std::optional<fs::path> child_config_dir(const std::vector<std::pair<std::string, std::string>>& overrides) {
  for (const auto& [k, v] : overrides)
    if (k == "CLAUDE_CONFIG_DIR" && !blank(v)) return fs::path(v);
  return std::nullopt;
}

// Adds the supervisor telemetry settings when they apply; the caller's own
// telemetry settings always win.
void add_telemetry(std::vector<std::pair<std::string, std::string>>& env) {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  // The telemetry switch is looked up for the working directory; if that cannot be read, the
  // relative path stands in for it.
  if (ec) here = ".";
  if (!agents_config::telemetry_claude_otel(here)) return;
  for (const char* name :
       {"CLAUDE_CODE_ENABLE_TELEMETRY", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"}) {
    // One of these variables being set is enough to leave everything alone, even with an empty
    // value. A value that is not valid UTF-8 counts as unset.
    auto v = env::var(name);
    if (v && text::valid_utf8(*v)) return;
  }
  fs::path port_file = paths::AgentsHome::from_env().path() / "otel" / "port";
  // No port file means no telemetry and no message, whereas a port file that cannot be used is
  // reported below. Either way the environment stays untouched and the birth goes on.
  if (!fs::is_regular_file(port_file, ec)) return;
  auto port = otel_ingest::receiver_port(port_file);
  if (!port) {
    std::fprintf(stderr, "jiv OTEL supervisor: %s\n", port.error().message().c_str());
    return;
  }
  // The old entry is removed first, so a name appears once and an inherited value, say of
  // OTEL_LOGS_EXPORTER, cannot shadow the new one.
  auto set = [&](const std::string& k, const std::string& v) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == k; });
    env.emplace_back(k, v);
  };
  set("CLAUDE_CODE_ENABLE_TELEMETRY", "1");
  set("OTEL_LOGS_EXPORTER", "otlp");
  set("OTEL_METRICS_EXPORTER", "none");
  set("OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/json");
  set("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://127.0.0.1:" + std::to_string(*port) + "/v1/logs");
  set("OTEL_LOG_TOOL_DETAILS", "1");
}

// The resolved directory serves only the birth rule and the messages. The lock, the status check
// and the spawn get child_dir as it came, so that nullopt leaves the inherited CLAUDE_CONFIG_DIR
// in force.
void guard(const std::optional<fs::path>& child_dir) {
  auto addressed = addressed_config_dir(child_dir);
  const bool h = hermetic();
  auto bin = which_claude();
  if (!birth_allowed(h, addressed, bin)) {
    // Outside a hermetic run only the temp dir rule can refuse. In a hermetic run the directory
    // picks the wording: one under the temp dir gets the first message, while /var/lib/cfg or an
    // unknown one gets the second.
    if (!h || (addressed && paths::under_temp_dir(*addressed)))
      std::fprintf(stderr,
                   "jiv: no claude supervisor born for %s: it lies under the temp dir and %s is not a test fixture, "
                   "so nothing would own it\n",
                   display(addressed, "<unknown>").c_str(), display(bin, "<not found>").c_str());
    else
      std::fprintf(stderr, "jiv: no claude supervisor born for %s: hermetic test run does not own a real supervisor\n",
                   display(addressed, "<unknown>").c_str());
    return;
  }
  // Without a lock between the status check and the start, two callers for one
  // directory would both find no supervisor and both start one. The second waits
  // here for the first birth and then finds it running.
  auto lock = file_lock::lock_exclusive(claude_roster::daemon_dir_in(child_dir) / "jiv-supervisor-birth.lock",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kBirthLockWait),
                                        std::chrono::milliseconds(25));
  // Still busy after the full wait: another caller is at work on this birth, so this one leaves
  // quietly. A lock that failed for a different reason does not stop the birth.
  if (!lock && lock.error().kind == file_lock::LockError::Kind::busy) return;
  if (supervisor_running(child_dir)) return;
  auto held = held_poison_keys();
  // The note is printed only when the supervisor was started, answered a status check and had
  // something held back. A failed start or wait ends here in silence.
  if (spawn_detached_supervisor(child_dir) && wait_for_supervisor(child_dir) && !held.empty()) {
    std::string joined;
    for (const auto& k : held) joined += (joined.empty() ? "" : ", ") + k;
    std::fprintf(stderr,
                 "jiv: held %s out of the claude supervisor's birth env: a supervisor serves every hosted session in "
                 "the config dir, so no key naming one session, route or delegation is ever right there. A supervisor "
                 "already running keeps its env until it is restarted.\n",
                 joined.c_str());
  }
}

}  // namespace

// The order of the tests matters: kept names such as JIV_STATE_DIR also begin with JIV_ and would
// be held if the prefix were tested first. JIV_TEST_FULL passes by the second test, JIV_AGENT_SELF
// is held by the third, and ANTHROPIC_MODEL by the exact list. Case counts, so jiv_agent_self
// passes.
bool is_poison(const std::string& name) {
  if (keep_list().count(name)) return false;
  if (name.rfind("JIV_TEST_", 0) == 0) return false;
  if (name.rfind("JIV_", 0) == 0) return true;
  if (name.rfind("CODEX_COMPANION_", 0) == 0) return true;
  return poison_names().count(name) > 0;
}

// Both the filter in spawn_detached_supervisor and the note in guard draw on this list, so the
// note names what the filter removes.
std::vector<std::string> held_poison_keys() {
  std::vector<std::string> out;
  for (const auto& [k, v] : process_env())
    if (text::valid_utf8(k) && is_poison(k)) out.push_back(k);
  return out;
}

std::optional<fs::path> which_claude() {
  const std::string program = claude_program::program();
  std::error_code ec;
  // A slash makes the setting a path that is checked as it stands, with no PATH search. The
  // error_code overload turns a missing file into "not found" instead of an exception.
  if (program.find('/') != std::string::npos) {
    if (fs::is_regular_file(program, ec)) return fs::path(program);
    return std::nullopt;
  }
  auto path = env::var("PATH");
  if (!path || !text::valid_utf8(*path)) return std::nullopt;
  return bounded_cmd::search_path(program, *path);
}

bool birth_allowed(bool h, const std::optional<fs::path>& config_dir, const std::optional<fs::path>& claude_bin) {
  bool fixture = false;
  if (claude_bin) {
    std::error_code ec;
    // Links are resolved first, so a link under the temp dir that points at a program elsewhere is
    // no fixture. A path that cannot be resolved is none either.
    fs::path canonical = fs::canonical(*claude_bin, ec);
    fixture = !ec && paths::under_temp_dir(canonical);
  }
  // One return covers three cases: a fixture is allowed whether h is set or not, and with h set
  // anything else is refused.
  if (h || fixture) return fixture;
  // An unknown directory does not block a birth, nor does a missing binary; the latter makes
  // spawn_detached_supervisor return false later.
  return !config_dir || !paths::under_temp_dir(*config_dir);
}

std::optional<fs::path> addressed_config_dir(const std::optional<fs::path>& explicit_dir) {
  if (explicit_dir) return explicit_dir;
  // The lossy conversion is used only for the blank test; the returned path keeps the bytes of the
  // variable.
  if (auto c = env::var("CLAUDE_CONFIG_DIR"); c && !blank(text::utf8_lossy(*c))) return fs::path(*c);
  // The configuration directory is taken as the parent of the projects directory, so
  // ~/.claude/projects gives ~/.claude.
  fs::path projects = claude_ask::ClaudeHome::from_env().projects_dir();
  if (!projects.has_parent_path()) return std::nullopt;
  return projects.parent_path();
}

bool supervisor_running(const std::optional<fs::path>& config_dir) {
  bounded_cmd::Command cmd(claude_program::program(), {"daemon", "status"});
  if (config_dir) cmd.env["CLAUDE_CONFIG_DIR"] = config_dir->string();
  // A command that gives no result, for example because it could not be run, counts as "not
  // running", just like a non-zero exit.
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), 10);
  return r && r->success();
}

bool wait_for_supervisor(const std::optional<fs::path>& config_dir) {
  // The pause follows each failed check, the last one included, so giving up takes at least 20 x
  // 250 ms = 5 s plus the time of the checks themselves.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (supervisor_running(config_dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

bool spawn_detached_supervisor(const std::optional<fs::path>& config_dir) {
  auto bin = which_claude();
  if (!bin) return false;
  // argv[0] is the plain name whatever path the binary was found under; the path itself goes to
  // execve.
  std::vector<std::string> args = {"claude", "daemon", "run"};
  auto held = held_poison_keys();
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& kv : process_env())
    if (std::find(held.begin(), held.end(), kv.first) == held.end()) env.push_back(std::move(kv));
  if (config_dir) {
    args.push_back("--json-path");
    args.push_back((*config_dir / "daemon.json").string());
    // The inherited directory has to go before the explicit one is added, or the child would get
    // two entries of the same name.
    std::erase_if(env, [](const auto& kv) { return kv.first == "CLAUDE_CONFIG_DIR"; });
    env.emplace_back("CLAUDE_CONFIG_DIR", config_dir->string());
  }
  add_telemetry(env);

  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These pointers reach into the strings of args and env_text, so neither vector may change from
  // here until the exec.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = bin->string();
  int report[2];
  // This pipe tells a successful exec from a failed one. Both ends are close-on-exec: success
  // closes the child's write end and the parent reads end of file, while failure sends the errno
  // first. The parent must close its own write end before reading, or that end of file would never
  // come.
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    ::close(report[0]);
    // The copies made by dup2 do not carry O_CLOEXEC, so they stay open across the exec.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    int err = 0;
    // A session of its own cuts the supervisor off from the caller's terminal. If that fails, the
    // exec is skipped and the error is reported.
    if (::setsid() < 0) {
      err = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    // Blocks until the child has either exec'd or exited; a signal in between only restarts the
    // read.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The supervisor outlives us; this thread only reaps it should it end first.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  // Zero bytes means the exec went through, not that the supervisor already answers;
  // wait_for_supervisor finds that out.
  return n == 0;
}

void guard_birth(const std::vector<std::pair<std::string, std::string>>& overrides) {
  guard(child_config_dir(overrides));
}

void guard_birth_for_plan(const std::map<std::string, std::string>& env) {
  guard_birth(std::vector<std::pair<std::string, std::string>>(env.begin(), env.end()));
}

int run_birth_exec(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "--" || args[1].empty()) {
    std::fputs("jiv-agents claude-birth-exec: expected -- <claude argv...>\n", stderr);
    return 2;
  }
  // No override is passed because the command below inherits this environment, CLAUDE_CONFIG_DIR
  // included. Whatever the guard decides, the exec follows.
  guard(std::nullopt);
  std::string program = args[1];
  // execve does no PATH search, so a bare name is resolved here. If nothing is found the name
  // stays as it is and the failing execve supplies the error.
  if (program.find('/') == std::string::npos) {
    if (auto found = bounded_cmd::search_env_path(program)) program = found->string();
  }
  std::vector<std::string> env_text;
  // Only the provenance variables are dropped. Names held from a supervisor, such as
  // ANTHROPIC_MODEL, still reach the command, because it is one session and not a shared daemon.
  for (const auto& [k, v] : process_env()) {
    bool provenance =
        std::any_of(std::begin(kProvenanceVars), std::end(kProvenanceVars), [&](const char* p) { return k == p; });
    if (!provenance) env_text.push_back(k + "=" + v);
  }
  // argv[0] stays the word the caller typed, even when program was resolved to a full path.
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A successful exec discards unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  // Reached only when execve failed, since on success it does not return.
  std::fprintf(stderr, "claude CLI not found: %s\n", std::strerror(errno));
  return 127;
}

}  // namespace jiv::claude_supervisor

#include "loops/runtime/dispatch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "drivers/claude/claude_drive.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::loop_dispatch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTail = 8192;

constexpr std::string_view kDispatchers[] = {"claude-code", "hermes", "openclaw", "opencode"};

std::optional<std::string> nonempty_pair(const EnvPairs& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

/// Whether the environment the unit's child inherits sets `name` to a non-empty
/// value; the names come from the account pick, so they are matched, not read.
bool inherited_nonempty(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.size() > name.size() + 1 && kv.substr(0, name.size()) == name && kv[name.size()] == '=') return true;
  }
  return false;
}

/// Runs one of the walk's own helper children under the one bounded runner.
Result<bounded_cmd::Output, std::string> run_helper(std::vector<std::string> args) {
  bounded_cmd::Command cmd;
  cmd.program = "bash";
  cmd.args = std::move(args);
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), kHelperTimeoutSecs);
  if (!r) return Err(r.error().message());
  if (r->timed_out) return Err(fmt::format("timed out after {}s", kHelperTimeoutSecs));
  return *r;
}

/// What `jiv config accounts pick` said: the pairs to apply, or why none apply.
struct Pick {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> reason;
};

Pick run_account_pick() {
  bounded_cmd::Command cmd;
  cmd.program = scrape::jiv_bin();
  cmd.args = {"config", "accounts", "pick", "--if-armed", "--print-env"};
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), kHelperTimeoutSecs, "");
  Pick p;
  if (!r) {
    p.reason = "could not run `jiv config accounts pick`: " + r.error().message();
    return p;
  }
  if (r->timed_out) {
    p.reason = fmt::format("`jiv config accounts pick` timed out after {}s", kHelperTimeoutSecs);
    return p;
  }
  if (!r->success()) {
    std::string last;
    size_t pos = 0;
    const std::string& err = r->err;
    while (pos <= err.size()) {
      size_t nl = err.find('\n', pos);
      std::string_view line = text::trim(std::string_view(err).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (!line.empty()) last = std::string(line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    p.reason = last.empty() ? std::string("no reason given") : last;
    return p;
  }
  const std::string out = text::utf8_lossy(r->out);
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = std::string_view(out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      p.reason = "unparseable pick output: " + text::debug_quoted(line);
      p.pairs.clear();
      return p;
    }
    p.pairs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  bool pinned = false;
  for (const auto& kv : p.pairs) pinned = pinned || !kv.second.empty();
  if (!pinned) {
    p.reason = "pick output carried no account pin";
    p.pairs.clear();
  }
  return p;
}

}  // namespace

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

ShelloutSession::~ShelloutSession() {
  // A session released without its wait (a walk ending on an error) still reaps
  // its child rather than leaving a zombie.
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<int, LoopError> ShelloutSession::wait() {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Err(LoopError::io(std::strerror(errno)));
  }
  reaped_ = true;
  return exit_code_of(status);
}

std::optional<std::string> ShelloutSession::output_tail() {
  if (!output_file_) return std::nullopt;
  std::ifstream in(*output_file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*output_file_, ec);
  if (!ec && size >= kTail) {
    in.seekg(static_cast<std::streamoff>(size - kTail));
    if (!in) {
      in.clear();
      in.seekg(0);
    }
  }
  std::string buf(kTail, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(kTail));
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return text::utf8_lossy(buf);
}

ShelloutDispatcher::ShelloutDispatcher(fs::path driver_lib, EnvPairs env, fs::path cwd)
    : driver_lib_(std::move(driver_lib)), env_(std::move(env)), cwd_(std::move(cwd)) {
  if (auto v = nonempty_pair(env_, "CLAUDE_CONFIG_DIR"); v && !v->empty()) {
    projects_dir_ = fs::path(*v + "/projects");
  } else if (auto p = env::nonempty("CLAUDE_CONFIG_DIR")) {
    projects_dir_ = fs::path(*p + "/projects");
  } else {
    projects_dir_ = claude_drive::claude_projects_dir();
  }
}

std::optional<fs::path> ShelloutDispatcher::transcript_projects_dir() {
  std::lock_guard lock(mu_);
  return projects_dir_;
}

void ShelloutDispatcher::apply_account_pick(std::uint64_t iteration,
                                            std::map<std::string, std::optional<std::string>>& changes) {
  const Pick pick = run_account_pick();
  if (pick.reason) {
    std_streams::err() << "loop: iteration " << iteration << " account not picked (" << *pick.reason << ")\n";
    return;
  }
  for (const auto& [name, value] : pick.pairs) {
    if (value.empty() && (nonempty_pair(env_, name) || inherited_nonempty(name))) {
      std_streams::err() << "loop: iteration " << iteration << " account not picked (this run pins its own provider route)\n";
      return;
    }
  }
  for (const auto& [name, value] : pick.pairs) {
    if (value.empty()) continue;
    if (name == "CLAUDE_CONFIG_DIR")
      std_streams::err() << "loop: iteration " << iteration << " account picked -> " << value << "\n";
    else
      std_streams::err() << "loop: iteration " << iteration << " account picked -> pinned via " << name << "\n";
    break;
  }
  for (const auto& [name, value] : pick.pairs) {
    changes[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
    if (name == "CLAUDE_CONFIG_DIR") {
      std::lock_guard lock(mu_);
      projects_dir_ = value.empty() ? claude_drive::claude_projects_dir() : fs::path(value + "/projects");
    }
  }
}

Result<std::unique_ptr<loop_runtime::Session>, LoopError> ShelloutDispatcher::run_with_resume_context(
    const loop_runtime::Unit&, std::uint64_t iteration, const std::optional<std::string>& resume) {
  const std::string lib = driver_lib_.string();
  if (!text::valid_utf8(lib)) return Err(LoopError::dispatch("driver lib path is not valid UTF-8"));
  std::map<std::string, std::optional<std::string>> changes;
  changes["JIV_DRIVER_LIB"] = lib;
  changes["CURRENT_ITER"] = std::to_string(iteration);
  changes["RESUME_CONTEXT"] = resume;
  for (const auto& [k, v] : env_) changes[k] = v;
  if (driver_lib_.filename() == "driver-claude-code.sh" && !nonempty_pair(env_, "CLAUDE_CONFIG_DIR"))
    apply_account_pick(iteration, changes);

  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos && changes.count(std::string(kv.substr(0, eq)))) continue;
    envs.emplace_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = "bash", a1 = "-c", a2 = kInvokeScript;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd_.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "bash", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Err(LoopError::dispatch(std::string("spawn bash driver_invoke: ") + std::strerror(rc)));
  std::optional<fs::path> output;
  if (auto o = nonempty_pair(env_, "OUTPUT_FILE")) output = fs::path(*o);
  return std::unique_ptr<loop_runtime::Session>(new ShelloutSession(pid, output));
}

std::string resolve_driver_binary(std::string_view dispatcher, const std::optional<std::string>& cli) {
  if (dispatcher == "hermes") return "hermes-agent";
  if (dispatcher == "openclaw") return "openclaw";
  if (dispatcher == "opencode") return "opencode";
  if (auto v = env::nonempty("CLAUDE_CLI")) return *v;
  if (cli && !cli->empty()) return *cli;
  if (auto v = env::nonempty("CLI")) return *v;
  return "claude";
}

std::optional<fs::path> which_binary(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(name), ec)) return fs::path(name);
    return std::nullopt;
  }
  auto path = env::var("PATH");
  if (!path || !text::valid_utf8(*path)) return std::nullopt;
  std::string_view dirs = *path;
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t c = dirs.find(':', pos);
    std::string_view dir = dirs.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos);
    pos = c == std::string_view::npos ? dirs.size() + 1 : c + 1;
    if (dir.empty()) continue;
    const fs::path cand = fs::path(dir) / name;
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return cand;
  }
  return std::nullopt;
}

Result<fs::path, LoopError> preflight(std::string_view dispatcher, const fs::path& lib_dir,
                                      const std::optional<std::string>& cli) {
  bool known = false;
  for (auto d : kDispatchers) known = known || d == dispatcher;
  if (!known)
    return Err(LoopError::config(fmt::format(
        "invalid dispatcher '{}': must be one of [\"claude-code\", \"hermes\", \"openclaw\", \"opencode\"] (whitelist)",
        dispatcher)));
  const fs::path lib = lib_dir / fmt::format("driver-{}.sh", dispatcher);
  std::error_code ec;
  if (!fs::exists(fs::status(lib, ec))) return Err(LoopError::config("driver lib not found: " + lib.string()));
  const std::string program = resolve_driver_binary(dispatcher, cli);
  if (!which_binary(program))
    return Err(LoopError::dispatch(fmt::format("missing binary '{}': required by dispatcher '{}' but not found on PATH",
                                               program, dispatcher)));
  if (!text::valid_utf8(lib.string()))
    return Err(LoopError::config("driver lib path is not valid UTF-8: " + text::utf8_lossy(lib.string())));
  auto probe = run_helper({"-c", "source \"$1\" && type driver_invoke >/dev/null 2>&1", "_", lib.string()});
  if (!probe) return Err(LoopError::config("driver_invoke probe bash failed: " + probe.error()));
  if (!probe->success())
    return Err(LoopError::config(
        fmt::format("driver lib '{}' does not define driver_invoke (required function missing)", lib.string())));
  return lib;
}

Result<std::uint64_t, LoopError> driver_default_max(const fs::path& lib) {
  if (!text::valid_utf8(lib.string()))
    return Err(LoopError::config("driver lib path is not valid UTF-8: " + text::utf8_lossy(lib.string())));
  // The path travels as an argument, never inside the script text, so no path
  // can break the script or run code of its own.
  auto out = run_helper({"-c", "source \"$1\" && driver_default_max", "_", lib.string()});
  if (!out) return Err(LoopError::dispatch("bash shellout for driver_default_max: " + out.error()));
  const std::string trimmed(text::trim(text::utf8_lossy(out->out)));
  auto n = text::parse_decimal<std::uint64_t>(trimmed);
  if (!n) return Err(LoopError::dispatch("driver_default_max returned non-integer stdout: " + text::debug_quoted(trimmed)));
  return *n;
}

bounded_cmd::Command jiv_cmd(const std::string& name) {
  if (auto bin = env::nonempty("JIV_BIN")) return bounded_cmd::Command(*bin);
  if (name != "jiv") return bounded_cmd::Command(name);
  // An empty JIV_BIN names nothing: the bare name is looked up on PATH.
  std::string located = scrape::jiv_bin();
  return bounded_cmd::Command(located.empty() ? std::string("jiv") : located);
}

Result<bounded_cmd::Output, bounded_cmd::Error> retry_etxtbsy(
    const RunOnce& run_once, const std::function<void(std::chrono::milliseconds)>& pause) {
  constexpr int kRetries = 5;
  for (int retry = 1;; ++retry) {
    auto ran = run_once();
    if (ran || ran.error().os_error != ETXTBSY || retry > kRetries) return ran;
    const std::chrono::milliseconds wait(2 * retry);
    if (pause)
      pause(wait);
    else
      std::this_thread::sleep_for(wait);
  }
}

}  // namespace jiv::loop_dispatch

#include "drivers/claude_bg/bg_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/claude_supervisor.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/model_env_scrub.h"
#include "harness/provider/provider.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::claude_ask {

namespace fs = std::filesystem;

namespace {

AskError exited(std::int32_t code, std::string text) { return AskError{AskError::BgExited{code, std::move(text)}}; }

// The seconds of a time-out as the failure shows them: whole, or as a decimal.
std::string seconds_text(std::chrono::nanoseconds t) {
  const auto ns = t.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000);
  return fmt::format("{}", static_cast<double>(ns) / 1e9);
}

// The child's environment: this process's, with the command's changes applied in order.
std::vector<std::string> child_env(const bounded_cmd::Command& cmd) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string k(entry.substr(0, eq));
    if (env.emplace(k, std::string(entry.substr(eq + 1))).second) order.push_back(k);
  }
  for (const auto& [k, v] : cmd.env) {
    if (!v) {
      env.erase(k);
      continue;
    }
    if (env.insert_or_assign(k, *v).second) order.push_back(k);
  }
  std::vector<std::string> out;
  for (const auto& k : order)
    if (auto it = env.find(k); it != env.end()) out.push_back(k + "=" + it->second);
  return out;
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts the command with its stdout and stderr on pipes (stdin a pipe or the null
// device); the errno of a failed exec comes back through a close-on-exec pipe.
Result<Child, int> start(const std::string& program, const std::vector<std::string>& args,
                         const bounded_cmd::Command& cmd, bool stdin_pipe) {
  std::vector<std::string> env_text = child_env(cmd);
  std::vector<std::string> words = args;
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  int in[2] = {-1, -1}, out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) return Err(errno);
  if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return Err(errno);
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(errno);
  pid_t pid = ::fork();
  if (pid < 0) return Err(errno);
  if (pid == 0) {
    int e = 0;
    int null_fd = stdin_pipe ? -1 : ::open("/dev/null", O_RDONLY);
    if (::dup2(stdin_pipe ? in[0] : null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) e = errno;
    if (!e && !cwd.empty() && ::chdir(cwd.c_str()) != 0) e = errno;
    if (!e) {
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (stdin_pipe) ::close(in[0]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ::close(err[0]);
    if (stdin_pipe) ::close(in[1]);
    return Err(e);
  }
  return Child{pid, stdin_pipe ? in[1] : -1, out[0], err[0]};
}

std::string read_all(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text::valid_utf8(text) ? text : std::string();
}

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t end = 0, count = 0;
  while (end < s.size() && count < n) {
    auto cp = text::decode_lenient(s, end);
    end += cp.len ? cp.len : 1;
    ++count;
  }
  return s.substr(0, end);
}

}  // namespace

std::size_t bg_inline_seed_limit() { return std::min(kBgPlatformSeedLimit, kMaxExecArgBytes); }

std::vector<std::string> build_argv(const std::string& name, const std::string& seed, bool long_seed,
                                    const std::optional<std::string>& model,
                                    const std::optional<std::string>& permission_mode,
                                    const std::optional<std::string>& effort, const HarnessFlags& flags) {
  std::vector<std::string> argv = {"claude", "--bg", "--name", name};
  if (permission_mode && !permission_mode->empty()) {
    argv.emplace_back("--permission-mode");
    argv.push_back(*permission_mode);
  }
  if (effort && !effort->empty()) {
    argv.emplace_back("--effort");
    argv.push_back(*effort);
  }
  flags.push_onto(argv);
  if (model && !model->empty()) {
    argv.emplace_back("--model");
    argv.push_back(*model);
  }
  if (!long_seed) {
    argv.emplace_back("--");
    argv.push_back(seed);
  }
  return argv;
}

ShortIdScan scan_stdout_for_short_id(int fd) {
  ShortIdScan scan;
  std::string pending;
  char buf[8192];
  bool eof = false;
  for (;;) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0)
        eof = true;
      else
        pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (pending.empty()) break;  // the end of the input
    std::string line = nl == std::string::npos ? std::move(pending) : pending.substr(0, nl + 1);
    pending = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
    if (!text::valid_utf8(line)) break;
    scan.output += line;
    std::string_view trimmed = line;
    while (!trimmed.empty() && text::is_unicode_space(static_cast<unsigned char>(trimmed.back())))
      trimmed.remove_suffix(1);
    if (auto id = match_short_id(trimmed)) {
      scan.short_id = *id;
      break;
    }
  }
  ::close(fd);
  return scan;
}

Result<CreateResult, AskError> bg_create(const BgLaunch& launch) {
  const std::string seed = provider::render_verb_seed(launch.message, "claude");
  // Linux refuses an argument above its per-argument cap at exec; such a seed goes
  // through standard input like any long one.
  const bool long_seed = seed.size() > bg_inline_seed_limit();
  std::vector<std::string> argv =
      build_argv(launch.name, seed, long_seed, launch.model, launch.permission_mode, launch.effort, launch.flags);

  // The supervisor forks the job with the environment it was born with, so model
  // variables this launch must not carry are blanked by a settings file as well.
  std::vector<std::pair<std::string, std::string>> scrub;
  if (!model_env_scrub::overlay_is_route(launch.overlay)) {
    const auto env = model_env_scrub::process_env();
    scrub = model_env_scrub::incoherent_model_env(env);
    auto listed = [&](const std::string& k) {
      return std::any_of(scrub.begin(), scrub.end(), [&](const auto& kv) { return kv.first == k; });
    };
    for (const auto& k : model_env_scrub::unrouted_model_keys(env))
      if (!listed(k))
        if (auto v = env(k.c_str())) scrub.emplace_back(k, *v);
    if (auto route = env("JIV_ROUTE_PROVIDER");
        route && !text::trim(*route, text::Blanks::Unicode).empty() && !listed("JIV_ROUTE_PROVIDER"))
      scrub.emplace_back("JIV_ROUTE_PROVIDER", "");
  }
  if (!scrub.empty()) {
    auto settings = model_env_scrub::write_scrub_settings(scrub);
    if (settings) {
      argv.insert(argv.begin() + 4, {"--settings", settings->string()});
    } else {
      std::fprintf(stderr,
                   "jiv: could not write the model-scrub settings floor for this bg session (the daemon fork keeps "
                   "the inherited env): %s\n",
                   settings.error().message().c_str());
    }
  }
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (auto refusal = exec_arg_refusal("a claude --bg argument", argv[i])) return Err(exited(1, *refusal));

  bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = launch.cwd;
  model_env_scrub::scrub_onto(cmd, launch.overlay);
  for (const auto& [k, v] : launch.overlay) cmd.env[k] = v;
  claims::stamp_command_env(cmd, launch.name, "claude", std::nullopt);

  claude_supervisor::guard_birth(launch.overlay);

  std::string program = claude_program::program();
  if (program.find('/') == std::string::npos) {
    if (auto found = bounded_cmd::search_env_path(program)) program = found->string();
  }
  const auto started = std::chrono::steady_clock::now();
  auto child = start(program, argv, cmd, long_seed);
  if (!child) {
    if (child.error() == ENOENT) return Err(exited(127, std::string("claude CLI not found: ") + std::strerror(ENOENT)));
    return Err(exited(127, std::strerror(child.error())));
  }
  const pid_t pid = child->pid;

  auto stderr_text = std::async(std::launch::async, [fd = child->err] { return read_all(fd); });
  if (long_seed) {
    std::thread([fd = child->in, seed] {
      std::size_t off = 0;
      while (off < seed.size()) {
        ssize_t n = ::write(fd, seed.data() + off, seed.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }).detach();
  }
  auto channel = std::make_shared<std::promise<ShortIdScan>>();
  auto scanned = channel->get_future();
  std::thread([channel, fd = child->out] { channel->set_value(scan_stdout_for_short_id(fd)); }).detach();

  if (scanned.wait_for(launch.timeout) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    // Reaped off the caller's thread; the stderr reader ends with the pipe.
    std::thread([pid, r = std::move(stderr_text)]() mutable {
      ::waitpid(pid, nullptr, 0);
      r.wait();
    }).detach();
    return Err(exited(124, "claude --bg timed out after " + seconds_text(launch.timeout) + "s"));
  }
  ShortIdScan scan = scanned.get();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (scan.short_id) {
    // The job runs on; `claude --bg` ends on its own and is reaped here.
    std::thread([pid, r = std::move(stderr_text)]() mutable {
      ::waitpid(pid, nullptr, 0);
      r.wait();
    }).detach();
    return CreateResult{static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())), *scan.short_id,
                        std::move(scan.output)};
  }
  int status = 0;
  std::int32_t code = 1;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
  std::string err = stderr_text.get();
  if (code != 0) return Err(exited(code, std::move(err)));
  return Err(AskError{AskError::ShortIdParse{first_chars(scan.output, 200)}});
}

}  // namespace jiv::claude_ask

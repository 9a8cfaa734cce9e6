/*
 * Resolves the directory for managed cargo builds and keeps an sccache server available to them,
 * working from the environment, the configuration and a snapshot of the process table. One row
 * match decides which process is the server, and both the start path and the wedge check rely on
 * it. A wedge report carries the server's pid and start time, which the restart needs so that it
 * signals that process and no other. After a stop or a kill, the restart passes through the same
 * opt-in gate as an ordinary start.
 */
#include "fleet/build_dirs/build_dirs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "fleet/build_dirs/managed.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

extern char** environ;

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {


std::string_view base_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Splits on runs of spaces and tabs, so "a  b " gives "a" and "b". The results are views into `s`,
// whose characters must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Starts `program arg` with every standard stream on the null device; the pid, or none.
std::optional<pid_t> spawn_quiet(const fs::path& program, const char* arg) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string prog = program.string();
  char* argv[] = {prog.data(), const_cast<char*>(arg), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so `rc` alone decides whether `pid` is usable.
  // The child inherits this process's environment, including what fill_sccache_env has set.
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return pid;
}

}  // namespace

fs::path jiv_build_base(const fs::path& dir) {
  if (auto v = env::var("JIV_CARGO_TARGETS_BASE")) return expand_home(*v);
  // A configured value that is not a string falls through to the next source instead of failing.
  if (auto v = agents_config::config_lookup(dir, {"paths", "cargo_targets_base"}))
    if (const std::string* s = v->as_string()) return expand_home(*s);
  if (auto v = env::var("JIV_RECLAIM_STATE_ROOT")) return fs::path(*v) / "cargo-build";
  if (auto v = agents_config::state_dir(dir)) return *v / "cargo-build";
  if (auto home = env::var("HOME")) return fs::path(*home) / "cargo-build";
  return fs::path("/.jiv") / "cargo-build";
}

std::vector<ProcRow> proc_rows() {
  std::vector<ProcRow> out;
  const uint64_t now_us = time_text::unix_ms_or_zero(time_text::now()) * 1000;
  for (auto& row : census::process_table()) {
    ProcRow r;
    r.pid = row.pid;
    r.ppid = row.ppid;
    r.command = std::move(row.command);
    r.start_time = process_proof::process_start_time(row.pid);
    // A start later than `now_us` would wrap the unsigned subtraction, so such a row keeps an age
    // of 0, as does one whose start is unknown.
    if (auto started = census::start_time_micros(row.pid); started && *started <= now_us)
      r.elapsed_secs = (now_us - *started) / 1000000;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<uint32_t> sccache_row_pid(const std::vector<ProcRow>& rows) {
  for (const auto& r : rows) {
    std::string_view cmd = text::trim(r.command);
    // Matching the end of the line also finds a server run through an interpreter, such as
    // "/bin/sh /x/sccache --start-server".
    if (cmd == "(sccache)" || cmd.ends_with("sccache --start-server")) return r.pid;
    auto ws = words(cmd);
    if (ws.size() == 1 && base_name(ws[0]) == "sccache") return r.pid;
  }
  return std::nullopt;
}

std::optional<fs::path> sccache_bin() {
  auto path = env::var("PATH");
  if (!path || !text::valid_utf8(*path)) return std::nullopt;
  size_t start = 0;
  // With a trailing colon `start` equals the size, which gives one last empty entry. Empty entries
  // are skipped: "/a::/b" tries /a/sccache, then /b/sccache.
  while (start <= path->size()) {
    size_t colon = path->find(':', start);
    std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / "sccache";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

bool sccache_opted_in() {
  if (env::var("SCCACHE_DISABLE") == std::optional<std::string>("1")) return false;
  // Only a real boolean true opts in here; false, or the string "true", still leaves the decision
  // to JIV_SCCACHE.
  if (auto v = agents_config::config_lookup_global({"build", "sccache"}); v && v->is_bool() && v->as_bool() == true)
    return true;
  return env::var("JIV_SCCACHE") == std::optional<std::string>("1");
}

void fill_sccache_env(const fs::path& dir) {
  if (!sccache_bin()) return;
  if (!env::is_set("SCCACHE_DIR")) ::setenv("SCCACHE_DIR", (jiv_build_base(dir) / "sccache").c_str(), 0);
  if (!env::is_set("SCCACHE_IDLE_TIMEOUT")) ::setenv("SCCACHE_IDLE_TIMEOUT", "0", 0);
}

std::optional<uint32_t> sccache_server_pid() { return sccache_row_pid(proc_rows()); }

void ensure_sccache_server_unless(bool server_running) {
  if (server_running) return;
  auto bin = sccache_bin();
  if (!bin || !sccache_opted_in()) return;
  (void)spawn_quiet(*bin, "--start-server");
}

void ensure_sccache_server() { ensure_sccache_server_unless(sccache_server_pid().has_value()); }

std::optional<WedgeReport> sccache_wedge(const std::vector<ProcRow>& rows, uint64_t min_age_secs) {
  auto server = sccache_row_pid(rows);
  if (!server) return std::nullopt;
  const ProcRow* own = nullptr;
  for (const auto& r : rows) {
    // One child anywhere in the table rules out a wedge, whatever the clients look like.
    if (r.ppid == *server) return std::nullopt;  // working for a client
    if (r.pid == *server) own = &r;
  }
  if (!own) return std::nullopt;
  WedgeReport report;
  report.server_pid = *server;
  report.server_start = own->start_time;
  for (const auto& r : rows) {
    auto ws = words(r.command);
    // A client is sccache followed by a compiler. A second word starting with "--" marks a
    // management call such as --show-stats, and also excludes the server's own row.
    if (ws.size() < 2 || base_name(ws[0]) != "sccache" || ws[1].starts_with("--")) continue;
    // With a minimum of 600 and a server aged 5000, ages 600 to 4999 count.
    if (r.elapsed_secs < min_age_secs || r.elapsed_secs >= own->elapsed_secs) continue;
    ++report.stuck_clients;
    report.oldest_client_secs = std::max(report.oldest_client_secs, r.elapsed_secs);
  }
  if (report.stuck_clients == 0) return std::nullopt;
  return report;
}

void restart_sccache_now(uint32_t server_pid, std::optional<uint64_t> server_start) {
  auto bin = sccache_bin();
  if (!bin) return;
  // Stays false when the stop cannot be spawned, times out, dies by a signal or exits non-zero;
  // each of these leads to the proven kill below.
  bool stopped = false;
  if (auto stop = spawn_quiet(*bin, "--stop-server")) {
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int status = 0;
      pid_t got = ::waitpid(*stop, &status, WNOHANG);
      if (got == *stop) {
        exited = true;
        stopped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      } else if (got < 0) {
        break;
      }
    }
    if (!exited) {
      ::kill(*stop, SIGKILL);
      ::waitpid(*stop, nullptr, 0);
    }
  }
  // The server is killed only while its pid provably still names it: a pid the
  // kernel has handed to another process since the table was read is left alone.
  if (!stopped && server_start) (void)process_proof::signal_proven(server_pid, *server_start, SIGKILL);
  // Passes false rather than reading the table again, which could still list the old server.
  ensure_sccache_server_unless(false);
}

void restart_wedged_sccache(uint32_t server_pid, std::optional<uint64_t> server_start) {
  if (!sccache_bin()) return;
  try {
    // Both values are captured by copy because the detached thread outlives this call.
    std::thread([server_pid, server_start] { restart_sccache_now(server_pid, server_start); }).detach();
  } catch (const std::system_error&) {
    // No thread for the restart: the next watch tick finds the wedge again.
  }
}

}  // namespace jiv::cargo_build_dirs

#pragma once
// Test helpers: every test runs inside its own temporary tree with HOME, the state
// root, the agents home, the spaces root and the claims root pointed into it.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/env/env.h"

namespace jiv::testing {

/// The root of the current test's temporary tree (created before the test starts).
const std::filesystem::path& tree();

/// Ends (SIGKILL) every process whose environment names `root` or a path under
/// it, this one excepted, and waits a bounded while for each to go: a daemon's
/// detached children would go on writing into a tree a test removes.
void end_processes_of(const std::filesystem::path& root);

/// Path of a built program (jiv-agents, jiv, jiv-agents-daemon, jiv-agents-worker).
std::filesystem::path bin(const std::string& program);

/// Path of a stand-in program from tests/fakes (claude, codex …), named as the real one is.
std::filesystem::path fake_bin(const std::string& program);

/// Path of a file under the source tree, for fixtures.
std::filesystem::path source_path(const std::string& relative);

/// Writes `text` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& text);

/// Reads a whole file; empty when it is missing.
std::string read_file(const std::filesystem::path& path);

/// The regular files below `root`, in the order the directory walk finds them;
/// none when it does not exist.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& root);

/// The permission bits of `path` (following links); 0xffff when it cannot be stat'ed.
unsigned mode_of(const std::filesystem::path& path);

/// The entry at `path` itself, a link not followed: its file type (S_IFMT bits)
/// and its permission bits; nothing when there is no entry.
std::optional<std::pair<unsigned, unsigned>> entry_of(const std::filesystem::path& path);

/// Makes a device-like file at `path`: a character device like /dev/null where the
/// machine lets a test make one (as root), else a FIFO. Either is a file a store
/// opener must never open, move or chmod. False when neither could be made.
bool make_device_like(const std::filesystem::path& path);

/// A directory holding a stand-in `jiv-footprint-cause` that reports an idle
/// machine, for tests that take a spawn through the real gate: put first on
/// PATH, the gate's CPU axis admits whatever load the machine running the test
/// carries.
std::filesystem::path idle_footprint_probe_dir();

/// The process umask for one scope; children started in it inherit it.
class UmaskScope {
 public:
  explicit UmaskScope(unsigned mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  unsigned saved_;
};

/// What a finished child program left behind.
struct ProcResult {
  int exit_code = -1;  ///< exit status, or 128+signal when killed
  std::string out;     ///< everything written to stdout
  std::string err;     ///< everything written to stderr
};

/// Options for run(): extra or removed environment variables, stdin, cwd, time limit.
struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  ///< nullopt removes a variable
  std::string input;
  /// Standard input opened from this file instead (a device such as /dev/zero); `input` is then unused.
  std::optional<std::filesystem::path> stdin_file;
  std::optional<std::filesystem::path> cwd;
  int timeout_ms = 30000;
};

/// Runs argv[0] (a path) with the given arguments and waits for it; a child that
/// outlives the time limit is killed with its process group and the test fails.
ProcResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

/// For a test that must meet process-wide state (a configuration read once per
/// process, a cache) as a new process finds it, whichever tests ran before it in
/// this one. Outside that process it runs the current test alone in a new run of
/// this test program, fails here when the test failed (or did not run) there, and
/// is false; inside it, true. A test starts with
/// `if (!jiv::testing::alone_in_this_process()) return;`.
bool alone_in_this_process();

/// Polls `done` every `step` until it holds or `limit` passes, then answers the
/// last look; the caller asserts the outcome, so a slow machine only waits longer.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

/// Sets the `gh` stand-in's answer to one argument vector, its words joined by
/// spaces (under `fake`, the stand-in's JIV_FAKE_DIR): standard output, and standard
/// error and exit status when given. An earlier answer to the same words goes whole.
inline void gh_answer(const std::filesystem::path& fake, std::string words, const std::string& out,
                      const std::string& err = "", int exit = 0) {
  for (char& c : words)
    if (c == '/') c = '%';
  for (const char* ext : {".out", ".err", ".exit"}) std::filesystem::remove(fake / "gh" / (words + ext));
  write_file(fake / "gh" / (words + ".out"), out);
  if (!err.empty()) write_file(fake / "gh" / (words + ".err"), err);
  if (exit) write_file(fake / "gh" / (words + ".exit"), std::to_string(exit));
}

/// A new checkout at `dir` on the branch "feat" whose origin names github.com's
/// o/r, with the variables that put the `gh` stand-in (answering from fixtures
/// under `fake`, see gh_answer) first on PATH. Answers the first failed step.
inline ProcResult gh_fixture_checkout(const std::filesystem::path& dir, const std::filesystem::path& fake,
                                      std::map<std::string, std::optional<std::string>>& env) {
  env["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
  env["JIV_FAKE_DIR"] = fake.string();
  std::filesystem::create_directories(dir);
  ProcResult r;
  for (const char* step : {"init -q -b feat", "remote add origin https://github.com/o/r.git"}) {
    r = run({"/bin/sh", "-c", "git -C \"$0\" " + std::string(step), dir.string()});
    if (r.exit_code != 0) return r;
  }
  return r;
}

/// The variables that put `gh` and git's ssh under the GitHub model stand-in
/// (bare repositories under `fake`, reached through the ssh shim), with a git
/// identity of its own and no system git configuration.
inline std::map<std::string, std::optional<std::string>> github_model_env(const std::filesystem::path& fake) {
  return {{"JIV_FAKE_DIR", fake.string()},
          {"PATH", fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
          {"GIT_SSH_COMMAND", fake_bin("github-ssh").string()},
          {"GIT_AUTHOR_NAME", "t"},
          {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
          {"GIT_COMMITTER_NAME", "t"},
          {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
}

/// Runs the GitHub model's own seeding command (`fake-github WORDS...`) in the
/// environment the test stands in (`github_model_env`).
inline ProcResult github_model(std::vector<std::string> words) {
  words.insert(words.begin(), fake_bin("fake-github").string());
  return run(words);
}

/// A new model repository `slug` cloned at `dir`, with a branch `b` of one commit
/// pushed: what a test opens its PRs from. Answers the first step that failed, else
/// the last.
inline ProcResult github_model_checkout(const std::string& slug, const std::filesystem::path& dir) {
  for (auto words : std::vector<std::vector<std::string>>{{"repo", slug}, {"clone", slug, dir.string()}})
    if (auto r = github_model(std::move(words)); r.exit_code != 0) return r;
  RunOptions o;
  o.cwd = dir;
  o.timeout_ms = 60000;
  return run({"/bin/sh", "-c", "git checkout -q -b b && echo x > f && git add f && git commit -qm w && git push -q origin b"},
             o);
}

/// Sets (or, with nullopt, removes) environment variables for one scope and puts
/// back what was there before when the scope ends.
class EnvScope {
 public:
  explicit EnvScope(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [k, v] : vars) {
      // Any name, listed or not: what a test sets is not a read of the programs'.
      const char* was = ::getenv(k.c_str());
      saved_[k] = was ? std::optional<std::string>(was) : std::nullopt;
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  /// One variable: `value` set, or removed when nullopt.
  EnvScope(const std::string& k, std::optional<std::string> v)
      : EnvScope(std::map<std::string, std::optional<std::string>>{{k, std::move(v)}}) {}
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// For one scope: `JIV_BIN` names the `jiv` stand-in, which logs its calls and
/// reads its answers under `tree()/fake`, with `knobs` set (or removed) beside it.
class JivStandIn {
 public:
  explicit JivStandIn(std::map<std::string, std::optional<std::string>> knobs = {})
      : env_([&] {
          knobs["JIV_BIN"] = fake_bin("jiv").string();
          knobs["JIV_FAKE_DIR"] = (tree() / "fake").string();
          return knobs;
        }()) {}

 private:
  EnvScope env_;
};

}  // namespace jiv::testing

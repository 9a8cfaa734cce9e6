/*
 * Measures commands and in-process calls, prints the results, and prepares the environment that
 * benchmarks run in. Samples are taken in rounds, reduced by `summarize` to a `Stats`, and printed
 * beside a baseline by the report functions. The setup functions change this process's own
 * environment, which children inherit when they start, so they must run before the children they
 * are meant to affect.
 */
#include "base/testkit/bench_util.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"
#include "base/testkit/test_env.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <fmt/format.h>

namespace jiv::bench {

using Clock = std::chrono::steady_clock;

bool short_run() {
  // Read once per process: changing the variable after the first call has no effect.
  static const bool on = env::nonempty("JIV_BENCH_SHORT").has_value();
  return on;
}

// A short run caps the count at one, but a count of 0 stays 0 and yields empty statistics.
int rounds(int n) { return short_run() ? std::min(n, 1) : n; }

Stats summarize(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Picks the sample at index q * size, rounded down, without interpolating. Of 10 samples p50 is
  // index 5 and p99 index 9, the maximum; of 200, p99 is index 198. The clamp keeps the index
  // inside the vector.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  s.n = v.size();
  s.min = v.front();
  s.max = v.back();
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  return s;
}

namespace {

struct Run {
  double micros = 0;
  double faults = 0;
};

// One run of argv to completion, standard input from `input`, stdout and stderr
// to /dev/null; the page faults are the child's own, from its resource usage.
Run run_once(const std::vector<char*>& cargv, const char* input) {
  // The clock starts before the fork and stops after the wait, so a sample covers process
  // creation, exec, the run and the exit.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int in = open(input, O_RDONLY);
    // An input that cannot be opened is replaced by /dev/null, so the child never reads the
    // benchmark's own standard input.
    dup2(in < 0 ? null : in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(cargv[0], cargv.data());
    // `_exit` skips exit handlers and stdio flushing, which in the forked copy would write out the
    // parent's buffered output a second time.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // `wait4` gives the usage of this one child, where RUSAGE_CHILDREN would add up those reaped
  // before it.
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double, std::micro>(Clock::now() - start).count(),
          static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

// The pointers borrow the strings of `argv`, which must outlive the result and stay unchanged. The
// closing null is what exec requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  return cargv;
}

Stats summarize_runs(const std::vector<Run>& runs) {
  std::vector<double> t, faults;
  for (const auto& r : runs) {
    t.push_back(r.micros);
    faults.push_back(r.faults);
  }
  Stats s = summarize(std::move(t));
  // Only the median of the faults is kept; the other figures describe time.
  s.faults = summarize(std::move(faults)).p50;
  return s;
}

}  // namespace

Stats time_command(const std::vector<std::string>& argv, int runs) { return time_commands({argv}, runs).front(); }

std::vector<Stats> time_commands(const std::vector<std::vector<std::string>>& argvs, int runs,
                                 const std::string& input) {
  std::vector<std::vector<char*>> cargvs;
  for (const auto& a : argvs) cargvs.push_back(c_argv(a));
  std::vector<std::vector<Run>> taken(argvs.size());
  runs = rounds(runs);
  // Each round runs every command once, so a slow spell of the machine is spread over all of them
  // instead of falling on one.
  for (int i = 0; i < runs; ++i)
    for (size_t k = 0; k < cargvs.size(); ++k) taken[k].push_back(run_once(cargvs[k], input.c_str()));
  std::vector<Stats> out;
  for (const auto& t : taken) out.push_back(summarize_runs(t));
  return out;
}

Stats plus(const Stats& a, const Stats& b) {
  // Adds figure by figure, as a baseline for two steps done one after the other. Summed
  // percentiles only estimate the percentile of the sum; the count is the smaller of the two.
  return Stats{a.min + b.min, a.p50 + b.p50, a.p99 + b.p99, a.max + b.max, a.mean + b.mean, std::min(a.n, b.n)};
}

Stats time_calls(const std::function<void()>& fn, int runs) {
  std::vector<double> t;
  runs = rounds(runs);
  t.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return summarize(std::move(t));
}

std::vector<Stats> time_calls_in_turn(const std::vector<std::function<void()>>& fns, int runs) {
  std::vector<std::vector<double>> t(fns.size());
  runs = rounds(runs);
  for (int i = 0; i < runs; ++i)
    for (std::size_t f = 0; f < fns.size(); ++f) {
      auto start = Clock::now();
      fns[f]();
      t[f].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  std::vector<Stats> out;
  for (auto& v : t) out.push_back(summarize(std::move(v)));
  return out;
}

void report(const std::string& label, const Stats& s, const Stats& b) {
  // A baseline of zero prints a ratio of 0.00 instead of dividing by it.
  fmt::print("{}: p50 {:.1f} us (p99 {:.1f}) | baseline p50 {:.1f} us (p99 {:.1f}) | ratio {:.2f}x\n", label, s.p50,
             s.p99, b.p50, b.p99, b.p50 > 0 ? s.p50 / b.p50 : 0.0);
}

void report_faults(const std::string& label, const Stats& s, const Stats& b) {
  fmt::print("{}: p50 {:.0f} page faults | baseline p50 {:.0f} | ratio {:.2f}x\n", label, s.faults, b.faults,
             b.faults > 0 ? s.faults / b.faults : 0.0);
}

int dynamic_initialisers(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr eh{};
  // Only a 64-bit ELF file whose section entries have the expected size can be read into these
  // structs; others give -1, distinct from 0 for a program without initialisers.
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr))
    return -1;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()),
               static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return -1;
  for (const auto& sh : sections)
    if (sh.sh_type == SHT_INIT_ARRAY) return static_cast<int>(sh.sh_size / sizeof(Elf64_Addr));
  return 0;
}

void report_one(const std::string& label, const Stats& s) {
  fmt::print("{}: p50 {:.1f} us p99 {:.1f} us ({} runs)\n", label, s.p50, s.p99, s.n);
}

// Absolute, so a child that runs in another directory (a checkout, a scratch
// home) still finds the programs when the benchmark is run by hand.
std::string bin_dir() {
  // The path is normalised as text, without resolving symlinks: `build/../out` seen from `/src`
  // becomes `/src/out`.
  return std::filesystem::absolute(env::var("JIV_BIN_DIR").value_or("build/bin")).lexically_normal().string();
}

void end_child(int pid, int sig) {
  // `kill` takes 0 as the caller's process group and -1 as every process it may signal, so the -1
  // of a failed `spawn_child` must stop here.
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
}

std::string scratch_dir() { return env::var("JIV_BENCH_SCRATCH").value_or("/tmp"); }

void point_home_at(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("JIV_STATE_DIR", (home + "/.jiv").c_str(), 1);
  setenv("JIV_AGENTS_HOME", (home + "/.jiv/agents").c_str(), 1);
  setenv("JIV_SPACES_DIR", (home + "/.jiv/spaces").c_str(), 1);
  setenv("JIV_CLAIMS_ROOT", home.c_str(), 1);
}

void own_the_daemons() {
  // Pids are reused, so the start time goes along to tell this process from a later one with the
  // same pid; 0 stands for a start time that could not be read.
  const auto me = static_cast<uint32_t>(getpid());
  setenv("JIV_TEST_OWNER_PID", std::to_string(me).c_str(), 1);
  setenv("JIV_TEST_OWNER_BIRTH", std::to_string(process_proof::process_start_time(me).value_or(0)).c_str(), 1);
  setenv("JIV_AGENTS_IDLE_EXIT_SECS", "120", 1);
}

void use_codex_stand_in(const std::string& scratch) {
  setenv("CODEX_HOME", (scratch + "/codex").c_str(), 1);
  setenv("JIV_CODEX_BIN", testing::fake_bin("codex").c_str(), 1);
  setenv("FAKE_CODEX_TURNS", "echo", 1);
  setenv("FAKE_CODEX_DAEMON_LIFETIME_MS", "600000", 1);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  // Values inherited from the session that launched the benchmark would otherwise reach the
  // children.
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CODEX_SESSION_ID"}) unsetenv(v);
}

// A negative `in` or `out` means /dev/null. The caller keeps its own descriptors open and must
// reap the returned pid, as `run_child` and `end_child` do. `argv` needs at least the program,
// which is looked up on PATH if it has no slash.
int spawn_child(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> c;
  for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
  c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A failed spawn leaves `pid` unspecified, so it is set back to -1.
  if (posix_spawnp(&pid, c[0], &fa, nullptr, c.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int run_child(const std::vector<std::string>& argv, int out) {
  const pid_t p = spawn_child(argv, -1, out);
  int st = 0;
  if (p < 0 || ::waitpid(p, &st, 0) != p) return -1;
  // An exit status of 3 returns 3; a child ended by a signal returns -1, as does one that never
  // started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string self_exe() {
  std::error_code ec;
  return census::own_executable(ec).string();
}

TurnBench one_shot_turn_bench(const std::string& name, const std::string& work_dir,
                              std::initializer_list<const char*> also_unset) {
  TurnBench t;
  const std::string bins = std::filesystem::absolute(bin_dir()).lexically_normal().string();
  t.agents = bins + "/jiv-agents";
  t.fakes = std::filesystem::path(bins + "/../fakes/bin").lexically_normal().string();
  t.scratch = std::filesystem::absolute(scratch_dir()).string() + "/" + name;
  // Whatever an earlier run left under this name is deleted first, so two benchmarks running at
  // once need different names.
  std::system(("rm -rf '" + t.scratch + "' && mkdir -p '" + t.scratch + "/home/" + work_dir + "'").c_str());
  t.home = t.scratch + "/home";
  point_home_at(t.home);
  setenv("JIV_FAKE_DIR", (t.scratch + "/fake").c_str(), 1);
  setenv("JIV_SPAWN_GATE", "0", 1);
  setenv("PATH", (t.fakes + ":/usr/bin:/bin").c_str(), 1);
  setenv("CI", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "JIV_CONFIG", "JIV_BIN", "JIV_PY"})
    unsetenv(v);
  for (const char* v : also_unset) unsetenv(v);
  return t;
}

}  // namespace jiv::bench

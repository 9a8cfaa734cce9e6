#pragma once
// Small timing helpers for the benchmark programs: whole-process runs, in-process
// loops, percentiles, and one line per figure set beside its baseline.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace jiv::bench {

/// Summary of a set of timings, in microseconds.
struct Stats {
  double min = 0, p50 = 0, p99 = 0, max = 0, mean = 0;
  size_t n = 0;
  /// Median page faults (minor and major) of a whole-process run, from the child's
  /// resource usage; 0 for in-process timings.
  double faults = 0;
};

/// True in the short form of a run (JIV_BENCH_SHORT set, as `bench/run --short`
/// sets it for CI): every timing takes one round, so each benchmark is shown to
/// run to its end in seconds; its figures then mean nothing.
bool short_run();

/// `n`, or 1 in the short form: the count of a benchmark's own rounds, samples
/// or repeats. The timing helpers below already take one round then.
int rounds(int n);

/// Summarises raw timings given in microseconds.
Stats summarize(std::vector<double> micros);

/// Two figure sets added field by field: the baseline of a path that pays both.
Stats plus(const Stats& a, const Stats& b);

/// Runs argv (argv[0] a path) `runs` times to completion, stdout and stderr to /dev/null.
Stats time_command(const std::vector<std::string>& argv, int runs);

/// Runs each argv of `argvs` `runs` times, taking them in turn, so a change in the
/// machine's load falls on all of them alike; one Stats per argv, in order. Each
/// run reads its standard input from the file `input`.
std::vector<Stats> time_commands(const std::vector<std::vector<std::string>>& argvs, int runs,
                                 const std::string& input = "/dev/null");

/// Runs `fn` `runs` times and times each call.
Stats time_calls(const std::function<void()>& fn, int runs);

/// Runs each of `fns` once in turn, `runs` times, so a change in the machine's
/// load falls on all of them alike; one Stats per function, in order.
std::vector<Stats> time_calls_in_turn(const std::vector<std::function<void()>>& fns, int runs);

/// Prints "label: subject p50 X us (p99 Y) | baseline p50 Z us | ratio R.RRx".
void report(const std::string& label, const Stats& subject, const Stats& baseline);

/// Prints "label: subject p50 N page faults | baseline p50 M | ratio R.RRx"; both from time_command.
void report_faults(const std::string& label, const Stats& subject, const Stats& baseline);

/// Number of functions a program runs before main (entries of its .init_array), -1 if unreadable.
int dynamic_initialisers(const std::string& program);

/// Prints "label: p50 X us p99 Y us (n)".
void report_one(const std::string& label, const Stats& s);

/// The directory of the built programs (JIV_BIN_DIR, else build/bin), absolute.
std::string bin_dir();

/// A scratch directory for this run (JIV_BENCH_SCRATCH, else /tmp).
std::string scratch_dir();

/// Points HOME and the state-root variables (JIV_STATE_DIR, JIV_AGENTS_HOME,
/// JIV_SPACES_DIR, JIV_CLAIMS_ROOT) of this process and its children into `home`.
void point_home_at(const std::string& home);

/// Ties every daemon this benchmark starts to this process (the owner lease, so
/// none outlives it) and gives them a two-minute idle exit.
void own_the_daemons();

/// Points the Codex driver at its stand-in under `scratch` (its home and knob
/// directory, echoing turns, an app-server that outlives the run) and clears the
/// session variables a harness running the benchmark would have set.
void use_codex_stand_in(const std::string& scratch);

/// Sends `sig` to a child the benchmark started and reaps it. A pid that names
/// no started child (fork's -1, or 0) is left alone: a kill of -1 reaches every
/// process the user may signal, and of 0 the benchmark's whole group.
void end_child(int pid, int sig);

/// Starts argv (argv[0] looked up on PATH) with standard input from the
/// descriptor `in` and standard output to `out`, each /dev/null when -1, and
/// standard error to /dev/null; its pid, or -1.
int spawn_child(const std::vector<std::string>& argv, int in = -1, int out = -1);

/// Runs argv, started as `spawn_child` starts it, to its end; its exit status,
/// or -1 when it did not start or did not exit by itself.
int run_child(const std::vector<std::string>& argv, int out = -1);

/// The path of this benchmark program, for re-running itself in a timed mode.
std::string self_exe();

/// The places of a one-shot harness turn benchmark.
struct TurnBench {
  std::string agents;   ///< the built jiv-agents
  std::string fakes;    ///< the directory of the stand-in programs
  std::string scratch;  ///< this benchmark's own scratch directory, made afresh
  std::string home;     ///< the home inside it, with `work_dir` made under it
};

/// Makes `<scratch>/<name>` afresh with `home/<work_dir>` in it, points the state
/// at that home, puts the stand-ins first on PATH, bypasses the spawn gate and
/// clears the caller's session variables (and `also_unset`), so the spawns it
/// times see no harness session and no configuration of the machine's user.
TurnBench one_shot_turn_bench(const std::string& name, const std::string& work_dir,
                              std::initializer_list<const char*> also_unset = {});

}  // namespace jiv::bench

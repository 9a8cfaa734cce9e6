#pragma once
// The scheduled regression eval: one tick that decides whether a run is due,
// checks that the fleet may take one and starts a detached copy of this program
// in run mode, which runs the regression tier within a budget, checks that it
// appended history rows, releases the claim and journals the outcome.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "loops/pause/pause_state.h"

namespace jiv::evals_arm {

/// The claim that serialises scheduled runs; its holder is the run-mode process's pid.
inline constexpr const char* kClaimKey = "evals:scheduled-run";

/// The parsed options of both roles.
struct Opts {
  std::string history, events, jiv_bin;
  std::int64_t schedule_days = 0, stale_days = 0;
  std::optional<std::string> summary_json;
  bool run = false;
  std::optional<std::string> started;
  std::uint64_t run_timeout_s = 3600;
  std::optional<std::string> claims_root;
};

/// The claims root of every claim operation of one invocation: `--claims-root`,
/// else the machine-wide root.
std::optional<std::filesystem::path> claims_root_of(const Opts& o);

/// The options, or the usage message (without the usage line).
Result<Opts, std::string> parse_args(const std::vector<std::string>& args);

/// The regression tier's age as the eval summary tells it.
struct ArmSummary {
  bool never_ran = true;
  std::optional<double> age_days;
};
ArmSummary parse_summary(const std::optional<std::string>& text);

/// The fleet readings the launch gates compare.
struct GateReading {
  std::optional<double> ram;
  std::size_t live = 0;
  double min_free_gb = 4.0;
  std::uint32_t max_live = 3;
};
GateReading read_gate();

/// A gate's refusal: its status and detail.
struct Refusal {
  std::string status, detail;
};
/// The first gate that refuses, in the order pause, fleet full, memory; none when all pass.
std::optional<Refusal> gate_refusal(const loops_pause::DispatchPause& pause, const GateReading& g);

/// Starts argv (program first) in a session of its own with every standard
/// stream the null device; its pid, never waited for, or the error text.
Result<int, std::string> spawn_detached(const std::vector<std::string>& argv);

/// The one receipt line: {"acted","skip_reason","detail"}.
void receipt(std::ostream& out, bool acted, const std::optional<std::string>& skip_reason, const std::string& detail);

/// Journals `evals_stale` on the events path and pages the operator through
/// `jiv inbox notify` when no earlier alert lies within the schedule window.
void journal_stale(const Opts& o, bool has_age, bool never_ran, const std::string& reason, const std::string& detail,
                   double age_days);

/// The history lines that are regression rows of the baseline variant stamped at
/// or after `started`, parsed, in file order.
std::vector<nlohmann::ordered_json> rows_since(const std::string& history_text, std::chrono::system_clock::time_point started);

/// A pipe read to its end on a thread of its own, so a child that writes much
/// to it never blocks on a full pipe.
class StderrDrain {
 public:
  explicit StderrDrain(int fd);
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;
  ~StderrDrain();
  /// The bytes once the pipe ends, or at `until` what it held by then (a child
  /// may leave its stderr open in a process outside its group); the pipe is closed.
  std::string join(std::chrono::steady_clock::time_point until);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::future<std::string> bytes_;
};
/// Starts the drain of `fd`, which it owns from here on.
std::unique_ptr<StderrDrain> spawn_stderr_drain(int fd);

/// Run mode: the regression tier within the budget, its outcome journaled.
int run_mode(const Opts& o, std::ostream& out);

/// The `evals-arm` verb: 2 for a usage error, else 0 with the receipt on stdout.
int run_evals_arm(const std::vector<std::string>& args);
/// The same with the program that run mode starts as and the streams given.
int run_evals_arm(const std::vector<std::string>& args, const std::string& self, std::ostream& out,
                  std::ostream& err);

}  // namespace jiv::evals_arm

#pragma once
// `intel --readers`: how much CPU time each class of process spends over a
// window, above all the system's own programs (which keep reading its state),
// against the machine's cores and its 1-minute load. It samples every process
// each period, prints each closed 10-second bucket as a JSON line while it
// runs, and folds all samples into one summary at the end. It keeps nothing.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::reader_cost {

using Json = nlohmann::ordered_json;

/// The sampler's arguments.
struct ReaderCostArgs {
  std::uint64_t window_s = 0;     ///< 1 to 3600
  std::uint64_t every_ms = 1000;  ///< at least 250
  bool json = false;
};

/// One process in one sample.
struct Row {
  std::string cls;          ///< what `classify` gave its command line
  std::uint64_t cpu_ns = 0;  ///< cumulative user plus system time
  std::uint32_t pid = 0;
};

/// One tick.
struct Sample {
  std::vector<Row> rows;  ///< in process-list order
  std::uint64_t t_ms = 0;  ///< wall clock after the scan, ms since the epoch
  double load_1m = 0;
};

/// A class of the system's own programs: neither exactly "build" nor "other:…".
bool is_own(std::string_view cls);

/// One 10-second bucket being filled.
struct Partial {
  std::uint64_t start_ms = 0;
  double machine_cpu_s = 0, own_cpu_s = 0, build_cpu_s = 0;
  std::uint64_t peak_own_rows = 0;
  double load_sum = 0;
  std::uint64_t samples = 0;
};

/// A finished bucket.
struct BucketStat {
  std::uint64_t t_start_ms = 0;
  double load_1m = 0;
  double machine_cpu_s = 0, jiv_cpu_s = 0, build_cpu_s = 0;
  std::uint64_t jiv_procs = 0;
  /// {"kind": "reader_cost_bucket", …} in the fixed key order.
  Json to_json() const;
};

/// The samples cut into 10-second buckets from a start time, with each
/// process's CPU delta since it was last seen.
class BucketAccumulator {
 public:
  explicit BucketAccumulator(std::uint64_t start_ms) : start_ms_(start_ms) {}
  void push(const Sample& s);
  /// One stat per bucket, in order; the accumulator is unchanged.
  std::vector<BucketStat> finish() const;

 private:
  std::vector<Partial> buckets_;
  std::map<std::uint32_t, std::uint64_t> last_cpu_;
  std::uint64_t start_ms_;
  bool primed_ = false;
};

/// One process under one class across the samples.
struct PidTrack {
  std::uint64_t first_sample = 0;
  std::uint64_t first_cpu_ns = 0, last_cpu_ns = 0;
  std::uint64_t first_t_ms = 0, last_t_ms = 0;
};

/// One class of the summary.
struct ClassStat {
  std::string cls;
  double cpu_s = 0, share = 0;
  std::uint64_t births = 0, max_concurrent = 0;
  double mean_life_s = 0;
};

/// The sampled 1-minute loads.
struct LoadRange {
  double first = 0, last = 0, min = 0, max = 0;
};

/// The run's summary.
struct Summary {
  std::uint64_t window_s = 0, every_ms = 0, samples = 0;
  double capacity_cores = 1, machine_cpu_s = 0, busy_fraction = 0;
  LoadRange load_1m;
  double jiv_cpu_s = 0, jiv_share = 0, build_cpu_s = 0;
  std::optional<double> r_load_jiv, r_load_build;
  std::string edge = "none";
  std::vector<ClassStat> classes;
  double observer_cpu_s = 0;
  std::uint64_t unreadable = 0, sampled_births = 0;
  double missed_cpu_bound_s = 0;
  /// {"kind": "reader_cost_summary", …} in the fixed key order.
  Json to_json() const;
};

/// Reads the intel verb's words (those it does not know are ignored); the
/// refusal text on error.
Result<ReaderCostArgs, std::string> parse_args(const std::vector<std::string>& words);

/// The class of one command line (its words joined by single spaces).
std::string classify(std::string_view command);

/// The bucket as one compact JSON line on standard output.
void print_bucket(const BucketStat& b);

/// Folds a run's samples into its summary.
Summary fold(const std::vector<Sample>& samples, std::uint64_t window_s, std::uint64_t every_ms,
             std::uint64_t unreadable, double capacity_cores, double observer_cpu_s);

/// The summary as the text table: header, one line per class, footer.
std::string report_text(const Summary& s);

/// What the sampler reads of the machine and its clocks; tests give made-up ticks.
struct Probe {
  std::function<std::optional<std::vector<std::uint32_t>>()> pids;
  std::function<std::optional<std::vector<std::string>>(std::uint32_t)> argv;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> cpu_ns;
  std::function<std::optional<std::uint64_t>()> own_cpu_ns;
  std::function<long()> processors;
  std::function<std::optional<double>()> load_1m;
  std::function<std::uint64_t()> wall_ms;       ///< ms since the epoch, 0 before it
  std::function<std::uint64_t()> monotonic_ms;  ///< ms on a clock that never steps
  std::function<void(std::uint64_t)> sleep_ms;
};

/// The probe of this machine: /proc, the load average and the system clocks.
Probe live_probe();

/// One tick's scan: every listed process that can be read, classified, then the
/// wall clock and the load (`last_load` when it cannot be read; updated).
/// Processes whose words or CPU time cannot be read are counted in `unreadable`.
Sample scan(const Probe& p, double& last_load, std::uint64_t& unreadable);

/// Takes the intel verb's whole argument list (it holds `--readers`); returns the exit code.
int run(const std::vector<std::string>& args);
/// `run` over a given probe and streams (`run` has one form, so callers may take its address).
int run_with(const std::vector<std::string>& args, const Probe& probe, std::ostream& out, std::ostream& err);

}  // namespace jiv::reader_cost

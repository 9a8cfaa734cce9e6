#pragma once
// The live cap in force and the machine's state as the daemon last sampled it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::capacity {

/// The cap the gate counts against: the configured ceiling, lowered by a learned slot count.
struct Effective {
  std::uint32_t effective = 0;
  std::uint32_t ceiling = 0;
  bool known = false;
  std::optional<std::int64_t> since;  ///< epoch seconds the learned cap holds since
  std::string reason;                 ///< why the cap was learned
};

/// The effective cap for `max_live`; without a learned slot count it is the ceiling, not known.
Effective effective(const std::filesystem::path& agents_home, std::uint32_t max_live);

/// One clause describing the cap, for refusal lines.
std::string clause(const Effective& e);

}  // namespace jiv::capacity

namespace jiv::machine_sample {

/// The newest `machine_sample` row of an agents journal, or none.
std::optional<json_text::Json> newest(const std::filesystem::path& journal);

/// The `sample` entry a refusal is stamped with at `now_secs`.
json_text::Json refusal_sample(const std::filesystem::path& journal, double now_secs);

/// A sample row's `data` (null when it has none), carrying the row's `ts` as `_ts`.
json_text::Json sample_data(const json_text::Json& row);
/// A number with exactly `decimals` digits after the point, or "unmeasured".
std::string display(const json_text::Json* value, int decimals);
/// A fraction as a whole percentage without the sign, or "unmeasured".
std::string percent(const json_text::Json* value);
/// The one-line reading of a sample's data at `now`, budget clause included.
std::string footer_line(const json_text::Json& data, std::chrono::system_clock::time_point now);

}  // namespace jiv::machine_sample

namespace jiv::machine_load {

/// How many live agents the machine bears, split into leads and workers.
struct LoadBudget {
  std::uint32_t max_live = 1;
  std::uint32_t leads = 1;
  std::uint32_t workers = 0;
  std::string basis;  ///< "measured p75" or "band default"
};

/// The budget from the machine's cores, memory (GB) and the sample's `sessions`.
LoadBudget budget(std::optional<double> cores, std::optional<double> total_mem_gb, const json_text::Json* sessions);
/// The 75th percentile (the element at ceil(0.75 n) - 1 of the sorted values); none when empty.
std::optional<double> percentile75(std::vector<double> values);

}  // namespace jiv::machine_load

namespace jiv::machine_watch {

/// "machine runaway brake holds ({s}s left): {reason}" while the brake file holds, else none.
std::optional<std::string> brake_holds();

}  // namespace jiv::machine_watch

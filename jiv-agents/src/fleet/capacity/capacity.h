#pragma once
// The live cap in force and the machine's state as the daemon last sampled it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace jiv::machine_sample

namespace jiv::machine_watch {

/// "machine runaway brake holds ({s}s left): {reason}" while the brake file holds, else none.
std::optional<std::string> brake_holds();

}  // namespace jiv::machine_watch

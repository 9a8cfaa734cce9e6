#pragma once
// The spawn-gate verb: one JSON request on stdin, one JSON answer on stdout, or
// the reserve form that holds a lane slot for a named worker; and the rows and
// lanes the probe answer explains itself with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "spawn/gate/lanes.h"

namespace jiv::spawn_gate {
struct MemoryReading;
struct AdmissionPayload;
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate_lanes {
struct ShareReading;
}

namespace jiv::spawn_gate_verb {

/// Runs the verb with the words after "spawn-gate"; the process exit code.
int run_spawn_gate(std::span<const std::string> words);
/// The reserve form with the words after "reserve"; the process exit code.
int run_reserve(std::span<const std::string> words);

/// The gate answer of a "gate" payload: admitted with the held keys, or refused.
json_text::Json gate_answer(const json_text::Json& payload);

namespace probe {
/// Whether a new worker would be admitted now, and why not; takes no mutex,
/// no claim and journals nothing but a first `version_skew`. Never fails: every outcome is an answer.
json_text::Json answer(const json_text::Json& request);
}  // namespace probe

// ---- rows ----

/// The live-slot row.
json_text::Json fleet_row(std::uint64_t slots, std::uint64_t cap);
/// The RAM floor and swap ceiling row; `term` is the axis's refusal, when it refused.
json_text::Json ram_floor_row(const spawn_gate::MemoryReading& m,
                              const std::optional<std::pair<std::string, std::string>>& term, double min_free_gb,
                              double max_swap_pct);
/// The fleet CPU share row.
json_text::Json cpu_share_row(const spawn_gate::AdmissionPayload& a);
/// Lane rows (from a lanes object), the fleet row, the RAM row and the extra rows, in that order.
std::vector<json_text::Json> make_rows(const std::optional<json_text::Json>& lanes, std::uint64_t slots,
                                       std::uint64_t cap, const std::optional<json_text::Json>& ram_row,
                                       const std::vector<json_text::Json>& extra);
/// `answer` refused on `axis`: the verdict, reason and message, the detail's
/// members, and the rows (with a verdict row unless one already holds or refuses).
json_text::Json refuse_with(const std::string& axis, const std::string& message, const json_text::Json& detail,
                            std::vector<json_text::Json> rows, json_text::Json answer);
/// The share reading as an answer shows it.
json_text::Json share_json(const spawn_gate_lanes::ShareReading& s);
/// The member's text when it is a non-empty string.
std::optional<std::string> opt_str_of(const json_text::Json& v, const char* key);

// ---- lanes ----

/// The rows a lane reading set aside: a name with its watch kind ("watch:{kind}")
/// or the operator question it waits on.
json_text::Json parked_rows(const std::vector<std::pair<std::string, std::string>>& held);
/// One object per known lane (cap, live, counted, reserved, parked, quota) and
/// `quota_source`, or the fault of the first lane that could not be read.
using LanesAnswer = std::variant<json_text::Json, spawn_gate_lanes::LaneFault>;
LanesAnswer lanes_answer(const std::filesystem::path& cwd, const std::filesystem::path& registry,
                         const std::optional<std::string>& name, std::vector<std::string>& notes);
/// The same with the snapshot's age taken at `now_s` (seconds since the epoch).
LanesAnswer lanes_answer_at(const std::filesystem::path& cwd, const std::filesystem::path& registry,
                            const std::optional<std::string>& name, std::vector<std::string>& notes,
                            std::int64_t now_s);

}  // namespace jiv::spawn_gate_verb

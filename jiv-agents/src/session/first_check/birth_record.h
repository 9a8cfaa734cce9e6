#pragma once
// The first check of every spawned child: one record per `agent_spawned` event
// under `first-checks` of the agents home, noting who the child is, who spawned
// it, when it was born, when it must show signs of life, and the baselines (tool
// calls, transcript length, commit) the daemon later judges it against. Writing
// the record also hands the parent's node claim to the child.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::first_check {

/// The interval when the configuration gives none in range: ten minutes.
inline constexpr std::int64_t kDefaultIntervalMs = 600'000;

/// One first-check record, as its JSON object is written (keys in this order).
struct Check {
  std::string name;
  std::string parent;
  std::string created_at;
  std::optional<std::string> jiv_id;
  std::int64_t born_at = 0;   ///< ms since the Unix epoch
  std::int64_t deadline = 0;  ///< born_at + interval, saturating
  std::int64_t interval = 0;  ///< ms
  std::optional<std::string> head;
  std::uint64_t tool_calls = 0;
  std::uint64_t transcript_offset = 0;
  std::uint32_t notices = 0;
  bool finished = false;
};

/// The record's JSON object, keys in the table's order, an absent `jiv_id` or
/// `head` as null.
nlohmann::ordered_json to_json(const Check& check);

/// A record read back: every key but `jiv_id` and `head` (absent or null) is
/// required and of its type, unknown keys are ignored; the error names the
/// first key that is missing or of the wrong type.
Result<Check, std::string> decode_check(std::string_view text);

/// The door `claim birth`: `args` are the words after "birth" (there must be
/// none); reads the request on stdin, prints {"status":"processed"} and answers 0,
/// or prints "first-check: {message}" and answers 1.
int run_record(std::span<const std::string> args);

/// Records the birth an `agent_spawned` envelope tells of, stored in `journal`
/// under `event_id`, and hands the node claim over; every reason to record
/// nothing is success.
Result<void, std::string> record_envelope(const std::filesystem::path& journal, const std::string& event_id,
                                          const std::string& envelope);

/// The first-check interval in ms of the configuration that applies to `dir`.
std::int64_t interval(const std::filesystem::path& dir);

/// The commit the checkout holding `dir` is on, read from `.git` without running git.
std::optional<std::string> head(const std::filesystem::path& dir);

/// The transcript of a registry row: its `transcript_path`, the harness store's
/// file for its session, else its `log_path`.
std::optional<std::filesystem::path> transcript(const state::RegistryEntry& row);

}  // namespace jiv::first_check

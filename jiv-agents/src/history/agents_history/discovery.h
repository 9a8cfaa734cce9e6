#pragma once
// What the harness's own transcript says a session really ran: its model runs,
// its permission modes and the agent name it was given, read from the whole
// transcript found on this machine.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jiv::agents_history {

/// One stretch of consecutive turns on the same model.
struct ModelRun {
  std::string model;
  std::optional<std::string> first_stamp, last_stamp;
  uint64_t turns = 0;

  bool operator==(const ModelRun&) const = default;
};

struct TranscriptFacts {
  std::vector<ModelRun> runs;
  std::vector<std::string> permission_modes;
  std::optional<std::string> agent_name;
  std::filesystem::path path;
};

/// The facts of one transcript file; none when it cannot be opened or read, or
/// holds a line that is not UTF-8.
std::optional<TranscriptFacts> read_facts(const std::filesystem::path& transcript);

/// The facts of each session whose transcript is found on this machine and reads whole.
std::map<std::string, TranscriptFacts> find_many(const std::vector<std::string>& session_ids);

}  // namespace jiv::agents_history

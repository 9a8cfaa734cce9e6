#pragma once
// Subagents a Claude Code session started, finished and never stopped: their
// last task notification says they are done, no TaskStop names them, and their
// own transcript has stayed still past the live threshold.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::json_text {
class SharedLine;
}

namespace jiv::subagent_hold {

/// One held, idle subagent.
struct Held {
  std::string id;      ///< the task id its transcript file is named by
  std::string status;  ///< "completed" or "failed"
  std::optional<std::string> name;
  std::uint64_t idle_secs = 0;
};

/// The task notifications and TaskStop calls of a transcript taken one line at
/// a time, for a pass that feeds several readers.
class Scan {
 public:
  void line(json_text::SharedLine& line);

  // The last status each task's notifications reported, in first-seen order.
  struct Notifications {
    std::vector<std::string> order;
    std::map<std::string, std::string> status;
    void put(std::string id, std::string st);
  };

 private:
  friend Result<std::vector<Held>, std::string> held_idle_scanned(const std::filesystem::path&, std::string_view,
                                                                  const Scan*, std::chrono::system_clock::time_point,
                                                                  std::uint64_t);
  Notifications notes_;
  std::vector<std::string> stops_;
};

/// The folder of the subagent transcripts of the session whose transcript is `transcript`.
std::filesystem::path subagents_dir(const std::filesystem::path& transcript);

/// Seconds after which a finished subagent counts as held: the live-seconds
/// setting rounded up when it is a finite number above zero, else 600.
std::uint64_t live_threshold();

/// The held subagents of the session whose transcript is `transcript`, longest
/// idle first, or the failure text.
Result<std::vector<Held>, std::string> held_idle(const std::filesystem::path& transcript,
                                                 std::chrono::system_clock::time_point now, std::uint64_t threshold);

/// The same over the transcript's text already read.
Result<std::vector<Held>, std::string> held_idle_in(const std::filesystem::path& transcript, std::string_view text,
                                                    std::chrono::system_clock::time_point now, std::uint64_t threshold);

/// The same with the text's lines already taken by `scanned` (none: read here).
Result<std::vector<Held>, std::string> held_idle_scanned(const std::filesystem::path& transcript,
                                                         std::string_view text, const Scan* scanned,
                                                         std::chrono::system_clock::time_point now,
                                                         std::uint64_t threshold);

/// {"held_idle": n, "held": [{id, name, status, idle_secs}, ...]} or the failure text.
Result<json_text::Json, std::string> reading(const std::filesystem::path& transcript,
                                             std::chrono::system_clock::time_point now, std::uint64_t threshold);

/// The same over the transcript's text already read.
Result<json_text::Json, std::string> reading_in(const std::filesystem::path& transcript, std::string_view text,
                                                std::chrono::system_clock::time_point now, std::uint64_t threshold);

/// The same with the text's lines already taken by `scanned` (none: read here).
Result<json_text::Json, std::string> reading_scanned(const std::filesystem::path& transcript, std::string_view text,
                                                     const Scan* scanned, std::chrono::system_clock::time_point now,
                                                     std::uint64_t threshold);

/// The task ids of the TaskStop tool uses in one message's `content` array, in order.
std::vector<std::string> taskstop_ids(const json_text::Json& content);

}  // namespace jiv::subagent_hold

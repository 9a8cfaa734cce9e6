#pragma once
// The loop journal: loop rows written to the project journal and its global
// mirror, and the last `termination` event of a session read back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "loops/runtime/errors.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::loop_runtime {

/// Why a session's loop ended: the stop hook's own reasons, named as it journals them.
using TerminationReason = run_outcome::TerminationReason;
std::string_view reason_name(TerminationReason r);
std::optional<TerminationReason> parse_reason(std::string_view name);

/// The termination that closes a unit.
struct Evidence {
  std::string message;
  TerminationReason reason = TerminationReason::NoProgress;
};

/// What the queue did with a closed unit.
struct CloseOutcome {
  enum class Kind { Closed, Refused, Parked, AwaitingMerge };
  Kind kind = Kind::Closed;
  std::string text;  ///< for Refused and Parked
  /// `Closed`, `Refused("…")`, `Parked("…")`, `AwaitingMerge`.
  std::string debug() const;
};

struct Unit {
  std::string id;
  std::string title;
  std::string session_id;
  std::optional<std::string> input;
};

/// {ts (UTC to the second), type, source "loop", data}.
nlohmann::ordered_json loop_envelope(std::string_view type, const nlohmann::ordered_json& data);

/// The loop's project journal for a working directory: the journal the stop hook
/// writes its terminations to (the space's `events.jsonl` of the directory).
std::filesystem::path project_journal_path(const std::filesystem::path& dir);

struct Journal {
  std::filesystem::path project;
  std::filesystem::path global;
  /// How long one append waits, in all, for journal maintenance to finish.
  std::chrono::milliseconds maintenance_wait{std::chrono::seconds(120)};

  Result<void, LoopError> append(std::string_view type, const nlohmann::ordered_json& data) const;
  /// From now on rows are kept back, to be written by `flush` in one commit per journal.
  void hold() const { holding_ = true; }
  /// Writes the rows kept back, in order, and stops keeping them back.
  Result<void, LoopError> flush() const;
  Result<void, LoopError> append_to_file(const std::filesystem::path& path, const nlohmann::ordered_json& envelope) const;
  Result<void, LoopError> append_readout_row(std::string_view type, const nlohmann::ordered_json& data) const;
  /// The lenient reader: never fails.
  static std::optional<Evidence> scan_journal(const std::filesystem::path& path, const std::string& session_id);
  Result<std::optional<Evidence>, LoopError> find_termination_strict(const std::string& session_id) const;
  bool mirrored() const;  ///< the global path differs from the project path
  /// Opens, as their writer, the stores of both journals that exist already,
  /// and syncs their logs; inside a KeepOpen scope the connections stay there
  /// for the looks and rows that follow. Creates no store; a store that cannot
  /// be opened is left for the look or row that needs it to report.
  void open_stores() const;

  /// The rows kept back since `hold`, as envelope lines.
  mutable bool holding_ = false;
  mutable std::vector<std::string> held_ = {};
};

/// The last valid `termination` event of `session_id` in `text`.
Result<std::optional<Evidence>, LoopError> last_termination(std::string_view text, const std::filesystem::path& path,
                                                            const std::string& session_id, bool strict);

Result<void, LoopError> journal_node_closed(const Journal& journal, const Unit& unit, const Evidence& evidence,
                                            const CloseOutcome& close, std::uint64_t iterations_used);

}  // namespace jiv::loop_runtime

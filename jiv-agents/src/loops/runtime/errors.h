#pragma once
// The one error type of the loop runtime, its journal and the queues and
// dispatchers plugged into it; the iteration budget; a cancel signal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::loop_runtime {

struct LoopError {
  enum class Kind { Io, Journal, Queue, Dispatch, Config };
  Kind kind = Kind::Io;
  std::string text;  ///< the payload (for Io, the operating-system failure text)

  static LoopError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static LoopError journal(std::string t) { return {Kind::Journal, std::move(t)}; }
  static LoopError queue(std::string t) { return {Kind::Queue, std::move(t)}; }
  static LoopError dispatch(std::string t) { return {Kind::Dispatch, std::move(t)}; }
  static LoopError config(std::string t) { return {Kind::Config, std::move(t)}; }

  /// The display text: "queue error: …" and the like.
  std::string message() const;
  /// The variant name with its payload in parentheses: `Queue("…")`.
  std::string debug() const;
};

struct LoopBudget {
  std::uint64_t max_iterations = 1;
  /// Refuses 0 with `Config` "max_iterations must be > 0".
  static Result<LoopBudget, LoopError> make(std::uint64_t count);
};

/// A cancel signal as the walk's probe reports it.
struct Cancelled {
  std::string cause;  ///< "sigint" or "sentinel"
  std::optional<std::filesystem::path> path;
  std::optional<std::uint64_t> age_seconds;
  std::optional<std::string> author;
  std::optional<std::string> reason;
  std::string clear_hint;

  /// The data of the walk's last `loop_terminated` row.
  nlohmann::ordered_json event_data(std::uint64_t iterations_used, std::uint64_t units_closed) const;
  /// The stderr text (without its final line feed) of a walk this signal stops.
  std::string refusal_message() const;
};

/// "59s", "1m 1s", "1h 0m", "1d 1h": truncated whole numbers.
std::string age_text(std::uint64_t seconds);

}  // namespace jiv::loop_runtime

#pragma once
// A Claude background job's state.json as the driver reads it, and the event
// emitter every harness driver journals through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::claude_ask {

/// What is read of one state.json.
struct StateSnapshot {
  std::string state;                      ///< `state` when a string, else empty
  std::optional<std::string> updated_at;  ///< `updatedAt`
  std::optional<std::string> result;      ///< `output.result`
  std::optional<std::string> intent;      ///< `intent`
};

/// Why a state could not be read.
struct StateReadError {
  struct Missing {};
  /// Blank or not JSON: typically caught mid-write.
  struct Partial {};
  struct Io {
    std::string text;
  };
  std::variant<Missing, Partial, Io> v;
  std::string message() const;
};

/// One read of the file at `path`, no retry.
Result<StateSnapshot, StateReadError> parse_state(const std::filesystem::path& path);

/// `dir`/state.json, read once more after 10 ms when the first read is Partial.
Result<StateSnapshot, StateReadError> read_state_json(const std::filesystem::path& dir);

/// One event field: a key and its JSON value.
using EventField = std::pair<std::string, json_text::Json>;

/// Journals one driver event of `type` into the store of `journal` (an events.jsonl),
/// source "agents", the fields under `data` and again at the top level. A field named
/// like an envelope key stays under `data` only, so the line never holds a key twice.
/// A failure never fails the caller: the first one per process is told on stderr.
void emit_event(const std::filesystem::path& journal, std::string_view type, const std::vector<EventField>& fields);

/// The envelope line `emit_event` writes for the stamp `ts`.
std::string event_line(std::string_view ts, std::string_view type, const std::vector<EventField>& fields);

}  // namespace jiv::claude_ask

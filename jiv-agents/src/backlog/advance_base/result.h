#pragma once
// The outcome record every advance step ends in, its two printed forms, and the
// one road by which the advance engine journals its events.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::backlog::advance {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

/// One advance step's outcome: dispatched, skipped or failed, with its event type.
struct AdvanceResult {
  std::string decision;
  std::vector<std::string> notes;
  std::optional<std::string> reason, node_id, short_id, detail, substrate;
  std::optional<std::int32_t> exit_code;
  std::string event;

  /// A record of one of the three (decision, event) pairs; any other pair aborts.
  static AdvanceResult make(std::string decision, std::string event, std::optional<std::string> reason = {},
                            std::optional<std::string> node_id = {});
  /// The printed lines: the outcome line, then "advance: {note}" per note.
  std::vector<std::string> render() const;
  /// The JSON receipt: decision, event, reason, node_id, short_id, notes.
  Json json_receipt() const;
};

/// Where advance events go: JIV_EVENTS_PATH, else `root`'s .jiv/events.jsonl,
/// else the current directory's space; none without any.
std::optional<fs::path> advance_events_path(const std::optional<fs::path>& root);

/// Journals one event under the source "backlog" at `path` (else the default
/// place) and mirrors it into the state root's journal; failures only warn.
void advance_emit(std::string_view type, const Json& data, const std::optional<fs::path>& path);

/// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace jiv::backlog::advance

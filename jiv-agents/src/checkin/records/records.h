#pragma once
// What every part of one check-in beat shares: the options the verb parsed, the
// two inputs read once for all readers, one collected reading, and the display
// rules a failed or absent value follows on the page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::lead_checkin {

using json_text::Json;

/// The parsed options of one beat, owned by the verb and lent to every reader.
struct Ctx {
  std::optional<std::int64_t> level;  ///< unset: looked up in the registry
  std::string scope;                  ///< empty: resolved from the registry
  std::vector<std::filesystem::path> events_paths;
  std::filesystem::path graph;
  std::filesystem::path cwd{"."};
  std::filesystem::path handoffs_dir;
  std::optional<std::filesystem::path> faqs_dir;
  std::optional<std::filesystem::path> board_state;
  std::optional<std::filesystem::path> emit_path;
  bool emit = true;
};

/// A value read once per beat, or the text of why it could not be read.
using ValueOrError = std::variant<Json, std::string>;

/// The organisation board (holding `queues`) and the scope fold (holding `fold`
/// and `stuck`), read once for all readers.
struct Beat {
  ValueOrError board;
  ValueOrError fold;
  /// The backlog's node rows as the beat read them for its lineup, or why
  /// they could not be read; none when it did not read them, and the scope's
  /// node ids then read them for themselves.
  std::optional<Result<const std::vector<Json>*, std::string>> graph_rows;
};

/// One collected reading: a value (`ok`, empty `error`) or a failure text
/// (`value` null).
struct Reading {
  std::string_view name;
  bool ok = false;
  Json value;
  std::string error;

  static Reading of_value(std::string_view name, Json value);
  static Reading failed(std::string_view name, std::string error);

  /// `name`, `ok`, then `value` or `error`, in that order.
  Json to_json() const;
};

/// The first reading of that name, or null.
const Reading* find_reading(const std::vector<Reading>& readings, std::string_view name);

/// What a reader answers when the thing it measures cannot be measured for an
/// expected reason: an object whose one member `unmeasured` is the reason.
Json unmeasured_value(std::string_view reason);

/// Whether a value is the unmeasured value (a string `unmeasured` member).
bool is_unmeasured(const Json& value);

/// The display text of a value: "-" when absent or null, a string's own text,
/// anything else as compact JSON.
std::string dash(const Json* value);
std::string dash(const std::optional<Json>& value);

/// The single line a failed reading shows where its section or line would be.
std::string failure_line(const Reading& reading);

/// Outside text as a page line may show it: every control character (C0, DEL
/// and C1) written as \u{hex}, so it cannot move a terminal's cursor or split
/// the line; every other byte as it is.
std::string without_controls(std::string_view s);

/// A value as one word of a printed remedy command: unchanged when a plain word
/// (ASCII letters, digits, ".", "_" and "-"), else shell-quoted; control
/// characters written as \u{hex} either way.
std::string command_word(std::string_view s);

}  // namespace jiv::lead_checkin

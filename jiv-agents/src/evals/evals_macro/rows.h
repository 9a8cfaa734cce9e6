#pragma once
// One journal event as a row of the macro report: its type, session, node, raw
// time value, data and instant; the outcome label of its data; and the pattern
// key "{type}:{label}" by which the report groups rows.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evals/evals_macro/values.h"

namespace jiv::evals_macro {

/// One kept event.
struct Row {
  std::optional<std::string> type;     ///< the event's `type`, else its `kind`
  std::optional<std::string> session;  ///< the session id
  std::optional<std::string> node;     ///< the node id
  Json ts;                             ///< the event's raw time value, as read
  Json data;                           ///< the event's data object (or payload), else null
  std::optional<Instant> time;         ///< the instant read from `ts`
  /// label_of(data), which row_of fills in: rows are keyed many times over a
  /// run, and the label is the costly half of the key.
  std::optional<std::string> label;

  /// "{type}:{label}"; none without a type or a label and, unless `all`, for a
  /// benign label or a noise type.
  std::optional<std::string> pattern(bool all) const;
  /// Whether pattern(all) is `key`, without building it.
  bool has_pattern(std::string_view key, bool all) const;
};

/// Each session's row indexes in ascending order, sessions by bytes.
using SessionIndex = std::map<std::string, std::vector<std::size_t>>;

/// The row of one event object (its time read, its label taken).
Row row_of(const Json& event);

/// The instant of a row's time value: a string ending in "Z" or "+00:00",
/// "YYYY-MM-DDTHH:MM:SS" of a real calendar date and time, and an optional
/// fraction of 1 to 6 digits; none for anything else.
std::optional<Instant> row_time(const Json& ts);

/// The outcome label of a row's data: its reason, outcome, verdict or
/// termination reason, the first that has a text, cut to 60 characters.
std::optional<std::string> label_of(const Json& data);

/// Whether a label or a type is one the report leaves out unless asked for all.
bool benign_label(std::string_view label);
bool noise_type(std::string_view type);

/// The session index of time-ordered rows; rows without a session are in no list.
SessionIndex session_index(const std::vector<Row>& rows);

}  // namespace jiv::evals_macro

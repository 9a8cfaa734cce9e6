#pragma once
// Whether a person, not a program, is working in a pane: an input chunk holds a
// real keystroke or only the terminal's automatic replies, it submits a line or
// not, a pane's typing is recorded at most once per five seconds, and the
// journal rows "operator_typing" and "operator_submit" that say so. A row names
// the pane's witness and never carries what was typed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jiv::mux_server::human_input {

using Instant = std::chrono::steady_clock::time_point;
/// The last emitted touch of each pane.
using TouchMap = std::map<uint64_t, Instant>;

/// How often one pane's typing is recorded at most.
inline constexpr std::chrono::seconds kTouchSpacing{5};

/// True when the bytes hold at least one keystroke (a paste counts; focus, mouse,
/// cursor, device and colour replies do not).
bool has_human_keystroke(std::span<const uint8_t> bytes);

/// True when the bytes submit a line: a carriage return outside a paste, not Alt+Enter.
bool is_submit(std::span<const uint8_t> bytes);

/// True when a touch of `pane` is due at `now` (and then recorded).
bool touch_coalesce(TouchMap& touches, uint64_t pane, Instant now);

/// The pane's witness: which agent it shows and how that was found.
struct Witness {
  std::string mux_session;
  uint64_t pane = 0;
  std::string via;         ///< "pane", "portal" or "shell"
  std::string resolution;  ///< "ok" or "unresolved"
  std::optional<std::string> harness_session, harness, jiv_id;
};

/// The "operator_submit" and "operator_typing" rows of a witness, stamped now.
nlohmann::ordered_json submit_row(const Witness& w);
nlohmann::ordered_json typing_row(const Witness& w);

/// The same at a given wall-clock time (tests).
nlohmann::ordered_json row_at(const char* type, const Witness& w, std::chrono::system_clock::time_point now);

}  // namespace jiv::mux_server::human_input

#pragma once
// The small records every board source shares: the one budget a board read
// admits its sources under, the `sources` entry of each, and the JSON readers
// the queues use on graph and store rows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "board/budget/json_fields.h"
#include "board/budget/source_read.h"

namespace jiv::org_board {

using BoardClock = std::chrono::steady_clock;

/// One board read's budget. The last second before `deadline` is kept for
/// assembling the document, so every admitted source ends one second early.
class BoardBudget {
 public:
  BoardBudget(BoardClock::time_point start, std::uint64_t budget_ms);

  /// Admits the source `label` at `now`: its deadline, after which `label` is
  /// the last admitted one; nothing when the budget no longer admits a source.
  std::optional<BoardClock::time_point> admit(const std::string& label, BoardClock::time_point now = BoardClock::now());
  /// The same admission for a source that is not named in the not-read text.
  std::optional<BoardClock::time_point> admit_unlabelled(BoardClock::time_point now = BoardClock::now()) const;

  /// The error of a source refused now.
  std::string not_read_text() const;
  /// A refused source's result: the not-read text, cut short.
  SourceRead not_read() const { return SourceRead::failed(not_read_text(), true); }

 private:
  std::optional<BoardClock::time_point> source_deadline_;  ///< none when the budget has no second to spare
  std::optional<std::string> last_label_;
};

/// The `sources` entry of `read`: `ok`, `truncated` and `error` ("" when ok).
json_text::Json source_entry(const SourceRead& read, bool truncated);

/// False for null, false, zero and empty texts, arrays and objects: the
/// backlog's own rule, so the board and the ready selection read one flag alike.
bool truthy(const json_text::Json& value);

}  // namespace jiv::org_board

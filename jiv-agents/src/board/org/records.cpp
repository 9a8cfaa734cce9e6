/*
 * Turns a start time and a millisecond budget into one shared source deadline, and decides from it
 * whether a source may still begin. The constructor fixes that deadline or leaves it empty, and
 * both admission calls compare the caller's `now` with it. Only the labelled call records a name,
 * which the refusal text then reports.
 */
#include "board/org/records.h"

#include "backlog/ready/row_helpers.h"

namespace jiv::org_board {

using json_text::Json;

BoardBudget::BoardBudget(BoardClock::time_point start, std::uint64_t budget_ms) {
  // A budget too large for the clock leaves no deadline to keep a second of;
  // such a read admits nothing rather than wrapping around.
  constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(BoardClock::duration::max()).count();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(BoardClock::time_point::max() - start).count();
  // The first test bounds `budget_ms`, so the signed cast in the second cannot wrap; keep them in
  // this order.
  if (budget_ms > static_cast<std::uint64_t>(max_ms) || static_cast<std::int64_t>(budget_ms) > room) return;
  const auto deadline = start + std::chrono::milliseconds(budget_ms);
  if (deadline < BoardClock::time_point::min() + std::chrono::seconds(1)) return;
  source_deadline_ = deadline - std::chrono::seconds(1);
}

std::optional<BoardClock::time_point> BoardBudget::admit_unlabelled(BoardClock::time_point now) const {
  // The bound is exclusive: a 1000 ms budget puts the deadline at `start`, so even a source asked
  // for at `start` is refused.
  if (!source_deadline_ || now >= *source_deadline_) return std::nullopt;
  return source_deadline_;
}

std::optional<BoardClock::time_point> BoardBudget::admit(const std::string& label, BoardClock::time_point now) {
  auto d = admit_unlabelled(now);
  if (d) last_label_ = label;
  return d;
}

std::string BoardBudget::not_read_text() const {
  return last_label_ ? "not-read: board budget exhausted after " + *last_label_
                     : std::string("not-read: board budget exhausted before any source");
}

Json source_entry(const SourceRead& read, bool truncated) {
  Json e = Json::object();
  e["ok"] = !read.error.has_value();
  e["truncated"] = truncated;
  e["error"] = read.error.value_or("");
  return e;
}

bool truthy(const Json& value) { return backlog_ready::truthy(&value); }


}  // namespace jiv::org_board

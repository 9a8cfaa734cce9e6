#pragma once
// One row of the activity feed, its JSON form (an interface: the mux feed panel
// reads it), the area of each row kind, the order key every list of rows is
// sorted by and the cursor text that names a row's key for paging.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::feed {

/// One thing that happened. Every value is owned; `area` and `cursor` are set
/// by the projection's last step.
struct FeedRow {
  std::string ts;  ///< as its source wrote it, normally RFC 3339
  std::string kind;
  std::optional<std::string> node, cwd, session_id, harness;
  std::string title;
  std::optional<std::string> ref, name, actor, model, effort, phase, detail, reason, team, holder, owner, parent, url;
  std::string area;
  std::optional<std::string> lead;
  bool lead_current = false;  ///< `lead` is the live team name of the owner's scope
  std::string cursor;
};

/// Appends the row's compact JSON object: keys in field order, `node`,
/// `session_id`, `harness` and `ref` always (null when absent), the other
/// optionals only when present, `lead_current` only as true.
void append_json(std::string& out, const FeedRow& row);
std::string to_json(const FeedRow& row);
/// The rows as one compact JSON array.
std::string rows_json(std::span<const FeedRow> rows);

/// The area of a row kind: an exact, case-sensitive lookup; "other" for any
/// kind the table does not hold.
std::string_view area_of(std::string_view kind);

/// A `ts` as the feed orders it: texts that are not RFC 3339 with an offset
/// are "no time" and sort before every time, all tied.
struct TimeKey {
  bool valid = false;
  std::int64_t ms = 0;  ///< epoch milliseconds, the fraction's finer digits dropped; 0 when not valid
  auto operator<=>(const TimeKey&) const = default;
};
TimeKey time_key(std::string_view ts);

/// The order key (time, kind, node, session id, ref, title), an absent text
/// counting as empty; the texts are borrowed from the row or cursor it was
/// made of. Texts compare bytewise as unsigned bytes.
struct OrderKey {
  TimeKey time;
  std::string_view kind, node, session_id, ref, title;
  auto operator<=>(const OrderKey&) const = default;
};
OrderKey order_key(const FeedRow& row);
/// The key with a time already computed (sorting computes each row's time once).
OrderKey order_key(const FeedRow& row, TimeKey time);

/// The text up to the first line feed (one carriage return before it dropped).
std::string_view one_line(std::string_view text);

/// A UUID (8-4-4-4-12 hex digits) or a stamped handle
/// ("YYYYMMDDTHHMMSSZ-<letters or digits>-<six hex digits>").
bool is_session_handle(std::string_view text);

/// The pieces of a comma-separated list, views into it, empty ones kept ("" is
/// one empty piece).
std::vector<std::string_view> comma_pieces(std::string_view list);

/// Whether a comma-separated list names `item` (each piece trimmed, the item not).
bool scope_holds(std::string_view list, std::string_view item);

/// The cursor of a row's key: a compact JSON array of `ts` as written, kind,
/// node, session id, ref and title, an absent value as "".
std::string cursor_text(const FeedRow& row);

}  // namespace jiv::feed

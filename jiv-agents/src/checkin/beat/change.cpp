/*
 * Builds the one-line account of how a beat differs from the one before it. The previous row comes
 * from the journals, its "data" member is compared key by key with the current document, and
 * conditions needing attention are gathered from the current document alone. `derive_change` ranks
 * these findings into one line, and `finish_change` then settles between that line and the lead's
 * own words and writes both into the document. The document must therefore hold its readings
 * before the line is derived.
 */
#include "checkin/beat/change.h"

#include <cstdio>

#include "base/json_text/equal.h"
#include "base/text/text.h"
#include "checkin/records/members.h"
#include "lead/termination/previous_beat.h"
#include "mail/hold_label/hold_label.h"

namespace jiv::lead_checkin {

namespace {

// The text elements of an array member, in order.
std::vector<std::string> texts_of(const Json& data, std::string_view key) {
  // A missing or non-array member gives an empty list, and elements that are not strings are
  // dropped: `["a",1,"b"]` yields a and b.
  std::vector<std::string> out;
  const Json* list = member_of(data, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The "line" texts of an array member's rows, in order.
void row_lines_into(const Json& data, std::string_view key, std::vector<std::string>& out) {
  const Json* rows = member_of(data, key);
  if (rows == nullptr || !rows->is_array()) return;
  for (const auto& row : *rows)
    if (const Json* line = member_of(row, "line"); line != nullptr && line->is_string())
      out.push_back(line->get<std::string>());
}

// The order of the blocks is the order of the items in the printed line, so moving a block changes
// the text of the beat.
std::vector<std::string> attention_items(const Json& data) {
  std::vector<std::string> items = texts_of(data, "control_plane_attention");
  row_lines_into(data, "peer_blocked_rows", items);
  row_lines_into(data, "prompt_parked_rows", items);
  if (const Json* hold = member_of(data, "self_hold"))
    if (auto label = hold_label::hold_attention(*hold)) items.push_back(std::move(*label));
  // All stale names share one item, so they are joined with commas while the items themselves are
  // later joined with semicolons.
  if (auto stale = texts_of(data, "skill_drift_stale"); !stale.empty())
    items.push_back("skill text stale since compaction: " + text::join(stale, ", "));
  if (is_true(member_of(data, "refusal_rate_rising"))) {
    const Json* harness = member_of(data, "harness");
    items.push_back(
        "refusal rate rising two consecutive beats: handoff point (" +
        (harness != nullptr && harness->is_string() ? harness->get<std::string>() : std::string("unknown")) + ")");
  }
  if (is_true(member_of(data, "wake_over"))) {
    const Json* ratio = member_of(data, "wake_ratio");
    // A flagged ratio without a number is still reported, through the n/a text below, so the
    // attention item is not lost.
    if (ratio != nullptr && ratio->is_number()) {
      char buf[64];
      // One decimal is printed even for whole numbers: a ratio of 4 reads "4.0 to 1".
      std::snprintf(buf, sizeof buf, "%.1f", ratio->get<double>());
      items.push_back(std::string("wake ratio ") + buf + " to 1 over 3 to 1");
    } else {
      items.push_back("wake ratio n/a (no typed turns) over 3 to 1");
    }
  }
  if (const Json* idle = member_of(data, "idle_subagents"); idle != nullptr && idle->is_number_integer()) {
    // The integer test accepts signed and unsigned storage alike, so each is read in its own type;
    // a large unsigned count read as signed could turn negative and be dropped. A float such as
    // 2.0 does not get this far.
    const bool positive = idle->is_number_unsigned() ? idle->get<std::uint64_t>() > 0 : idle->get<std::int64_t>() > 0;
    if (positive) items.push_back(json_text::compact_dumps(*idle) + " finished subagents held unstopped");
  }
  if (is_true(member_of(data, "posture_drifted"))) items.push_back("lead posture drifted from its teamed sandbox");
  return items;
}

std::vector<std::string> moved_items(const Json& previous, const Json& data) {
  std::vector<std::string> moved;
  for (auto key : kDiffKeys) {
    const Json* before = member_of(previous, key);
    const Json* now = member_of(data, key);
    // A key absent on either side is no movement. A null member is present, so null against 3 does
    // count as a move.
    if (before == nullptr || now == nullptr || json_text::json_equal(*before, *now)) continue;
    std::string item(key);
    item += ' ';
    item += json_text::compact_dumps(*before, false);
    item += " -> ";
    item += json_text::compact_dumps(*now, false);
    moved.push_back(std::move(item));
  }
  return moved;
}

}  // namespace

// Three outcomes stay distinct: a failed lookup gives no row and a note, an empty result gives
// neither, and a hit gives the row alone.
PreviousRow previous_row(const Ctx& ctx, const std::optional<std::string>& holder) {
  auto found = lead_history::previous_beat_with_source(ctx.events_paths, ctx.scope, holder, true);
  if (!found) return PreviousRow{std::nullopt, found.error()};
  if (!*found) return PreviousRow{};
  return PreviousRow{Json((*found)->event), {}};
}

// The result is meant to be read while `row` is still held, since the document belongs to that
// row.
const Json* previous_data(const std::optional<Json>& row) { return row ? member_of(*row, "data") : nullptr; }

// The returned views point at the constant key table, so they stay valid after `previous` is gone.
std::vector<std::string_view> missing_diff_keys(const Json& previous) {
  std::vector<std::string_view> missing;
  for (auto key : kDiffKeys)
    if (member_of(previous, key) == nullptr) missing.push_back(key);
  return missing;
}

// The first finding that applies wins: a lookup failure, missing keys, attention with any moves
// behind it, moves alone, failed readers, then no change or a first beat.
std::string derive_change(const Json* previous, const Json& data, std::string_view note) {
  if (!note.empty()) return "previous beat unreadable: " + std::string(note);
  std::vector<std::string> moved;
  if (previous != nullptr) {
    // One missing key ends the comparison, and attention items are left out of that line too.
    if (auto missing = missing_diff_keys(*previous); !missing.empty()) {
      return "unmeasured: previous row lacks " + text::join(missing, ", ");
    }
    moved = moved_items(*previous, data);
  }
  const auto attention = attention_items(data);
  if (!attention.empty()) {
    std::string out = "attention: " + text::join(attention, "; ");
    if (!moved.empty()) out += "; moved: " + text::join(moved, ", ");
    return out;
  }
  if (!moved.empty()) return "moved: " + text::join(moved, ", ");
  if (auto failed = texts_of(data, "readers_failed"); !failed.empty())
    return "no numeric movement; readings failed: " + text::join(failed, ", ");
  return previous != nullptr ? "no change" : "first canonical beat for this scope";
}

std::string finish_change(const std::string& derived, const std::optional<std::string>& change, Json& data) {
  // Read first because it decides whether a bare "no change" from the lead may stand.
  const bool drifted = is_true(member_of(data, "posture_drifted"));
  std::string chosen = derived;
  if (change) {
    const auto own = text::trim(*change, text::Blanks::Unicode);
    if (!own.empty() && !(own == "no change" && drifted)) chosen = std::string(own);
  }
  // The derived line is kept under "diff" even when the lead's words win, so the measured result
  // stays beside the chosen one.
  data["diff"] = derived;
  data["change"] = chosen;
  return chosen;
}

}  // namespace jiv::lead_checkin

/*
 * Matches server notices to the agent a stamp was armed for, paints the resulting stamp into a
 * frame row, and words the reasons for a missing pane. A stamp passes from the armed slot to the
 * shown slot once a notice names its agent, so arming must come first. Times are passed in by the
 * caller, and nothing here clears a shown stamp when its time ends. Name matching works on code
 * points, so letters outside ASCII also count as part of a longer name.
 */
#include "mux/view/row_stamp.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>

#include "base/text/text.h"

namespace jiv::client {

namespace {

// Texts that mark a server notice as the failure of the action it answers, in test order.
constexpr std::array<std::string_view, 8> kFailureMarks = {
    ": timed out", ": failed", ": unavailable", "no such agent", "is still live", "is ambiguous", "is external",
    "no longer a live external row"};

// No code point from U+0080 to U+00A9 is a letter or number, so the category lookup starts at
// U+00AA.
bool alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xAA) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default: return false;
  }
}

// The code point that ends just before byte `at`.
char32_t before(std::string_view s, size_t at) {
  // Needs `at` above 0, or the subtraction wraps. Continuation bytes have the form 10xxxxxx, so
  // the loop stops on the character's first byte.
  size_t i = at - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return text::decode_lenient(s, i).cp;
}

// The cut and the painting both measure with this, so the kept text takes exactly the columns
// reserved for it.
size_t stamp_cols(char32_t c) { return c == U'\uFF2A' || (c >= U'\u2630' && c <= U'\u2637') ? 2 : 1; }

}  // namespace

void RowStamps::arm(std::string agent, StampClock::time_point now) {
  armed = std::make_pair(std::move(agent), now + std::chrono::seconds(60));
}

void RowStamps::resolve(std::string_view notice, StampClock::time_point now) {
  if (!armed) return;
  // The lapse instant itself is already too late: a notice exactly 60 seconds after arming drops
  // the stamp.
  if (now >= armed->second) {
    armed.reset();
    return;
  }
  // A notice about another agent leaves the stamp armed for a later one.
  if (!notice_names_row(notice, armed->first)) return;
  bool failed = false;
  for (auto mark : kFailureMarks) failed = failed || notice.find(mark) != std::string_view::npos;
  // The agent name is moved out of the armed slot, so that slot must be reset right after.
  stamp = RowStamp{std::move(armed->first), std::string(notice), now + std::chrono::seconds(8), failed};
  armed.reset();
}

bool notice_names_row(std::string_view notice, std::string_view agent) {
  constexpr std::string_view ellipsis = "…";
  // A cut notice may have lost the rest of a longer name: "alpha…" could have been "alpha2".
  if (notice.size() >= ellipsis.size() && notice.substr(notice.size() - ellipsis.size()) == ellipsis) return false;
  if (agent.empty()) return false;
  const size_t at = notice.find(agent);
  if (at == std::string_view::npos) return false;
  // Only the first occurrence is judged, so "xalpha alpha" does not name "alpha".
  if (at > 0 && alnum(before(notice, at))) return false;
  const size_t end = at + agent.size();
  if (end < notice.size() && alnum(text::decode_lenient(notice, end).cp)) return false;
  return true;
}

void paint_row_stamp(proto::Frame& grid, uint16_t y, uint16_t edge, const std::optional<std::pair<bool, std::string>>& stamp) {
  if (grid.cols == 0 || !stamp || y >= grid.rows) return;
  const std::string text = (stamp->first ? "✗ " : "✓ ") + stamp->second;
  // Keeps at least four columns free at the left: an edge of 20 leaves 16 for the mark, its space
  // and the notice.
  const size_t budget = edge > 4 ? edge - 4u : 0;
  std::u32string kept;
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto cp = text::decode_lenient(text, i);
    if (width + stamp_cols(cp.cp) > budget) break;
    width += stamp_cols(cp.cp);
    kept.push_back(cp.cp);
    i += cp.len;
  }
  size_t col = edge > width ? edge - width : 0;
  for (char32_t c : kept) {
    const size_t w = stamp_cols(c);
    // The edge may lie beyond the grid, so both limits are tested; counting the full width also
    // keeps the spacer cell inside this row.
    if (col + w > edge || col + w > grid.cols) break;
    auto& cell = grid.cells[size_t{y} * grid.cols + col];
    cell = proto::Cell{};
    cell.c = c;
    cell.flags = proto::cell_flags::inverse;
    if (w == 2) {
      auto& spacer = grid.cells[size_t{y} * grid.cols + col + 1];
      spacer = proto::Cell{};
      spacer.flags = proto::cell_flags::inverse | proto::cell_flags::wide_spacer;
    }
    col += w;
  }
}

std::string no_pane_notice(const proto::AgentRow& row, uint64_t now_secs) {
  const std::string& n = row.name;
  if (!row.no_pane_reason) return "agent has no pane here";
  using R = proto::AgentNoPaneReason;
  switch (*row.no_pane_reason) {
    case R::live_paneless:
      return fmt::format(
          "jiv agents peek {} --follow — worker {} is live but has no pane; resume refused because it would create a "
          "second writer",
          n, n);
    case R::missing_harness: return fmt::format("worker {} has no pane here: no harness recorded", n);
    case R::missing_session_id: return fmt::format("worker {} has no pane here: supported harness has no session id", n);
    case R::unsupported_harness: return fmt::format("worker {} has no pane here: unsupported harness", n);
    case R::liveness_unmeasured: {
      std::string probe;
      // A probe time later than now reads as 0 seconds instead of wrapping.
      if (row.liveness_measured_at)
        probe = fmt::format("; last probe {}s ago", now_secs > *row.liveness_measured_at ? now_secs - *row.liveness_measured_at : 0);
      return fmt::format(
          "worker {} has no pane here: liveness reading is absent (neither confirmed dead nor confirmed live{}); run jiv "
          "agents peek {} to see before resuming",
          n, probe, n);
    }
  }
  return "agent has no pane here";
}

}  // namespace jiv::client

/*
 * Supplies the orders and selections behind the check-in lists, plus parsers for the text they
 * come from. The sorts work in place on rows the caller already holds and keep no state, while the
 * extractors return fresh vectors in input order. Elements that lack the wanted member are passed
 * over instead of raising an error. Idle rows built by idle_row carry the same "idle_secs" member
 * that sort_idle reads, and the same "name" and "id" that stop_hints prints.
 */
#include "checkin/records/reader_orders.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/records/members.h"

namespace jiv::lead_checkin::orders {

namespace {

// Returns the text between the first open tag and the first close tag after it. The found flag
// separates an empty element from a missing one: "<task-id></task-id>" gives an empty string with
// found true, while a missing close tag gives an empty string with found false.
std::string between(std::string_view piece, std::string_view open, std::string_view close, bool& found) {
  found = false;
  const auto start = piece.find(open);
  if (start == std::string_view::npos) return {};
  const auto from = start + open.size();
  const auto end = piece.find(close, from);
  if (end == std::string_view::npos) return {};
  found = true;
  return std::string(piece.substr(from, end - from));
}

}  // namespace

std::int64_t page_epoch(std::string_view stamp) {
  auto at = time_text::parse_rfc3339(stamp);
  if (!at) return 0;
  return static_cast<std::int64_t>(time_text::unix_secs_or_zero(*at));
}

void sort_pages_by_stem(std::vector<std::pair<std::string, std::string>>& pages) {
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void sort_by_epoch(std::vector<Json>& rows) {
  auto epoch = [](const Json& row) { return json_text::i64_member(row, "epoch").value_or(0); };
  // Strictly less-than, so equal epochs compare as equivalent and the stable sort leaves them as
  // they came; "<=" would break the ordering std::stable_sort requires.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return epoch(a) < epoch(b); });
}

Json idle_row(const Json& id, const std::optional<std::string>& name, const Json& status, std::uint64_t idle_secs) {
  Json row = Json::object();
  row["id"] = id;
  row["name"] = name ? Json(*name) : Json(nullptr);
  row["status"] = status;
  row["idle_secs"] = idle_secs;
  return row;
}

void sort_idle(std::vector<Json>& rows) {
  auto idle = [](const Json& row) { return count_member(row, "idle_secs").value_or(0); };
  // The comparison is reversed to put the largest count first: idle times 5, 90, 5 become 90, 5,
  // 5, with the two fives in their original order. A row without a readable count sorts as 0, at
  // the end.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return idle(a) > idle(b); });
}

std::vector<std::string> taskstop_ids(const Json& content) {
  std::vector<std::string> ids;
  if (!content.is_array()) return ids;
  for (const auto& block : content) {
    const std::string* type = text_member(block, "type");
    const std::string* name = text_member(block, "name");
    if (type == nullptr || *type != "tool_use" || name == nullptr || *name != "TaskStop") continue;
    const Json* input = member_of(block, "input");
    // A TaskStop block without an input, or whose task_id is not text, adds nothing, so the result
    // can be shorter than the number of calls.
    if (const std::string* id = input != nullptr ? text_member(*input, "task_id") : nullptr) ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> stop_hints(const std::vector<Json>& held) {
  std::vector<std::string> hints;
  for (const auto& row : held) {
    const std::string* name = text_member(row, "name");
    // An empty name counts as no name, so the hint falls back to the id; with neither, dash
    // supplies "-" and the row still gets its hint, keeping hints and rows index for index.
    hints.push_back("TaskStop " + (name != nullptr && !name->empty() ? *name : dash(member_of(row, "id"))));
  }
  return hints;
}

std::vector<std::string> report_texts(std::string_view report) {
  std::vector<std::string> texts;
  while (!report.empty()) {
    const auto end = report.find('\n');
    // When no newline is left, end is npos and substr takes the whole remainder, so a last line
    // without a terminator is still read. Blank or malformed lines fail to parse and are dropped
    // without stopping the loop.
    if (auto line = json_text::parse(report.substr(0, end)); line && line->is_object())
      if (const std::string* text = text_member(*line, "text")) texts.push_back(*text);
    if (end == std::string_view::npos) break;
    report.remove_prefix(end + 1);
  }
  return texts;
}

void sort_peer_blocked(std::vector<Json>& rows) {
  // Testing the right side first makes two rows without "since" equivalent, as a strict weak
  // ordering needs; a missing text then sorts before every present one.
  auto less = [](const Json& a, const Json& b) {
    const std::string* x = text_member(a, "since");
    const std::string* y = text_member(b, "since");
    if (y == nullptr) return false;
    if (x == nullptr) return true;
    return *x < *y;
  };
  std::stable_sort(rows.begin(), rows.end(), less);
}

std::vector<std::string> row_lines(const Json& rows) {
  std::vector<std::string> lines;
  if (!rows.is_array()) return lines;
  for (const auto& row : rows)
    if (const std::string* line = text_member(row, "line")) lines.push_back(*line);
  return lines;
}

std::vector<TaskTokens> parse_task_tokens(std::string_view user_text) {
  constexpr std::string_view kMarker = "<task-notification>";
  std::vector<TaskTokens> pairs;
  auto at = user_text.find(kMarker);
  while (at != std::string_view::npos) {
    const auto from = at + kMarker.size();
    const auto next = user_text.find(kMarker, from);
    const auto piece = user_text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    // Advances before the checks below, because their continue statements would otherwise revisit
    // the same marker forever.
    at = next;
    bool has_id = false, has_count = false;
    std::string id = between(piece, "<task-id>", "</task-id>", has_id);
    const std::string count = between(piece, "<subagent_tokens>", "</subagent_tokens>", has_count);
    // Each piece ends at the next marker, so an id can't be paired with the count of a later
    // notification.
    if (!has_id || !has_count) continue;
    auto tokens = text::parse_decimal<std::uint64_t>(text::trim(count, text::Blanks::Unicode));
    if (!tokens) continue;
    pairs.push_back(TaskTokens{std::move(id), *tokens});
  }
  return pairs;
}

}  // namespace jiv::lead_checkin::orders

/*
 * Reads the board for a lead's stop and boils the document down to labels, notes and flags. The
 * read is refused once the stop gate's budget is spent; otherwise the collector runs with the time
 * that gate allows, and its document goes through the reducer. The reducer rejects a document
 * without a usable `actionable` count but tolerates malformed queues and rows, which it skips or
 * labels as best it can.
 */
#include "board/org/org_board.h"

#include "board/org/read_board.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::lead_termination {

using json_text::Json;

namespace {

std::string text_at(const Json& obj, const char* key, std::string fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The row's id: "id", else "key", else "number", else the row itself.
std::string row_id(const Json& row) {
  // Falls back to the whole row, so a bare string, or an object with none of the three keys, still
  // gets a label.
  const Json* v = &row;
  if (row.is_object())
    for (const char* k : {"id", "key", "number"})
      if (auto it = row.find(k); it != row.end()) {
        v = &*it;
        break;
      }
  std::string s = v->dump();
  // Only the outer quotes of a dumped string go: "n1" becomes n1, 7 stays 7, and escapes inside
  // the text remain.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

Result<OrgBoard, BoardError> reduce_org_board(const Json& board) {
  OrgBoard b;
  const Json* actionable = board.is_object() && board.contains("actionable") ? &board["actionable"] : nullptr;
  // The integer test also accepts unsigned values, so those above INT64_MAX are refused here; the
  // conversion below would otherwise change 2^63 into another number.
  if (!actionable || !actionable->is_number_integer() ||
      (actionable->is_number_unsigned() &&
       actionable->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return tl::make_unexpected(
        BoardError{"unparseable board payload: the collector returned a shape parse_org_board_value cannot read"});
  b.actionable = actionable->get<std::int64_t>();
  auto queues = board.find("queues");
  // The count alone is a valid board: without a queue array the lists stay empty.
  if (queues == board.end() || !queues->is_array()) return b;
  for (const auto& q : *queues) {
    if (!q.is_object()) continue;
    const std::string name = text_at(q, "name", "?"), status = text_at(q, "status");
    if (status == "unreadable") {
      b.any_unreadable = true;
      if (name == "operator_question") b.questions_unreadable = true;
    }
    // An over-budget queue gets a note but does not set `any_unreadable`. Either way its rows are
    // ignored, even if it claims to be actionable.
    if (status == "unreadable" || status == "over_budget") {
      b.not_read.push_back(name + (status == "unreadable" ? " is unreadable: " : " not read: ") + text_at(q, "error"));
      continue;
    }
    auto rows = q.find("rows");
    const bool has_rows = rows != q.end() && rows->is_array();
    // Must come before the `actionable` test below: sessions with questions are collected even
    // from a queue that is not actionable.
    if (name == "operator_question" && has_rows)
      for (const auto& r : *rows)
        if (r.is_object())
          if (auto s = r.find("session_id"); s != r.end() && s->is_string()) b.question_sessions.push_back(*s);
    auto act = q.find("actionable");
    if (act == q.end() || *act != true || !has_rows) continue;
    const bool target = text_at(q, "verb") == "/jiv:target";
    for (const auto& r : *rows) {
      // A row is left out just for an explicit false; one without the field counts as actionable.
      if (r.is_object())
        if (auto a = r.find("actionable"); a != r.end() && *a == false) continue;
      std::string label = name + ":" + row_id(r);
      if (!b.first_row) b.first_row = label;
      if (target) b.target_rows.push_back(label);
      b.rows.push_back(std::move(label));
    }
  }
  return b;
}

Result<OrgBoard, BoardError> read_org_board(const std::string&, const std::filesystem::path& cwd,
                                            const std::filesystem::path& manifest) {
  if (loopcheck::read_bounds::stopgate_pre_drain_spent())
    return tl::make_unexpected(BoardError{"lead board not read: the fire budget was spent before the board"});
  org_board::BoardOpts opts;
  opts.state = manifest;
  opts.cwd = cwd;
  opts.budget_ms = static_cast<std::uint64_t>(loopcheck::read_bounds::stopgate_read_timeout().count());
  opts.max_pr_reads = 50;
  // `read_board` reports its failures inside the document, so they arrive here as `not_read` notes
  // and not as a BoardError.
  return reduce_org_board(org_board::read_board(opts));
}

}  // namespace jiv::lead_termination

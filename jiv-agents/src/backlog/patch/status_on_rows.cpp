/*
 * Plans a status change for one backlog node over in-memory rows: a superseded node is refused
 * first, and the caller's rows are replaced only after plan has succeeded, so a failure leaves
 * them as they were.
 */
#include <fmt/format.h>

#include "backlog/patch/patch.h"
#include "base/text/lower.h"

namespace jiv::backlog::patch {

Result<void, Refusal> plan_status_on_rows(Rows& rows, std::string_view id, std::string_view status) {
  for (const auto& row : rows) {
    auto it = row.is_object() ? row.find("id") : row.end();
    // Rows that are not objects or lack a string id are passed over; the first match, ASCII letter
    // case aside, decides.
    if (it == row.end() || !it->is_string() || !text::ascii_iequals(it->get_ref<const std::string&>(), id)) continue;
    auto st = row.find("status");
    if (st != row.end() && st->is_string() && st->get_ref<const std::string&>() == "superseded")
      return Err(Refusal{fmt::format("refused: {} is superseded", id), 2});
    break;
  }
  PatchRequest request;
  request.node = std::string(id);
  request.status = std::string(status);
  JIV_ASSIGN_OR_RETURN(Plan planned, plan(rows, request));
  rows = std::move(planned.rows);
  return {};
}

}  // namespace jiv::backlog::patch

#include "backlog/autolink/autolink.h"

#include <fmt/format.h>

namespace jiv::backlog::autolink {

using json_text::Json;

Resolution resolve(const Json&, const std::vector<Json>&, const std::optional<std::string>&) {
  Resolution r;
  r.kind = "exempt";
  return r;
}

std::string title(const std::vector<Json>& rows, std::string_view id) {
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    auto rid = row.find("id");
    if (rid == row.end() || !rid->is_string() || rid->get_ref<const std::string&>() != id) continue;
    auto t = row.find("title");
    if (t != row.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) return t->get<std::string>();
    break;
  }
  return std::string(id);
}

std::vector<std::string> receipt_lines(const Resolution& r, std::string_view id, const std::vector<Json>& rows) {
  const std::string target = r.target.value_or("");
  if (r.kind == "team")
    return {fmt::format("rollup: team-linked {0} -> {1} \"{2}\" (filing session team scope); undo: jiv backlog "
                        "update {0} --parent null",
                        id, target, title(rows, target))};
  if (r.kind == "linked")
    return {fmt::format("rollup: auto-linked {0} -> {1} \"{2}\" (score {3:.2f}); undo: jiv backlog update {0} "
                        "--parent null",
                        id, target, title(rows, target), r.score)};
  if (r.kind == "orphan")
    return {fmt::format(
        "rollup: no mission edge (orphan); mark deliberate with: jiv backlog update {} --orphan-ok \"<reason>\"", id)};
  if (r.kind == "suggest") {
    std::vector<std::string> out{fmt::format("rollup: no clear mission edge for {}; candidates:", id)};
    for (const auto& c : r.candidates)
      out.push_back(fmt::format("  {:.2f}  {}  \"{}\"  -> jiv backlog update {} --parent {}", c.score, c.id,
                                title(rows, c.id), id, c.id));
    return out;
  }
  return {};
}

}  // namespace jiv::backlog::autolink

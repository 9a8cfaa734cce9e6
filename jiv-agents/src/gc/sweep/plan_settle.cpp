/*
 * Works out in memory which merge states would be stamped on the graph's nodes and which open
 * execute rows would then be stale. plan_settle reads the rows, plans stamps from them, applies
 * the stamps to its own copy and only then looks for stale rows; looking earlier would miss rows
 * that turn stale through a planned merge. A failed connection or query gives two empty lists.
 */
#include "gc/sweep/plan_settle.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "gc/sweep/stale_do.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"

namespace jiv::gc_sweep {
namespace {

using json_text::Json;

// A missing, null or other status leaves the entry free to take a stamp.
bool settled_entry(const Json& entry) {
  auto m = entry.find("merge_status");
  return m != entry.end() && m->is_string() && (*m == "merged" || *m == "closed");
}

}  // namespace

void apply_stamps(std::vector<Json>& rows, const std::vector<additional_prs::PrStamp>& stamps) {
  for (const auto& stamp : stamps) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
      auto id = r.is_object() ? r.find("id") : r.end();
      return r.is_object() && id != r.end() && id->is_string() && *id == stamp.node;
    });
    if (row == rows.end()) continue;
    if (stamp.primary) {
      auto m = row->find("merge_status");
      if (m == row->end() || m->is_null()) (*row)["merge_status"] = stamp.state;
      // A primary stamp ends here even when a status was already present, so it never reaches the
      // additional list.
      continue;
    }
    auto list = row->find("additional_prs");
    if (list == row->end() || !list->is_array()) continue;
    for (Json& entry : *list) {
      if (!entry.is_object()) continue;
      auto number = entry.find("number");
      if (number == entry.end() || !number->is_number_integer() || number->get<std::int64_t>() != stamp.number)
        continue;
      // With a URL, an entry must have the same one after normalizing, and an entry without a URL
      // does not match. With none, the number alone decides.
      if (!stamp.url.empty()) {
        auto url = entry.find("url");
        if (url == entry.end() || !url->is_string() ||
            additional_prs::normalize_url(url->get_ref<const std::string&>()) != additional_prs::normalize_url(stamp.url))
          continue;
      }
      // Skipping a settled entry lets a second entry of the same number take the stamp.
      if (settled_entry(entry)) continue;
      entry["merge_status"] = stamp.state;
      break;
    }
  }
}

std::pair<std::vector<StaleDoRow>, std::vector<additional_prs::PrStamp>> plan_settle(
    const paths::AgentsHome& home, const additional_prs::PrStateReader& reader) {
  auto conn = backlog::read_connection(additional_prs::stamp_graph_path(home));
  if (!conn) return {};
  backlog::RowQuery q;
  q.fields = additional_prs::stamp_fields();
  auto read = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!read) return {};
  std::vector<Json> rows(read->begin(), read->end());
  auto stamps = additional_prs::plan_stamps(rows, reader);
  apply_stamps(rows, stamps);
  return {stale_open_do_rows(rows), std::move(stamps)};
}

}  // namespace jiv::gc_sweep

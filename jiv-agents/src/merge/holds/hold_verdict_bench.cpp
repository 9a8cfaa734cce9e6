// "hold-verdict" answered from 20,000 entry rows (chains of containment, one
// hold in every hundred rows) beside its floor: building the same id map and
// one hold_verdict_receipt call, the work the verdict cannot avoid.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/ready/dispatch_hold.h"
#include "base/testkit/bench_util.h"
#include "merge/holds/hold_ops.h"
#include "merge/holds/row_index.h"

using jiv::json_text::Json;

int main() {
  constexpr int kRows = 20'000;
  Json entries = Json::array();
  for (int i = 0; i < kRows; ++i) {
    Json row{{"id", "ab-" + std::to_string(i)}, {"title", "node " + std::to_string(i)}};
    if (i % 10 != 0) row["contained_in"] = "ab-" + std::to_string(i - i % 10);
    if (i % 100 == 0)
      row["dispatch_hold"] = Json{{"reason", "r"}, {"release_when", "w"}, {"review_on", "2099-01-01"}, {"set_by", "s"}};
    entries.push_back(std::move(row));
  }
  const std::string node = "ab-" + std::to_string(kRows - 1);
  const Json payload{{"node", node}, {"entries", entries}};
  std::size_t sink = 0;
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] { sink += jiv::merge_hold::run("hold-verdict", payload).size(); },
       [&] {
         const auto index = jiv::merge_hold::rows_by_id(entries.get<std::vector<Json>>());
         auto v = jiv::backlog_ready::hold_verdict_receipt(index.at(node), index);
         sink += v ? v->receipt.size() : 0;
       }},
      jiv::bench::rounds(9));
  jiv::bench::report("merge_hold hold-verdict, 20000 entries", stats[0], stats[1]);
  return sink == 0 ? 1 : 0;
}

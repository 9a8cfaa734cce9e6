// `collect_evidence` of 100 ideas against 20,000 rows (title matches only, the
// sources left out), beside its floor in the same run: one pass of
// `normalize_title` over the 20,000 titles, a hundred times. Each packet's title
// scan is one linear pass over the rows; goal at most 1.5x.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/maintenance_validity/evidence.h"
#include "backlog/maintenance_validity/writers.h"
#include "base/testkit/bench_util.h"

using jiv::json_text::Json;

int main() {
  using namespace jiv::bench;
  std::vector<Json> rows;
  rows.reserve(20000);
  for (int i = 0; i < 20000; ++i)
    rows.push_back(Json{{"id", fmt::format("ab-{:06x}", i + 0x100000)},
                        {"title", fmt::format("Node {} of the graph: {}", i % 5000, i % 3 ? "Fix" : "add")},
                        {"status", i % 2 ? "idea" : "done"},
                        {"created_at", "2025-01-01T00:00:00Z"}});
  std::size_t sink = 0;
  auto t = time_calls_in_turn(
      {[&] {
         for (int k = 0; k < 100; ++k) {
           auto p = jiv::backlog::validity::collect_evidence(rows[static_cast<std::size_t>(k * 197)], rows,
                                                             1'767'225'600'000, std::nullopt, nullptr, nullptr);
           sink += p.evidence.size();
         }
       },
       [&] {
         for (int k = 0; k < 100; ++k)
           for (const auto& r : rows) sink += jiv::backlog::validity::normalize_title(&r["title"]).size();
       }},
      rounds(5));
  report("collect_evidence of 100 ideas over 20,000 rows vs 100 passes of normalize_title (goal <= 1.5x)", t[0], t[1]);
  return sink == 0;
}

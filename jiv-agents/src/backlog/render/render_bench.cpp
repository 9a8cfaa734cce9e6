// py_json_pretty of 20,000 node rows beside the floor in the same run: the JSON
// library's own compact writer (json_text::compact_dumps) over the same value.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "backlog/render/render.h"
#include "base/testkit/bench_util.h"

using jiv::json_text::Json;

// Builds one array up front and times both writers on it, so neither is charged for making the
// data.
int main() {
  Json rows = Json::array();
  // The rows mix what the writer treats differently: accented text and quotes to escape, integers,
  // fractions, and a `sessions` array that is empty in nine rows of ten.
  for (int i = 0; i < 20000; ++i)
    rows.push_back(Json{{"id", fmt::format("ab-{:06x}", i)},
                        {"title", fmt::format("node {} \xc3\xa9t\xc3\xa9 / \"quoted\"", i)},
                        {"status", i % 3 ? "ready" : "done"},
                        {"priority", fmt::format("p{}", i % 4)},
                        {"rank", i},
                        {"cost_usd", i * 0.25},
                        {"blocked_by", Json::array({"ab-000001", "ab-000002"})},
                        {"sessions", i % 10 ? Json::array() : Json::array({Json{{"session_id", "s"}, {"kind", "do"}}})},
                        {"created_at", "2026-01-01T00:00:00Z"}});
  // Adding up the sizes uses each result, so the calls cannot be dropped as dead work.
  std::size_t sink = 0;
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] { sink += jiv::backlog::render::py_json_pretty(rows).size(); },
       [&] { sink += jiv::json_text::compact_dumps(rows).size(); }},
      jiv::bench::rounds(15));
  // The results are read in the order of the two calls above, the indented writer first.
  jiv::bench::report("py_json_pretty of 20,000 rows vs compact_dumps (goal <= 1.5x)", stats[0], stats[1]);
  std::printf("(%zu bytes written)\n", sink);
  return 0;
}

// The process-table report of census beside one plain read of the process
// table, taken in turn so the machine's load falls on both alike.
#include <cstdio>

#include "base/testkit/bench_util.h"
#include "fleet/census/census_verb.h"
#include "os/census/census.h"

int main() {
  using namespace jiv;
  size_t sink = 0;
  auto stats = bench::time_calls_in_turn(
      {[&] { sink += census::components::ps_report().size(); }, [&] { sink += census::process_table().size(); }}, 60);
  bench::report("census --ps report vs one process-table read", stats[0], stats[1]);
  std::fprintf(stderr, "(%zu)\n", sink);
  return 0;
}

// One subscribe poll that finds nothing new beside one indexed query of the
// event store for the rows past a sequence number.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "evidence/subscribe/subscribe.h"
#include "journal/event_store/append.h"

namespace fs = std::filesystem;
using namespace jiv;

int main() {
  const fs::path dir = fs::path(bench::scratch_dir()) / ("subscribe-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The process id in the directory name keeps two runs at once from seeding the same journal.
  const fs::path journal = dir / "events.jsonl";
  std::vector<std::string> lines;
  // Every third index from 0 on gets the followed type inside_leg_completed, 667 rows of 2000, and
  // the others agent_spawned, which the stream passes over.
  for (int i = 0; i < 2000; ++i)
    lines.push_back(R"({"ts":")" + time_text::now_rfc3339_ms() + R"(","type":")" +
                    (i % 3 ? "agent_spawned" : "inside_leg_completed") +
                    R"(","source":"daemon","data":{"name":"a)" + std::to_string(i) + "\"}}");
  if (!event_store::append_envelopes(journal, lines)) {
    std::fputs("could not seed the journal\n", stderr);
    return 1;
  }
  // Taken after the seeding, so the cursor already stands past the followed rows and the timed
  // polls have nothing to return.
  subscribe::Cursor cursor = subscribe::connect_cursor(journal, time_text::now_unix_ms());
  event_store::EventQuery indexed;
  indexed.after_seq = cursor.last_seq;
  auto runs = bench::time_calls_in_turn(
      {[&] {
         // A poll that returned rows would time more than the idle case, so it is reported on
         // stderr.
         if (!subscribe::poll(journal, cursor).empty()) std::fputs("the poll found rows\n", stderr);
       },
       [&] { (void)event_store::query_events(journal, indexed); }},
      300);
  bench::report("subscribe poll finding nothing vs one indexed event-store query (goal <= 2x)", runs[0], runs[1]);
  fs::remove_all(dir);
  return 0;
}

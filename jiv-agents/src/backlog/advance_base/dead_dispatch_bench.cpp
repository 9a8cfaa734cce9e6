// The repeated dead-dispatch check over three journals holding 100,000
// failure-type events beside its floor: one store query per journal returning
// the same rows, which the check cannot avoid reading.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/advance_base/dead_dispatch.h"
#include "base/testkit/bench_util.h"
#include "journal/event_store/append.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;
namespace adv = jiv::backlog::advance;

namespace {

constexpr int kEvents = 100000;

// Writes rows numbered from `from`, so separate ranges give the journals distinct envelopes and
// the merge has no duplicates to drop.
void seed(const fs::path& journal, int from, int count) {
  fs::create_directories(journal.parent_path());
  const char* types[] = {"node_failed", "node_undeferred", "node_closed", "advance_failed"};
  std::vector<std::string> lines;
  for (int i = from; i < from + count; ++i) {
    const char* type = types[i % 4];
    // The row number is used as milliseconds: 61234 becomes 00:01:01.234. Text order therefore
    // matches row order, and the ids cycle through 997 nodes.
    lines.push_back(fmt::format(
        R"({{"ts":"2026-01-01T00:{:02}:{:02}.{:03}Z","type":"{}","source":"test","data":{{"unit_id":"ab-{:04x}","close":"parked","n":{}}}}})",
        (i / 60000) % 60, (i / 1000) % 60, i % 1000, type, i % 997, i));
    // Appends in batches of 5000; the remainder goes out after the loop.
    if (lines.size() == 5000) {
      (void)jiv::event_store::append_envelopes(journal, lines);
      lines.clear();
    }
  }
  if (!lines.empty()) (void)jiv::event_store::append_envelopes(journal, lines);
}

}  // namespace

int main() {
  const fs::path home = fs::path(jiv::bench::scratch_dir()) / fmt::format("jiv-dead-bench-{}", ::getpid());
  fs::create_directories(home);
  jiv::bench::point_home_at(home.string());
  // Three distinct journals: the state root's, the agents home's parent's and the project's.
  ::setenv("JIV_AGENTS_HOME", (home / "agents/home").c_str(), 1);
  const fs::path state = home / ".jiv/events.jsonl", agents = home / "agents/events.jsonl",
                 project = home / "proj/.jiv/events.jsonl";
  seed(state, 0, kEvents / 3);
  seed(agents, kEvents / 3, kEvents / 3);
  // Takes what the integer division left over: 33334 rows after two lots of 33333.
  seed(project, 2 * (kEvents / 3), kEvents - 2 * (kEvents / 3));
  // The check finds the state root's journal from the current directory, so this must come before
  // the timing.
  fs::current_path(home);
  std::size_t sink = 0;
  // The newest row of ab-0001 is number 99701, whose type is node_undeferred (99701 % 4 is 1). Its
  // streak is therefore 0, and the timed check returns before it would launch a defer or send a
  // notice.
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] { sink += adv::refuse_repeated_dead_dispatch("ab-0001", home / "proj") ? 1 : 2; },
       [&] {
         for (const auto& j : {state, agents, project}) {
           auto rows = jiv::event_store::query_events(j, jiv::event_store::EventQuery::of_types(adv::failure_event_types()));
           sink += rows ? rows->size() : 0;
         }
       }},
      jiv::bench::rounds(5));
  jiv::bench::report("refuse_repeated_dead_dispatch, 3 journals of 100000 failure events", stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return sink == 0 ? 1 : 0;
}

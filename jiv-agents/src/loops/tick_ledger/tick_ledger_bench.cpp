// The arms readout's two reads (`read_arms_starved`, then `read_tick_trace`) on
// a journal pair holding seven days of tick rows for every known arm at its
// interval and as many rows of other types, beside their floor in the same run:
// the two event-store queries they must make, with the same types and cut.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/import.h"
#include "journal/event_store/journal_text.h"
#include "loops/tick_ledger/journal_read.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace fs = std::filesystem;
namespace ledger = jiv::tick_ledger;

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "tick-ledger-bench";
  // Rows left by an interrupted run would add to this run's counts, so the directory is emptied
  // first.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  point_home_at((scratch / "home").string());
  // The home is two levels below the scratch directory, so its parent differs from it and two
  // separate journals result.
  const auto journals = ledger::journals(jiv::paths::AgentsHome::at(scratch / "root" / "agents"));
  const std::uint64_t now = jiv::time_text::now_epoch_secs();
  constexpr std::uint64_t kWeek = 604'800;
  std::size_t ticks = 0;
  for (std::size_t j = 0; j < journals.size(); ++j) {
    fs::create_directories(journals[j].parent_path());
    std::ofstream out(journals[j]);
    // The daemon's arms to the agents home, the watcher's to the root: half each.
    for (const auto& spec : ledger::KNOWN_ARMS) {
      // An interval of 0 would keep the loop below from advancing, so such an arm gets a row every
      // 600 seconds instead.
      const std::uint64_t every = spec.interval_s ? spec.interval_s : 600;
      if ((spec.scheduler == "daemon") != (j == 0)) continue;
      // Starts one second inside the week, so that every row is newer than the cut used by the
      // floor queries. An arm with a 60 second interval gets 604800 / 60 = 10080 tick rows.
      for (std::uint64_t t = now - kWeek + 1; t <= now; t += every) {
        auto data = ledger::tick_data(std::string(spec.arm), std::string(spec.scheduler), t % 3 == 0 ? 1 : 0,
                                  std::nullopt, std::string("bench"), spec.interval_s);
        const std::string ts = jiv::time_text::rfc3339_like_from_secs(t);
        out << nlohmann::ordered_json{{"ts", ts}, {"type", "control_plane_tick"}, {"source", "bench"}, {"data", data}}
                   .dump()
            << '\n'
            << nlohmann::ordered_json{{"ts", ts}, {"type", "agent_note"}, {"source", "bench"}, {"data", {{"n", t}}}}.dump()
            << '\n';
        ++ticks;
      }
    }
    // Each journal ends with a recent end row, which gives the trace read an `end_stamp` to find;
    // the subject aborts without one.
    out << nlohmann::ordered_json{{"ts", jiv::time_text::rfc3339_like_from_secs(now - 30)},
                                  {"type", "pr_watch_tick_end"},
                                  {"source", "bench"},
                                  {"data", {{"phase", "merge"}, {"outcome", "ok"}}}}
               .dump()
        << '\n';
    // Closing flushes the buffered rows; the import that follows would otherwise miss the tail.
    out.close();
    if (!jiv::event_store::import_all(journals[j])) {
      std::fprintf(stderr, "tick_ledger_bench: the journal import failed\n");
      return 1;
    }
  }
  // The event store query takes milliseconds, while the clock and the row stamps here count
  // seconds.
  const std::int64_t cut = static_cast<std::int64_t>(now - kWeek) * 1000;
  auto subject = [&] {
    auto arms = ledger::read_arms_starved(journals, now);
    auto trace = ledger::read_tick_trace(journals, now);
    // Aborting on a thin result keeps a run that read nothing from being reported as a fast one.
    if (arms.size() < 25 || !trace.end_stamp) std::abort();
  };
  auto floor = [&] {
    jiv::event_store::EventQuery a, b;
    a.types = {"control_plane_tick", "pr_heal_tick"};
    a.since_ms = cut;
    b.types = {"pr_watch_tick_attempt", "pr_watch_tick_end"};
    b.since_ms = cut;
    for (const auto& q : {a, b})
      for (const auto& j : journals)
        if (!jiv::event_store::journal_text_checked(j, q)) std::abort();
  };
  // Both run once untimed, so that first-call costs stay out of the samples and a broken setup
  // aborts before measuring.
  subject();
  floor();
  // The order of the two callables fixes the results: `t[0]` is the subject and `t[1]` the floor
  // in the report.
  auto t = time_calls_in_turn({subject, floor}, rounds(15));
  report("read_arms_starved + read_tick_trace over " + std::to_string(ticks) +
             " tick rows and as many others vs their two journal queries (goal <= 1.5x)",
         t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}

// The spawn gate's read of the newest machine sample on a large agents journal
// kept in its store, beside the one newest-first query of one machine_sample
// row on the same store: the reader should pay that query and the live tail,
// not a scan.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "fleet/capacity/machine_sample.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;

namespace {

// `n` envelopes of a few types, one machine_sample in every hundred.
void write_journal(const fs::path& path, int n) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  const char* types[] = {"tool_used", "mail_sent", "node_touched", "agent_spawned"};
  for (int i = 0; i < n; ++i) {
    const bool sample = i % 100 == 99;
    const std::string ts = fmt::format("2024-01-01T{:02}:{:02}:{:02}.{:03}Z", (i / 3600000) % 24, (i / 60000) % 60,
                                       (i / 1000) % 60, i % 1000);
    if (sample)
      out << fmt::format(
          R"({{"ts":"{}","type":"machine_sample","source":"daemon","data":{{"sample_id":"ms-{}","busy_fraction":0.4,)"
          R"("cores":16,"load_15m":3.5,"verdict":"calm","total_mem_gb":64}}}})",
          ts, i);
    else
      out << fmt::format(R"({{"ts":"{}","type":"{}","source":"daemon","data":{{"i":{},"note":"{}"}}}})", ts,
                         types[i % 4], i, std::string(80, 'x'));
    out << "\n";
  }
}

}  // namespace

int main() {
  const int events = short_run() ? 20000 : 1000000;
  const fs::path root = fs::path(scratch_dir()) / fmt::format("machine-sample-bench-{}", getpid());
  fs::remove_all(root);
  const fs::path journal = root / "events.jsonl";
  write_journal(journal, events);
  auto rep = jiv::event_store::import_all(journal);
  if (!rep || rep->rows_inserted != static_cast<std::uint64_t>(events)) {
    std::printf("machine sample bench store not built\n");
    fs::remove_all(root);
    return 1;
  }
  jiv::event_store::EventQuery q;
  q.types = {"machine_sample"};
  q.include_rejected = true;
  q.newest_first = true;
  q.limit = 1;
  std::string id;
  std::size_t rows = 0;
  auto stats = time_calls_in_turn(
      {[&] {
         auto s = jiv::machine_sample::newest(journal);
         id = s ? s->first : std::string("none");
       },
       [&] {
         auto r = jiv::event_store::query_events(journal, q);
         rows = r ? r->size() : 0;
       }},
      300);
  report(fmt::format("machine_sample::newest at {} stored events (found {}) vs one newest-first query ({} row)", events,
                     id, rows),
         stats[0], stats[1]);
  fs::remove_all(root);
  return 0;
}

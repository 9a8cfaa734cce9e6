// The inline scan every stop of a supervised session runs: a 1 MiB stopping turn
// ending in a help tag, against an event store that already holds 10,000
// blocked rows, beside reading the same tail and running the same two store
// reads (import and query of the blocked rows) directly. Each round is the
// first call for help of its run, as most are, so the router answers it in the
// session. The floor line is what an emission must add to that whatever the
// scan does: the keyed append to both journals, the parent push's process and
// the router's own rows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/transcript_tail.h"
#include "needs/distress/distress.h"
#include "needs/distress/help_router.h"

namespace fs = std::filesystem;
using namespace jiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStoredRows = 10000;
constexpr int kRuns = 40;
const char* const kClasses[] = {"ci-red", "stuck", "wait", "held", "budget"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_distress_scan: %s\n", what.c_str());
  std::exit(1);
}

std::string blocked_line(const std::string& run, const std::string& cls, const std::string& turn, int rung) {
  return fmt::format(
      R"({{"ts":"2026-01-01T00:00:00.000Z","v":1,"type":"blocked","source":"target","run":"{}","data":{{"reason":"tests red on the main branch","kind":"help","class":"{}","turn":"{}","rung":{},"evidence":"ci run {}"}},"node":"n-1","harness":"claude"}})",
      run, cls, turn, rung, rung);
}

// 10,000 rows over 100 runs and five classes, committed in batches.
void fill_store(const fs::path& journal) {
  std::vector<std::string> lines;
  for (int i = 0; i < kStoredRows; ++i) {
    lines.push_back(blocked_line(fmt::format("run-{}", i % 100), kClasses[i % 5], fmt::format("turn-{}", i),
                                 i / 500));
    if (lines.size() == 1000) {
      if (!event_store::append_envelopes(journal, lines)) die("filling the store");
      lines.clear();
    }
  }
}

std::string entry(const std::string& uuid, const std::string& role, const std::string& text) {
  nlohmann::json j = {{"uuid", uuid}, {"type", role}, {"message", {{"role", role}, {"content", text}}}};
  return j.dump() + "\n";
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main() {
  const fs::path root = fs::path(bench::scratch_dir()) / fmt::format("distress-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "home");
  bench::point_home_at((root / "home").string());
  const std::string fakes = fs::path(bench::bin_dir() + "/../fakes/bin").lexically_normal().string();
  setenv("JIV_LOOPCHECK_JIV_BIN", (fakes + "/jiv").c_str(), 1);
  setenv("JIV_FAKE_DIR", (root / "fake").c_str(), 1);
  unsetenv("JIV_EVENTS_PATH");

  const fs::path events = root / "project" / "events.jsonl", global = root / "global" / "events.jsonl";
  const fs::path transcript = root / "transcript.jsonl";
  fill_store(events);

  // The stopping turn: a user entry, then about 1 MiB of assistant work; each
  // round ends it with a new entry that asks for help, so every scan emits.
  {
    std::ofstream t(transcript, std::ios::trunc);
    t << entry("u-0", "user", "fix the build");
    const std::string chunk(16 * 1024 - 100, 'w');
    for (int i = 0; i < 62; ++i) t << entry(fmt::format("w-{}", i), "assistant", chunk);
  }
  if (fs::file_size(transcript) >= (std::size_t{1} << 20)) die("the turn outgrew the first window");

  const std::string help = R"(Stuck. <help reason="tests red" class="ci-red" evidence="ci run 7">)";
  std::vector<double> scan, base, floor;
  for (int i = -2; i < kRuns; ++i) {  // two warm-up rounds
    {
      std::ofstream t(transcript, std::ios::app);
      t << entry(fmt::format("a-{}", i + 2), "assistant", help);
    }
    const std::string run = fmt::format("run-b{}", i + 2);
    auto t0 = Clock::now();
    auto emitted = distress::scan_and_emit(events, global, root, run, std::string("n-1"), std::string("claude"),
                                           transcript, help);
    auto t1 = Clock::now();
    if (!emitted) die("a scan emitted nothing");

    // The baseline: the same tail, the same two imports and queries.
    auto t2 = Clock::now();
    auto lines = loopcheck::intent::read_tail_lines(transcript, std::size_t{1} << 20);
    event_store::EventQuery q;
    q.types = {"blocked"};
    std::size_t rows = 0;
    for (int k = 0; k < 2; ++k) {
      (void)event_store::import_all(events);
      auto got = event_store::query_events(events, q);
      if (!got) die("query");
      rows += got->size();
    }
    auto t3 = Clock::now();
    if (lines.empty() || rows == 0) die("baseline read nothing");

    // The floor: a blocked row of another run appended to both journals under
    // its key, the push process and the route of that row.
    const std::string line = blocked_line("run-floor", "ci-red", fmt::format("f-{}", i + 2), 0);
    const std::string id = fmt::format("blocked:run-floor:ci-red:f-{}", i + 2);
    auto t4 = Clock::now();
    if (!event_store::append_envelope(events, line, id) || !event_store::append_envelope(global, line, id))
      die("floor append");
    (void)loopcheck::bounded_run::bounded_read(
        fakes + "/jiv", {"doctor", "event", "push-parent", "--type", "blocked", "--run", "run-floor", "--reason", "r"},
        root, "blocked_parent_push", std::chrono::seconds(15));
    help_router::route_emitted_distress(root, "run-floor", std::string("n-1"), distress::HelpClass::ci_red, "r",
                                        std::string("ci run 7"), 0, fmt::format("f-{}", i + 2));
    auto t5 = Clock::now();
    if (i < 0) continue;
    scan.push_back(micros(t0, t1));
    base.push_back(micros(t2, t3));
    floor.push_back(micros(t4, t5));
  }
  const auto s = bench::summarize(scan), b = bench::summarize(base), f = bench::summarize(floor);
  bench::report("inline distress scan, 1 MiB stopping turn, 10,000 blocked rows stored, vs tail + two store reads", s,
                b);
  bench::report("floor: baseline + the keyed appends to both journals, the push process and the route", bench::plus(b, f),
                b);
  fs::remove_all(root);
  return 0;
}

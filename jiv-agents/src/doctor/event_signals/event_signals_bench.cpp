// `signals` over a store of many rows of 40 types spread over 30 days, beside
// the Part's own statements prepared and stepped directly on one read
// connection: the type walk, each type's burst and spike, the arm statement and
// the restart count. The verb should add only its opens and its printing, never
// a scan of the whole table.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "doctor/event_signals/event_signals.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/schema.h"

namespace fs = std::filesystem;
using namespace jiv::bench;

namespace {

constexpr std::int64_t kDay = 86'400'000;

// Spaces the rows evenly over the 30 days before `now`: 2592000 seconds over 20000 rows is one row
// each 129.6 seconds. The type repeats every 40 rows, two named ones and `type_2` to `type_39`.
// The padded row number gives each row its own 32-byte hash, and the doubled braces are fmt's
// escape for the single ones in the JSON line.
bool fill(const fs::path& store, int rows, std::int64_t now) {
  auto c = jiv::event_store::open_store(store);
  if (!c) return false;
  const std::string sql = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
      "INSERT INTO events (event_id, row_hash, ts_ms, type, source, line) SELECT 'e' || i, "
      "CAST(printf('%032d', i) AS BLOB), {1} + i * ({2} / {0}), "
      "CASE i % 40 WHEN 0 THEN 'control_plane_tick' WHEN 1 THEN 'keeper_sweep_done' ELSE 'type_' || (i % 40) END, "
      "'bench', '{{\"data\":{{\"arm\":\"a' || (i % 7) || '\",\"skip_reason\":\"' || CASE i % 3 WHEN 0 THEN 'failed' "
      "ELSE 'idle' END || '\",\"detail\":\"d\"}}}}' FROM n",
      rows, now - 30 * kDay, 30 * kDay);
  return static_cast<bool>(c->exec(sql));
}

}  // namespace

int main() {
  // The process id keeps benches running side by side out of each other's directory, and the
  // removal clears leftovers under the same name.
  const fs::path root = fs::path(scratch_dir()) / fmt::format("event-signals-bench-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  const int rows = short_run() ? 20'000 : 2'000'000;
  const fs::path journal = root / "events.jsonl";
  const fs::path store = *jiv::event_store::try_store_path(journal);
  const std::int64_t now = jiv::time_text::now_unix_ms();
  if (!fill(store, rows, now)) {
    std::fprintf(stderr, "could not fill the store\n");
    return 1;
  }

  // These defaults match what the verb uses when no window is given, so both sides read the same
  // span.
  const jiv::event_signals::SignalThresholds t;
  // Counts the types walked, not the signals found; the check after the timing uses it.
  std::size_t floor_signals = 0;
  auto floor = [&] {
    auto c = jiv::event_store::open_read(store);
    if (!c) return;
    const std::int64_t start = jiv::time_text::now_unix_ms() - t.window_ms;
    auto types = jiv::event_signals::distinct_types(*c);
    if (!types) return;
    // The statements here must stay the same as those in read_signals, or the two timings no
    // longer compare the same work.
    auto burst = c->prepare(
        "SELECT coalesce(max(c), 0) FROM (SELECT count(*) AS c FROM events WHERE type = ?1 AND ts_ms >= ?2 AND "
        "reject_reason IS NULL GROUP BY ts_ms / 60000)");
    auto spike = c->prepare(
        "SELECT coalesce(sum(ts_ms >= ?2), 0), coalesce(sum(ts_ms < ?2), 0), min(ts_ms) FROM events WHERE type = ?1 "
        "AND ts_ms >= ?3 AND reject_reason IS NULL");
    if (!burst || !spike) return;
    floor_signals = 0;
    for (const auto& ty : *types) {
      burst->reset();
      burst->bind(1, ty).bind(2, start);
      (void)burst->step();
      spike->reset();
      spike->bind(1, ty).bind(2, start).bind(3, start - 6 * t.window_ms);
      (void)spike->step();
      ++floor_signals;
    }
    auto arms = c->prepare(
        "SELECT arm, count(*), max(detail) FROM (SELECT json_extract(line, '$.data.arm') AS arm, "
        "lower(coalesce(json_extract(line, '$.data.skip_reason'), '')) AS skip, "
        "substr(coalesce(json_extract(line, '$.data.detail'), ''), 1, 200) AS detail FROM events WHERE type = "
        "'control_plane_tick' AND ts_ms >= ?1 AND reject_reason IS NULL) WHERE skip LIKE '%fail%' OR skip LIKE "
        "'%error%' OR skip LIKE '%timeout%' OR skip LIKE '%broken%' OR skip LIKE '%unreadable%' OR lower(detail) "
        "LIKE '%failed:%' OR lower(detail) LIKE '%=failed%' OR lower(detail) LIKE '%error:%' OR lower(detail) LIKE "
        "'%os error%' GROUP BY arm HAVING count(*) >= ?2 ORDER BY 2 DESC");
    if (!arms) return;
    arms->bind(1, start).bind(2, t.arm_errors_min);
    // The arm statement can give several rows, so it is stepped to its end as the verb does.
    while (true) {
      auto more = arms->step();
      if (!more || !*more) break;
    }
    (void)c->query_int(
        "SELECT count(*) FROM events WHERE type IN ('keeper_sweep_done', 'keeper_sweep_failed') AND ts_ms >= ?1 AND "
        "reject_reason IS NULL",
        start);
  };
  const std::vector<std::string> words = {"--events", journal.string()};
  int code = -1;
  const int null_fd = ::open("/dev/null", O_WRONLY);
  // Keeps a second descriptor for the real standard output, so that each timed call can send the
  // report to /dev/null and then put the output back.
  const int saved = ::dup(STDOUT_FILENO);
  auto verb = [&] {
    // Text still buffered from before must leave through the real output, so the flush comes ahead
    // of the switch.
    std::fflush(stdout);
    ::dup2(null_fd, STDOUT_FILENO);
    code = jiv::event_signals::run(words);
    // Without this flush before the switch back, buffered report text could appear on the real
    // output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
  };
  // The results come in the order of the list: the verb first, then the direct statements.
  const auto stats = time_calls_in_turn({verb, floor}, rounds(5));
  ::close(null_fd);
  ::close(saved);
  // Guards against timing calls that ended early: the verb must have succeeded and the direct walk
  // must have met all 40 types.
  if (code != 0 || floor_signals != 40) {
    std::fprintf(stderr, "signals exit %d, floor walked %zu types\n", code, floor_signals);
    return 1;
  }
  report(fmt::format("signals over {} rows of 40 types", rows), stats[0], stats[1]);
  fs::remove_all(root);
  return 0;
}

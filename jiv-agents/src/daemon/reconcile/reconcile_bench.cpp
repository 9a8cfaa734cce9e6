// One reconcile pass over 200 pane rows whose stand-in processes are real
// children of this program, half of them killed, beside reading the same /proc
// entries the pass's pid checks need (a signal probe and the start time of each
// pid). Before every timed pass the rows are put back as they were, so each
// pass has the same 100 exits to plan and write. The pass journals its ~200
// events in one durable commit, which no pass can do without: the very rows it
// journaled (their lines and every column and index entry they fill, fresh
// unique keys aside) put straight into the store in one commit, timed beside
// every pass, is the floor the pass and its journaling are also shown against. The pass
// makes two more durable writes no pass can do without: its changed rows in one
// registry commit, and roster-progress.json replaced atomically (synced, then
// renamed). Beside those, each done as plainly as it can be (the changed rows
// rewritten as stored in one commit; the file's bytes written atomically), is
// the floor of every durable write the pass must make.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "daemon/reconcile/pass.h"
#include "journal/event_store/append.h"
#include "journal/event_store/schema.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
using namespace jiv;
using Clock = std::chrono::steady_clock;

int main() {
  auto root = fs::path(bench::scratch_dir()) / ("reconcile-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  bench::point_home_at(root.string());
  auto home = paths::AgentsHome::from_env();

  constexpr int kRows = 200;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRows; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      for (;;) ::pause();
    }
    pids.push_back(p);
  }
  std::vector<state::RegistryEntry> rows;
  for (int i = 0; i < kRows; ++i) {
    state::RegistryEntry e;
    e.name = "agent-" + std::to_string(i);
    e.harness = "grok";
    e.cwd = "/w";
    e.status = state::AgentStatus::Busy;
    char sid[64];
    std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-000000000000", 0x10000000u + static_cast<unsigned>(i));
    e.harness_session_id = sid;
    e.mux = state::MuxRef{"bench", {}};
    e.pid = static_cast<uint32_t>(pids[i]);
    e.pid_start_time = process_proof::process_start_time(e.pid.value());
    rows.push_back(e);
  }
  for (int i = 0; i < kRows; i += 2) {
    jiv::bench::end_child(pids[i], SIGKILL);
  }

  // The live half dies with the program, whichever way it ends.
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (size_t i = 1; i < pids.size(); i += 2) {
        jiv::bench::end_child(pids[i], SIGKILL);
      }
    }
  } reaper{pids};

  auto seams = reconcile::live_seams();
  seams.load_roster = [] { return reconcile::BgRoster{}; };  // no Claude listing on a bench machine
  seams.rollout_index = [] { return std::optional<reconcile::RolloutIndex>(); };
  daemon::Emitter em{home.events_jsonl(), "daemon"};
  auto held = [](const state::RegistryEntry&) { return true; };

  constexpr int kRuns = 15;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "reconcile_bench: %s\n", why.c_str());
    return 1;
  };
  std::vector<double> pass_us, proc_us, floor_us, store_floor_us, durable_floor_us;
  auto store = event_store::try_store_path(home.events_jsonl());
  if (!store) return fail(store.error().message());
  size_t exits = 0, floor_rows = 0;
  // One pass over the rows as they were put back, its wall time added to `out`.
  auto timed_pass = [&](std::vector<double>& out) -> std::optional<std::string> {
    auto reset = state::update_registry(home.registry_json(), [&](state::Registry& r) { r.agents = rows; });
    if (!reset) return reset.error().message();
    auto t0 = Clock::now();
    auto pass = reconcile::run_reconcile_sweep(home, em, held, false, seams);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!pass) return pass.error();
    exits = pass->outcome.updated.size();
    return std::nullopt;
  };
  // The newest row of the events store, so the rows a pass adds can be read back.
  auto last_seq = [&]() -> std::optional<std::int64_t> {
    store_conn::KeepOpen keep;
    auto conn = event_store::open_store(*store);
    if (!conn) return std::nullopt;
    auto seq = conn->query_int("SELECT coalesce(max(seq), 0) FROM events");
    return seq && *seq ? **seq : std::optional<std::int64_t>(0);
  };
  for (int run = 0; run < kRuns; ++run) {
    const auto before = last_seq();
    if (!before) return fail("the events store did not open");
    if (auto failed = timed_pass(pass_us)) return fail(*failed);

    auto t1 = Clock::now();
    size_t alive = 0;
    for (const auto& r : rows)
      if (::kill(static_cast<pid_t>(*r.pid), 0) == 0 && process_proof::process_start_time(*r.pid)) ++alive;
    proc_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
    if (alive != static_cast<size_t>(kRows / 2)) std::fprintf(stderr, "reconcile_bench: %zu alive\n", alive);

    // The rows the pass just journaled, inserted again in one durable commit
    // with nothing checked or built, on a connection already open as the
    // pass's is: the same lines, types, sources, scopes and identity columns,
    // so each row costs what the pass's own row must (its length, its entries
    // in every index it belongs to); only the two unique keys differ, each as
    // random as the pass's own.
    store_conn::KeepOpen keep;
    auto conn = event_store::open_store(*store);
    if (!conn) return fail(conn.error().message());
    std::vector<event_store::RowInput> raw;
    std::vector<event_store::EventIdentity> identities;
    {
      auto added = conn->prepare("SELECT ts_ms, type, source, scope, line FROM events WHERE seq > ?1 ORDER BY seq");
      if (!added) return fail(added.error().message());
      added->bind(1, *before);
      for (;;) {
        auto more = added->step();
        if (!more) return fail(more.error().message());
        if (!*more) break;
        event_store::RowInput row;
        row.ts_ms = added->col_int(0);
        row.type = added->col_text(1);
        row.source = added->col_text(2);
        if (!added->is_null(3)) row.scope = added->col_text(3);
        row.line = added->col_text(4);
        auto digest = event_store::sha256(row.line + "\n" + std::to_string(run));
        row.row_hash.assign(digest.begin(), digest.end());
        row.event_id = "evt:" + event_store::hex(digest);
        identities.push_back(event_store::extract_identity(row.line));
        raw.push_back(std::move(row));
      }
    }
    if (raw.empty()) return fail("the pass journaled no rows");
    auto t2 = Clock::now();
    {
      auto tx = store_conn::Txn::begin_immediate(*conn);
      if (!tx) return fail(tx.error().message());
      auto insert = event_store::cached_events_insert(*conn);
      if (!insert) return fail(insert.error().message());
      for (size_t i = 0; i < raw.size(); ++i) {
        (*insert)->reset();
        event_store::bind_v2_row(**insert, raw[i], identities[i]);
        if (auto ran = (*insert)->run(); !ran) return fail(ran.error().message());
      }
      if (auto done = tx->commit(); !done) return fail(done.error().message());
    }
    floor_rows = raw.size();
    store_floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t2).count());
    floor_us.push_back(proc_us.back() + store_floor_us.back());

    // The pass's other two durable writes at their plainest: the rows it
    // changed rewritten as they are stored, in one commit on a connection
    // already open, and the roster file's bytes written atomically beside it.
    auto reg = registry_store::open(home.registry_json());
    if (!reg) return fail(reg.error().message());
    auto roster_bytes = safe_read::read_regular(home.path() / "roster-progress.json", safe_read::kStateDocCap);
    if (!roster_bytes) return fail("roster-progress.json unreadable");
    auto t3 = Clock::now();
    {
      auto tx = store_conn::Txn::begin_immediate(*reg);
      if (!tx) return fail(tx.error().message());
      if (auto ran = reg->exec("UPDATE registry SET payload = payload WHERE ordinal % 2 = 0"); !ran)
        return fail(ran.error().message());
      if (auto done = tx->commit(); !done) return fail(done.error().message());
    }
    if (auto w = atomic_file::write_file_atomic(root / "roster-floor.json", *roster_bytes); !w)
      return fail(w.error().message());
    durable_floor_us.push_back(floor_us.back() + std::chrono::duration<double, std::micro>(Clock::now() - t3).count());
  }
  // The same pass on a thread that keeps its store connections between passes,
  // as the daemon's request threads do: each pass above is the outermost scope
  // of its thread (as at start-up), so it opens its stores, and at its end
  // closes them, checkpointing the events' WAL once one commit of ~200 events
  // has grown it past what a close leaves for the next opener.
  std::vector<double> kept_us;
  {
    store_conn::KeepOpen thread_keeps;
    for (int run = 0; run < kRuns; ++run)
      if (auto failed = timed_pass(kept_us)) return fail(*failed);
  }
  auto pass_stats = bench::summarize(pass_us);
  bench::report("reconcile pass, 200 rows (100 dead)", pass_stats, bench::summarize(proc_us));
  bench::report_one("reconcile pass wall time, 200 rows", pass_stats);
  std::printf("reconcile pass: %zu rows exited per pass; the store floor inserts the %zu rows a pass journals\n", exits,
              floor_rows);
  auto proc_stats = bench::summarize(proc_us), floor_stats = bench::summarize(floor_us);
  bench::report("reconcile pass, 200 rows, beside the /proc reading plus its events' rows in one durable commit",
                pass_stats, floor_stats);
  bench::report("reconcile pass, 200 rows, on a thread that keeps its store connections", bench::summarize(kept_us),
                proc_stats);
  auto durable_stats = bench::summarize(durable_floor_us);
  bench::report(
      "reconcile pass, 200 rows, beside the /proc reading plus each durable write it must make (events, registry, "
      "roster progress)",
      pass_stats, durable_stats);
  std::printf(
      "reconcile pass: %.2fx the /proc reading (goal 10x); the /proc reading plus its events' rows in one durable "
      "commit: %.2fx; plus each durable write the pass must make: %.2fx\n",
      pass_stats.p50 / proc_stats.p50, floor_stats.p50 / proc_stats.p50, durable_stats.p50 / proc_stats.p50);
  // What the pass's own journaling costs: one event per exit and one per row
  // whose reachability cannot be probed, held and stored in one commit on the
  // one connection the pass keeps; beside them, the same events committed one
  // by one, as a pass journaled them before.
  auto journal_200 = [&](bool batched) {
    store_conn::KeepOpen keep;
    std::optional<event_store::AppendBatch> batch;
    if (batched) batch.emplace();
    for (int i = 0; i < kRows; ++i)
      em.emit("agent_inconsistent", json_text::Json{{"name", "bench"}, {"reason", std::to_string(i)}});
  };
  auto journal_stats = bench::time_calls([&] { journal_200(true); }, 5);
  bench::report_one("journaling 200 events (the pass's share of its wall time)", journal_stats);
  bench::report("journaling 200 events, beside their rows put straight into the store in one durable commit",
                journal_stats, bench::summarize(store_floor_us));
  bench::report_one("journaling 200 events, one durable commit each",
                    bench::time_calls([&] { journal_200(false); }, 3));

  fs::remove_all(root);
  return exits == static_cast<size_t>(kRows / 2) ? 0 : 1;
}

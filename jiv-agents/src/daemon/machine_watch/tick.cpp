// The machine watch arm: the gate that starts at most one tick per period and
// never two at once, and the tick's steps in their fixed order.

#include "daemon/machine_watch/tick.h"

#include <cstdio>

#include "daemon/lanes/spawn_provenance.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/capacity/machine_watch.h"
#include "fleet/test_hold/test_hold.h"
#include "daemon/machine_watch/ask.h"
#include "loops/runtime/journal.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/atomic_file/atomic_file.h"
#include "os/process_proof/process_proof.h"
#include "session/session_cost/price.h"

namespace jiv::machine_watch::arm {

namespace fs = std::filesystem;
using json_text::Json;
using machine_sample::probe::MachineSample;
using machine_sample::probe::ProcRow;

namespace {

// Bounds the restart times kept in the watch file, so a server that keeps restarting cannot make
// it grow without end.
constexpr std::size_t kMaxRestarts = 64;

void log_line(const char* level, const std::string& message, const char* field, const std::string& value) {
  std::fprintf(stderr, "jiv-agents-daemon: %s jiv_agents::machine_watch: %s %s=%s\n", level, message.c_str(), field,
               value.c_str());
}

// The census as the compiler-cache supervision reads it; only the server's row
// carries the start time its restart is proven against.
std::vector<cargo_build_dirs::ProcRow> cache_rows(const std::vector<ProcRow>& rows,
                                                  std::optional<std::uint32_t> server) {
  std::vector<cargo_build_dirs::ProcRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    cargo_build_dirs::ProcRow c;
    c.pid = r.pid;
    c.ppid = r.ppid;
    c.elapsed_secs = r.elapsed_secs;
    c.command = r.command;
    if (server && r.pid == *server) c.start_time = process_proof::process_start_time(r.pid);
    out.push_back(std::move(c));
  }
  return out;
}

// A lock left poisoned does not exist here: a failed tick's exception unlocks
// the mutex as it unwinds, and the state keeps what it held.
template <class F>
auto with_state(SharedState& shared, F&& f) {
  // The lock is held for the whole of f, so f must not come back here for the same state. The
  // plain auto return hands the result out by value, not as a reference into state that is no
  // longer locked.
  std::lock_guard lock(shared.mutex);
  return f(shared.state);
}

}  // namespace

// Built once, on the first call, and shared by every caller, so they all meet the same gate and
// the same state.
Arm& daemon_arm() {
  static Arm arm;
  return arm;
}

// Wall-clock seconds, because they are stored in a file and must keep their meaning across daemon
// restarts. A clock set before the epoch gives 0, not a negative time.
std::int64_t sccache_now_epoch() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// Records a restart when the pid differs from the last one seen: last_pid 10 and pid 12 at time
// 500 append 500 to restarts and set last_pid to 12. Without a pid the watch is returned as it
// stands, so a server that is gone for some ticks and returns under a new pid still counts as one
// restart. A first sighting, with last_pid null, sets the pid and counts nothing.
Json observe_watch(Json watch, std::optional<std::uint32_t> pid, std::int64_t now_epoch) {
  if (!watch.is_object()) {
    watch = Json::object();
    watch["last_pid"] = nullptr;
    watch["restarts"] = Json::array();
  }
  if (!pid) return watch;
  auto last = watch.find("last_pid");
  // The file's content is not taken for granted: a last_pid that is null, negative or not an
  // integer counts as no earlier sighting. Both sides are compared as signed 64-bit values, which
  // hold any 32-bit pid.
  const bool restarted = last != watch.end() && (last->is_number_unsigned() || (last->is_number_integer() &&
                                                                                last->get<std::int64_t>() >= 0)) &&
                         last->get<std::int64_t>() != static_cast<std::int64_t>(*pid);
  if (restarted)
    if (auto restarts = watch.find("restarts"); restarts != watch.end() && restarts->is_array()) {
      restarts->push_back(now_epoch);
      while (restarts->size() > kMaxRestarts) restarts->erase(restarts->begin());
    }
  watch["last_pid"] = *pid;
  return watch;
}

// A read, change and write of the whole file. A failed write is ignored, and the next tick starts
// again from whatever the file then holds.
void observe_sccache_pid(std::optional<std::uint32_t> pid) {
  const Json next = observe_watch(read_sccache_watch(), pid, sccache_now_epoch());
  // Through a rename, owner-only: `census --ps` never meets a torn file.
  (void)atomic_file::write_file_atomic(sccache_watch_path(), json_text::compact_dumps(next));
}

// The journal in the home and its mirror one level up: a home of /a/b gives /a/b/events.jsonl and
// /a/events.jsonl. A one-part relative home has no parent and the root is its own parent; both
// then get the same path twice.
std::pair<fs::path, fs::path> journal_paths(const paths::AgentsHome& home) {
  const fs::path file = home.path() / "events.jsonl";
  const fs::path parent = home.path().parent_path();
  if (parent.empty() || parent == home.path()) return {file, file};
  return {file, parent / "events.jsonl"};
}

// Binds each step of run_tick to the real subsystem. The tick reaches the machine through these
// callables, so a caller can pass others and run the same order of steps without touching ps, the
// compiler cache or the clock.
TickSteps default_steps() {
  TickSteps s;
  s.reconcile_hold = [](const paths::AgentsHome& home) -> Result<void, std::string> {
    auto r = test_hold::reconcile(home);
    if (!r) return Err(r.error());
    return {};
  };
  s.sample = [](const paths::AgentsHome& home, std::optional<machine_sample::probe::CpuTicks> prev) {
    return machine_sample::probe::read(home, prev);
  };
  s.cwd = [] { return config_start(); };
  s.price = [](const paths::AgentsHome& home, const std::vector<ProcRow>& rows) {
    return session_cost::price(home, rows);
  };
  s.snapshot = [](const paths::AgentsHome& home, std::uint64_t processes,
                  std::optional<std::uint64_t> baseline) -> Result<bool, std::string> {
    auto r = machine_sample::probe::maybe_capture_process_snapshot(home, processes, baseline);
    if (!r) return Err(r.error().text);
    return *r;
  };
  s.sccache_pid = [](const std::vector<ProcRow>& rows) {
    return cargo_build_dirs::sccache_row_pid(cache_rows(rows, std::nullopt));
  };
  s.ensure_sccache = [](bool running) { cargo_build_dirs::ensure_sccache_server_unless(running); };
  s.observe_sccache = [](std::optional<std::uint32_t> pid) { observe_sccache_pid(pid); };
  s.sccache_wedge = [](const std::vector<ProcRow>& rows)
      -> std::optional<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> {
    // The rows are converted twice: the first pass only finds the server's pid, the second reads
    // the start time for that one row. No server, or no wedge, ends the step with nothing.
    const auto table = cache_rows(rows, std::nullopt);
    const auto server = cargo_build_dirs::sccache_row_pid(table);
    if (!server) return std::nullopt;
    auto w = cargo_build_dirs::sccache_wedge(cache_rows(rows, server), kSccacheClientAge);
    if (!w) return std::nullopt;
    // The restart runs on a thread of its own; nobody waits for it.
    cargo_build_dirs::restart_wedged_sccache(w->server_pid, w->server_start);
    return std::tuple{w->server_pid, w->stuck_clients, w->oldest_client_secs};
  };
  s.fleet_split = [] { return lanes::fleet_split(); };
  s.verdict = [](MachineWatchState& st, const MachineSample& sample, Instant now, TickContext& ctx,
                 const WatchThresholds& th) {
    return tick_machine_watch_with_thresholds(st, sample, now, ctx, th, emit_notice, runaway_response);
  };
  s.feed = [](const MachineSample& sample, const fs::path& cwd, const paths::AgentsHome& home, std::int64_t now) {
    return capacity::learned::feed(sample, cwd, home, now);
  };
  s.poll_answers = [](const paths::AgentsHome& home, const fs::path& cwd) {
    return machine_load::ask::poll_answers(home, cwd);
  };
  s.resume_paused = [] { return machine_load::ask::resume_paused(); };
  s.budget_question = [](const paths::AgentsHome& home, const fs::path& cwd, const MachineSample& sample) {
    (void)machine_load::ask::file_budget_question(home, cwd, sample);
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.now_epoch = [] { return sccache_now_epoch(); };
  return s;
}

// Runs one tick on the calling thread and expects running to be set already. The state's lock is
// taken three times, for the earlier CPU ticks, the baseline and the verdict, and is free while
// the sample, prices and snapshot are gathered. A step that returns an error is logged or noted in
// the sample, and the steps after it still run.
void run_tick(const paths::AgentsHome& home, SharedState& shared, std::atomic<bool>& running,
              const TickSteps& steps) {
  // Cleared on every way out, a failure's too.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{running};

  if (auto r = steps.reconcile_hold(home); !r) log_line("WARN", "test hold reconcile failed", "error", r.error());

  // Copied out under the lock; this sample's own ticks take their place in the verdict block,
  // ready for the next tick.
  const auto prev = with_state(shared, [](MachineWatchState& st) { return st.prev_cpu_ticks; });
  MachineSample sample = steps.sample(home, prev);

  const fs::path cwd = steps.cwd();
  const double busy = busy_fraction_threshold(cwd);
  const WatchThresholds th = thresholds(cwd);
  // The limits in force are put on the sample itself, so the later steps that receive it see the
  // values this tick was judged by.
  sample.busy_band = busy;
  sample.load_band_per_core = kLoadBandPerCore;
  sample.runaway_load_band_per_core = th.runaway_load_per_core;
  sample.runaway_load_hold_seconds = static_cast<std::uint64_t>(th.runaway_hold.count());
  sample.hot_escalation_seconds = static_cast<std::uint64_t>(th.hot_escalation.count());

  if (auto report = steps.price(home, sample.rows)) {
    // Keeps an absent key apart from one that is present with a null value: only the first gives
    // nullopt.
    auto member = [&](const char* key) -> std::optional<Json> {
      if (!report->is_object()) return std::nullopt;
      auto it = report->find(key);
      if (it == report->end()) return std::nullopt;
      return *it;
    };
    sample.sessions = member("sessions");
    // An absent unresolved becomes an empty list, whereas sessions and top_rss stay unset when the
    // report lacks them.
    sample.unresolved = member("unresolved").value_or(Json::array());
    sample.top_rss = member("top_rss");
  } else {
    sample.sessions_error = report.error();
  }

  // Read in a lock of its own, which is released before the snapshot step, since that step may
  // have to wait for ps.
  const auto baseline =
      with_state(shared, [&](MachineWatchState& st) { return process_baseline(st.history, steps.now()); });

  if (auto snap = steps.snapshot(home, sample.rows.size(), baseline); !snap)
    log_line("WARN", "machine process snapshot failed", "error", snap.error());

  // All three steps use the pid from this tick's census. A server started by the ensure step is
  // therefore not observed until a later census lists it.
  const auto server = steps.sccache_pid(sample.rows);
  steps.ensure_sccache(server.has_value());
  steps.observe_sccache(server);

  const auto [file, mirror] = journal_paths(home);
  const loop_runtime::Journal journal{file, mirror};

  // With the default steps the restart is already under way when this returns, and the row records
  // it. The result of the append is dropped, so a journal failure does not end the tick.
  if (auto wedge = steps.sccache_wedge(sample.rows)) {
    Json data = Json::object();
    data["server_pid"] = std::get<0>(*wedge);
    data["stuck_clients"] = std::get<1>(*wedge);
    data["oldest_client_secs"] = std::get<2>(*wedge);
    (void)journal.append("sccache_wedge_restart", data);
  }

  TickContext ctx(home, cwd);
  ctx.fleet_split = steps.fleet_split();
  // True only when the first number is strictly under half the second: 3 of 7 gives 6 < 7 and
  // holds, 3 of 6 gives 6 < 6 and does not. Without a split it is false.
  ctx.fleet_minority = ctx.fleet_split && 2.0 * ctx.fleet_split->first < ctx.fleet_split->second;

  // The ticks, the verdict and the reset of the last notice form one locked change, so no other
  // holder of the lock sees half of it. The verdict step runs inside the lock and must not take it
  // again. The throttle minutes are set before that step because it reads the sample.
  const WatchOutcome outcome = with_state(shared, [&](MachineWatchState& st) {
    st.prev_cpu_ticks = sample.cpu_ticks;
    sample.throttle_minutes = throttle_minutes(cwd);
    WatchOutcome out = steps.verdict(st, sample, steps.now(), ctx, th);
    // A hold placed now lets the next notice through at once.
    if (ctx.hold_placed) st.last_notice.reset();
    return out;
  });

  // Set before the feed step, which receives the same sample.
  sample.verdict = outcome.verdict;
  (void)journal.append("machine_sample", sample.to_data(outcome.verdict, busy, kLoadBandPerCore));

  if (auto fed = steps.feed(sample, cwd, home, steps.now_epoch()); !fed)
    log_line("WARN", "capacity state write failed", "error", fed.error().text);

  (void)journal.append_readout_row("control_plane_tick",
                                   tick_ledger::tick_data("machine_watch", "daemon", outcome.acted,
                                                          outcome.skip_reason, outcome.detail,
                                                          static_cast<std::uint64_t>(kTickPeriod.count())));

  // Answers are polled on every tick, whatever the verdict; resuming paused pids and filing the
  // budget question wait for a calm one.
  if (auto applied = steps.poll_answers(home, cwd)) log_line("INFO", "machine-load answer applied", "applied", *applied);

  if (outcome.verdict == "calm") {
    if (auto resumed = steps.resume_paused()) log_line("INFO", "paused pids resumed", "resumed", *resumed);
    steps.budget_question(home, cwd, sample);
  }
}

// The gate: returns without a word when the last start is less than a period ago or a tick is
// still running. Otherwise it hands the body to spawn, which may run it at once or on another
// thread. The job owns its home and body and keeps its own handles to the flag and the state, so
// it does not refer back to the arm.
void maybe_tick(Arm& arm, paths::AgentsHome home, Instant now, const Spawn& spawn,
                std::function<void(const paths::AgentsHome&, SharedState&, std::atomic<bool>&)> body) {
  {
    std::lock_guard lock(arm.last_start_mutex);
    // This test must come before the exchange. In the other order a call within the period would
    // set the flag and return, with no tick to clear it, and no later tick could start.
    if (arm.last_start && now - *arm.last_start < kTickPeriod) return;
    if (arm.running->exchange(true)) return;
    // Only a granted start moves the time, so refused calls do not push the next tick further
    // away. The period runs from start to start, not from the end of a tick.
    arm.last_start = now;
  }
  auto running = arm.running;
  auto state = arm.state;
  try {
    spawn([home = std::move(home), running, state, body = std::move(body)] {
      // Clears the flag however the body ends, so a body that throws, or one that does not clear
      // it itself, cannot block later ticks.
      struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
      } clear{*running};
      body(home, *state, *running);
    });
  } catch (const std::exception& e) {
    // A tick that could not be handed off does not hold the next one back.
    running->store(false);
    log_line("WARN", "machine watch tick not started", "error", e.what());
  }
}

void maybe_tick(Arm& arm, paths::AgentsHome home) {
  // The fleet arms run this line on a worker of the daemon's blocking pool
  // already: the tick runs there, and the loop's thread never waits for it.
  maybe_tick(
      arm, std::move(home), std::chrono::steady_clock::now(), [](std::function<void()> job) { job(); },
      [](const paths::AgentsHome& h, SharedState& shared, std::atomic<bool>& running) {
        // The steps are built anew for each tick and hold no state between ticks; what must last
        // is in shared.
        run_tick(h, shared, running, default_steps());
      });
}

}  // namespace jiv::machine_watch::arm

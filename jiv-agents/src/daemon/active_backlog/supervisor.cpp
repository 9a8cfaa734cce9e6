/*
 * Runs the backlog drive as a set of coroutines: a supervisor repeatedly reads the configured
 * targets and starts one loop per mission key and one per fan-out project, and a loop ends itself
 * when a fresh listing no longer has its target. Coroutines run on the io executor and send file
 * reads, child processes and row writes to the pool, so a slow tick does not hold up the timers.
 * All tasks share one DriveContext with the stop and busy flags and the gate, whose permits bound
 * how many mission ticks run together. The supervisor learns of a loop's end from its finished
 * flag and may then start a new one.
 */
#include "daemon/active_backlog/supervisor.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "loops/runtime/dispatch.h"
#include "os/env/env.h"
#include "teams/drain/active_backlog_receipt.h"

namespace jiv::active_backlog::drive {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using ojson = nlohmann::ordered_json;
using Ctx = std::shared_ptr<const DriveContext>;

// ---- the converge gate

bool ConvergeGate::try_acquire() {
  // Does not block: a false answer leaves the caller to poll again, which keeps coroutines from
  // stalling their executor on a lock. Each true answer must be paired with one release.
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void ConvergeGate::release() {
  std::lock_guard lock(mu_);
  // There is no check against the cap, so a release without a matching acquire would add a permit
  // for good.
  ++free_;
}

std::uint32_t ConvergeGate::free_permits() const {
  std::lock_guard lock(mu_);
  return free_;
}

// Growing adds the new permits at once, while shrinking removes only free ones. With cap 4, one
// permit free and 2 wanted, one is removed, giving cap 3 and none free; when a tick releases, the
// next pass removes another and reaches 2. A wanted size of 0 becomes 1, so missions can still
// run.
void ConvergeGate::size_for(std::uint32_t wanted) {
  if (wanted == 0) wanted = 1;
  std::lock_guard lock(mu_);
  const std::uint32_t cap = cap_.load();
  if (wanted > cap) {
    free_ += wanted - cap;
    cap_.store(wanted);
  } else if (wanted < cap) {
    // Permits held by running ticks are not taken back; the cap shrinks further in a later pass.
    const std::uint32_t removed = std::min(cap - wanted, free_);
    free_ -= removed;
    cap_.store(cap - removed);
  }
}

// ---- fan-out targets

namespace {

// Accepts a target as an array of project, cwd and seconds in that order, or as an object with
// those keys. The seconds must be a non-negative integer: -5, 1.5 and "60" are all refused.
std::optional<FanoutTarget> fanout_of(const ojson& v) {
  FanoutTarget t;
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_number_unsigned()) return std::nullopt;
    return FanoutTarget{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::uint64_t>()};
  }
  if (!v.is_object()) return std::nullopt;
  int project = 0, cwd = 0, interval = 0;
  for (const auto& [k, value] : v.items()) {
    if (k == "project") {
      if (++project > 1 || !value.is_string()) return std::nullopt;
      t.project = value.get<std::string>();
    } else if (k == "cwd") {
      if (++cwd > 1 || !value.is_string()) return std::nullopt;
      t.cwd = value.get<std::string>();
    } else if (k == "interval_seconds") {
      if (++interval > 1 || !value.is_number_unsigned()) return std::nullopt;
      t.interval_seconds = value.get<std::uint64_t>();
    }
  }
  // All three keys are required; keys with other names were passed over above without an error.
  if (project != 1 || cwd != 1 || interval != 1) return std::nullopt;
  return t;
}

// Counts each key of every object of the text, for the one-key-once rule that
// the JSON reader (which keeps the last of two) cannot see.
bool has_duplicate_keys(const std::string& text) {
  bool dup = false;
  // One list of seen keys per open object, innermost last. That makes {"a":{"a":1}} valid, since
  // the two keys belong to different objects, while {"a":1,"a":2} is a duplicate.
  std::vector<std::vector<std::string>> seen;
  auto cb = [&](int depth, ojson::parse_event_t ev, ojson& parsed) {
    (void)depth;
    if (ev == ojson::parse_event_t::object_start) seen.emplace_back();
    if (ev == ojson::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (ev == ojson::parse_event_t::key && !seen.empty()) {
      const auto k = parsed.get<std::string>();
      for (const auto& s : seen.back()) dup = dup || s == k;
      seen.back().push_back(k);
    }
    return true;
  };
  // Parsed only to drive the callback; the value itself is not used.
  [[maybe_unused]] auto parsed_all = ojson::parse(text, cb, false);
  return dup;
}

}  // namespace

// All or nothing: one malformed entry or one repeated key at any depth empties the whole list, so
// a half-read configuration never starts some loops and ends others.
std::vector<FanoutTarget> parse_fanout_targets(const std::string& text) {
  auto j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  if (has_duplicate_keys(text)) return {};
  std::vector<FanoutTarget> out;
  for (const auto& v : j) {
    auto t = fanout_of(v);
    if (!t) return {};
    out.push_back(std::move(*t));
  }
  return out;
}

std::vector<FanoutTarget> resolve_fanout_targets(const std::string& jiv_program) {
  auto cmd = loop_dispatch::jiv_cmd(jiv_program);
  cmd.args = {"config", "status-sinks", "--json"};
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kReadTimeoutSecs);
  // A failed read looks the same as an empty configuration. Running fan-out loops that see it end,
  // and the supervisor starts them again on a later pass once the list can be read.
  if (!ran || !ran->success()) return {};
  return parse_fanout_targets(ran->out);
}

std::string fanout_overrun_message(const std::string& project, std::uint64_t cap_secs) {
  return fmt::format("fanout tick for {} exceeded {}s; killed, retrying next tick", project, cap_secs);
}

// ---- the nudge sentinel

std::optional<fs::path> nudge_sentinel_path() {
  // The writer (`backlog advance`) touches it only under HOME; without HOME no
  // shared directory stands in, where anyone could plant or move it.
  auto home = env::nonempty("HOME");
  if (!home || !text::valid_utf8(*home)) return std::nullopt;
  return fs::path(*home) / ".jiv" / "state" / "active-backlog-nudge";
}

// Empty when there is no path or the file cannot be read. Callers compare the optional itself, so
// the sentinel's first appearance counts as a change just as a newer time does.
std::optional<fs::file_time_type> nudge_mtime() {
  auto path = nudge_sentinel_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  auto t = fs::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  return t;
}

// ---- the real sources

Sources real_sources() {
  // Collects the calls the loops make to the outside into replaceable functions; the loops reach
  // configuration, pause state and the tick only through this struct.
  Sources s;
  s.targets_report = [] {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = ".";
    return active_backlog_receipt::resolve_targets_report(cwd, paths::AgentsHome::from_env().registry_json());
  };
  s.fanout_targets = resolve_fanout_targets;
  s.dispatch_pause = loops_pause::dispatch_pause;
  s.mission_pause = [](const ResolvedTarget& start, const std::string& key) {
    fleet_incident::Subject subject;
    // A target without a mission name is looked up under its key, so the incident check always has
    // a node to match.
    subject.node = start.mission ? *start.mission : key;
    if (!start.scope.empty()) subject.territory = start.scope;
    subject.cwd = start.cwd;
    // The general pause state and the incident verdict for this mission are merged into one
    // answer, so the loop has a single pause to test.
    return loops_pause::combine(
        loops_pause::read_state(),
        fleet_incident::verdict_for_subject_at(paths::AgentsHome::from_env(), "spawns", subject));
  };
  s.tick = mission_drain_tick;
  return s;
}

namespace {

// ---- waits

bool ended(const Ctx& c, const TaskHandle& self) { return c->stop->load() || self->aborted.load(); }

// An optional hook, told of a wait's intended length before the wait begins; an early wake is not
// reflected in it.
void trace(const Ctx& c, const char* what, const std::string& who, std::chrono::milliseconds d) {
  if (c->sources.on_wait) c->sources.on_wait(what, who, d);
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// the answer (or the exception `f` threw).
// Runs `f` on the blocking pool and resumes the caller on its own executor with
// the answer (or the exception `f` threw). Callers pass a named job: a lambda
// temporary inside a co_await expression is destroyed twice by this compiler.
template <class F>
auto on_pool(const Ctx& c, F&& f) {
  using R = decltype(f());
  auto init = [pool = c->pool, f = std::forward<F>(f)](auto handler) mutable {
    asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
      std::exception_ptr error;
      // R must be default-constructible, because the handler gets a value even when f threw. It
      // also cannot be void, which is why jobs run only for their effect return 0.
      R answer{};
      try {
        answer = f();
      } catch (...) {
        error = std::current_exception();
      }
      // Resuming on the handler's own executor keeps the coroutine's locals off the pool threads.
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), error, answer = std::move(answer)]() mutable {
        std::move(handler)(error, std::move(answer));
      });
    });
  };
  return asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, R)>(std::move(init), use_awaitable);
}

awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  // The error code is redirected into ec and ignored, so a cancelled timer ends the wait early
  // instead of throwing through the loop.
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Waits `d`, less once the stop flag (or the task's abort) is seen: elapsed is
// the sum of the slices asked for.
awaitable<void> sleep_interruptible(const Ctx& c, const TaskHandle& self, std::chrono::milliseconds d) {
  std::chrono::milliseconds elapsed{0};
  while (elapsed < d && !ended(c, self)) {
    // A slice bounds how late a stop is noticed. With d of 1000 ms and slices of 300 ms the waits
    // are 300, 300, 300 and 100. The slice must be above zero, or elapsed would never advance.
    auto slice = std::min(c->timing.slice, d - elapsed);
    co_await pause_for(slice);
    elapsed += slice;
  }
}

// As sleep_interruptible, also ending when the nudge sentinel's time moves from `last`.
awaitable<void> wait_for_wake(const Ctx& c, const TaskHandle& self, std::chrono::milliseconds d,
                              std::optional<fs::file_time_type>& last) {
  std::chrono::milliseconds elapsed{0};
  while (elapsed < d && !ended(c, self)) {
    auto read = [] { return nudge_mtime(); };
    auto now = co_await on_pool(c, std::move(read));
    // Compared before the first slice, so a nudge that came during the tick ends this wait at
    // once. Storing the new time makes one touch wake a loop once, and as each loop has its own
    // `last`, one touch wakes them all.
    if (now != last) {
      last = now;
      co_return;
    }
    auto slice = std::min(c->timing.slice, d - elapsed);
    co_await pause_for(slice);
    elapsed += slice;
  }
}

// Zero is raised to one unit, since a zero interval would turn the loops into a busy spin.
std::chrono::milliseconds seconds_of(const Ctx& c, std::uint64_t n) { return c->timing.second * (n == 0 ? 1 : n); }

// Marks the task finished however its coroutine ends.
struct FinishGuard {
  TaskHandle self;
  ~FinishGuard() { self->finished.store(true); }
};

// The skip reason and inner text of a pause.
std::pair<std::string, std::string> pause_words(const loops_pause::DispatchPause& p) {
  using K = loops_pause::DispatchPause::Kind;
  switch (p.kind) {
    case K::LoopsPaused:
      return {"loops_paused", p.detail()};
    case K::FleetStop:
      return {"fleet_stop", p.detail()};
    case K::FleetStopUnavailable:
      return {"fleet_stop_unavailable", p.detail()};
    case K::Clear:
      break;
  }
  // A clear pause has no words; callers test paused() before they use the pair.
  return {"", ""};
}

bool paused(const loops_pause::DispatchPause& p) { return p.paused(); }

void emit(const Ctx& c, const char* type, const ojson& data) {
  (void)events::EventEmitter(c->events_path, c->source).emit(type, data);
}

// ---- fan-out loops

awaitable<void> fanout_loop(Ctx c, TaskHandle self, FanoutTarget start) {
  FinishGuard guard{self};
  for (;;) {
    if (ended(c, self)) co_return;
    // The list is read again every round, so a changed interval or a removed project takes effect
    // without a restart.
    auto resolve = [c] { return c->sources.fanout_targets(c->jiv_program); };
    auto listed = co_await on_pool(c, std::move(resolve));
    const FanoutTarget* entry = nullptr;
    for (const auto& t : listed)
      if (t.project == start.project) {
        entry = &t;
        break;
      }
    if (entry == nullptr) co_return;
    const auto interval = seconds_of(c, entry->interval_seconds);
    // The tick keeps the directory the loop started with: a changed cwd waits for a new loop.
    const std::string project = start.project, cwd = start.cwd;
    // The cap bounds the child's run, so a hung fan-out command cannot keep this loop, and its
    // pool thread, forever.
    const std::uint64_t cap = c->timing.fanout_cap_secs;
    auto tick = [c, project, cwd, cap] {
      bounded_cmd::Command cmd(c->jiv_program, {"doctor", "event", "fanout", "tick"});
      cmd.cwd = fs::path(cwd);
      auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), cap);
      if (!ran)
        std::fprintf(stderr, "fanout tick failed to execute: %s\n", ran.error().text.c_str());
      else if (ran->timed_out)
        std::fprintf(stderr, "%s\n", fanout_overrun_message(project, cap).c_str());
      return 0;
    };
    co_await on_pool(c, std::move(tick));
    // The interval is counted from the end of the tick: a 20 s tick with a 60 s interval starts
    // about every 80 s.
    trace(c, "interval", project, interval);
    co_await sleep_interruptible(c, self, interval);
  }
}

// ---- mission loops

void loop_row(const loop_runtime::Journal& journal, const std::optional<std::string>& skip, const std::string& detail,
              std::uint64_t interval) {
  (void)journal.append_readout_row("control_plane_tick", drive_tick_data(0, skip, detail, interval));
}

// Carries a mission's state into the pool job and back, so the coroutine and the pool thread never
// touch the breaker or the pending list at the same time. `crash` holds the text of an exception
// the tick threw.
struct TickHand {
  CircuitBreaker breaker;
  std::vector<PendingDispatch> pending;
  MissionDispatch result = MissionDispatch::Continue;
  std::optional<std::string> crash;
};

// Each round goes through the pause check, a fresh report, the gate, the tick and the wait, in
// that order. The breaker and the pending dispatches live here between ticks, so a loop that ends
// takes its failure counts with it.
awaitable<void> mission_loop(Ctx c, TaskHandle self, ResolvedTarget start) {
  FinishGuard guard{self};
  const std::string key = mission_key(start).value_or("");
  CircuitBreaker breaker = CircuitBreaker::with_limit(start.failure_limit);
  std::vector<PendingDispatch> pending;
  // Read once at start, so a sentinel that already exists does not wake the first wait.
  auto read_nudge = [] { return nudge_mtime(); };
  std::optional<fs::file_time_type> last = co_await on_pool(c, std::move(read_nudge));
  std::chrono::milliseconds backoff = c->timing.second;
  for (;;) {
    if (ended(c, self)) co_return;
    // Checked before the report and the gate, so a paused mission takes no permit. It stays alive,
    // writes one row per interval and looks again after the interval or a nudge.
    auto read_pause = [c, start, key] { return c->sources.mission_pause(start, key); };
    auto pause = co_await on_pool(c, std::move(read_pause));
    if (paused(pause)) {
      auto [reason, inner] = pause_words(pause);
      // The same zero-to-one rule as seconds_of, so the row shows the interval really waited.
      const std::uint64_t interval = start.interval_seconds == 0 ? 1 : start.interval_seconds;
      auto write = [start, reason = reason, inner = inner, key, interval] {
        loop_row(journal_for(start.cwd), reason, fmt::format("mission={} dispatch paused: {}", key, inner), interval);
        return 0;
      };
      co_await on_pool(c, std::move(write));
      trace(c, "paused", key, seconds_of(c, interval));
      co_await wait_for_wake(c, self, seconds_of(c, interval), last);
      continue;
    }
    // Reading the report again each round lets edits to the mission's settings reach the next tick
    // without a new loop.
    auto read_report = [c] { return c->sources.targets_report(); };
    auto report = co_await on_pool(c, std::move(read_report));
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < report.targets.size(); ++i)
      if (mission_key(report.targets[i]) == key) {
        index = i;
        break;
      }
    if (!index) co_return;  // the mission left the report; a new loop starts if it comes back
    const ResolvedTarget current = report.targets[*index];
    const auto interval = seconds_of(c, current.interval_seconds);
    std::optional<std::pair<std::size_t, std::size_t>> position;
    // The position counts from one: the third of five targets gives (3, 5). A single target gets
    // none.
    if (report.targets.size() >= 2) position = std::make_pair(*index + 1, report.targets.size());
    auto config = drain_config_for(current, c->jiv_program, position);
    if (!config) {
      // This wait ignores the nudge; only the interval, a stop or an abort ends it.
      co_await sleep_interruptible(c, self, interval);
      continue;
    }
    const auto journal = journal_for(config->cwd);
    // The first try stands apart from the polling below, so the queued row is written once per
    // wait and not on every poll.
    if (!c->gate->try_acquire()) {
      const std::uint64_t cap = c->gate->cap();
      auto write = [journal, key, cap, iv = config->interval_seconds] {
        loop_row(journal, "converge_cap", fmt::format("mission={} queued for 1 of {} converge slot(s)", key, cap), iv);
        return 0;
      };
      co_await on_pool(c, std::move(write));
      // The permit wait has no time-out; only the supervisor's abort (or the stop) ends it.
      while (!c->gate->try_acquire()) {
        if (ended(c, self)) co_return;
        // The permit is polled for at least every 50 ms, or faster if the slice is shorter. No
        // queue is kept, so waiting missions have no fixed order.
        co_await pause_for(std::min(c->timing.slice, std::chrono::milliseconds(50)));
      }
    }
    TickHand hand{std::move(breaker), std::move(pending), MissionDispatch::Continue, std::nullopt};
    // Both locals were just moved from, so they are put back into a known state before anything
    // can read them.
    breaker = CircuitBreaker::with_limit(current.failure_limit);
    pending.clear();
    auto run_tick = [c, config = *config, journal, hand = std::move(hand)]() mutable {
      // Exceptions are caught inside the job so that `hand` always comes back and the release
      // after it is reached. A throw through the co_await would skip the release and lose the
      // permit for good.
      try {
        hand.result = c->sources.tick(config, hand.breaker, hand.pending, journal);
      } catch (const std::exception& e) {
        hand.crash = e.what();
      } catch (...) {
        hand.crash = "tick failed with a non-standard exception";
      }
      return std::move(hand);
    };
    hand = co_await on_pool(c, std::move(run_tick));
    // Released before the crash handling, so a failing mission does not hold a slot while it backs
    // off.
    c->gate->release();
    if (hand.crash) {
      ojson d = ojson::object();
      d["mission"] = key;
      d["error"] = *hand.crash;
      auto event = [c, d] {
        emit(c, "active_backlog_task_crashed", d);
        return 0;
      };
      co_await on_pool(c, std::move(event));
      // What the throwing tick left in `hand` may be half changed, so the next tick starts with an
      // empty breaker and no pending dispatches.
      breaker = CircuitBreaker::with_limit(current.failure_limit);
      pending.clear();
      trace(c, "crash", key, backoff);
      co_await sleep_interruptible(c, self, backoff);
      // Repeated crashes wait 1, 2, 4, 8, 16, 32 and then 60 units of timing.second, since 64 is
      // cut to 60. A tick that does not crash resets the wait to one.
      backoff = std::min(backoff * 2, c->timing.second * 60);
      continue;
    }
    breaker = std::move(hand.breaker);
    pending = std::move(hand.pending);
    backoff = c->timing.second;
    if (hand.result == MissionDispatch::Retired) {
      ojson d = ojson::object();
      d["mission"] = key;
      auto event = [c, d] {
        emit(c, "active_backlog_mission_retired", d);
        return 0;
      };
      co_await on_pool(c, std::move(event));
      // Retiring ends the loop without a wait. If a later report still lists the mission, the
      // supervisor starts a new loop with a fresh breaker.
      co_return;
    }
    trace(c, "interval", key, interval);
    co_await wait_for_wake(c, self, interval, last);
  }
}

// ---- the supervisor

TaskHandle start_task(const Ctx& c, std::function<awaitable<void>(TaskHandle)> body) {
  // `body` is gone once this function returns, while the coroutine lives on. It must therefore be
  // a plain lambda that calls a coroutine taking its arguments by value; a lambda that is itself a
  // coroutine would read its captures after they are destroyed.
  auto self = std::make_shared<TaskState>();
  // The completion handler is the last place an escaped exception can be seen; it is printed so
  // that one failed task does not bring down the executor.
  asio::co_spawn(c->io, body(self), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "active-backlog: task ended by an error: %s\n", ex.what());
    } catch (...) {
      std::fputs("active-backlog: task ended by a non-standard error\n", stderr);
    }
  });
  return self;
}

void start_fanouts(const Ctx& c, const std::vector<FanoutTarget>& targets, std::map<std::string, TaskHandle>& table) {
  for (const auto& t : targets) {
    // A project already in the table keeps its running loop, so a list naming it twice still
    // starts one; the first entry wins.
    if (table.count(t.project)) continue;
    table[t.project] = start_task(c, [c, t](TaskHandle self) { return fanout_loop(c, self, t); });
  }
}

// What one pass learned on the pool. An empty report means dispatch was paused, which differs from
// a report that lists no targets.
struct PassFacts {
  loops_pause::DispatchPause pause;
  std::vector<FanoutTarget> fanouts;
  std::optional<DrainResolve> report;
};

void supervisor_row(const Ctx& c, const std::string& skip, const std::string& detail) {
  ojson d = ojson::object();
  d["arm"] = "active_backlog";
  d["scheduler"] = "daemon";
  d["acted"] = 0;
  d["skip_reason"] = skip;
  d["detail"] = detail;
  d["interval_s"] = 60;
  emit(c, "control_plane_tick", d);
}

awaitable<void> supervisor(Ctx c, TaskHandle self) {
  FinishGuard guard{self};
  std::map<std::string, TaskHandle> missions, fanouts;
  for (;;) {
    if (ended(c, self)) {
      // The loops are only told to stop, not waited for: this task's finished flag says nothing
      // about theirs, and each one ends at its next check.
      for (auto& [k, t] : missions) t->aborted.store(true);
      for (auto& [k, t] : fanouts) t->aborted.store(true);
      c->busy->store(false);
      co_return;
    }
    // Finished entries are dropped before the targets are read, so a loop that ended is replaced
    // in this same pass if its target is still listed.
    std::erase_if(missions, [](const auto& e) { return e.second->finished.load(); });
    std::erase_if(fanouts, [](const auto& e) { return e.second->finished.load(); });
    auto pass = [c] {
      // The pause is read first, and a paused pass skips the target report altogether. Fan-outs
      // are listed either way, as the dispatch pause does not stop them.
      PassFacts f{c->sources.dispatch_pause(), {}, std::nullopt};
      if (paused(f.pause)) {
        f.fanouts = c->sources.fanout_targets(c->jiv_program);
        auto [reason, inner] = pause_words(f.pause);
        supervisor_row(c, reason, "dispatch paused: " + inner);
        return f;
      }
      f.report = c->sources.targets_report();
      f.fanouts = c->sources.fanout_targets(c->jiv_program);
      if (f.report->targets.empty()) {
        const auto& r = *f.report;
        // A resolve error outranks the report's own skip reason, and "no_missions" is used when
        // neither is set.
        const std::string skip = r.error ? "env_broken" : r.skip_reason ? *r.skip_reason : "no_missions";
        supervisor_row(c, skip,
                       fmt::format("missions={} targets=0 ab_live={} fanouts={}{}", r.missions,
                                   f.fanouts.empty() ? "false" : "true", f.fanouts.size(),
                                   r.error ? " resolve=" + *r.error : std::string()));
      }
      return f;
    };
    auto facts = co_await on_pool(c, std::move(pass));
    if (!facts.report) {
      // No mission starts while paused, but the running loops stay and count as busy; each checks
      // its own pause.
      c->busy->store(!missions.empty() || !facts.fanouts.empty());
      start_fanouts(c, facts.fanouts, fanouts);
    } else {
      const auto& targets = facts.report->targets;
      if (!targets.empty()) {
        std::uint32_t wanted = 0;
        // The largest single limit sizes the gate, not the sum: targets asking for 2 and 5 give 5
        // permits shared by all missions. An empty report leaves the gate as it was.
        for (const auto& t : targets) wanted = std::max(wanted, t.max_concurrent);
        c->gate->size_for(wanted);
      }
      c->busy->store(!targets.empty() || !facts.fanouts.empty());
      for (const auto& t : targets) {
        auto key = mission_key(t);
        // Targets without a key cannot be tracked and are skipped. Where two share a key, only the
        // first gets a loop.
        if (!key || missions.count(*key)) continue;
        missions[*key] = start_task(c, [c, t](TaskHandle h) { return mission_loop(c, h, t); });
      }
      start_fanouts(c, facts.fanouts, fanouts);
    }
    trace(c, "pass", "supervisor", c->timing.pass);
    co_await sleep_interruptible(c, self, c->timing.pass);
  }
}

}  // namespace

TaskHandle start_supervisor(Ctx ctx) {
  return start_task(ctx, [ctx](TaskHandle self) { return supervisor(ctx, self); });
}

TaskHandle spawn_for_daemon(const paths::AgentsHome& home, bool sandboxed, std::shared_ptr<std::atomic<bool>> busy,
                            std::shared_ptr<std::atomic<bool>> stop, asio::any_io_executor io,
                            asio::any_io_executor pool) {
  if (sandboxed) {
    // A handle that is already finished lets the caller treat both cases alike; no context is
    // built and the busy flag is left untouched.
    auto done = std::make_shared<TaskState>();
    done->finished.store(true);
    return done;
  }
  // Only a warning: the supervisor still starts, and with no sentinel path every nudge read gives
  // the same empty answer, so waits run their full interval.
  if (!nudge_sentinel_path())
    std::fputs(
        "active-backlog: HOME is not set: no nudge sentinel and no journal mirror; mission loops wake on their "
        "interval only\n",
        stderr);
  auto ctx = std::make_shared<DriveContext>();
  ctx->io = std::move(io);
  ctx->pool = std::move(pool);
  ctx->jiv_program = text::utf8_lossy(scrape::jiv_bin());
  if (ctx->jiv_program.empty()) ctx->jiv_program = "jiv";  // an empty JIV_BIN names nothing
  ctx->events_path = home.events_jsonl();
  ctx->busy = std::move(busy);
  ctx->stop = std::move(stop);
  ctx->sources = real_sources();
  return start_supervisor(ctx);
}

}  // namespace jiv::active_backlog::drive

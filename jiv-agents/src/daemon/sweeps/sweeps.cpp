#include "daemon/sweeps/sweeps.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "daemon/context/context.h"
#include "daemon/front_verbs/front_verbs.h"
#include "daemon/reconcile/liveness_timer.h"
#include "journal/events/events.h"
#include "loops/pause/pause_state.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "registry/cleanup/worktree_take.h"

namespace jiv::daemon::sweeps {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

constexpr size_t kStampCap = 64;

void write_stamp(const fs::path& path, int64_t now) {
  // A stamp that cannot be written leaves the sweep due on the next tick.
  (void)atomic_file::write_file_atomic(path, std::to_string(now));
}

std::string_view reason_word(const loops_pause::DispatchPause& p) {
  using K = loops_pause::DispatchPause::Kind;
  switch (p.kind) {
    case K::LoopsPaused: return "loops_paused";
    case K::FleetStop: return "fleet_stop";
    case K::FleetStopUnavailable: return "fleet_stop_unavailable";
    case K::Clear: break;
  }
  return "";
}

int64_t system_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, secs.count());
}

}  // namespace

std::optional<int64_t> read_stamp(const fs::path& path) {
  auto text = safe_read::read_regular(path, kStampCap);
  if (!text) return std::nullopt;
  const text::DecimalForm form{.plus = true, .minus = true, .leading_blanks = false};
  return text::parse_decimal<int64_t>(text::trim(*text), form);
}

bool due(std::optional<int64_t> stamp, int64_t now, int64_t period) {
  if (!stamp) return now >= period;
  int64_t since = 0;
  if (__builtin_sub_overflow(now, *stamp, &since)) since = *stamp > 0 ? INT64_MIN : INT64_MAX;
  return since >= period;
}

bool park_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter, int64_t now,
                const std::function<ParkSweepResult()>& run) {
  const auto stamp = home.path() / "park-sweep.stamp";
  if (!due(read_stamp(stamp), now, kParkPeriodSecs)) return false;
  const auto pause = loops_pause::dispatch_pause();
  if (pause.paused()) {
    const auto skip = home.path() / "park-sweep.skipstamp";
    if (due(read_stamp(skip), now, kParkPeriodSecs)) {
      Json data = Json::object();
      data["outcome"] = "skipped";
      data["reason"] = reason_word(pause);
      (void)emitter.emit("park_sweep", data);
      write_stamp(skip, now);
    }
    return false;
  }
  const auto result = run();
  Json data = Json::object();
  if (result.ok) {
    data["outcome"] = "ok";
    data["unparked"] = result.unparked;
    data["handled"] = result.handled;
    data["total"] = result.total;
  } else {
    data["outcome"] = "error";
  }
  (void)emitter.emit("park_sweep", data);
  write_stamp(stamp, now);
  return true;
}

bool stale_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter, int64_t now,
                 const std::function<std::optional<std::string>()>& run) {
  const auto stamp = home.path() / "stale-escalate.stamp";
  if (!due(read_stamp(stamp), now, kStalePeriodSecs)) return false;
  const auto pause = loops_pause::dispatch_pause();
  if (pause.paused()) {
    const auto skip = home.path() / "stale-escalate.skipstamp";
    if (due(read_stamp(skip), now, kStalePeriodSecs)) {
      Json data = Json::object();
      data["outcome"] = "skipped";
      data["reason"] = reason_word(pause);
      data["detail"] = pause.detail();
      (void)emitter.emit("stale_sweep", data);
      write_stamp(skip, now);
    }
    return false;
  }
  const auto output = run();
  const auto summary = output ? front_verbs::read_stale_summary(*output) : std::nullopt;
  Json data = Json::object();
  if (summary) {
    data["stale_count"] = summary->stale_count;
    data["oldest_h"] = summary->oldest_h;
    data["outcome"] = summary->outcome;
  } else {
    data["error"] = "unreadable-summary";
  }
  (void)emitter.emit("stale_sweep", data);
  // Written either way: a failed escalation waits out its six hours too.
  write_stamp(stamp, now);
  return summary.has_value();
}

ParkSweepResult sweep_all_roots(const paths::AgentsHome& home) {
  const auto sum = liveness_sweep::sweep_park_roots(worktree_take::registry_repo_roots(home.path()));
  return ParkSweepResult{true, sum.unparked, sum.handled, sum.total};
}

void run_park_arm(const daemon::Ctx& ctx) {
  const events::EventEmitter emitter(ctx.home.events_jsonl(), "daemon");
  park_sweep(ctx.home, emitter, system_now(), [&] { return sweep_all_roots(ctx.home); });
}

void run_stale_arm(const daemon::Ctx& ctx) {
  const events::EventEmitter emitter(ctx.home.events_jsonl(), "daemon");
  stale_sweep(ctx.home, emitter, system_now(), [] { return front_verbs::stale_escalate_output(); });
}

}  // namespace jiv::daemon::sweeps

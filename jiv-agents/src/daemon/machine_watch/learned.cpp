// The capacity feed: the learned cap cut when the machine stays CPU-bound and
// raised one agent at a time when it stays calm, written per host for the
// spawn gate and the views.

#include "daemon/machine_watch/learned.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include "config/agents_config/agents_limits.h"
#include "fleet/capacity/machine_sample.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"

namespace jiv::capacity::learned {

namespace fs = std::filesystem;

Thresholds thresholds(const fs::path& config_dir) {
  static const std::array<agents_config::KeyPath, 5> keys = {{
      {"agents", "capacity", "cut_load_per_core"},
      {"agents", "capacity", "cut_hold_seconds"},
      {"agents", "capacity", "cut_fraction"},
      {"agents", "capacity", "raise_load_per_core"},
      {"agents", "capacity", "raise_hold_seconds"},
  }};
  const auto v = agents_config::config_lookups(config_dir, keys);
  Thresholds t;
  // Takes only a value the configuration holds as a float: an integer 5 leaves the default in
  // place, as do zero and negative numbers.
  auto positive_float = [&](std::size_t i, double& out) {
    if (v[i])
      if (auto f = v[i]->as_float(); f && *f > 0) out = *f;
  };
  // Zero keeps the default, but a negative hold is accepted: with -1 a run that has just begun
  // already satisfies 0 >= -1, so the cap can step on that same tick.
  auto nonzero_int = [&](std::size_t i, std::int64_t& out) {
    if (v[i])
      if (auto n = v[i]->as_integer(); n && *n != 0) out = *n;
  };
  positive_float(0, t.cut_load_per_core);
  nonzero_int(1, t.cut_hold_seconds);
  if (v[2])
    if (auto f = v[2]->as_float(); f && *f > 0 && *f < 1) t.cut_fraction = *f;
  positive_float(3, t.raise_load_per_core);
  nonzero_int(4, t.raise_hold_seconds);
  return t;
}

namespace {

// Moves the cap by at most one step per call. A run's start is set only on its first tick and kept
// in the state, so a hold is measured across ticks; entering one band clears the other band's run.
void load_step(CapacityState& s, const Thresholds& t, double per_core, std::int64_t now) {
  if (per_core > t.cut_load_per_core) {
    if (!s.over_since) s.over_since = now;
    s.calm_since.reset();
    // A cap of 1 is not cut, and its run keeps its start. With fraction 0.25, a cap of 8 becomes
    // floor(6.0) = 6 and a cap of 2 becomes floor(1.5) = 1.
    if (s.effective >= 2 && now - *s.over_since >= t.cut_hold_seconds) {
      double cut = std::floor((1.0 - t.cut_fraction) * static_cast<double>(s.effective));
      cut = std::clamp(cut, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
      s.effective = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(cut));
      s.reason = "CPU-bound";
      s.since = now;
      // Ending the run here makes the next cut wait for a whole new hold, counted from the next
      // overloaded tick.
      s.over_since.reset();
    }
  } else if (per_core < t.raise_load_per_core) {
    if (!s.calm_since) s.calm_since = now;
    s.over_since.reset();
    // When the ceiling has been lowered below the cap, say to 3 under a cap of 6, this stops
    // raises but does not pull the cap down.
    if (s.effective < s.ceiling && now - *s.calm_since >= t.raise_hold_seconds) {
      s.effective += 1;
      s.reason.reset();
      s.since.reset();
      s.calm_since.reset();
    }
  } else {
    // Loads equal to either threshold also land here, so by default 2.0 and 4.0 both break a run
    // while the cap and its reason stay.
    s.over_since.reset();
    s.calm_since.reset();
  }
}

}  // namespace

Result<CapacityState, FeedError> feed(const machine_sample::probe::MachineSample& sample, const fs::path& config_dir,
                                      const paths::AgentsHome& home, std::int64_t now) {
  const std::uint32_t ceiling = agents_config::max_live(config_dir);
  const Thresholds t = thresholds(config_dir);

  CapacityState s;
  if (auto prev = read_state(home.path())) {
    s = std::move(*prev);
    // The ceiling follows the configuration on each feed, while the learned cap, the runs and
    // slots_learned carry over from the file.
    s.ceiling = ceiling;
  } else {
    const json_text::Json* sessions = sample.sessions ? &*sample.sessions : nullptr;
    const auto guess = machine_load::budget(sample.cores, sample.total_mem_gb, sessions);
    s.ceiling = ceiling;
    s.effective = std::max<std::uint32_t>(1, std::min(ceiling, guess.max_live));
    s.reason = "seeded from machine budget";
    s.since = now;
  }

  // Without a usable load reading the runs keep their starts, so the time that passes still counts
  // toward a hold.
  if (sample.cores && sample.runnable && *sample.cores > 0)
    load_step(s, t, static_cast<double>(*sample.runnable) / *sample.cores, now);

  // Cleared first, so a sample without memory readings does not carry the previous figure forward.
  s.memory.reset();
  if (sample.total_mem_gb && sample.compressor_gb && *sample.total_mem_gb > 0)
    s.memory = MemoryFigure{std::clamp(*sample.compressor_gb / *sample.total_mem_gb, 0.0, 1.0), *sample.total_mem_gb,
                            *sample.compressor_gb, sample.compressed_gb.value_or(0.0)};
  s.workers_live = sample.live_rows;
  s.accounts = account_rows(config_dir, home, now);
  s.updated_epoch = now;

  // The directory lies under the state root: owner-only. The temporary keeps
  // its fixed name, since one daemon per home runs one tick at a time.
  const fs::path target = state_path(home.path());
  std::error_code ec;
  private_mode::create_private_directories(target.parent_path(), ec);
  if (ec) return Err(FeedError{"create " + target.parent_path().string() + ": " + ec.message()});
  const fs::path temp = target.parent_path() / (target.stem().string() + ".json.tmp");
  if (auto w = atomic_file::write_file_atomic_via(target, temp, encode_state(s), 0600); !w)
    return Err(FeedError{w.error().text});
  return s;
}

}  // namespace jiv::capacity::learned

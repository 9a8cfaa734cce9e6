/*
 * Starts a reclaim pass when the receipt's modification time shows one is due, then journals its
 * summary. The age test runs first, so a call within the day costs one stat and changes nothing.
 * The pass itself renews the receipt, which is what stops the next call from sweeping again.
 */
#include "home/reclaim/daily.h"

#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "home/reclaim/reclaim.h"
#include "loops/runtime/journal.h"

namespace jiv::reclaim {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPeriodSecs = 86400;

}  // namespace

bool daily_due(const fs::path& agents_home) {
  using namespace std::chrono;
  struct stat st {};
  if (::stat(receipt_path(agents_home).c_str(), &st) != 0) return true;
  const auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = time_text::now();
  if (modified > now) return true;
  return duration_cast<seconds>(now - modified).count() > kPeriodSecs;
}

void maybe_run_daily(const fs::path& agents_home) {
  if (!daily_due(agents_home)) return;
  const ReclaimSummary s = run_reclaim_lanes(agents_home, RunOptions{.apply = true});
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["applied"] = s.applied;
  data["total_bytes"] = s.total_bytes;
  data["lane_count"] = s.lane_count;
  // An absent top lane is written as JSON null, so the row keeps the same five keys in the same
  // order.
  data["top_lane"] = s.top_lane ? nlohmann::ordered_json(*s.top_lane) : nlohmann::ordered_json(nullptr);
  data["top_lane_bytes"] = s.top_lane_bytes;
  loop_runtime::Journal journal;
  journal.project = agents_home / "events.jsonl";
  // For /x/agents the second journal is /x/events.jsonl; a bare relative name has no parent and
  // falls back to itself.
  journal.global = (agents_home.has_parent_path() ? agents_home.parent_path() : agents_home) / "events.jsonl";
  (void)journal.append("reclaim_sweep", data);
}

}  // namespace jiv::reclaim

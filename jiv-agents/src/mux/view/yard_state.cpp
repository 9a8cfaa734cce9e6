/*
 * Drives the yard overlay's slot in the view: opening and closing it, picking the pose for a given
 * time, building the crowd from the agent rows and landing fetch answers. Opening raises the
 * refresh flag and stamps the animation's start; closing moves the generation on, so apply_yard
 * drops an answer that carries the earlier one. The caller passes the time in, so no clock is read
 * here.
 */
#include "mux/view/yard_state.h"

#include <map>
#include <string_view>

#include "mux/view/view.h"

namespace jiv::client {

namespace {
constinit yard_hook::Painter g_painter = nullptr;
constexpr std::chrono::milliseconds kPoseStep{800};
}  // namespace

bool yard_open(const View& v) { return v.overlays.open == Overlay::Yard; }

void open_yard(View& v, std::chrono::steady_clock::time_point now) {
  v.overlays.open = Overlay::Yard;
  v.overlays.yard_refresh = true;
  v.yard.opened_at = now;
}

void close_yard(View& v) {
  // The slot is cleared only while the yard holds it, so closing never shuts another overlay; the
  // counters move on either way.
  if (yard_open(v)) v.overlays.open.reset();
  v.yard.opened_at.reset();
  ++v.yard.closes;
  ++v.yard.generation;
}

std::vector<sprites::CrowdEntry> yard_crowd(const View& v) {
  using sprites::Eye;
  const auto queue = v.needs_queue();
  // The queue is ordered by rank, so an agent's first entry is its most urgent need.
  std::map<std::string_view, uint8_t> first;
  for (const auto& n : queue) first.emplace(n.name, n.rank);
  std::vector<sprites::CrowdEntry> crowd;
  crowd.reserve(v.layout().agents.size());
  for (const auto& a : v.layout().agents) {
    const auto need = first.find(a.name);
    Eye eye = Eye::Dot;
    // The order is the priority: an open PR hides a need, and a need hides the badge. An unset
    // badge differs from working, so it ends as Ring.
    if (a.pr)
      eye = Eye::Star;
    else if (need != first.end())
      eye = need->second == need_rank::kReviewWedged || need->second == need_rank::kBudgetStop ? Eye::Degree : Eye::At;
    else if (a.exited || a.badge != proto::AgentBadge::working)
      eye = Eye::Ring;
    crowd.push_back({a.name, eye, a.role_level.value_or(0)});
  }
  return crowd;
}

unsigned yard_frame(const View& v, std::chrono::steady_clock::time_point now) {
  // A time before the start would give a negative step count, which the unsigned cast would turn
  // into a huge number.
  if (!v.yard.opened_at || now <= *v.yard.opened_at) return 0;
  const auto steps = (now - *v.yard.opened_at) / kPoseStep;
  return static_cast<unsigned>(steps % 3);
}

std::optional<std::chrono::steady_clock::time_point> yard_deadline(const View& v,
                                                                   std::chrono::steady_clock::time_point now) {
  if (!yard_open(v) || !v.yard.opened_at) return std::nullopt;
  const auto start = *v.yard.opened_at;
  if (now < start) return start;
  // The result is strictly after `now`: 799 ms in gives 800 ms, and exactly 800 ms gives 1600 ms.
  return start + kPoseStep * ((now - start) / kPoseStep + 1);
}

bool apply_yard(View& v, uint64_t generation, std::optional<std::vector<yard_overlay::YardItem>> items,
                std::chrono::steady_clock::time_point now) {
  YardState& y = v.yard;
  // Cleared before the checks below, since a dropped answer ends the fetch too.
  y.in_flight = false;
  if (generation != y.generation || !yard_open(v)) return false;
  if (!items) {
    // A failure leaves an empty list rather than none, and keeps the time of the last good fetch.
    y.items.emplace();
    y.failed = true;
  } else {
    y.items = std::move(items);
    y.failed = false;
    y.fetched_at = now;
  }
  return true;
}

namespace yard_hook {
void install(Painter p) { g_painter = p; }
void paint(const View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now) {
  if (g_painter && yard_open(v)) g_painter(v, grid, now);
}
}  // namespace yard_hook

}  // namespace jiv::client

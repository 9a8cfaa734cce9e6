/*
 * Keeps the state of composer launches and decides whether a request may start at all. A launch
 * enters through mark_started, may hand its placement over once through take_placement, and ends
 * in settle, which moves it from the in-flight set to the remembered outcomes. LaunchDesk takes no
 * lock, while LaunchedNames guards its names with a mutex. Both bound their memory with a queue
 * that drops the oldest key first.
 */
#include "mux/agents/launch_desk.h"

#include <filesystem>

#include "mux/agents/spawn_argv.h"
#include "mux/records/checks.h"

namespace jiv::mux_agents::agent_launch {

std::optional<proto::LaunchState> LaunchDesk::in_flight_or_done(uint64_t client, uint64_t request) const {
  const LaunchKey key{client, request};
  // Outcomes are looked up first, so a settled launch that is marked started again still answers
  // with its final state.
  if (const auto it = outcomes_.find(key); it != outcomes_.end()) return it->second.state;
  if (in_flight_.count(key)) return proto::LaunchState::starting();
  return std::nullopt;
}

void LaunchDesk::mark_started(uint64_t client, uint64_t request, std::optional<ComposerPlacement> placement) {
  const LaunchKey key{client, request};
  in_flight_.insert(key);
  if (placement) placements_[key] = std::move(*placement);
}

std::optional<ComposerPlacement> LaunchDesk::take_placement(uint64_t client, uint64_t request) {
  const auto it = placements_.find({client, request});
  if (it == placements_.end()) return std::nullopt;
  ComposerPlacement p = std::move(it->second);
  placements_.erase(it);
  return p;
}

void LaunchDesk::settle(uint64_t client, uint64_t request, proto::AgentLaunchUpdate update) {
  const LaunchKey key{client, request};
  in_flight_.erase(key);
  // Settling again replaces the outcome but keeps its age. Each key therefore stands in order_
  // once, and evicting it cannot remove a newer entry.
  if (const auto it = outcomes_.find(key); it != outcomes_.end()) {
    it->second = std::move(update);
    return;
  }
  order_.push_back(key);
  // The new key is already at the back, so with 64 remembered the queue reaches 65, the oldest
  // goes, and the emplace below brings the map back to 64.
  while (order_.size() > kRemembered) {
    outcomes_.erase(order_.front());
    order_.pop_front();
  }
  outcomes_.emplace(key, std::move(update));
}

void LaunchedNames::add_locked(const std::string& name) {
  // A name already known keeps its place in the queue and is not renewed.
  if (!names_.insert(name).second) return;
  order_.push_back(name);
  while (order_.size() > kRemembered) {
    names_.erase(order_.front());
    order_.pop_front();
  }
}

void LaunchedNames::add(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(mu_);
  add_locked(name);
}

std::optional<std::string> LaunchedNames::claim_single(const std::vector<std::string>& candidates) {
  std::lock_guard lock(mu_);
  std::optional<std::string> one;
  for (const std::string& c : candidates) {
    // A repeated candidate counts once, so {"c", "c"} still yields "c".
    if (names_.count(c) || (one && *one == c)) continue;
    // Leaving here claims nothing, so both names stay open to a later call.
    if (one) return std::nullopt;
    one = c;
  }
  if (one) add_locked(*one);
  return one;
}

std::optional<std::string> validate_launch_request(const proto::AgentLaunchRequest& request) {
  // The flag count is judged before any one flag, so a flood is named as one.
  if (auto flags = dispatch_launch::validate_extra_flags(request.extra_flags); !flags) return flags.error();
  auto checked = proto::check_launch(
      request, [](std::string_view) -> Result<void, std::string> { return {}; },
      [](std::string_view path) {
        // The error_code overload makes a path that cannot be examined count as no directory
        // instead of throwing.
        std::error_code ec;
        return std::filesystem::is_directory(std::filesystem::path(path), ec);
      });
  if (!checked) return checked.error();
  return std::nullopt;
}

std::optional<ComposerPlacement> placement_of(const proto::AgentLaunchRequest& request) {
  if (request.substrate == "pane") return std::nullopt;
  return ComposerPlacement{request.placement, request.split, request.portal};
}

}  // namespace jiv::mux_agents::agent_launch

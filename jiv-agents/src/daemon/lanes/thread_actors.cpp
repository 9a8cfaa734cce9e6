#include "daemon/lanes/thread_actors.h"

namespace jiv::daemon {

ThreadActorTable::ActorPtr ThreadActorTable::find(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = actors_.find(name);
  return it == actors_.end() ? nullptr : it->second;
}

std::optional<std::pair<std::string, ThreadActorTable::ActorPtr>> ThreadActorTable::find_by_session(
    std::string_view thread_id) const {
  if (thread_id.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, actor] : actors_)
    if (actor && actor->thread_id() == thread_id) return std::make_pair(name, actor);
  return std::nullopt;
}

ThreadActorTable::ActorPtr ThreadActorTable::insert(const std::string& name, ActorPtr actor) {
  ActorPtr old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = actors_[name];
    old = std::move(slot);
    slot = std::move(actor);
  }
  return old;
}

std::optional<bool> ThreadActorTable::try_has(std::string_view name) const {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto it = actors_.find(name);
  return it != actors_.end() && it->second != nullptr;
}

bool ThreadActorTable::insert_if(const std::string& name, ActorPtr actor, const std::function<bool()>& still_valid) {
  ActorPtr old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!still_valid()) return false;
    auto& slot = actors_[name];
    old = std::move(slot);
    slot = std::move(actor);
  }
  // The replaced actor may end here (its last handle); that happens outside the lock.
  return true;
}

ThreadActorTable::ActorPtr ThreadActorTable::remove(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = actors_.find(name);
  if (it == actors_.end()) return nullptr;
  ActorPtr out = std::move(it->second);
  actors_.erase(it);
  return out;
}

bool ThreadActorTable::remove_if_same(std::string_view name, const ActorPtr& actor) {
  ActorPtr out;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = actors_.find(name);
  if (it == actors_.end() || it->second != actor) return false;
  out = std::move(it->second);
  actors_.erase(it);
  return true;
}

std::vector<std::string> ThreadActorTable::names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : actors_) out.push_back(name);
  return out;
}

}  // namespace jiv::daemon

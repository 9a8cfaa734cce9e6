#pragma once
// The daemon's thread table: agent name to the actor of its Codex thread. One
// lock guards it, held only for a single lookup, insert or removal.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/lanes/codex_thread_actor.h"

namespace jiv::daemon {

class ThreadActorTable {
 public:
  using ActorPtr = std::shared_ptr<lanes::CodexThreadActor>;

  /// The actor filed under `name`, or null.
  ActorPtr find(std::string_view name) const;
  /// The name and actor whose thread is `thread_id`, if one is filed.
  std::optional<std::pair<std::string, ActorPtr>> find_by_session(std::string_view thread_id) const;
  /// Files `actor` under `name`; an actor filed there before is returned (the table lets it go).
  ActorPtr insert(const std::string& name, ActorPtr actor);
  /// Files `actor` only when `still_valid` holds; it is asked under the table's
  /// lock, so no removal can slip in between the check and the insert.
  bool insert_if(const std::string& name, ActorPtr actor, const std::function<bool()>& still_valid);
  /// Takes the actor filed under `name` out, or null.
  ActorPtr remove(std::string_view name);
  /// Takes it out only while it is still `actor` (a later spawn's actor stays).
  bool remove_if_same(std::string_view name, const ActorPtr& actor);
  /// Whether an actor is filed under `name`, asked without waiting: none while
  /// another thread holds the table.
  std::optional<bool> try_has(std::string_view name) const;
  /// The names filed, in order.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ActorPtr, std::less<>> actors_;
};

}  // namespace jiv::daemon

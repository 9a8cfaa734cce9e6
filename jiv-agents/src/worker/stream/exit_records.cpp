/*
 * Records the end of a stream lane in two places: an agent_exited event is emitted first, then the
 * registry is changed. The two steps are independent, so a failed event does not stop the registry
 * change, and a registry failure is printed to standard error and not returned. The reason decides
 * whether the agent's rows are removed or one row gets a new status.
 */
#include "worker/stream/exit_records.h"

#include <algorithm>
#include <cstdio>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/state/update.h"

namespace jiv::stream_worker {

using Json = json_text::Json;

std::string_view reason_word(ExitReason r) {
  switch (r) {
    case ExitReason::child_exited: return "child_exited";
    case ExitReason::shutdown: return "shutdown";
    case ExitReason::idle_release: return "idle-release";
  }
  // Reached only by a value outside the enumerators, which is reported as a child exit.
  return "child_exited";
}

void write_exit_records(const StreamWorkerConfig& config, ExitReason reason, std::optional<int> exit_code,
                        const std::string& stderr_tail) {
  const auto home = paths::AgentsHome::at(config.home);
  Json data = Json::object();
  data["short_id"] = config.short_id;
  data["lane"] = "stream";
  data["reason"] = reason_word(reason);
  // The key is present even without an exit code, with null as its value.
  data["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  data["stderr_tail"] = stderr_tail;
  (void)events::EventEmitter(home.events_jsonl(), "stream-worker:" + config.short_id).emit("agent_exited", data);

  const std::string& id = config.short_id;
  if (reason == ExitReason::idle_release) {
    auto tx = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
      // Removes every row with this short_id, whereas the status change below touches the first
      // match.
      std::erase_if(reg.agents, [&](const state::RegistryEntry& r) { return r.short_id == id; });
    });
    if (!tx)
      std::fprintf(stderr, "jiv-agents stream-worker: registry idle-release removal failed for %s: %s\n", id.c_str(),
                   tx.error().message().c_str());
    return;
  }
  // Only a shutdown counts as Exited; a child that ended by itself leaves its row Orphaned.
  const auto status = reason == ExitReason::shutdown ? state::AgentStatus::Exited : state::AgentStatus::Orphaned;
  auto tx = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    auto row = std::find_if(reg.agents.begin(), reg.agents.end(),
                            [&](const state::RegistryEntry& r) { return r.short_id == id; });
    // When no row matches, the update leaves the rows as they are and adds none.
    if (row != reg.agents.end()) row->status = status;
  });
  if (!tx)
    std::fprintf(stderr, "jiv-agents stream-worker: registry exit-update failed for %s: %s\n", id.c_str(),
                 tx.error().message().c_str());
}

}  // namespace jiv::stream_worker

/*
 * Answers a poll of the agent registry with a version token, adding the whole document only when
 * the caller's token differs. The token is taken before the document is loaded: a commit landing
 * between the two leaves an older token beside newer rows, so the next poll sees a difference and
 * sends the document again. In the other order that commit could go unnoticed.
 */
#include "daemon/core/watch.h"

#include "daemon/context/registry_access.h"
#include "daemon/core/quiet_retire.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"

namespace jiv::daemon {

namespace {

protocol::Response watch_answer(uint64_t id, Json version, Json doc) {
  Json out = Json::object();
  out["version"] = std::move(version);
  out["doc"] = std::move(doc);
  return protocol::Response::ok(id, std::move(out));
}

}  // namespace

protocol::Response handle_watch(const Ctx& ctx, const protocol::Request& req) {
  const auto registry = ctx.home.registry_json();
  auto token = quiet_retire::watch_version(registry);
  if (!token) {
    // The stamp reader gives nothing both for "no registry" and for a table
    // store it could not read; only the first is an empty registry.
    if (registry_read::table_owns(registry)) {
      auto loaded = load_registry_asserted(registry);
      if (!loaded) return registry_read_failed(req.id, loaded.error());
      // The load has just succeeded, so the stamp gets a second read; if it still gives nothing,
      // the empty registry is answered.
      token = quiet_retire::watch_version(registry);
    }
    if (!token) return watch_answer(req.id, nullptr, Json{{"agents", Json::array()}});
  }
  // Params that are not an object, or hold no since, get the full document.
  if (req.params.is_object()) {
    auto since = req.params.find("since");
    if (since != req.params.end() && registry_store::json_equal(*since, *token))
      return watch_answer(req.id, std::move(*token), nullptr);
  }
  auto loaded = load_registry_asserted(registry);
  if (!loaded) return registry_read_failed(req.id, loaded.error());
  Json doc;
  try {
    doc = state::encode_registry(*loaded);
  } catch (const std::exception& e) {
    return protocol::Response::err(req.id, protocol::ErrorCode::internal,
                                   std::string("watch: registry serialize failed: ") + e.what());
  }
  return watch_answer(req.id, std::move(*token), std::move(doc));
}

}  // namespace jiv::daemon

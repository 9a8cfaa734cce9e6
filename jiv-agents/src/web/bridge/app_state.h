#pragma once
// The listener's shared state as every route handler sees it, the bridge's own
// and those of the areas built on it (the backlog board). Each request works on
// its own copy of AppState: the paths are copied, everything else is shared.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/records/records.h"
#include "web/bridge/bridge.h"

namespace jiv::web {

struct AppState;
struct Relay;
/// The backlog board's inputs cache; its owner defines it.
struct ModelCache;

/// A page handler: the request's query string in, the answer out.
using Handler = std::function<Response(const AppState&, std::string_view query)>;

/// What a write route reads of its request beyond the path.
struct WriteRequest {
  std::string_view query;
  std::optional<std::string> host, origin, content_type;
  std::string_view body;
};
/// A write route's handler.
using WriteHandler = std::function<Response(const AppState&, const WriteRequest&)>;

/// A request of the attention listener, as its router reads it.
struct AttentionRequest {
  std::string_view method, target;
  std::optional<std::string> authorization, login;
  std::string_view body;
};
/// An attention answer: the response, with the Allow header of a 405.
struct AttentionResponse {
  Response response;
  std::string allow;
};
/// The attention listener's router; it may block (it runs off the listener's threads).
using AttentionHandler = std::function<AttentionResponse(const AttentionRequest&)>;

struct AppState {
  fs::path rundown_page;
  fs::path fleet_page;
  std::shared_ptr<Relay> relay;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<std::atomic<int>> live_sockets;  ///< open WebSocket connections, drained at the end
  bool root_resolved = true;
  bool writable = false;
  Handler page;  ///< GET /
  Handler team;  ///< GET /team and /rundown
  Handler fleet; ///< GET /fleet
  /// Starts the rundown render in the background; the handler never waits for it.
  std::function<void(const fs::path&)> republish;
  Handler backlog;            ///< GET /backlog
  Handler backlog_model;      ///< GET /backlog/model.json
  Handler backlog_node;       ///< GET /backlog/node.json
  WriteHandler backlog_act;   ///< POST /backlog/act
  std::shared_ptr<ModelCache> model_cache;
  /// Every request of the attention listener, when `--attention-api` is given.
  AttentionHandler attention;
  /// The agent rows of the cached mux layout; none before a layout arrived.
  std::function<std::optional<std::vector<proto::AgentRow>>()> layout_agents;
};

}  // namespace jiv::web

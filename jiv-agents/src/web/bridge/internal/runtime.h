#pragma once
// The listener's shared state and route table. Each request works on its own
// copy of AppState: the paths are copied, everything else is shared.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "web/bridge/bridge.h"
#include "web/bridge/internal/relay.h"

namespace jiv::web {

struct AppState;

/// A page handler: the request's query string in, the answer out.
using Handler = std::function<Response(const AppState&, std::string_view query)>;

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
};

enum class RouteKind { answer, websocket };

/// Where a request goes: a finished answer, or the WebSocket upgrade with its query.
struct Routed {
  RouteKind kind = RouteKind::answer;
  Response response;
  std::string query;
};

/// The route table: every GET also answers HEAD; an unknown path is 404, a
/// listed path with another method 405, a listed page without its handler 404.
Routed route(const AppState& app, boost::beast::http::verb method, std::string_view target);

/// The attach page: the embedded document with the navigation bar in place of its marker.
Response attach_page();

/// Sets the page handlers this program serves.
void install_pages(AppState& app);

/// What tests may change about a run.
struct RunHooks {
  UpstreamTiming timing;
};
int run_with(const WebArgs& args, const fs::path& socket, const RunHooks& hooks);

}  // namespace jiv::web

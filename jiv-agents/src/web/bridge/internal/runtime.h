#pragma once
// The listener's shared state and route table. Each request works on its own
// copy of AppState: the paths are copied, everything else is shared.

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "web/bridge/app_state.h"
#include "web/bridge/bridge.h"
#include "web/bridge/internal/relay.h"

namespace jiv::web {

enum class RouteKind { answer, websocket };

/// Where a request goes: a finished answer, or the WebSocket upgrade with its query.
struct Routed {
  RouteKind kind = RouteKind::answer;
  Response response;
  std::string query;
};

/// The route table: every GET also answers HEAD; an unknown path is 404, a
/// listed path with another method 405, a listed page without its handler 404.
Routed route(const AppState& app, boost::beast::http::verb method, std::string_view target,
             const WriteRequest& write = {});

/// The attach page: the embedded document with the navigation bar in place of its marker.
Response attach_page();

/// True while a rundown render this board started is running: at most one runs at a time.
extern std::atomic<bool> TEAM_REPUBLISHING;

/// `rundown.html` placed under the org views' state root, and whether that root could be followed.
struct RundownPage {
  fs::path path;
  bool root_resolved = true;
};
RundownPage rundown_page();

/// Whether the rundown is due for a render at `now`: missing, unreadable, or more than
/// 300 s old. A modification time in the future is not due.
bool rundown_due(const fs::path& page, fs::file_time_type now);

/// The last line of a text (a trailing line feed ends the last line; its "\r" dropped); empty when none.
std::string last_line(std::string_view text);

/// Runs `program agents org rundown --out OUT` for at most `bound`, killing it at the
/// bound; nothing when it succeeded, else the reason it failed.
std::optional<std::string> render_rundown(const std::string& program, const fs::path& out, std::chrono::seconds bound);

/// The one stderr line a failed render leaves.
std::string republish_failure_line(std::string_view reason);

/// Starts the detached render of the rundown at `page` (this program, else `jiv` on
/// the search path) and clears TEAM_REPUBLISHING when it ends, however it ends.
void start_team_republish(fs::path page);

/// GET /team and /rundown: starts a render when one is due, and serves what is there.
Response team(const AppState& app, std::string_view query);
/// GET /fleet: the daemon's page, served and never rendered here.
Response fleet(const AppState& app, std::string_view query);

/// Sets the page handlers this program serves.
void install_pages(AppState& app);

/// What tests may change about a run.
struct RunHooks {
  UpstreamTiming timing;
  RouteInstaller install;
};
int run_with(const WebArgs& args, const fs::path& socket, const RunHooks& hooks);

}  // namespace jiv::web

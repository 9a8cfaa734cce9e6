#include "web/bridge/internal/runtime.h"

namespace jiv::web {

// The fleet page is written by the daemon's fleet arm; the board only reads it.
void install_pages(AppState& app) {
  app.fleet = [](const AppState& a, std::string_view query) {
    const auto q = decode_query(query);
    if (!q) return Response{400, "text/plain; charset=utf-8", "malformed query string", false};
    return private_page_response(a.fleet_page, "the jiv-agents daemon; its fleet_page arm writes fleet.html every 30 minutes, or run jiv-agents intel --fleet --html", q->t, *a.token,
                                 NavPage::fleet);
  };
}

}  // namespace jiv::web

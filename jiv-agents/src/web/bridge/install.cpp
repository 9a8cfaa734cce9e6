#include "web/bridge/internal/runtime.h"

namespace jiv::embedded {
extern const std::string_view attach_html;
}

namespace jiv::web {

Response attach_page() {
  std::string body(embedded::attach_html);
  constexpr std::string_view kMarker = "<!--jiv-nav-->";
  if (const auto at = body.find(kMarker); at != std::string::npos) body.replace(at, kMarker.size(), nav_fragment(NavPage::live));
  return Response{200, "text/html; charset=utf-8", std::move(body), false};
}

// The fleet page is written by the daemon's fleet arm; the board only reads it.
// The attach page holds no data and takes no token: everything it shows comes
// over the token-checked WebSocket.
void install_pages(AppState& app) {
  app.page = [](const AppState&, std::string_view) { return attach_page(); };
  app.fleet = [](const AppState& a, std::string_view query) {
    const auto q = decode_query(query);
    if (!q) return Response{400, "text/plain; charset=utf-8", "malformed query string", false};
    return private_page_response(a.fleet_page, "the jiv-agents daemon; its fleet_page arm writes fleet.html every 30 minutes, or run jiv-agents intel --fleet --html", q->t, *a.token,
                                 NavPage::fleet);
  };
}

}  // namespace jiv::web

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
  app.team = team;
  app.fleet = fleet;
  app.republish = [](const fs::path& page) { start_team_republish(page); };
}

}  // namespace jiv::web

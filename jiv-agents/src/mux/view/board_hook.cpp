#include "mux/view/board_hook.h"

#include "mux/view/view.h"

namespace jiv::client::board_hook {

namespace {
// Installed during static initialisation by the board's unit, so it is
// constant-initialised here and never read before it is written.
constinit Hooks g_hooks{};
constinit OrgPainter g_org = nullptr;
}  // namespace

void install_org(OrgPainter p) { g_org = p; }

void paint_org(const View& v, proto::Frame& grid, Area area) {
  if (g_org && v.org) g_org(v, grid, area);
}

void install(Hooks h) { g_hooks = h; }

bool installed() { return g_hooks.panes != nullptr; }

void paint_panes(const View& v, proto::Frame& grid, Area area, bool focused) {
  if (g_hooks.panes && v.board) g_hooks.panes(v, grid, area, focused);
}

void paint_popup(const View& v, proto::Frame& grid) {
  if (g_hooks.popup && v.board) g_hooks.popup(v, grid);
}

}  // namespace jiv::client::board_hook

/*
 * Forwards the bell's label and paint calls to installed function pointers; without them the label
 * is empty and nothing is painted.
 */
#include "mux/view/bell_state.h"

namespace jiv::client::bell_hook {

namespace {
constinit Hooks g_hooks{};
}  // namespace

void install(Hooks h) { g_hooks = h; }

std::string label(const View& v) { return g_hooks.label ? g_hooks.label(v) : std::string(); }

void paint(const View& v, proto::Frame& grid) {
  if (g_hooks.paint) g_hooks.paint(v, grid);
}

}  // namespace jiv::client::bell_hook

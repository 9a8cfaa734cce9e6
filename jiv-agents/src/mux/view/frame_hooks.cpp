#include "mux/view/frame_hooks.h"

namespace jiv::client::frame_hooks {

namespace {
// Installed during static initialisation by the unit of the styled painters, so
// it is constant-initialised here and never read before it is written.
constinit Hooks g_hooks{};
}  // namespace

void install(Hooks h) { g_hooks = h; }

void begin_frame() {
  if (g_hooks.begin) g_hooks.begin();
}

void end_frame() {
  if (g_hooks.end) g_hooks.end();
}

}  // namespace jiv::client::frame_hooks

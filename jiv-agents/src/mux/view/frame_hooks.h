#pragma once
// What a composition runs around its painting for the painters above the view.
// The styled painters (`mux/styled`) collect the node links of each frame; they
// sit above this area, so they install their two calls here and every
// composition brackets its painting with them.

namespace jiv::client::frame_hooks {

/// The calls made before a frame is painted and after it is complete.
struct Hooks {
  void (*begin)() = nullptr;
  void (*end)() = nullptr;
};

/// Installs the calls; the last installation wins.
void install(Hooks h);
/// Runs the installed begin call, if any.
void begin_frame();
/// Runs the installed end call, if any.
void end_frame();

}  // namespace jiv::client::frame_hooks

#pragma once
// Process-wide state of the daemon core, all in one place. A daemon run's own
// state (its event loop, socket, pools and exit) lives in the run, not here.

namespace jiv::daemon::core_internal {

/// What every large frame's memory hold points at: a hold carries nothing but
/// the trim its last release runs, so one address serves them all.
void* frame_token();

}  // namespace jiv::daemon::core_internal

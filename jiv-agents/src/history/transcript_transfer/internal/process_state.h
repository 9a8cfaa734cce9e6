#pragma once
// The process-wide settings of the transfers. The built program always runs on
// the built-in constants; only a test process swaps them, to meet the local
// rendezvous server and transit relay it started.

#include <string>

#include "net/wormhole/wormhole.h"

namespace jiv::transcript_transfer::process_state {

struct Settings {
  wormhole::AppConfig app;
  std::string relay_url;
  wormhole::Abilities abilities;
};

/// The built-in settings.
Settings built_in();
/// The settings in force in this process.
Settings current();
/// For tests only: the settings the transfers of this process use from now on.
void swap_for_tests(Settings settings);

}  // namespace jiv::transcript_transfer::process_state

#pragma once
// The `context-run` verb of `jiv-agents`: the main mode that runs one
// context-hooks group for a hook payload, and the dispatch to its side modes.

#include <span>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "session/context_hooks/config.h"
#include "session/context_hooks/packet.h"
#include "session/context_hooks/probe.h"

namespace jiv::context_hooks {

/// The main mode's two values, once both are given.
struct MainArgs {
  std::string group;
  std::string plugin_root;
};

/// The main-mode parse: its values, or the usage answer (exit 2).
std::variant<MainArgs, ModeAnswer> parse_main_args(Words args);

/// The observer time-out from the text of JIV_CONTEXT_OBSERVER_TIMEOUT_SECONDS:
/// a finite positive decimal number of seconds, else 3 seconds.
std::chrono::duration<double> observer_timeout_from(const std::optional<std::string>& value);

/// One run of a group: configuration, selection, producers and observer at the
/// same time, then the cells, the packet and the snapshot. A configuration fault
/// is the line to print (the run yields nothing); a thread that cannot be
/// started is an internal failure (`internal` set).
struct CoreResult {
  RunOutput output;
  std::optional<std::string> config_error;
  std::optional<std::string> internal;
};
CoreResult run_core(const CoreInput& input);

/// `jiv-agents context-run …` with the arguments after the verb word; its exit code.
int run_context_run(Words args);

}  // namespace jiv::context_hooks

#pragma once
// The `trace` verb: the request trail of one agent, or of the fleet, read from
// the agents journal, with the requests that started and never finished flagged.
// It never talks to the daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/verbs/client_verbs.h"
#include "home/paths/paths.h"

namespace jiv::client_verbs {

struct TraceArgs {
  std::optional<std::string> name;
  std::optional<std::string> request_id;
  std::optional<std::string> since;
  int64_t limit = 200;
  bool all = false;
  bool json = false;
};

/// What the verb prints and exits with; neither text gets a newline added.
struct TraceOutcome {
  std::string out;
  std::string err;
  int code = 0;
};

/// The words after `trace`, or the usage line (exit 2).
Result<TraceArgs, std::string> parse_trace_args(const std::vector<std::string>& words);

/// The agents journal: `events.jsonl` beside the agents home (in its parent).
std::filesystem::path trace_events_path(const paths::AgentsHome& home);

/// Everything from the target's resolution on, as texts and a status.
TraceOutcome trace_logic(const TraceArgs& args, const std::filesystem::path& events,
                         const std::filesystem::path& registry, const Healer& heal);

/// The verb; the exit status.
int run_trace(const std::vector<std::string>& words, const paths::AgentsHome& home, const Healer& heal);

}  // namespace jiv::client_verbs

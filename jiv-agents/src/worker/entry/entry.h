#pragma once
// jiv-agents-worker serves several unrelated jobs, one per process, chosen from
// its command line. The entry is all they share: it decides the lane before any
// thread exists and turns the lane's outcome into an exit code.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "worker/stream/stream_worker.h"

namespace jiv::jiv_agents_worker {

/// The lanes, in the priority their flags are tried.
enum class Lane { store_keeper, store_exec, law_exec, law_exec_arg, pane_keeper, paths_exec, stream, none };

/// The lane the first flag that occurs anywhere in `args` names, tried in priority order.
Lane choose_lane(const std::vector<std::string>& args);

/// The stream lane's arguments.
using StreamWorkerConfig = stream_worker::StreamWorkerConfig;

/// The stream lane's arguments from the whole list, or the first refusal.
Result<StreamWorkerConfig, std::string> parse_stream_args(const std::vector<std::string>& args);

/// The usage text, without its newline.
extern const char* const kUsage;

/// Runs the program: `args` are the arguments after its name; returns the exit code
/// (the pane keeper lane exits the process itself once its child has run).
int main(const std::vector<std::string>& args);

}  // namespace jiv::jiv_agents_worker

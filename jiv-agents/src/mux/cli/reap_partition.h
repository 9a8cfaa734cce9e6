#pragma once
// `jiv mux web reap`: the sweep of web bridge markers a dead bridge left in the
// mux directory. A marker is removed only when its port refuses, the bridge
// process it names is proven gone (or its pid now belongs to another process),
// and its text is still the text that was judged.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace jiv::mux_cli::web_ctl {

/// The sweep's result, each list of session names in marker order.
struct ReapPartition {
  std::vector<std::string> reaped, live, unreadable;
};

/// Judges every "web-{session}.json" marker directly in `dir`, removing the corpses.
ReapPartition reap_partition(const std::filesystem::path& dir);

/// `jiv mux web <op> <words>`: `reap [--json|-J]`; returns the exit code.
int web(std::string_view op, std::span<const std::string> words);

}  // namespace jiv::mux_cli::web_ctl

#pragma once
// A headless OpenCode turn without the serve daemon: one `opencode run` child
// in the run frame. It leaves no registry row; it only checks the name is free.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drivers/opencode/opencode_ask.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::opencode_ask {

/// One turn; the reply is the child's standard output (exit 0 only when the child exited 0).
AskOutcome dispatch_opencode_once(const paths::AgentsHome& home, const std::string& name, const std::string& prompt,
                                  const std::string& from_name, const std::filesystem::path& cwd,
                                  std::optional<std::chrono::seconds> timeout, const std::optional<std::string>& model,
                                  const std::optional<std::string>& effort,
                                  const std::vector<std::string>& harness_args);

}  // namespace jiv::opencode_ask

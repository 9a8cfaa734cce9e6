#pragma once
// The `logs` verb: the tail of an agent's tee'd output log, and with --follow
// the relay of what the daemon streams after it; Claude rows ask `claude logs`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "client/verbs/client_verbs.h"
#include "home/paths/paths.h"

namespace jiv::client_verbs {

struct LogsArgs {
  std::string name;
  uint64_t lines = 100;
  bool follow = false;
  bool json = false;
};

/// A usage error: the exit code (2) and the message.
struct UsageError {
  int code = 2;
  std::string message;
};

/// The words after `logs`.
Result<LogsArgs, UsageError> parse_logs_args(const std::vector<std::string>& words);

/// The last `n` lines of the file, each ending in "\n" (one is added to a last
/// line without it); the I/O error's text, or "stream did not contain valid
/// UTF-8" for a line that is not UTF-8. A count of 0 opens nothing.
Result<std::string, std::string> tail_lines_keepends(const std::filesystem::path& path, uint64_t n);

/// The Claude path: `claude logs SHORT_ID [--follow]`; the exit code.
int run_logs_claude(const json_text::Json& row, const LogsArgs& args);

/// The verb; the exit code.
int run_logs(const std::vector<std::string>& words, const paths::AgentsHome& home, const Healer& heal);

}  // namespace jiv::client_verbs

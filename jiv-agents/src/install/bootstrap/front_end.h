#pragma once
// Where the operator has pinned the front end: `JIV_PY`, taken as a path and
// started at once, or refused outright when it names no executable file, so a
// mistyped pin never falls through to another front end.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::bootstrap {

/// A failure of the bootstrap: the message after "jiv: " and the exit status.
struct BootError {
  std::string message;
  int code = 1;
};

/// Whether `p` is, now, a regular file (links followed) with an execute bit.
bool is_executable(const std::filesystem::path& p);

/// `JIV_PY` unset or empty: nothing. An executable file: its path. Anything else
/// is refused with status 2.
Result<std::optional<std::filesystem::path>, BootError> env_override_python();

}  // namespace jiv::bootstrap

#pragma once
// Where the front end is and whether it is this product's own package: the
// `JIV_PY` pin (started as named or refused outright, so a mistyped pin never
// falls through to another front end), a `jiv-py` beside this program, the script
// of uv's tool environment, and the identity probe run with the front end's own
// interpreter before a front end is started for the first time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result/result.h"

namespace jiv::bootstrap {

/// A failure of the bootstrap: the message after "jiv: ", the exit status, and
/// whether it is definitive (a complete but foreign front end: re-asking stops).
struct BootError {
  std::string message;
  int code = 1;
  bool definitive = false;
};

/// The author this product's package declares, fixed at build time.
const char* expected_author();

/// Whether `p` is, now, a regular file (links followed) with an execute bit.
bool is_executable(const std::filesystem::path& p);

/// `JIV_PY` unset or empty: nothing. An executable file: its path. Anything else
/// is refused with status 2.
Result<std::optional<std::filesystem::path>, BootError> env_override_python();

/// A `jiv-py` beside `running` whose shebang names an executable interpreter
/// other than `env`: the script and that interpreter.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> resolve_via_sibling(
    const std::filesystem::path& running);

/// {tool dir}/jiv/bin/jiv-py, unchecked; none without uv or its tool directory.
std::optional<std::filesystem::path> resolve_via_uv_tool_dir();

/// The front end's script without any check of identity: the pin (a bad pin
/// gives nothing at all), else the sibling, else the tool directory's.
std::optional<std::filesystem::path> resolved_python_script();

/// Executable now, or within 15 waits of 200 ms; and whether it had to wait.
struct Executable {
  bool executable = false;
  bool waited = false;
};
Executable executable_within_reporting(const std::filesystem::path& p);

/// The identity probe run with `python`: a pass prints the verified line.
Result<void, BootError> verify_ours_with_python(const std::filesystem::path& python);
/// The probe with the interpreter beside `script`.
Result<void, BootError> verify_ours(const std::filesystem::path& script);
/// `verify_ours`, re-asked up to 15 times while the failure is not definitive.
Result<void, BootError> verify_ours_within(const std::filesystem::path& script);
/// Re-asks `probe` as `verify_ours_within` does.
Result<void, BootError> reask(const std::function<Result<void, BootError>()>& probe);

/// What tells a published package that predates this jiv from a plain failure.
std::optional<std::string> diagnose_locate_failure();

/// The message of a front end not found after provisioning.
std::string locate_failure_message(const std::optional<std::filesystem::path>& script, bool something_there,
                                   const std::string& source, const std::optional<std::string>& explanation);

}  // namespace jiv::bootstrap

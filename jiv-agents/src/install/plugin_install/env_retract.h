#pragma once
// Taking back the machine-wide build-directory exports older installs wrote:
// Claude Code's settings `env`, Codex's shell environment policy and the marked
// block of the shell start-up files. Only a value the system itself would have
// written goes; everything else in those files stays as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::plugin_install {

/// One receipt line; `problem` lines go to stderr, the summary to stdout.
struct RetractLine {
  std::string text;
  bool problem = false;
};

/// Whether `value` of `name` is one an older install wrote: it names ".jiv", or
/// it is exactly the managed build base's form for that variable.
bool jiv_env_value(std::string_view name, std::string_view value);

/// The start-up file without its marked block, or nothing when it has none.
/// Only a marker standing alone on its line is acted on.
std::optional<std::string> strip_rc_block(std::string_view text);

/// The Codex configuration without the system's exports under
/// `[shell_environment_policy.set]` (and without that header when nothing else
/// stood in the table), or nothing when no line was removed.
std::optional<std::string> codex_retract_filter(std::string_view text);

/// Performs the retraction over the four files; the receipt lines.
std::vector<RetractLine> env_retract_lines();

/// Runs the retraction and prints its lines.
void env_retract_receipt();

}  // namespace jiv::plugin_install

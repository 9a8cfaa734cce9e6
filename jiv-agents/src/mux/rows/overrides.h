#pragma once
// The harness rows the mux reads its attach and resume forms from: the packaged
// contract's rows with the operator's `[harness.<name>]` overrides applied, built
// once per process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agents_config/agents_config.h"
#include "mux/rows/forms.h"

namespace jiv::agents_view {

/// Harness name to its row, ascending by name.
using Rows = agents_config::ConfigTable;

/// One configuration file the overrides are read from. A project file may not set
/// the command a form runs: a cloned repository would choose what attaching to
/// its agents executes.
struct OverrideFile {
  std::filesystem::path path;
  bool project = false;
};

/// The whole text of a configuration file; none when it is missing, unreadable,
/// not valid UTF-8 or implausibly large.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

/// The project file (`.jiv/config.toml` under `PWD`, else the working directory),
/// then the global one (beside `JIV_GLOBAL_SETTINGS_PATH`, else `~/.jiv/config.toml`).
std::vector<OverrideFile> override_files();

/// The resolved rows; the first call in the process builds them, later calls share them.
const Rows& resolved_rows();

/// The form of exactly that harness, parsed anew; none when it has no row or the
/// form is missing, unsupported or does not parse.
std::optional<AttachForm> declared_form(FormKind kind, std::string_view harness);
/// The same lookup in given rows.
std::optional<AttachForm> declared_form_in(const Rows& rows, FormKind kind, std::string_view harness);

/// Applies the override files in order; a harness takes the first accepted entry.
/// Every rejected entry appends one line to the warning list.
void apply_row_overrides(Rows& rows, const std::vector<OverrideFile>& files);
/// As above over `override_files()`.
void apply_row_overrides(Rows& rows);

/// `overlay` merged into `target`: tables key by key at every depth, anything else
/// replaced whole (arrays are never joined).
void merge_field(agents_config::ConfigValue& target, const agents_config::ConfigValue& overlay);

/// True when every top-level key of the override is a key of the row (`attach` and
/// `resume` always are); otherwise appends "{path}: harness {name} override
/// rejected: unknown keys: {keys}" with the unknown keys ascending.
bool override_keys_are_bundled_vocabulary(std::string_view shown_path, std::string_view name,
                                          const agents_config::ConfigValue& row,
                                          const agents_config::ConfigValue& override_table);

}  // namespace jiv::agents_view

#pragma once
// The filters that take the product's entries out of files that belong to the
// user or to other tools. A line filter keeps or drops whole lines and reports no
// change when it dropped none; otherwise it gives the kept lines, each ended by "\n".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::uninstall {

/// True for a hook entry the product installed: named "jiv-session-start", or a
/// command running its worktree-remove hook, or its session-start hook with the
/// platform variable or from a jivane directory.
bool is_jivane_hook(const json_text::Json& entry);

/// Removes the product's hook entries (and the groups and events they leave
/// empty) and the build-directory variables under `env` that point into the state
/// root; the number of entries removed.
int strip_json(json_text::Json& root);

/// The Codex configuration without the product's hook block, state tables and
/// build-directory variables; nothing when nothing was dropped.
std::optional<std::string> strip_codex_toml(std::string_view text);

/// A shell rc file without the product's marker and the build-directory exports after it.
std::optional<std::string> strip_rc(std::string_view text);

/// A crontab without the product's managed block.
std::optional<std::string> strip_crontab(std::string_view text);

/// Replaces the file at `path` (its link target, when it is a link) with `text`
/// through a whole new file, keeping its permission bits: "edited {path}", or
/// "{path}: {error}" with the file as it was.
Result<std::string, std::string> rewrite(const std::filesystem::path& path, std::string_view text);

}  // namespace jiv::uninstall

#pragma once
// Rewriting a file the user owns (a harness configuration, a shell start-up
// file): the new bytes go to a temporary file beside it that is renamed over it,
// so a write cut short never leaves a damaged file, and the file keeps its
// permission bits. A file reached through a symbolic link is rewritten where the
// link points, so the user's link (a dotfiles checkout) stays a link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::plugin_install {

/// Replaces `path` with `bytes`; a missing directory is an error, never created.
/// The error is the system's text.
Result<void, std::string> replace_user_file(const std::filesystem::path& path, std::string_view bytes);

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

/// Whether `p` is `dir` or lies below it, by whole components (a trailing
/// separator of `dir` aside); nothing on disk is looked at.
bool path_within(const std::filesystem::path& p, const std::filesystem::path& dir);

}  // namespace jiv::plugin_install

#pragma once
// What the install's units share: whole-file reads, the digest form, and the
// test a manifest key must pass before it is joined to the directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::opencode_install::internal {

/// The OpenCode plugin file of a source tree, relative to its root.
inline constexpr const char* kPluginSource = "cli/src/jiv/setup/assets/opencode/jivane.js";

/// The whole file; none with the system error's text in `error` when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::string* error = nullptr);

/// Lowercase hexadecimal BLAKE3 of `bytes`.
std::string digest_hex(std::string_view bytes);

bool is_regular(const std::filesystem::path& p);

/// A relative key of non-empty components, none of them "." or "..": joined to the
/// directory it can only name something inside it.
bool safe_key(std::string_view key);

/// The lines of `block` split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view block);

/// The bytes up to the first newline, or all of them.
std::string_view first_line(std::string_view bytes);

}  // namespace jiv::opencode_install::internal

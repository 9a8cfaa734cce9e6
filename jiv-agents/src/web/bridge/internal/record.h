#pragma once
// Lenient readers of a bridge state record (a missing key or one of another
// type counts as absent), shared by the command modes and the listener.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::web {

std::optional<std::uint64_t> record_u64(const json_text::Json& record, std::string_view key);
std::optional<std::string> record_text(const json_text::Json& record, std::string_view key);
/// True when the kernel's process record shows a zombie.
bool pid_is_zombie(std::uint32_t pid);
/// "started by session {id}", or "starter session not recorded".
std::string starter_of(const json_text::Json& record);
/// The whole text of a state file, none when it cannot be read.
std::optional<std::string> safe_read_text(const std::filesystem::path& path);
/// A name in its quoted form, double quotes and escapes.
std::string quoted_name(std::string_view s);

}  // namespace jiv::web

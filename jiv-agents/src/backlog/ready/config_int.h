#pragma once
// Integer settings of the backlog: the members of the `backlog` table of the
// `config.toml` that lies beside a store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace jiv::backlog_ready {

/// The integer member `key` of the `backlog` table of `dir/config.toml`; nothing
/// when the file is missing, unreadable or not TOML, or the member is absent or
/// not an integer.
std::optional<std::int64_t> backlog_config_int(const std::filesystem::path& dir, std::string_view key);

}  // namespace jiv::backlog_ready

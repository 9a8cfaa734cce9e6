#pragma once
// Reading a hook payload: the whole of standard input as one JSON value, and
// its fields as the handlers read them (absent or not a string: empty).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::hook {

/// All of standard input; a read error keeps what came before it, and text that
/// is not valid UTF-8 reads as empty, as does input past the request cap (said
/// on standard error).
std::string read_stdin_text();

/// All of standard input, or none when a read fails, the text is not valid
/// UTF-8 or it goes past the request cap (said on standard error).
std::optional<std::string> read_stdin_exact();

/// The text trimmed and parsed as one JSON value; null when it does not parse.
nlohmann::ordered_json parse_payload(std::string_view text);

/// The string at `key` of an object, else the empty text.
std::string str_field(const nlohmann::ordered_json& v, std::string_view key);

/// The string at `outer`.`inner`, else the empty text.
std::string nested_str(const nlohmann::ordered_json& v, std::string_view outer, std::string_view inner);

/// The session's working directory: the payload's `cwd`, else the process's
/// current directory, else ".".
std::filesystem::path payload_cwd(const nlohmann::ordered_json& payload);

/// Prints the allow answer "{}" and a newline; returns 0.
int emit_allow();

}  // namespace jiv::hook

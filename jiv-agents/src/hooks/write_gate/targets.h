#pragma once
// What a tool call writes, read from its payload by patterns alone: the file
// path of an editing tool, the headers of an apply-patch body and the targets of
// writing shell commands. Nothing here runs the command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::write_gate {

/// The gate's view of one hook payload (the Claude Code keys); a missing or
/// non-string field is empty.
struct Payload {
  std::string raw;  ///< standard input as read
  std::string tool_name;
  std::string file_path;  ///< /tool_input/file_path
  std::string command;    ///< /tool_input/command
  std::string cwd;
  std::string session_id;
  std::string file_path_norm;  ///< norm(file_path)
  std::string command_norm;    ///< norm(command with line feeds as spaces)
};

/// The payload record of a parsed value and the raw text it came from.
Payload make_payload(std::string raw, const nlohmann::ordered_json& v);

/// Slashes collapsed and "/./" steps removed in one pass.
std::string norm(std::string_view s);
/// The existing directory part of `p` resolved to its canonical form, the rest kept.
std::filesystem::path physicalize(const std::filesystem::path& p);
/// `path` as written in a payload made absolute and physical; nothing when it is
/// empty or relative with no usable working directory.
std::optional<std::string> abs_of(std::string_view path, std::string_view cwd);
/// Whether the whole text matches the shell pattern, byte by byte.
bool glob_impl(std::string_view pattern, std::string_view text);
/// The paths the call writes, in the order found (duplicates kept).
std::vector<std::string> write_targets(std::string_view file_path, std::string_view command);
/// Whether the command writes to a path the target pattern describes (or, for
/// in-place editors, names the bare pattern).
bool bash_writes(std::string_view command, std::string_view target, std::string_view bare);

}  // namespace jiv::write_gate

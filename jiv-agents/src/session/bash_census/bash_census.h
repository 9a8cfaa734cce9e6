#pragma once
// The bash-census verb: how the Claude sessions of one project used the shell
// (compound commands, a leading `cd`, here-documents, the programs and the `jiv`
// verbs they ran), or the most used `jiv` verbs as allow-rule lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jiv::bash_census {

/// The Bash command strings a transcript line carries, in order: each
/// `message.content` element of `type` "tool_use", `name` "Bash" with a string
/// `input.command`; none for a line that is not JSON or carries none.
std::vector<std::string> commands_in_line(std::string_view line);

/// At most `n` (name, count) pairs: count descending, then name ascending by bytes.
std::vector<std::pair<std::string, std::uint64_t>> top_n(const std::unordered_map<std::string, std::uint64_t>& counts,
                                                         std::size_t n);

/// The `jsonl` entries of `dir` (not its subdirectories), in listing order, whose
/// modification time is at or after `window_start` (every one without it).
std::vector<std::filesystem::path> qualifying_files(
    const std::filesystem::path& dir, std::optional<std::chrono::system_clock::time_point> window_start);

/// The verb with the words after it: 0, 2 for a usage error, 3 when no Bash call was found.
int run_bash_census(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_bash_census(std::span<const std::string> args);

}  // namespace jiv::bash_census

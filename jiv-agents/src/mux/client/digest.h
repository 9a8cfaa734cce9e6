#pragma once
// The reattach digest: the client remembers when it last detached from a
// session, and an attach after long enough away asks `jiv-agents digest` what
// happened meanwhile and shows its lines under "while you were gone". Best
// effort and silent: every failure means no digest, and a slow program costs
// the first screen at most 800 ms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::mux_client {

namespace fs = std::filesystem;

/// <mux dir>/<session>.detach; none for a name that is empty or holds "/" or "..".
std::optional<fs::path> detach_file(std::string_view session);

/// Writes the current epoch seconds to the detach file (mux directory made 0700); errors ignored.
void record_detach(std::string_view session);

/// The whole seconds in the detach file (trimmed, decimal, optional "+"), or none.
std::optional<uint64_t> read_detach_secs(std::string_view session);

/// The last component of `cwd` after trailing "/" are removed; none when empty.
std::optional<std::string> selector_from_cwd(std::string_view cwd);

/// The digest's lines from the program's output: its "lines" between the two
/// fixed lines, all padded to the longest; none for no JSON or no lines.
std::optional<std::vector<std::string>> lines_from_json(std::string_view out);

/// The digest for an attach of `session` whose workspace is `workspace_dir`,
/// running `agents_bin` when the detach lies at least the threshold back.
std::optional<std::vector<std::string>> reattach_digest(const std::string& workspace_dir, std::string_view session,
                                                        const std::string& agents_bin, uint64_t now_secs);

/// Epoch seconds now.
uint64_t now_secs();

}  // namespace jiv::mux_client

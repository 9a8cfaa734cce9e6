#pragma once
// The announcements a session reads: standing ones (not expired, not
// superseded) addressed to it by audience or scope, each shown in full once and
// remembered in the session's cursor file under the bus root.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "mail/announce/announce.h"

namespace jiv::announce_read {

using Words = std::span<const std::string>;

/// `jiv-agents announce send|read|status ...`: the exit status.
int run_announce(Words args);

/// Where a read happens; only `compact` changes what is shown.
enum class Boundary { start, prompt, loop, compact };

/// The rendered text, none when there is nothing to show, or the registry
/// loader's message when the rows cannot be read.
Result<std::optional<std::string>, std::string> read_render(const announce::AnnouncePaths& paths,
                                                            const std::string& session_id, Boundary boundary);

/// The ids the session has been shown; empty for any problem with the file.
std::set<std::string> load_cursor(const std::filesystem::path& root, const std::string& dir, const std::string& session_id);
/// Replaces the cursor (sorted ids); a failed write is dropped.
void save_cursor(const std::filesystem::path& root, const std::string& dir, const std::string& session_id,
                 const std::set<std::string>& ids);
/// Keeps only the ids still on the bus, then saves.
void prune_and_save(const std::filesystem::path& root, const std::string& dir, const std::string& session_id,
                    std::set<std::string> ids, const std::vector<json_text::Json>& bus);

/// The delivered-mail header, a line feed and the body.
std::string render_block(const json_text::Json& line);
/// The one-line reminder of an announcement already shown.
std::string render_compact_line(const json_text::Json& line);

}  // namespace jiv::announce_read

namespace jiv::nudge {

/// The reason followed by the session's unseen announcements, or unchanged when
/// there are none, the nudge is disabled or no bus is set up.
std::string append_inbox_nudge(const std::string& reason, const std::string& session_id);

}  // namespace jiv::nudge

#pragma once
// Reading the mail bus `messages.jsonl`: where it is, its messages, which of
// them are withdrawn, and a recipient's unread mail after its main cursor.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::mail_control_drain {

using Json = json_text::Json;

/// `messages.jsonl` in JIV_BUS_DIR, else in `.bus` under JIV_INBOX_ROOT (each only when
/// set and not empty), else `bus/messages.jsonl` under `default_dir`.
std::filesystem::path bus_log_path(const std::filesystem::path& default_dir);

/// The messages of a bus text, one JSON value per non-blank line. A line that
/// does not parse (a torn append, a writer killed mid-line) is skipped alone.
std::vector<Json> parse_bus_lines(std::string_view text);

/// The bus lines of every generation present, highest number (oldest) first, then
/// the live file; torn and blank lines are skipped.
std::vector<Json> read_bus_segments(const std::filesystem::path& bus);

/// The bus log's messages; none when the file cannot be read.
std::optional<std::vector<Json>> read_bus(const std::filesystem::path& log);

/// False for kind "landed" or "withdraw" and for delivery "typed", "cross-session" or "hosted".
bool deliverable(const Json& msg);

/// The ids that must never be handed over: withdraw notices and the mail they take back.
std::set<std::string> withdrawn_ids(const std::vector<Json>& msgs);

/// The messages addressed to `handle` after its main cursor (cursors/{handle}.json in `bus_dir`),
/// deliverable and not withdrawn, in bus order.
std::vector<const Json*> unread_messages(const std::filesystem::path& bus_dir, const std::vector<Json>& msgs,
                                         const std::string& handle);

}  // namespace jiv::mail_control_drain

#pragma once
// Reading the mail bus `messages.jsonl`: where it is, its messages, which of
// them are withdrawn, and a recipient's unread mail after its main cursor; and
// the control drain, which hands a session its pending control mail at a tool
// boundary, with the readings the self notice shares (the arguments, the ids a
// transcript already shows, the defang of reminder tags, the cursor write).

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::mail_control_drain {

using Json = json_text::Json;

/// `messages.jsonl` in JIV_BUS_DIR, else in `.bus` under JIV_INBOX_ROOT (each only when
/// set, not empty and UTF-8), else `bus/messages.jsonl` under `default_dir`.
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

// ---- the control drain ----

using Words = std::span<const std::string>;

/// The bus directory and the session id of a hook call.
struct HookArgs {
  std::filesystem::path bus_dir;
  std::string session;
};

/// `--bus-dir <path> --session <id>` (later repetitions win); the error text otherwise.
std::optional<HookArgs> parse_args(Words args, std::string& error);

/// `mail-inject --control-drain` with the flag already taken out: 0, or 2 on an argument error.
int run(Words args);

/// The PreToolUse hook answer carrying the session's pending control mail; none
/// without a raised flag or without pending mail. Moves the control cursors and
/// lowers the session's flags.
std::optional<std::string> drain(const std::filesystem::path& bus_dir, const std::string& session);

/// Whether the body's first non-blank line starts with "control:" in any case.
bool is_control(std::string_view body);

/// The session id unchanged when it begins with "ses_", else lower-cased.
std::string session_key(std::string_view session);

/// A transcript's text with every backslash-quote pair made a bare quote, so
/// mail written inside a JSON string reads as plain text. Only the last 64 MiB
/// are read (older deliveries are far behind; a miss only lists a message
/// again), from its first whole line; none for a file that is no regular file,
/// cannot be read or is not UTF-8.
std::optional<std::string> transcript_plain_text(const std::filesystem::path& transcript);

/// The ids of mail the session's Claude transcript already shows (header lines
/// and envelopes, also inside JSON strings); none when no transcript is found or read.
std::optional<std::set<std::string>> present_mail_ids(const std::filesystem::path& projects,
                                                      const std::string& session);

/// The text with every reminder tag (open or close, any case, blanks around the
/// name) written as "[system-reminder]" / "[/system-reminder]".
std::string defang(std::string_view text);

/// cursors/control:{key}.json and control-pending/{key}.flag under the bus directory.
std::filesystem::path cursor_path(const std::filesystem::path& bus_dir, std::string_view key);
std::filesystem::path flag_path(const std::filesystem::path& bus_dir, std::string_view key);

/// The main cursor of a recipient handle: cursors/{handle}.json under the bus directory.
std::filesystem::path main_cursor_path(const std::filesystem::path& bus_dir, std::string_view handle);

/// The `last_seen_id` a cursor file holds; none for a missing or unreadable one.
std::optional<std::string> read_cursor(const std::filesystem::path& cursor);

/// Replaces a cursor with {"last_seen_id":id,"ts":now}; a failure keeps the old one.
void write_cursor(const std::filesystem::path& cursor, std::string_view last_seen_id);

/// The bus messages in `messages.jsonl` of the directory; none readable is an empty bus.
std::vector<Json> read_live_bus(const std::filesystem::path& bus_dir);

}  // namespace jiv::mail_control_drain

#pragma once
// `mail-notify-self`: at each prompt of a session, its unread mail as a
// UserPromptSubmit hook answer, its main cursor moved past what was listed.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::mail_notify_self {

using Words = std::span<const std::string>;

/// `mail-notify-self --bus-dir <path> --session <id>`: 0, or 2 on an argument error.
int run(Words args);

/// Prints the notice of the session's unread mail when there is one, moves the
/// main cursor and journals each message; nothing while a conversation clock runs.
void notify(const std::filesystem::path& bus_dir, const std::string& session);

/// Writes the handle's main cursor as `new_id` unless that would move it back
/// (both ids in the live bus and the new one not after the stored one).
void advance_main_cursor(const std::filesystem::path& bus_dir, const std::vector<json_text::Json>& msgs,
                         const std::string& handle, const std::string& new_id);

/// Journals `agent_mail_drained` for one message ("printed" or "skipped-duplicate").
void emit_marker(const std::string& handle, const json_text::Json& msg, std::string_view reason);

}  // namespace jiv::mail_notify_self

#pragma once
// The read side of the chat store: the chat list and show views and the `chats`
// verb over them, the mail-threads projection the Messages board reads, a
// session's thread details and the operator's replies typed on the board.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::mail_threads {

using Json = json_text::Json;
using Words = std::span<const std::string>;

// ---- The chats verb and its views ------------------------------------------------

struct ShowOptions {
  std::optional<std::string> me;  ///< the caller's identity; none outside an agent
  uint64_t limit = 50;            ///< list view: the newest this many (0: all)
  bool thread = false;            ///< message view: the whole chat
  bool json = false;
  bool all = false;  ///< the operator view: no caller test
};

/// The newest messages across every chat, one line each (or a JSON array).
Result<std::string, std::string> show_list_at(const std::filesystem::path& chats, const ShowOptions& opts);
/// One message (or its whole chat) found by id or prefix.
Result<std::string, std::string> show_at(const std::filesystem::path& chats, const std::filesystem::path& index,
                                         std::string_view typed, const ShowOptions& opts);
/// A message row as its mail header line and shown body.
std::string render_message(const Json& row);

/// `jiv-agents chats ...`: the exit status.
int run_chats(Words words);

// ---- The mail-threads projection --------------------------------------------------

/// The document of participants, threads, system mail, channels and announcements.
Json project_at(const std::filesystem::path& chats, const std::vector<Json>& rows, uint64_t now);
/// Whole seconds since the epoch (0 before it).
uint64_t now_secs();
/// `jiv-agents mail-threads ...`: the exit status.
int run_mail_threads(Words words);

// ---- Thread details and journal replies --------------------------------------------

/// `mail-threads details --session <id>`: the exit status.
int run_details(Words words);
/// Puts the operator's reply on the bus and into the chat of the message it
/// answers; the new message id.
Result<std::string, std::string> journal_reply_at(const std::filesystem::path& bus, std::string_view to,
                                                  std::string_view to_session, std::string_view parent_id,
                                                  std::string_view body);

}  // namespace jiv::mail_threads

#pragma once
// The session detail of the Messages board: a read-only popup about one
// participant (its registry facts from the board's document and the agent
// row), to which the token counts and cost are added when a background
// `jiv-agents mail-threads details` answers. An answer fills only the popup
// that asked for it, and only once. The board's conversation popup shares the slot.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "mux/messages/board.h"

namespace jiv::client {
struct View;
}

namespace jiv::client::messages_detail {

using messages_view::Board;
using messages_view::Json;

/// How long the details child may run before it is killed.
inline constexpr std::chrono::seconds kDetailsBound{5};

/// Starts the token fetch of `session` for the detail of participant `key`;
/// unset when the client has no token-answer channel.
using StartTokens = std::function<void(std::string session, std::string key)>;

/// Opens the detail of participant `key`, replacing any earlier one.
void open(Board& b, const View& v, const std::string& key, const StartTokens& start);
/// Lands a token answer; true when the board changed (it was the open detail's, still waiting).
bool apply_token_answer(Board& b, const std::string& key, const std::optional<Json>& answer);
/// Appends the token rows of a details document to the popup.
void apply_tokens(popup::Popup& p, const Json& answer);
/// Opens the conversation popup of the open chat; nothing without one.
void open_chat_popup(Board& b);

/// Runs `program mail-threads details --session SESSION`; the parsed document,
/// or none when it could not start, passed `bound`, exited non-zero or printed no JSON.
std::optional<Json> fetch_tokens(const std::string& program, const std::string& session,
                                 std::chrono::seconds bound = kDetailsBound);

}  // namespace jiv::client::messages_detail

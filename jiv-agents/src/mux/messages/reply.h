#pragma once
// The reply dialog of the Messages board: the operator picks one of a
// message's two participants, types an answer, and the client types it into
// that participant's pane on screen. Only once the server confirms the
// delivery is the reply written to the mail journal, by `jiv-agents
// mail-threads journal-reply` on a task of its own. The text travels as one
// pane write and as the journal's standard input, never through a shell.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.h"
#include "mux/messages/board.h"
#include "mux/wire/records.h"

namespace jiv::client {
struct View;
}

namespace jiv::client::messages_reply {

using messages_view::Board;
using messages_view::Json;

/// The most characters a reply holds.
inline constexpr std::size_t kReplyMax = 400;
/// How long the journal child may run before it is killed.
inline constexpr std::chrono::seconds kJournalBound{30};

/// The replies waiting for their delivery receipt, by request id, and the id counter.
struct Journal {
  std::map<std::uint64_t, PendingJournal> pending;
  std::uint64_t last_id = 0;
  /// The next request id: one more than the last, 0 skipped when it wraps.
  std::uint64_t next_id();
};

/// What the dialog reaches outside the board.
struct ReplyIo {
  std::function<void(std::string)> notice;
  /// Writes the pane input to the server; the error text when the write failed.
  std::function<Result<void, std::string>(const proto::PaneInputRequest&)> send;
  /// Starts the journal task of a delivered reply.
  std::function<void(PendingJournal)> start_journal;
};

/// Opens the chooser for a message (its JSON record); a notice when it lacks a sender or receiver key.
void open(Board& b, const Json& message, const ReplyIo& io);
/// Switches to composing: to the sender with `from_side`, else to the receiver.
void start_compose(ReplyState& r, bool from_side);
/// One chooser row for a participant.
popup::PopupRow choice_popup(const Endpoint& e);
/// The chooser popup: the receiver's row first, then the sender's.
popup::Popup chooser_popup(const ReplyState& r);
/// The composer popup showing `text`.
popup::Popup compose_popup(const std::string& text);
/// The pane on screen of a participant and the identity the server must find
/// there: one live row by session key, else one by name; none when absent or ambiguous.
std::optional<std::pair<std::uint64_t, std::string>> endpoint_pane(const View& v, const std::string& name,
                                                                   const std::string& key);
/// One read of key bytes while the dialog is open; the error the client ends
/// with when writing to the server failed.
std::optional<std::string> keys(Board& b, const View& v, Journal& j, std::string_view bytes, const ReplyIo& io);
/// A delivery receipt from the server: the pending reply of its id is
/// journaled when it reached the pane it was typed into.
void input_result(Journal& j, const proto::PaneInputResult& r, const ReplyIo& io);

/// Runs `program mail-threads journal-reply --to NAME --to-session KEY
/// --in-reply-to ID` with the body on its standard input; none on success,
/// else the reason (the trimmed standard error on a failing exit).
std::optional<std::string> journal_reply(const std::string& program, const PendingJournal& entry,
                                         std::chrono::seconds bound = kJournalBound);
/// The journal task's body: the notice to show, none on success.
std::optional<std::string> journal_notice(const std::string& program, const PendingJournal& entry,
                                          std::chrono::seconds bound = kJournalBound);

}  // namespace jiv::client::messages_reply

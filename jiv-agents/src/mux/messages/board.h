#pragma once
// The Messages board's gather and the collection steps its columns are built
// from: when a fresh snapshot is due (only when the chats store changed, and
// checked at most every 5 s while one is shown), how a gather's answer lands,
// and the agents column's filter and its two orders, the channel scopes, the
// system-mail senders and the sender filter. The snapshot is read as it was
// parsed: a missing or mistyped field counts as false or empty, never a fault.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <variant>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/messages/dialogs.h"
#include "mux/messages/model.h"

namespace jiv::client::messages_view {

using messages_model::Fingerprint;
using messages_model::GatherResult;
using messages_model::Json;
using Instant = std::chrono::steady_clock::time_point;

/// What a gather task hands back: the board generation it ran for and its result.
struct GatherMsg {
  std::uint64_t generation = 0;
  GatherResult result;
};

/// A row of the tree column: a broadcast group, or an agent.
struct GroupRow {
  std::string scope;
  bool operator==(const GroupRow&) const = default;
};
struct AgentRow {
  std::string key, name;
  bool live = false;
  bool operator==(const AgentRow&) const = default;
};
using TreeRow = std::variant<GroupRow, AgentRow>;

/// A row of the chats column: a system sender, or a chat with one counterpart.
struct SystemRow {
  std::string from;
  bool operator==(const SystemRow&) const = default;
};
struct ChatRow {
  std::string chat_id, name, key, summary, ts;
  bool unread = false;
  bool operator==(const ChatRow&) const = default;
};
using ChatsRow = std::variant<SystemRow, ChatRow>;

/// The read marks: chat id to the newest `ts` seen when the chat was last opened.
using ReadMarks = std::map<std::string, std::string>;

/// The board. Its rows are computed from the document on every call; it keeps none.
struct Board {
  bool open = false;
  std::uint64_t generation = 0;
  bool gather_inflight = false;  ///< `loading`
  std::optional<Instant> last_check;
  std::optional<Fingerprint> fingerprint;  ///< none until the first check, or when the store was unlisted
  bool fingerprint_taken = false;
  messages_model::MessagesSnapshot snapshot;
  std::optional<std::string> agent, chat, open_message, open_agent, focus_message;
  std::size_t cursors[3] = {0, 0, 0};
  bool archived_only = false;  ///< the tree's Archive toggle: archived participants only
  bool broadcasts = false;     ///< the tree lists broadcast groups
  bool sort_az = false;        ///< "a-z" in place of "last"
  int column = 0;              ///< tree, chats, conversation
  int chats_mode = 0;          ///< chats, system, archive
  std::string pending_keys;    ///< an unfinished escape sequence between two reads
  ReadMarks marks;             ///< the read marks as last loaded or stored
  std::optional<messages_reply::ReplyState> reply;        ///< the reply dialog
  std::optional<messages_detail::SessionDetail> detail;  ///< the session detail or the conversation popup

  /// The tree column's rows.
  std::vector<TreeRow> tree_rows() const;
  /// The chats of agent `key` in the current mode, unread against `marks`.
  std::vector<ChatsRow> chat_rows(const std::string& key, const ReadMarks& marks) const;
  /// The messages of the open chat.
  std::vector<const Json*> conversation_rows() const;
  /// The display name of participant `key`; the key itself when no participant lists it.
  std::string participant_name(const std::string& key) const;
};

/// A string member of a record; none when the record is not an object or the member is missing or not a string.
std::optional<std::string> string_at(const Json& o, const char* key);

/// The rows of the focused column.
std::size_t column_len(const Board& b, const ReadMarks& marks);
/// A broadcast group's label: its scope.
inline std::string channel_label(const std::string& scope) { return scope; }

/// Opens the board on a new generation, showing the cached document.
void open_board(Board& b);
/// Closes it; a gather still running lands nowhere.
void close_board(Board& b);

/// The least time between two gathers while the board holds no document.
inline constexpr std::chrono::seconds kRetrySpacing{1};

/// Where the due rule reads the store's stamp and starts a gather.
struct GatherIo {
  std::function<std::optional<Fingerprint>()> fingerprint = messages_model::store_fingerprint;
  std::function<void(std::uint64_t generation)> start;
};
/// The due rule, on every pass: a gather starts when the board is open, none
/// runs, and it holds no snapshot or the store's stamp moved (checked at most
/// every 5 s while it shows one). True when one started.
bool maybe_kick(Board& b, const GatherIo& io, Instant now);
/// Lands a gather's answer: dropped for another generation or a closed board;
/// an error is kept with its time over the old snapshot; a document replaces it
/// and is remembered for the process.
/// Returns the notices of the pending requests it applied ("message M: no conversation found" ...).
std::vector<std::string> apply_gather(Board& b, GatherMsg msg, std::uint64_t now_secs, const ReadMarks& marks = {});

/// The agents column: non-system participants (archived ones only with the
/// switch), ordered "last" or "a-z", archived ones after the others.
std::vector<const Json*> agent_rows(const Board& b);
/// Whether a participant is archived: not live, with a non-empty `archive_scope`.
bool archived(const Json& participant);
/// The `scope` texts of `channels`, in order.
std::vector<std::string> channel_scopes(const Json& channels);
/// The distinct scopes in byte order: one tree row each.
std::vector<std::string> distinct_scopes(const Json& snapshot);
/// The `from` texts of one participant's system messages, in order.
std::vector<std::string> system_senders(const Json& messages);
/// The distinct senders of `key`'s system mail in byte order; none when it has no array.
std::vector<std::string> sender_rows(const Json& snapshot, const std::string& key);
/// Appends the system messages of `messages` from exactly `sender`.
void sender_filter(const Json& messages, const std::string& sender, std::vector<const Json*>& out);
/// The conversation of a sender row: the selected participant's system mail from
/// `sender`, or with none selected every participant's in the document's order.
std::vector<const Json*> sender_conversation(const Json& snapshot, const std::optional<std::string>& key,
                                             const std::string& sender);

}  // namespace jiv::client::messages_view

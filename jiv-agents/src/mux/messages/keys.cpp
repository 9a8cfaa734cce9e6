/*
 * Turns key bytes into moves on the open Messages board. A read enters through keys, which hands
 * it to an open reply or detail if there is one, and otherwise folds it into single keys that key
 * applies in turn. Enter goes on to act, which leads from a tree row to an agent's chats, then to
 * a conversation, then to a reply. The steps share the Board: b.column is the focus, b.cursors
 * holds a row index per column, and b.agent and b.chat hold what was opened. A cursor can outlast
 * its rows, so the actions check it against freshly built rows.
 */
#include "mux/messages/keys.h"

#include <nlohmann/json.hpp>

#include "mux/input/folds.h"

namespace jiv::client::messages_view {

namespace {

using input_folds::ModalKey;
using K = ModalKey::Kind;

// The clamp keeps the index within the three columns whatever b.column holds.
std::size_t& cursor(Board& b) { return b.cursors[std::clamp(b.column, 0, 2)]; }

void last_message(Board& b) {
  const auto n = b.conversation_rows().size();
  b.cursors[2] = n > 0 ? n - 1 : 0;
}

void close(Board& b, const KeysIo& io) {
  close_board(b);
  if (io.close) io.close();
}

std::string text_at(const Json* o, const char* key) { return o ? string_at(*o, key).value_or("") : ""; }

void key(Board& b, const ModalKey& k, const KeysIo& io) {
  const auto len = column_len(b, b.marks);
  // Keys that are not characters give 0, which matches none of the letters below.
  const auto ch = k.kind == K::Char ? k.byte : 0;
  if (k.kind == K::Enter) return act(b, io);
  if (k.kind == K::Esc) {
    if (b.column == 0) return close(b, io);
    --b.column;
    return;
  }
  if (k.kind == K::Left || ch == 'h') {
    // Adding 2 modulo 3 steps left without going negative: column 0 wraps to 2, and column 1 goes
    // to 0.
    b.column = (b.column + 2) % 3;
    return;
  }
  if (k.kind == K::Right || ch == 'l') {
    b.column = (b.column + 1) % 3;
    return;
  }
  if (k.kind == K::Down || ch == 'j') {
    // The count is unsigned, so an empty column must be caught before len - 1 can wrap. With two
    // rows, a cursor of 1 stays at min(2, 1) = 1.
    cursor(b) = len == 0 ? 0 : std::min(cursor(b) + 1, len - 1);
    return;
  }
  if (k.kind == K::Up || ch == 'k') {
    cursor(b) = len == 0 || cursor(b) == 0 ? 0 : cursor(b) - 1;
    return;
  }
  switch (ch) {
    case '\t':
      if (b.column == 1) {
        b.chats_mode = (b.chats_mode + 1) % 3;
        b.cursors[1] = 0;
      } else {
        // Tab leads from the tree to the chats, but from the conversation back to the tree.
        b.column = b.column == 0 ? 1 : 0;
      }
      return;
    case 'q': return close(b, io);
    case 'a':
    case 'b':
      b.broadcasts = ch == 'b';
      b.cursors[0] = 0;
      return;
    case 's':
      if (b.column == 0) b.sort_az = !b.sort_az;
      return;
    case 'd': return open_detail(b, io);
    case 'm': return messages_detail::open_chat_popup(b);
    case 'y':
    case 'Y': return copy_bubble(b, ch == 'Y', io);
    case 'V':
      // io.close is not called here, because it stores the choice of no board, while io.cycle puts
      // the next board in place.
      close_board(b);
      if (io.cycle) io.cycle();
      return;
    default: return;
  }
}

}  // namespace

void act(Board& b, const KeysIo& io) {
  switch (b.column) {
    case 2: {
      const auto conv = b.conversation_rows();
      if (b.cursors[2] >= conv.size()) return;
      // The reply's notices are the board's unless the client gave it its own.
      messages_reply::ReplyIo rio = io.reply;
      if (!rio.notice) rio.notice = io.notice;
      messages_reply::open(b, *conv[b.cursors[2]], rio);
      return;
    }
    case 0: {
      const auto rows = b.tree_rows();
      if (b.cursors[0] >= rows.size()) return;
      if (const auto* g = std::get_if<GroupRow>(&rows[b.cursors[0]])) {
        b.chat = "channel:" + g->scope;
        last_message(b);
        b.column = 2;
      } else {
        b.agent = std::get<AgentRow>(rows[b.cursors[0]]).key;
        // The chat opened before may not be one of this agent's, so none stays open until a chat
        // row is chosen.
        b.chat.reset();
        b.column = 1;
      }
      return;
    }
    default: {
      if (!b.agent) return;
      const auto rows = b.chat_rows(*b.agent, b.marks);
      if (b.cursors[1] >= rows.size()) return;
      if (const auto* s = std::get_if<SystemRow>(&rows[b.cursors[1]])) {
        b.chat = "system:" + s->from;
      } else {
        const auto& c = std::get<ChatRow>(rows[b.cursors[1]]);
        // Opening a chat marks it read up to its newest message.
        b.marks[c.chat_id] = c.ts;
        if (io.save_mark) io.save_mark(c.chat_id, c.ts);
        b.chat = c.chat_id;
      }
      last_message(b);
      b.column = 2;
      return;
    }
  }
}

// Finds the participant's key for the focused column. A group row, a system row or a cursor past
// the end leaves the key empty, and then nothing opens.
void open_detail(Board& b, const KeysIo& io) {
  std::string key;
  switch (b.column) {
    case 0: {
      const auto rows = b.tree_rows();
      if (b.cursors[0] < rows.size())
        if (const auto* a = std::get_if<AgentRow>(&rows[b.cursors[0]])) key = a->key;
      break;
    }
    case 1: {
      if (!b.agent) break;
      const auto rows = b.chat_rows(*b.agent, b.marks);
      if (b.cursors[1] < rows.size())
        if (const auto* c = std::get_if<ChatRow>(&rows[b.cursors[1]])) key = c->key;
      break;
    }
    default: {
      const auto conv = b.conversation_rows();
      if (b.cursors[2] >= conv.size()) break;
      // The chosen agent's own message shows the other side.
      const std::string from = text_at(conv[b.cursors[2]], "from_key");
      // With "ka" as the agent, a message from kb to ka shows kb, and so does one from ka to kb.
      key = from == b.agent.value_or("") ? text_at(conv[b.cursors[2]], "to_key") : from;
      break;
    }
  }
  if (!key.empty() && io.view) messages_detail::open(b, *io.view, key, io.start_tokens);
}

void copy_bubble(Board& b, bool body, const KeysIo& io) {
  const auto conv = b.conversation_rows();
  if (b.cursors[2] >= conv.size()) return;
  const std::string text = text_at(conv[b.cursors[2]], body ? "body" : "id");
  if (!text.empty() && io.copy) io.copy(text);
}

std::optional<std::string> keys(Board& b, std::string_view bytes, const KeysIo& io) {
  if (!b.open) return std::nullopt;
  if (b.reply) {
    if (!io.view || !io.journal) return std::nullopt;
    return messages_reply::keys(b, *io.view, *io.journal, bytes, io.reply);
  }
  if (b.detail) {
    // Only a lone key closes it: a paste that holds a "q" does not.
    if (bytes == "q" || bytes == "\x1b") b.detail.reset();
    return std::nullopt;
  }
  // A read of the lone Esc byte with nothing pending is taken as the Esc key at once. With bytes
  // pending it goes through the fold along with them.
  if (bytes == "\x1b" && b.pending_keys.empty()) {
    key(b, ModalKey{K::Esc}, io);
    return std::nullopt;
  }
  for (const auto& k : input_folds::fold_modal_keys(b.pending_keys, bytes)) {
    // A dialog that opened takes the keyboard from the next read on.
    if (!b.open || b.reply || b.detail) return std::nullopt;
    key(b, k, io);
  }
  return std::nullopt;
}

}  // namespace jiv::client::messages_view

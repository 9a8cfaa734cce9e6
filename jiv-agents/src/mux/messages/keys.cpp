#include "mux/messages/keys.h"

#include <nlohmann/json.hpp>

#include "mux/input/folds.h"

namespace jiv::client::messages_view {

namespace {

using input_folds::ModalKey;
using K = ModalKey::Kind;

std::size_t& cursor(Board& b) { return b.cursors[std::clamp(b.column, 0, 2)]; }

void last_message(Board& b) {
  const auto n = b.conversation_rows().size();
  b.cursors[2] = n > 0 ? n - 1 : 0;
}

void close(Board& b, const KeysIo& io) {
  b.open = false;
  if (io.close) io.close();
}

void key(Board& b, const ModalKey& k, const KeysIo& io) {
  const auto len = column_len(b, b.marks);
  const auto ch = k.kind == K::Char ? k.byte : 0;
  if (k.kind == K::Enter) return act(b, io);
  if (k.kind == K::Esc) {
    if (b.column == 0) return close(b, io);
    --b.column;
    return;
  }
  if (k.kind == K::Left || ch == 'h') {
    b.column = (b.column + 2) % 3;
    return;
  }
  if (k.kind == K::Right || ch == 'l') {
    b.column = (b.column + 1) % 3;
    return;
  }
  if (k.kind == K::Down || ch == 'j') {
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
    case 'd':
    case 'm':
      if (io.notice) io.notice("the session detail is not built yet");
      return;
    case 'y':
    case 'Y':
      if (io.notice) io.notice("copying from the messages board is not built yet");
      return;
    default: return;
  }
}

}  // namespace

void act(Board& b, const KeysIo& io) {
  switch (b.column) {
    case 2:
      if (b.cursors[2] < b.conversation_rows().size() && io.notice) io.notice("the message reply is not built yet");
      return;
    case 0: {
      const auto rows = b.tree_rows();
      if (b.cursors[0] >= rows.size()) return;
      if (const auto* g = std::get_if<GroupRow>(&rows[b.cursors[0]])) {
        b.chat = "channel:" + g->scope;
        last_message(b);
        b.column = 2;
      } else {
        b.agent = std::get<AgentRow>(rows[b.cursors[0]]).key;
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

void keys(Board& b, std::string_view bytes, const KeysIo& io) {
  if (!b.open) return;
  if (bytes == "\x1b" && b.pending_keys.empty()) {
    key(b, ModalKey{K::Esc}, io);
    return;
  }
  for (const auto& k : input_folds::fold_modal_keys(b.pending_keys, bytes)) {
    if (!b.open) return;
    key(b, k, io);
  }
}

}  // namespace jiv::client::messages_view

/*
 * Connects the shared mouse handler to the Messages board. For an event, mouse copies the board's
 * position into a MessagesBoard, measures what is painted into a BoardPicture, and lets the
 * handler work on these two. Where a press has to act, the handler calls a door, which runs the
 * same action as the matching key on the real board. At the end the handler's copy is written
 * back.
 */
#include "mux/messages/mouse.h"

#include "mux/messages/columns.h"
#include "mux/view/bell_state.h"
#include "mux/view/view.h"

namespace jiv::client::messages_view {

MessagesBoard mouse_state(const Board& b) {
  MessagesBoard m;
  m.column = static_cast<std::uint8_t>(std::clamp(b.column, 0, 2));
  for (int i = 0; i < 3; ++i) m.selected[i] = b.cursors[i];
  m.agents_filter = b.broadcasts ? 1 : 0;
  m.agents_section = b.archived_only ? 1 : 0;
  m.sort_by_last = !b.sort_az;
  m.chats_filter = static_cast<std::uint8_t>(std::clamp(b.chats_mode, 0, 2));
  m.keys_to_board = true;
  return m;
}

// The reverse of mouse_state, so a field added to one belongs in the other as well. The opened
// agent and chat are not carried; those change only on the board.
void take_mouse_state(Board& b, const MessagesBoard& m) {
  b.column = m.column;
  for (int i = 0; i < 3; ++i) b.cursors[i] = m.selected[i];
  b.broadcasts = m.agents_filter == 1;
  b.archived_only = m.agents_section == 1;
  b.sort_az = !m.sort_by_last;
  b.chats_mode = m.chats_filter;
}

BoardPicture picture(const Board& b, const View& v, std::uint16_t rows, std::uint16_t cols, std::uint64_t now_secs) {
  BoardPicture pic;
  const Widths w = column_widths(cols);
  // These lines include the headers above the rows, so the difference from tree_rows is the height
  // of the header.
  pic.tree_lines = tree_column(b, w.tree, now_secs).size();
  pic.tree_rows = b.tree_rows().size();
  pic.chats_lines = chats_column(b, w.chats, b.marks).size();
  if (b.agent) pic.chat_rows = b.chat_rows(*b.agent, b.marks).size();
  const auto thread = thread_lines(b, w.conversation);
  for (std::size_t i = 0; i < thread.lines.size(); ++i) pic.thread.push_back({thread.lines[i].selected, thread.map[i]});
  pic.thread_title = thread_title(b).text;
  for (const Json* m : b.conversation_rows()) {
    std::string id;
    if (m->is_object())
      if (const auto it = m->find("id"); it != m->end() && it->is_string()) id = it->get<std::string>();
    // A message without a string id still adds an empty entry, which keeps the positions in step
    // with the conversation rows.
    pic.message_ids.push_back(std::move(id));
  }
  pic.bell_label = bell_hook::label(v);
  if (b.detail) {
    const auto r = b.detail->popup.render(rows, cols);
    pic.detail = Block{r.top, r.left, static_cast<std::uint16_t>(r.height()), static_cast<std::uint16_t>(r.width)};
  }
  pic.second_layer = b.reply.has_value();
  return pic;
}

MouseOutcome mouse(View& v, DispatchIo& dio, Board& b, const proto::MouseEvent& e, const KeysIo& io,
                   std::uint64_t now_secs) {
  if (!b.open) return {};
  MessagesBoard m = mouse_state(b);
  const BoardPicture pic = picture(b, v, v.rows(), v.cols(), now_secs);
  // Each door acts on the board itself, then hands the handler the state it left.
  const auto through = [&b](MessagesBoard& mb, auto&& step) {
    take_mouse_state(b, mb);
    step();
    mb = mouse_state(b);
  };
  BoardDoors doors;
  doors.act = [&](MessagesBoard& mb, std::uint8_t) -> std::optional<std::string> {
    through(mb, [&] { act(b, io); });
    return std::nullopt;
  };
  doors.open_detail = [&](MessagesBoard& mb) { through(mb, [&] { open_detail(b, io); }); };
  doors.open_chat_popup = [&](MessagesBoard& mb) { through(mb, [&] { messages_detail::open_chat_popup(b); }); };
  doors.close_detail = [&](MessagesBoard& mb) { through(mb, [&] { b.detail.reset(); }); };
  // Copying changes nothing on the board, so this door needs no exchange of state.
  doors.copy_value = [&](const std::string& id) {
    if (io.copy) io.copy(id);
  };
  auto out = messages_view::mouse(v, dio, m, pic, doors, e);
  // A board that closed during the event keeps the state it was closed with.
  if (b.open) take_mouse_state(b, m);
  return out;
}

}  // namespace jiv::client::messages_view

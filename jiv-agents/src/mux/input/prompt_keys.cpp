/*
 * Turns the bytes typed into an open prompt into edits of the text kept in the View, and an
 * accepted Enter into a command or message sent through DispatchIo. All prompts but move-to pass
 * the read through fold_search_input, whose pending bytes stay in the view, so a lone Esc can be
 * settled by a later empty read. Each loop tests its prompt before using a key, so the rest of a
 * read is dropped once the prompt closes. Create and recruit close only after a successful send,
 * while rename and move-to close before it. Only a failed send gives a failed Routed; a refused
 * entry still counts as taken.
 */
#include "mux/input/prompt_keys.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "mux/input/dispatch.h"
#include "mux/input/prompt_edit.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

using proto::CommandVariant;
using proto::Value;
using S = input_folds::SearchKey::Kind;

bool is_enter(uint8_t b) { return b == '\n' || b == '\r'; }
bool printable(uint8_t b) { return b >= 0x20 && b < 0x7F; }
// ASCII letters, digits, underscore and hyphen; the bytes of a multi-byte UTF-8 character are all
// refused.
bool label_char(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '-';
}

// The editing keys the prompts share; `accept` says which bytes a prompt takes.
template <class Accept>
void edit(std::string& text, uint8_t b, size_t limit, Accept accept) {
  // Deleting and clearing come before the limit test, so they still work on a full text. The limit
  // counts bytes: with limit 4, "1234" ignores a further "5".
  if (b == 0x08 || b == 0x7F) drop_last_char(text);
  else if (b == 0x15) text.clear();
  else if (accept(b) && text.size() < limit) text.push_back(char(b));
}

// Clears the shared open marker only if it still names this prompt, so another overlay recorded
// there is left alone.
void close_open(View& v, Overlay o) {
  if (v.overlays.open == o) v.overlays.open.reset();
}

Routed done(std::optional<std::string> failed) {
  return failed ? Routed::failed(std::move(*failed)) : Routed::taken();
}

}  // namespace

// Keeps the empty read distinct from a read with bytes, because the fold takes it as the end of
// the escape wait.
input_folds::Read read_or_flush(std::string_view bytes) {
  return bytes.empty() ? input_folds::Read{} : input_folds::Read{bytes};
}

void ring_bell(DispatchIo& io) {
  if (io.bell) io.bell();
}

// Cuts at the byte where the last character starts: "a" followed by a two-byte character has n =
// 2, the offset of character 1 is 1, and "a" remains.
void drop_last_char(std::string& text) {
  const size_t n = agent_launcher::char_count(text);
  if (n > 0) text.resize(agent_launcher::byte_offset(text, n - 1));
}

Routed create_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  for (const auto& key : input_folds::fold_search_input(o.pending.create, read_or_flush(bytes))) {
    if (!o.create_input) break;
    if (key.kind == S::Esc) {
      o.create_input.reset();
      close_open(v, Overlay::NewWorkspace);
      break;
    }
    if (is_enter(key.byte)) {
      // Trimming works on a copy, so a blank entry or a failed send leaves the text as it was
      // typed.
      const std::string name(text::trim(*o.create_input));
      // A blank name is not sent, and the loop goes on with the keys that follow Enter in the same
      // read.
      if (name.empty()) continue;
      // The prompt stays open when the send fails, so the name is not lost.
      if (auto f = send_command(io, proto::Command{CommandVariant::NewSquad, {Value(name), Value()}}, "new-workspace"))
        return Routed::failed(std::move(*f));
      o.create_input.reset();
      close_open(v, Overlay::NewWorkspace);
      break;
    }
    edit(*o.create_input, key.byte, 256, printable);
  }
  return Routed::taken();
}

Routed rename_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  for (const auto& key : input_folds::fold_search_input(o.pending.rename, read_or_flush(bytes))) {
    if (!o.name_modal) break;
    if (key.kind == S::Esc) {
      o.name_modal.reset();
      close_open(v, Overlay::RenameTab);
      break;
    }
    // The target decides the editing rule: an agent takes up to 64 label characters, a tab or
    // workspace up to 32 printable ones.
    const bool agent = std::holds_alternative<RenameTarget::Agent>(o.name_modal->target.v);
    if (!is_enter(key.byte)) {
      if (agent) edit(o.name_modal->text, key.byte, 64, label_char);
      else edit(o.name_modal->text, key.byte, 32, printable);
      continue;
    }
    // The modal is moved out and closed before the send, so a failed send does not bring the typed
    // text back. The local m keeps the target and text alive for building the command.
    NameModal m = std::move(*o.name_modal);
    o.name_modal.reset();
    close_open(v, Overlay::RenameTab);
    proto::Command c;
    // Tab and workspace names go out untrimmed and may be empty; only the agent branch below
    // refuses an empty text.
    if (const auto* t = std::get_if<RenameTarget::Tab>(&m.target.v)) {
      c = {CommandVariant::RenameTab, {Value(t->id), Value(m.text)}};
    } else if (const auto* w = std::get_if<RenameTarget::Workspace>(&m.target.v)) {
      c = {CommandVariant::RenameSquad, {Value(w->id), Value(m.text)}};
    } else {
      const auto& a = std::get<RenameTarget::Agent>(m.target.v);
      if (m.text.empty()) {
        // An empty label puts the modal back with its target, so the user can go on typing.
        o.name_modal = std::move(m);
        v.set_notice("label required - type the new registry label");
        break;
      }
      c = {CommandVariant::RenameAgent, {Value(a.name), Value(m.text)}};
    }
    return done(send_command(io, c, "rename"));
  }
  return Routed::taken();
}

Routed move_to_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  // Reads raw bytes without a fold, so Esc closes at once and needs no later flush. An arrow key's
  // sequence closes the prompt too, as it starts with 0x1B.
  for (const char ch : bytes) {
    if (!o.move_to) break;
    const auto b = uint8_t(ch);
    if (b == 0x1B) {
      o.move_to.reset();
      close_open(v, Overlay::MoveTo);
      break;
    }
    if (!is_enter(b)) {
      edit(o.move_to->text, b, 4, [](uint8_t d) { return d >= '0' && d <= '9'; });
      continue;
    }
    MoveToPrompt m = std::move(*o.move_to);
    o.move_to.reset();
    close_open(v, Overlay::MoveTo);
    // std::stoull throws on an empty string, so that case becomes 0 and is refused below as out of
    // range. The digit filter and the four-byte limit keep a typed value at 9999 or less.
    const uint64_t want = m.text.empty() ? 0 : std::stoull(m.text);
    const proto::SquadMeta* home = nullptr;
    size_t at = 0;
    // Finds the workspace that holds the tab now, since the layout may have changed while the
    // prompt was open. Once home is set the inner loop stops running, so the first match stands;
    // at counts from 1, like the typed position.
    for (const auto& w : v.layout().workspaces)
      for (size_t i = 0; i < w.tabs.size() && !home; ++i)
        if (w.tabs[i].id == m.tab) home = &w, at = i + 1;
    if (!home) {
      v.set_notice("tab is no longer here");
      break;
    }
    const size_t count = home->tabs.size();
    // Out of range puts the prompt back with its text for correction, whereas a missing tab or an
    // unchanged position leaves it closed.
    if (want == 0 || want > count) {
      o.move_to = std::move(m);
      v.set_notice(fmt::format("position is 1..={}", count));
      break;
    }
    if (want == at) {
      v.set_notice(fmt::format("tab already at {}", at));
      break;
    }
    // The command carries a signed distance, not the target position: from 2 to 1 gives -1, from 2
    // to 3 gives 1.
    const int64_t delta = int64_t(want) - int64_t(at);
    return done(send_command(
        io, proto::Command{CommandVariant::ReorderTab, {Value(home->id), Value(m.tab), Value(delta)}}, "reorder-tab"));
  }
  return Routed::taken();
}

Routed recruit_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  for (const auto& key : input_folds::fold_search_input(o.pending.recruit, read_or_flush(bytes))) {
    if (!o.recruit_input) break;
    if (key.kind == S::Esc) {
      // Esc leaves the marks alone; they are cleared only after a successful send.
      o.recruit_input.reset();
      break;
    }
    if (!is_enter(key.byte)) {
      edit(*o.recruit_input, key.byte, 32, printable);
      continue;
    }
    const std::string squad(text::trim(*o.recruit_input));
    if (squad.empty()) continue;
    proto::List ids;
    for (const auto& id : v.side.marked) ids.items.emplace_back(id);
    // The prompt and the marks stay when the send fails, so the recruit can be sent again.
    if (auto f = send_command(io, proto::Command{CommandVariant::RecruitAgents, {Value(squad), Value(std::move(ids))}},
                              "recruit"))
      return Routed::failed(std::move(*f));
    o.recruit_input.reset();
    v.side.marked.clear();
    break;
  }
  return Routed::taken();
}

Routed search_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  // The pending bytes live inside the search field itself, so it must exist before the fold is
  // called.
  if (!o.search) return Routed::taken();
  for (const auto& key : input_folds::fold_search_input(o.search->pending, read_or_flush(bytes))) {
    if (!o.search) break;
    SearchField& s = *o.search;
    // Copied out because the Esc branch destroys the field that s refers to and still needs the
    // pane for its message.
    const uint64_t pane = s.pane;
    if (key.kind == S::Esc) {
      const bool committed = s.committed;
      o.search.reset();
      close_open(v, Overlay::Search);
      // Before Enter no SearchOpen has been sent, so there is nothing to clear.
      if (!committed) break;
      return done(send_message(io, {proto::ClientVariant::SearchClear, {Value(pane)}}, "search-clear"));
    }
    const uint8_t b = key.byte;
    if (s.committed) {
      // Shift-n is the next match, n the one before.
      if (b == 'N' || b == 'n')
        if (auto f = send_message(io, {proto::ClientVariant::SearchStep, {Value(pane), Value(b == 'N' ? proto::BlockDir::Next : proto::BlockDir::Prev)}},
                              "search-step"))
          return Routed::failed(std::move(*f));
      // After the commit the query is fixed: other keys, a second Enter included, are dropped.
      continue;
    }
    if (is_enter(b)) {
      // Set before the send, so the field counts as committed even if the send fails. A later Esc
      // then sends SearchClear.
      s.committed = true;
      if (auto f = send_message(io, {proto::ClientVariant::SearchOpen, {Value(pane), Value(s.query)}}, "search-open"))
        return Routed::failed(std::move(*f));
      continue;
    }
    edit(s.query, b, 256, printable);
  }
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys

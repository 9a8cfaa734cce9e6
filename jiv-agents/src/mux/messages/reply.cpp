/*
 * Carries a reply from the choice of a participant, through typing, to delivery and the journal.
 * Key bytes enter through keys(), which hands them to the handler of the current mode; that mode
 * lives in b.reply, and resetting b.reply closes the dialog. A send files the text in the Journal
 * under its request id and closes the dialog before delivery is known. The receipt later takes the
 * entry out by that id and, if it is good, starts the journal task.
 */
#include "mux/messages/reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/input/folds.h"
#include "mux/view/view.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::client::messages_reply {

namespace {

using input_folds::ModalKey;
using input_folds::SearchKey;
using messages_view::string_at;

// In UTF-8 a byte of the form 10xxxxxx continues a character, so counting the other bytes counts
// characters: "é" is two bytes but one character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += continuation(c) ? 0 : 1;
  return n;
}

// The first `n` characters of `s`.
std::string first_chars(const std::string& s, std::size_t n) {
  // The cut falls where character n + 1 starts, so no character is split: "aéb" with n = 2 stops
  // at byte 3 and gives "aé".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

// Removes the continuation bytes and then the byte that leads them. Typed text is ASCII, but the
// opening text can hold longer characters from a name or summary.
void pop_char(std::string& s) {
  while (!s.empty() && continuation(s.back())) s.pop_back();
  if (!s.empty()) s.pop_back();
}

// This is the sender's place in the rows of chooser_popup: header 0, separator 1, receiver 2,
// sender 3. Reordering those rows without changing this would address the wrong participant.
constexpr std::size_t kSenderRow = 3;

void choosing_keys(Board& b, ReplyState& r, std::string_view bytes) {
  auto& chooser = std::get<ReplyState::Choosing>(r.mode).popup;
  for (const auto& k : input_folds::fold_modal_keys(r.pending_keys, bytes)) {
    const bool ch = k.kind == ModalKey::Kind::Char;
    if (k.kind == ModalKey::Kind::Down || (ch && k.byte == 'j'))
      chooser.nav(popup::NavDir::Down);
    else if (k.kind == ModalKey::Kind::Up || (ch && k.byte == 'k'))
      chooser.nav(popup::NavDir::Up);
    else if (k.kind == ModalKey::Kind::Esc || (ch && k.byte == 'q')) {
      // `r` and `chooser` live inside b.reply, so neither may be touched after the reset.
      b.reply.reset();
      return;
    } else if (k.kind == ModalKey::Kind::Enter) {
      const auto sel = chooser.selected();
      // No selection counts as the receiver. The call replaces the mode that holds `chooser`,
      // which is a second reason to leave the loop at once.
      start_compose(r, sel && sel->first == kSenderRow);
      return;  // the rest of the read is not the composer's
    }
  }
}

std::optional<std::string> send(Board& b, ReplyState& r, const View& v, Journal& j, const ReplyIo& io) {
  auto& c = std::get<ReplyState::Composing>(r.mode);
  const auto pane = endpoint_pane(v, c.endpoint.name, c.endpoint.key);
  if (!pane) {
    if (io.notice) io.notice(fmt::format("reply: {} has no pane on screen; open a portal first", c.endpoint.name));
    return std::nullopt;
  }
  if (text::trim(c.text).empty()) return std::nullopt;
  proto::PaneInputRequest req;
  req.request_id = j.next_id();
  req.pane = pane->first;
  // The identity travels with the pane number so that the server can check who is in the pane when
  // the input arrives.
  req.expected_identity = pane->second;
  req.bytes.assign(c.text.begin(), c.text.end());
  // A carriage return is what the Enter key sends, so it submits the text in the pane. It is added
  // to the request only; the journal gets the text without it.
  req.bytes.push_back(13);
  if (io.send)
    if (auto sent = io.send(req); !sent) return "reply input send failed: " + sent.error();
  // Filed only after the write succeeded, so a failed write leaves no entry waiting. The text is
  // copied because the reset below destroys `c` and `r`.
  j.pending[req.request_id] = PendingJournal{c.endpoint.name, c.endpoint.key, r.message_id, c.text, pane->first};
  if (io.notice) io.notice(fmt::format("reply to {} sending", c.endpoint.name));
  b.reply.reset();
  return std::nullopt;
}

std::optional<std::string> composing_keys(Board& b, ReplyState& r, const View& v, Journal& j, std::string_view bytes,
                                          const ReplyIo& io) {
  for (const auto& k : input_folds::fold_search_input(r.pending_keys, bytes)) {
    auto& c = std::get<ReplyState::Composing>(r.mode);
    if (k.kind == SearchKey::Kind::Esc) {
      b.reply.reset();
      return std::nullopt;
    }
    switch (k.byte) {
      // 8 and 127 are the two codes terminals send for Backspace; 21 is Ctrl-U, which also clears
      // the quoted opening.
      case 8:
      case 127:
        pop_char(c.text);
        break;
      case 21:
        c.text.clear();
        break;
      case 10:
      case 13: {
        auto failed = send(b, r, v, j, io);
        // After a completed send `r` is gone, so the loop must end here. If the dialog is still
        // open, the remaining keys of the read go on editing the text.
        if (failed || !b.reply) return failed;
        break;
      }
      default:
        // Bytes outside printable ASCII are dropped, as are keys typed once the text holds 400
        // characters.
        if (k.byte >= 32 && k.byte <= 126 && chars(c.text) < kReplyMax) c.text.push_back(static_cast<char>(k.byte));
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t Journal::next_id() {
  last_id = last_id == UINT64_MAX ? 1 : last_id + 1;
  return last_id;
}

popup::PopupRow choice_popup(const Endpoint& e) { return popup::Item{true, "\u203a", e.name, "enter"}; }

popup::Popup chooser_popup(const ReplyState& r) {
  std::vector<popup::PopupRow> rows{popup::Header{"reply from"}, popup::Separator{}, choice_popup(r.to),
                                    choice_popup(r.from)};
  popup::Popup p = popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}})
                       .footer("\u2191\u2193 choose \u00b7 enter \u00b7 esc cancel");
  p.chrome.title = "reply to message";
  return p;
}

popup::Popup compose_popup(const std::string& text) {
  std::vector<popup::PopupRow> rows{popup::Header{"reply"}, popup::Separator{},
                                    popup::Input{chars(text), "text", text, "type a reply"}};
  popup::Popup p = popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}})
                       .footer("enter send \u00b7 esc cancel");
  p.chrome.title = "mux reply composer";
  p.min_w = 48;
  return p;
}

void open(Board& b, const Json& message, const ReplyIo& io) {
  if (!b.open) return;
  const auto from = string_at(message, "from_key"), to = string_at(message, "to_key");
  // An empty key is treated like a missing one, and any reply already on the board stays as it
  // was.
  if (!from || from->empty() || !to || to->empty()) {
    if (io.notice) io.notice("reply: message has no sender or receiver session");
    return;
  }
  // A key the document does not list is its own name.
  const auto name_of = [&](const std::string& key) { return b.participant_name(key); };
  ReplyState r{string_at(message, "id").value_or(""),
               Endpoint{name_of(*from), *from},
               Endpoint{name_of(*to), *to},
               string_at(message, "summary").value_or(""),
               ReplyState::Choosing{popup::Popup({}, popup::PopupAnchor{popup::PopupAnchor::Centred{}})},
               {}};
  // The state is first built with an empty popup because chooser_popup reads both endpoints from
  // it.
  std::get<ReplyState::Choosing>(r.mode).popup = chooser_popup(r);
  b.reply = std::move(r);
}

// Sender "lead", id "m7" and summary "done" give `re lead/m7: "done" `. A long summary is cut at
// the limit, and then nothing can be typed until some of it is deleted.
void start_compose(ReplyState& r, bool from_side) {
  // The sender's name heads the text whichever side answers.
  std::string text = first_chars(fmt::format("re {}/{}: \"{}\" ", r.from.name, r.message_id, r.summary), kReplyMax);
  // The popup must be built before `text` is moved into the mode on the next line.
  popup::Popup p = compose_popup(text);
  r.mode = ReplyState::Composing{std::move(p), from_side ? r.from : r.to, std::move(text)};
}

// The session key decides first, and the name is tried only when no live row has the key. Two rows
// with the same key give none rather than falling back to the name. A match by name returns that
// row's own session id, not `key`, so the expected identity fits the session now in the pane.
std::optional<std::pair<std::uint64_t, std::string>> endpoint_pane(const View& v, const std::string& name,
                                                                   const std::string& key) {
  const auto& layout = v.layout();
  const auto on_screen = [&](std::uint64_t pane) {
    for (const auto& p : layout.panes)
      if (p.id == pane) return true;
    return false;
  };
  // Live means not exited, with a pane that is in the current layout. The pointers lead into that
  // layout and are used only within this call.
  std::vector<const proto::AgentRow*> live;
  for (const auto& row : layout.agents)
    if (!row.exited && row.pane_id && on_screen(*row.pane_id)) live.push_back(&row);
  const proto::AgentRow* by_key = nullptr;
  std::size_t keyed = 0;
  for (const auto* row : live)
    if (row->harness_session_id && *row->harness_session_id == key) by_key = row, ++keyed;
  if (keyed == 1) return std::pair{*by_key->pane_id, key};
  if (keyed > 1) return std::nullopt;
  const proto::AgentRow* by_name = nullptr;
  std::size_t named = 0;
  for (const auto* row : live)
    if (row->name == name && row->harness_session_id) by_name = row, ++named;
  if (named != 1) return std::nullopt;
  return std::pair{*by_name->pane_id, *by_name->harness_session_id};
}

std::optional<std::string> keys(Board& b, const View& v, Journal& j, std::string_view bytes, const ReplyIo& io) {
  if (!b.reply) return std::nullopt;
  ReplyState& r = *b.reply;
  // A read of one Esc is the key itself, not the start of a sequence.
  if (bytes == "\x1b" && r.pending_keys.empty()) {
    b.reply.reset();
    return std::nullopt;
  }
  if (std::holds_alternative<ReplyState::Choosing>(r.mode)) {
    choosing_keys(b, r, bytes);
    return std::nullopt;
  }
  // This call may close the dialog and leave `r` dangling, so the code after it goes through
  // b.reply again.
  auto failed = composing_keys(b, r, v, j, bytes, io);
  // The composer shows the text as it now stands.
  if (b.reply)
    if (auto* c = std::get_if<ReplyState::Composing>(&b.reply->mode)) c->popup = compose_popup(c->text);
  return failed;
}

void input_result(Journal& j, const proto::PaneInputResult& r, const ReplyIo& io) {
  const auto it = j.pending.find(r.request_id);
  if (it == j.pending.end()) return;
  PendingJournal entry = std::move(it->second);
  // The entry is removed before the checks, so a receipt counts once: a repeated or unknown id is
  // ignored, and a failed delivery is not journaled later.
  j.pending.erase(it);
  const auto notice = [&](std::string text) {
    if (io.notice) io.notice(std::move(text));
  };
  if (r.pane_id != entry.pane) return notice("reply delivery receipt named a different pane");
  if (r.error) return notice("reply not delivered: " + *r.error);
  // Copied because `entry` may be moved into the journal task before the last notice needs the
  // name.
  const std::string name = entry.name;
  if (io.start_journal) io.start_journal(std::move(entry));
  notice("reply delivered to " + name);
}

// There are three ways to fail: the run itself gives an error, the time bound passes, or the child
// exits badly. A bad exit with nothing on standard error still returns a string, an empty one, so
// callers must test for a value and not for text.
std::optional<std::string> journal_reply(const std::string& program, const PendingJournal& entry,
                                         std::chrono::seconds bound) {
  bounded_cmd::Command cmd(program, {"mail-threads", "journal-reply", "--to", entry.name, "--to-session", entry.key,
                                     "--in-reply-to", entry.message_id});
  cmd.keep_cap = 64 * 1024;
  auto run =
      bounded_cmd::output_with_timeout_stdin(std::move(cmd), static_cast<std::uint64_t>(bound.count()), entry.body);
  if (!run) return run.error().text;
  if (run->timed_out) return fmt::format("timed out after {}s", bound.count());
  if (run->success()) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode));
}

std::optional<std::string> journal_notice(const std::string& program, const PendingJournal& entry,
                                          std::chrono::seconds bound) {
  // Tests the optional and not its text, so a failure without a reason still gives a notice.
  auto failed = journal_reply(program, entry, bound);
  if (!failed) return std::nullopt;
  return "reply journal failed: " + *failed;
}

}  // namespace jiv::client::messages_reply

/*
 * Turns the bytes typed while a peek is open into steps between agents, server commands and
 * answers to an on-screen prompt. peek_keys folds a read into single keys and handles them in
 * order against one build of the display rows, until a key closes the peek, opens the reply field
 * or fails to send. While the reply field is open, reads go to peek_input_keys instead, which
 * lends the field's state to the shared mail composer and takes it back. Unfinished bytes wait in
 * PeekInput between reads, so the caller must pass the same one each time.
 */
#include "mux/input/peek_keys.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "mux/input/composer_draft.h"
#include "mux/input/dispatch.h"
#include "mux/input/menu_exec.h"
#include "mux/input/chrome_actions.h"
#include "mux/input/navigator_keys.h"
#include "mux/view/navigator.h"
#include "mux/view/peek.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

using Clock = std::chrono::steady_clock;
using proto::CommandVariant;
using proto::Value;
using input_folds::Read;

// An empty read is the flush after the escape wait.
Read as_read(std::string_view bytes) { return bytes.empty() ? Read{} : Read{bytes}; }

void ring(DispatchIo& io) {
  if (io.bell) io.bell();
}

// The agent on display row `i`, while it is an agent row.
const proto::AgentRow* agent_at(const std::vector<DisplayRow>& rows, size_t i) {
  return i < rows.size() && rows[i].kind == DisplayRow::Kind::AgentItem ? rows[i].agent : nullptr;
}

}  // namespace

std::optional<std::string> fetch_peek(View& v, DispatchIo& io, size_t row, std::string name, Clock::time_point now) {
  // The peek opens before the request goes out, because open_peek hands out the number the request
  // carries. A failed send therefore leaves the peek open. name must be read here first, as the
  // next statement moves it away.
  const uint64_t seq = open_peek(v, row, name, now);
  return send_command(io, proto::Command{CommandVariant::PeekAgent, {Value(std::move(name)), Value(seq)}}, "peek");
}

const proto::AnswerOption* option_for_digit(const proto::AnswerablePrompt& prompt, char d) {
  for (const auto& o : prompt.options)
    if (!o.idx.empty() && o.idx[0] == d) return &o;
  return nullptr;
}

const proto::AnswerOption* option_for_digit(const proto::AgentRow& row, char d) {
  return row.answerable ? option_for_digit(*row.answerable, d) : nullptr;
}

std::optional<std::string> answer_prompt(DispatchIo& io, uint64_t pane, const proto::AnswerablePrompt& q,
                                         const proto::AnswerOption& o) {
  const proto::ClientMsg m{proto::ClientVariant::PaneAnswer,
                           {Value(pane), Value(proto::Bytes(q.fingerprint.begin(), q.fingerprint.end())),
                            Value(q.region_lines), Value(proto::Bytes(o.keystroke))}};
  return send_message(io, m, "answer");
}

std::optional<std::string> answer_prompt(DispatchIo& io, const proto::AgentRow& row, const proto::AnswerOption& o) {
  // Both optionals are dereferenced unchecked: the caller must know that the row has a pane and a
  // prompt. peek_keys tests pane_id itself and gets an option only from a row with a prompt.
  return answer_prompt(io, *row.pane_id, *row.answerable, o);
}

Routed peek_input_keys(View& v, DispatchIo& io, PeekInput& in, std::string_view bytes) {
  auto& mail = v.overlays.peek.mail;
  if (!mail) return Routed::taken();
  // The reply field is the mail composer's field: the same keys, the same cap
  // and the same draft file, so a reply begun here is found again by either.
  row_menu::InputState field;
  // The text is moved out for the call, so mail->text holds nothing useful until it is moved back
  // below. The pending bytes make the same round trip, or an Esc held back in one read would be
  // lost to the next.
  field.composer = row_menu::MailComposer{mail->agent, std::move(mail->text)};
  field.composer_pending = std::move(in.mail);
  Routed r = composer_keys(v, io, field, bytes);
  in.mail = std::move(field.composer_pending);
  // A composer that is gone after the call means the field was closed, by a send or by Esc. Only
  // the reply field goes then; the peek under it stays open.
  if (field.composer) mail->text = std::move(field.composer->text);
  else mail.reset();
  return r;
}

Routed peek_keys(View& v, DispatchIo& io, PeekInput& in, std::string_view bytes, Clock::time_point now) {
  if (v.overlays.peek.mail) return peek_input_keys(v, io, in, bytes);
  // A lone Esc is held in in.keys until an empty read flushes it, so a read can yield no keys at
  // all.
  const std::string keys = input_folds::fold_selector_keys_mode(in.keys, as_read(bytes), false);
  if (keys.empty()) return Routed::taken();
  // Nothing a peek key does changes what the rows are built from, so one build serves the read.
  const std::vector<DisplayRow> rows = v.display_rows();
  for (const char b : keys) {
    // Checked again for each key, since an earlier key of the same read may have closed the peek.
    const auto& open = v.overlays.peek.open;
    if (!open) break;
    size_t i = open->row;
    const proto::AgentRow* row = agent_at(rows, i);
    // The sort moves an agent when its state changes: the peek follows its agent, not the index.
    if (row && row->name != open->name)
      for (size_t k = 0; k < rows.size(); ++k)
        if (const auto* at = agent_at(rows, k); at && at->name == open->name) {
          // The index must move along with the row: j and k step from it, and q hands it to the
          // selector. If alpha was peeked on row 1 and now sits on row 3, j looks for the next
          // agent after 3.
          i = k;
          row = at;
          break;
        }
    switch (b) {
      case '\n':
      case '\r':
      case 'l': {
        if (!row) {
          ring(io);
          break;
        }
        auto hit = agent_hit(*row, time_text::now_epoch_secs());
        // A notice means there is nothing to jump to. It is shown with the peek left open, and the
        // read goes on.
        if (auto* n = std::get_if<hit::Notice>(&hit)) {
          v.set_notice(std::move(n->text));
          break;
        }
        // Peek and selector are dropped before the send, so they are gone even when it fails.
        clear_peek(v);
        v.selection.reset();
        if (auto failed = apply_hit(v, io, std::move(hit))) return Routed::failed(std::move(*failed));
        break;
      }
      case 'j':
      case 'k': {
        // No result means there is no further agent in that direction. On success fetch_peek
        // stores the new row, so "jj" in one read steps twice.
        const auto r = peek_next_agent(v, i, b == 'j' ? +1 : -1);
        if (!r) {
          ring(io);
          break;
        }
        const proto::AgentRow* next = agent_at(rows, *r);
        if (!next) break;
        if (auto failed = fetch_peek(v, io, *r, next->name, now)) return Routed::failed(std::move(*failed));
        break;
      }
      case 'm':
        if (!row) {
          ring(io);
          break;
        }
        v.overlays.peek.mail = PeekMail{row->name, composer_draft::load(row->name)};
        in.mail.clear();
        // The rest of the read is dropped: "mhi" opens the field without typing "hi" into it.
        return Routed::taken();
      case 'r':
        if (!row || !row->exited) {
          ring(io);
          break;
        }
        if (auto failed = send_command(io, proto::Command{CommandVariant::RespawnAgent, {Value(row->name)}}, "respawn"))
          return Routed::failed(std::move(*failed));
        break;
      case '\x1b':
      case 'q': {
        // The selector the peek was opened from comes back on the peeked row.
        const bool selector = v.selection.has_value();
        clear_peek(v);
        if (selector) v.selection = i;
        break;
      }
      default:
        if (b >= '0' && b <= '9') {
          // The pane test comes first because answer_prompt dereferences pane_id. A digit with no
          // matching option rings, while other unknown bytes pass silently.
          const proto::AnswerOption* o = row && row->pane_id ? option_for_digit(*row, b) : nullptr;
          if (!o) {
            ring(io);
            break;
          }
          if (auto failed = answer_prompt(io, *row, *o)) return Routed::failed(std::move(*failed));
        }
        break;
    }
  }
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys

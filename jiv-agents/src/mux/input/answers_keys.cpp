/*
 * Turns the bytes read while the needs overlay is open into moves, commands to the server and
 * staged changes to the operator's own items. A read is folded into plain keys, and each goes to
 * `Keys::key`, which serves an open text field first and otherwise acts on the selected row. The
 * selection and the text field live in the desk, so they outlast a read; the open overlay and the
 * staged change live in the view. Handling ends early when a key closes the overlay or a command
 * fails, and the rest of that read is dropped.
 */
#include "mux/input/answers_keys.h"

#include "base/text/text.h"
#include "mux/input/dispatch.h"
#include "mux/input/peek_keys.h"
#include "mux/questions/actions.h"
#include "mux/questions/desk.h"
#include "mux/questions/needs_paint.h"
#include "mux/view/mine_action.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

using proto::CommandVariant;
using proto::Value;
using needs_overlay::MineMutation;

input_folds::Read read_of(std::string_view bytes) {
  return bytes.empty() ? input_folds::Read{} : input_folds::Read{bytes};
}

void ring(DispatchIo& io) {
  if (io.bell) io.bell();
}

// The agent need's row: the queue row carries where its agent sits and its
// prompt; the sideline's agent of that name gives the attach id. Only an agent
// that waits on an answer lends its prompt.
AnswerRow need_row(const View& v, const NeedRow& n) {
  // The first agent of that name wins. With none, the row becomes `OtherRow`, on which Enter can
  // only show the notice.
  for (const auto& a : v.layout().agents) {
    if (a.name != n.name) continue;
    AgentPromptRow r{n.workspace, n.tab, n.pane, a.attach_id, std::nullopt};
    if (n.rank == need_rank::kNeedsAnswer) r.prompt = n.prompt;
    return r;
  }
  return OtherRow{};
}

// The state for one read. `active_workspace` and `active_tab` are copies and are not updated after
// a switch.
struct Keys {
  View& v;
  DispatchIo& io;
  questions::Desk& d;
  const std::vector<AnswerRow>& rows;
  uint64_t active_workspace = 0;
  std::optional<uint64_t> active_tab;

  bool open() const { return v.overlays.open == Overlay::Answers; }
  // Clearing `open` is also what makes the loop in `answer_keys` stop before the next key.
  void close() {
    v.overlays.open.reset();
    ++d.needs_closes;
  }
  // There is one slot: while a change is in flight a new one is dropped, not queued, so `pending`
  // is not overwritten.
  void stage(MineMutation m) {
    if (v.mine_action.in_flight) return;
    v.mine_action.pending = std::move(m);
    v.mine_action.in_flight = true;
  }

  // Needs `mine_text` to be set. Resetting it, by Escape or Enter, is what leaves the field and
  // gives the keys back to the list.
  void typing(unsigned char b) {
    std::string& t = *d.mine_text;
    switch (b) {
      case 8:
      case 127:
        if (!t.empty()) t.pop_back();  // printable ASCII only: one byte a character
        return;
      case 21: t.clear(); return;
      case 27: d.mine_text.reset(); return;
      case 10:
      case 13: {
        // `t` refers into `mine_text`, so the trimmed text must be copied before the reset
        // destroys it.
        std::string text(text::trim(t));
        d.mine_text.reset();
        // Typed while another change is in flight, the item is dropped.
        if (!text.empty()) stage(MineMutation{MineMutation::Kind::Add, 0, std::move(text)});
        return;
      }
      default:
        if (b >= 0x20 && b <= 0x7e) t.push_back(static_cast<char>(b));
    }
  }

  // Returns the failure text, or nothing when the command went out.
  std::optional<std::string> command(CommandVariant c, Value arg) {
    return send_command(io, proto::Command{c, {std::move(arg)}}, "command");
  }

  // Enter: go to what the row names; every road but a question's closes the overlay.
  std::optional<std::string> go(const AnswerRow& row) {
    if (const auto* q = std::get_if<QuestionRow>(&row)) {
      questions::open_detail_on(d, q->id);
      return std::nullopt;
    }
    const auto* a = std::get_if<AgentPromptRow>(&row);
    if (a && a->pane) {
      bool switched = false;
      if (a->workspace && *a->workspace != active_workspace) {
        if (auto failed = command(CommandVariant::SelectSquad, Value(*a->workspace))) return failed;
        switched = true;
      }
      // After a workspace switch the remembered tab no longer tells what is shown, so the tab is
      // sent regardless. From workspace 1, tab 5, a row in workspace 2, tab 7 sends all three
      // commands; a row in tab 5 of workspace 1 sends only the pane focus.
      if (a->tab && (switched || !active_tab || *a->tab != *active_tab))
        if (auto failed = command(CommandVariant::SelectTab, Value(*a->tab))) return failed;
      // A failed command returns before `close`, so the overlay stays open.
      if (auto failed = command(CommandVariant::FocusPane, Value(*a->pane))) return failed;
    } else if (a && a->attach) {
      auto attach = proto::Command{CommandVariant::AttachAgent,
                                   {Value(*a->attach), Value(proto::Record(proto::PanePlacement{}))}};
      if (auto failed = send_command(io, attach, "command")) return failed;
    } else {
      v.set_notice(std::string(kNoPaneHere));
    }
    close();
    return std::nullopt;
  }

  // On a question each digit opens its page. On an agent's row the digit picks an option of the
  // prompt, and the overlay stays open afterwards.
  std::optional<std::string> digit(const AnswerRow& row, char b) {
    if (const auto* q = std::get_if<QuestionRow>(&row)) {
      questions::open_detail_on(d, q->id);
      return std::nullopt;
    }
    const auto* a = std::get_if<AgentPromptRow>(&row);
    // Null when the row has no pane, no prompt or no option for this digit; a non-null `o` is what
    // makes the dereferences below valid.
    const proto::AnswerOption* o = a && a->pane && a->prompt ? option_for_digit(*a->prompt, b) : nullptr;
    if (!o) {
      ring(io);
      return std::nullopt;
    }
    return answer_prompt(io, *a->pane, *a->prompt, *o);
  }

  // One key; `stop` set when the read ends here.
  Routed key(char c, bool& stop) {
    const auto b = static_cast<unsigned char>(c);
    // The field comes before all other keys, so that "q" or "j" can be typed as text.
    if (d.mine_text) {
      typing(b);
      return Routed::taken();
    }
    // Tested before the empty check, so an item can be added when the list has no rows.
    if (b == 'a') {
      if (!v.mine_action.in_flight) d.mine_text.emplace();
      return Routed::taken();
    }
    const size_t n = rows.size();
    if (n == 0) {
      close();
      stop = true;
      return Routed::taken();
    }
    size_t& sel = d.needs_selected;
    // The selection is kept from earlier reads and the list may have shrunk since; `n` is at least
    // 1 here.
    sel = std::min(sel, n - 1);
    const AnswerRow& row = rows[sel];
    const auto* own = std::get_if<OwnItemRow>(&row);
    std::optional<std::string> failed;
    switch (b) {
      case '\n':
      case '\r': failed = go(row); break;
      case 'j':
      case 'n': sel = (sel + 1) % n; break;
      // Both directions wrap. Adding `n` first keeps the unsigned value from going below zero:
      // with 3 rows, 0 becomes 2.
      case 'k':
      case 'N': sel = (sel + n - 1) % n; break;
      case 'd':
        // On a row that is not the operator's own item, this key and "x" do nothing.
        if (own) stage(MineMutation{MineMutation::Kind::Drop, own->item, {}});
        break;
      case 'x':
        if (own) stage(MineMutation{MineMutation::Kind::Done, own->item, {}});
        break;
      case 'q':
      case 27: close(); break;
      default:
        if (b >= '0' && b <= '9') failed = digit(row, c);
    }
    if (failed) return Routed::failed(std::move(*failed));
    return Routed::taken();
  }
};

}  // namespace

std::vector<AnswerRow> answer_rows(const View& v, const questions::Desk& d) {
  std::vector<AnswerRow> out;
  // One row out for each row in, in the same order, as `needs_selected` is an index into the
  // result.
  for (const auto& r : questions::needs_rows(v, d).rows) {
    if (const auto* m = std::get_if<needs_overlay::MineItem>(&r)) out.emplace_back(OwnItemRow{m->n});
    else if (const auto* q = std::get_if<needs_overlay::QuestionItem>(&r)) out.emplace_back(QuestionRow{q->id});
    else out.push_back(need_row(v, std::get<NeedRow>(r)));
  }
  return out;
}

Routed answer_keys(View& v, DispatchIo& io, input_folds::Pending& pending, questions::Desk& d,
                   const std::vector<AnswerRow>& rows, std::string_view bytes) {
  const std::string keys = input_folds::fold_selector_keys_mode(pending, read_of(bytes), false);
  // The switches compare against the client's copy at the read's start, without waiting for the server.
  Keys k{v, io, d, rows, v.layout().active_workspace, std::nullopt};
  // With no active tab the field stays empty, and `go` then sends the tab whenever the row has
  // one.
  if (const auto* t = active_tab(v)) k.active_tab = t->id;
  for (const char c : keys) {
    if (!k.open()) break;
    bool stop = false;
    Routed r = k.key(c, stop);
    if (r.kind != Routed::Kind::Taken || stop) return r;
  }
  return Routed::taken();
}

Routed answer_keys(View& v, DispatchIo& io, input_folds::Pending& pending, questions::Desk* d,
                   std::string_view bytes) {
  if (d) return answer_keys(v, io, pending, *d, answer_rows(v, *d), bytes);
  // With no questions desk there is nothing to list and nothing to stage into.
  questions::Desk none;
  // The empty row list makes a key such as "j" close the overlay; the selection and count of
  // closings go to the temporary desk and end with the call.
  return answer_keys(v, io, pending, none, {}, bytes);
}

}  // namespace jiv::client::overlay_keys

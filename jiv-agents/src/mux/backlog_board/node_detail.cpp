/*
 * Turns one backlog node into the styled rows of its detail pane, and moves through and copies
 * from those rows. One number ties the functions together: a selection index that counts the
 * node's links first and its sessions after them, in the order sel_list sets. pane_lines marks the
 * row with that index, move_sel changes it in the open detail, and copy_text maps it back to a
 * link or session. These three look the node up in the board's inputs on each call, so an index
 * may outlive the rows it was counted on. resolve_session stands apart and matches a session
 * reference against agent rows.
 */
#include "mux/backlog_board/node_detail.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/clipboard/clipboard.h"
#include "board/backlog_model/node_view.h"
#include "mux/styled/backlog_md.h"
#include "mux/view/width.h"

namespace jiv::client::node_detail {

namespace {

using backlog_style::BLine;
using backlog_style::BRole;
using backlog_style::BSeg;

BLine muted(std::string t) { return BLine::in(BRole::Muted, std::move(t)); }
BLine strong(std::string t) { return BLine::in(BRole::Strong, std::move(t)); }
BLine labelled(const std::string& label, const std::string& value) {
  return BLine::of({{label + ":", BRole::Muted}, {" " + value, BRole::Plain}});
}
// The rule character takes several bytes, so it is appended once per column; a std::string fill
// with a single char could not build it.
BLine separator(size_t width) {
  std::string s;
  for (size_t i = 0; i < width; ++i) s += "─";
  return muted(std::move(s));
}
std::string or_none(const std::optional<std::string>& v) { return v ? *v : "none"; }

// The fewest digits that read back as the same number, never with an exponent.
std::string rank_text(double r) {
  // The default format gives the shortest text that reads back: 3.0 becomes "3" and returns at
  // once. A value such as 1e16 comes out as "1e+16" and takes the fixed-point path below.
  std::string s = fmt::format("{}", r);
  if (s.find_first_of("eE") == std::string::npos) return s;
  s = fmt::format("{:.17f}", r);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The zero trim stops at the decimal point, so zeros of the whole part survive: 1e16 is now
  // "10000000000000000." and loses just the bare point.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Decides which notes the comments section lists and counts. A note with no kind, or with another
// kind such as "event", is left out of both.
bool discussion_kind(const std::optional<std::string>& k) {
  static constexpr std::string_view kKinds[] = {"reply", "ruling", "comment", "finding", "progress", "collision"};
  return k && std::find(std::begin(kKinds), std::end(kKinds), *k) != std::end(kKinds);
}

// An absent or unknown state gives a space rather than an empty string, so the place of the mark
// stays filled in front of the author.
std::string state_mark(const std::optional<std::string>& state) {
  if (!state) return " ";
  if (*state == "open") return "○";
  if (*state == "done") return "✓";
  if (*state == "accepted") return "◐";
  if (*state == "declined") return "✗";
  return " ";
}

}  // namespace

std::vector<Sel> sel_list(const backlog_model::NodeView& v) {
  std::vector<Sel> out;
  // The pane draws its rows in this same order, so an index names the row it marks.
  for (const auto* links : {&v.parent, &v.children, &v.contained, &v.blocked_by, &v.blocks, &v.related})
    for (const auto& l : *links) out.emplace_back(SelLink{l.id});
  // A session's id is optional, so its position in the view is what identifies it here.
  for (size_t i = 0; i < v.sessions.size(); ++i) out.emplace_back(SelSession{i});
  return out;
}

// A stamp that cannot be parsed is returned as it stands, so the reader still sees what the note
// holds.
std::string note_age(const std::optional<std::string>& ts, std::chrono::system_clock::time_point now) {
  if (!ts) return "?";
  const auto at = time_text::parse_rfc3339(*ts);
  if (!at) return *ts;
  const auto diff = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  // A stamp ahead of now counts as 0 s. The check has to come before the cast, which would turn
  // -500 into a huge unsigned number.
  const uint64_t s = diff < 0 ? 0 : uint64_t(diff);
  // Division drops the remainder, so ages round down: 3599 s gives 59m, 86399 s gives 23h and
  // 90000 s gives 1d.
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

void render_details(const backlog_model::NodeView& v, size_t width, std::vector<BLine>& out) {
  // The details are a JSON value, so the type is tested before get<std::string>(); a number and a
  // blank string both end as "details: none".
  if (!v.details || !v.details->is_string() || text::trim(v.details->get<std::string>()).empty()) {
    out.push_back(muted("details: none"));
    return;
  }
  const std::string text = v.details->get<std::string>();
  size_t at = 0;
  for (;;) {
    const size_t nl = text.find('\n', at);
    std::vector<std::string> pieces;
    chrome::wrap_line(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at), width, pieces);
    for (auto& p : pieces) out.push_back(BLine::plain(std::move(p)));
    // The end test comes after the piece is added, because the text behind the last newline is a
    // line too. For "a\nb" the first pass takes "a" and moves to offset 2, the second finds no
    // newline, takes "b" and stops.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
}

// Works in two passes: it first builds unwrapped lines and remembers which one is selected, then
// wraps them all and turns that line number into an output row. The selection comes in as an
// argument, so b.detail is not read; from the board it uses the inputs and the loaded document.
std::pair<std::vector<BLine>, std::optional<size_t>> pane_lines(const backlog_board::BoardView& b,
                                                                 const std::string& id, std::optional<size_t> selected,
                                                                 size_t width, std::chrono::system_clock::time_point now) {
  if (!b.inputs) return {{muted("reading board...")}, std::nullopt};
  const auto view = backlog_model::node(*b.inputs, id);
  if (!view) return {{muted("no node " + id + " in the board read")}, std::nullopt};
  const auto& card = view->card;
  // An index past the end marks the last row: with four rows, 9 becomes 3. The n > 0 test keeps n
  // - 1 from wrapping round on a node without rows.
  const size_t n = sel_list(*view).size();
  // No selection compares equal to no row.
  const size_t sel = selected && n > 0 ? std::min(*selected, n - 1) : SIZE_MAX;

  std::vector<BLine> lines;
  std::optional<size_t> sel_line;  // the unwrapped line of the selected row
  lines.push_back(BLine::of({{card.id, BRole::Link},
                             {"  " + card.title, BRole::Strong},
                             {fmt::format("  [{} {}]", or_none(card.status), or_none(card.priority)), BRole::Accent}}));
  const std::string lead = card.lead ? fmt::format("{} (L{})", card.lead->name, card.lead->level) : "none";
  lines.push_back(muted(fmt::format("{} · {} · {} · {} · {} · lead: {}", or_none(card.status), or_none(card.project),
                                    or_none(card.priority), or_none(card.size), or_none(view->difficulty), lead)));
  lines.push_back(BLine::plain(""));
  lines.push_back(labelled("kind", or_none(view->kind)));
  lines.push_back(
      labelled("column", fmt::format("{} · rank {}", card.column, card.rank ? rank_text(*card.rank) : "unranked")));
  lines.push_back(labelled("plan", or_none(view->plan_path)));
  lines.push_back(labelled("cwd", or_none(view->cwd)));
  for (const auto& u : view->unavailable) lines.push_back(muted(fmt::format("{}: {}", u.feature, u.reason)));
  lines.push_back(BLine::plain(""));

  // The groups must stay in the order sel_list uses. If one list is reordered alone, the marker
  // sits on one row while copy_text returns another.
  static constexpr std::pair<const char*, std::vector<backlog_model::Link> backlog_model::NodeView::*> kGroups[] = {
      {"parent", &backlog_model::NodeView::parent},       {"children", &backlog_model::NodeView::children},
      {"contained", &backlog_model::NodeView::contained}, {"blocked by", &backlog_model::NodeView::blocked_by},
      {"blocks", &backlog_model::NodeView::blocks},       {"related", &backlog_model::NodeView::related},
  };
  // Runs on across the groups without a restart, and afterwards holds the number of links, which
  // is the index of the first session. Two parents and one child take 0 to 2, so the first session
  // is 3.
  size_t row = 0;
  for (const auto& [label, member] : kGroups) {
    const auto& links = (*view).*member;
    if (links.empty()) continue;
    lines.push_back(strong(fmt::format("{} ({}):", label, links.size())));
    lines.push_back(separator(width));
    for (const auto& l : links) {
      const bool on = sel == row;
      // Taken before the push, so the current size is the position the new line is about to get.
      if (on) sel_line = lines.size();
      lines.push_back(BLine::of({{on ? "> " : "  ", BRole::Plain},
                                 {l.id, BRole::Link},
                                 {fmt::format(" {} {}", l.column.value_or(""), l.title.value_or("")), BRole::Plain}}));
      ++row;
    }
  }
  // Still zero only when all six groups were empty, as the loop skips an empty group together with
  // its heading.
  if (row == 0) {
    lines.push_back(strong("links"));
    lines.push_back(separator(width));
    lines.push_back(muted("none"));
  }
  if (!view->prs.empty()) {
    std::string prs;
    for (const auto& p : view->prs) {
      if (!prs.empty()) prs += ", ";
      prs += p.merge_status ? fmt::format("#{} ({})", p.number, *p.merge_status) : fmt::format("#{}", p.number);
    }
    lines.push_back(BLine::of({{"prs:", BRole::Muted}, {" " + prs, BRole::Plain}}));
  }
  lines.push_back(BLine::plain(""));

  lines.push_back(strong("sessions"));
  lines.push_back(separator(width));
  lines.push_back(muted(fmt::format("{:<9} {:<7} {:<9} action", "phase", "harness", "model")));
  for (size_t i = 0; i < view->sessions.size(); ++i) {
    const auto& s = view->sessions[i];
    const bool on = sel == row + i;
    if (on) sel_line = lines.size();
    // An action of "none" gives way to the reason for it, when the session has one.
    const std::string action = s.action == "none" ? s.reason.value_or("none") : s.action;
    lines.push_back(BLine::plain(fmt::format("{} {:<8} {:<7} {:<9} {}", on ? ">" : " ", s.phase.value_or("-"),
                                             s.harness.value_or("-"), s.model.value_or("-"), action)));
    // The id and command lines belong to the session above them and take no index of their own, so
    // the selection steps from session to session.
    if (s.session_id) lines.push_back(muted(*s.session_id));
    if (s.command) lines.push_back(muted("$ " + *s.command));
  }
  if (view->sessions.empty()) lines.push_back(muted("sessions: none"));
  lines.push_back(BLine::plain(""));

  // Holds pointers into the view's notes rather than copies; the view has to stay unchanged until
  // the loop below is done.
  std::vector<const backlog_model::Note*> notes;
  for (const auto& note : view->notes)
    if (discussion_kind(note.kind)) notes.push_back(&note);
  const size_t open =
      size_t(std::count_if(notes.begin(), notes.end(), [](const auto* x) { return x->state == "open"; }));
  lines.push_back(strong(fmt::format("comments ({}, {} open) · decisions ({})", notes.size(), open, view->decisions.size())));
  lines.push_back(separator(width));
  for (const auto* note : notes) {
    // A reply is set in by two spaces, and its line of agent details below uses the same indent to
    // stay under it.
    const std::string indent = note->kind == "reply" ? "  " : "";
    std::string text = fmt::format("{}{} {} · {}  {}", indent, state_mark(note->state), note->author.value_or("?"),
                                   note_age(note->ts, now), note->text);
    if (note->state_ref) text += " · " + *note->state_ref;
    lines.push_back(BLine::plain(std::move(text)));
    std::vector<std::string> parts;
    if (note->agent_name) parts.push_back(*note->agent_name);
    if (note->model) parts.push_back(*note->model);
    if (note->source_session_id) parts.push_back("session " + *note->source_session_id);
    if (note->working_node) parts.push_back("on " + *note->working_node);
    if (!parts.empty()) {
      std::string joined;
      for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
      lines.push_back(BLine::plain(indent + "      · " + joined));
    }
  }
  lines.push_back(BLine::plain(""));

  lines.push_back(strong("document"));
  lines.push_back(separator(width));
  if (!view->plan_path) {
    render_details(*view, width, lines);
  } else {
    // The board holds one loaded document, which may still be that of another node; comparing the
    // ids keeps its text out of this pane.
    const auto* doc = b.pane_doc && b.pane_doc->node == id ? &*b.pane_doc : nullptr;
    if (doc && doc->text) {
      for (auto& l : backlog_md::md_lines(*doc->text, width)) lines.push_back(std::move(l));
    } else {
      // With no text the plan's path and the reason are shown, and the node's own details stand in
      // for the document. A document that is absent or carries no error is reported as still
      // loading.
      lines.push_back(muted(fmt::format("plan: {} (unreadable: {})", *view->plan_path,
                                        doc && doc->error ? *doc->error : "still loading")));
      render_details(*view, width, lines);
    }
  }

  std::vector<BLine> out;
  std::optional<size_t> sel_row;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (sel_line && *sel_line == i) sel_row = out.size();
    for (auto& piece : lines[i].wrap(width)) out.push_back(std::move(piece));
  }
  return {std::move(out), sel_row};
}

void move_sel(backlog_board::BoardView& b, bool down) {
  if (!b.detail || !b.inputs) return;
  const auto view = backlog_model::node(*b.inputs, b.detail->node);
  if (!view) return;
  const size_t n = sel_list(*view).size();
  // Without rows there is nothing to move to, and n - 1 below would wrap round.
  if (n == 0) return;
  auto& i = b.detail->sel;
  // Both ends hold instead of cycling: down from the last row stays there, and up from 0 stays at
  // 0 because subtracting from an unsigned zero would wrap.
  i = down ? std::min(n - 1, i + 1) : (i > 0 ? i - 1 : 0);
}

void pop_or_close(backlog_board::BoardView& b) {
  if (!b.detail) return;
  if (b.detail->back.empty()) {
    b.detail.reset();
    return;
  }
  // The back list is a stack with the latest node at its end. The selection restarts at 0 since
  // the old index counted the rows of the node being left.
  b.detail->node = b.detail->back.back();
  b.detail->back.pop_back();
  b.detail->sel = 0;
}

// Collects the agents that fit the reference, then lets the context row settle a tie. Anything
// still ambiguous gives no row rather than a guess.
std::optional<proto::AgentRow> resolve_session(const std::vector<proto::AgentRow>& agents,
                                               const std::optional<std::string>& session,
                                               const std::optional<std::string>& harness,
                                               const std::optional<proto::AgentRow>& context) {
  // An explicit harness wins over the context's; with neither, agents of every harness stay in
  // play.
  const std::optional<std::string> h = harness ? harness : context ? context->harness : std::nullopt;
  std::optional<std::string> ref;
  if (session && !session->empty())
    ref = session;
  else if (context)
    ref = context->harness_session_id ? context->harness_session_id : context->attach_id;
  // compare() looks at no more than the field holds, so a field shorter than the reference is
  // simply unequal.
  const auto starts = [](const std::optional<std::string>& field, const std::string& r) {
    return field && field->compare(0, r.size(), r) == 0;
  };
  std::vector<const proto::AgentRow*> candidates;
  for (const auto& row : agents) {
    if (h && row.harness != h) continue;
    // References of up to 8 characters may match the start of an id, while longer ones must match
    // in full. With no reference at all the context's pane decides, and it must be present, or two
    // absent panes would compare equal.
    if (ref) {
      const bool exact = row.harness_session_id == ref || row.attach_id == ref;
      // A short reference (a session prefix as the board shows it) may match the start.
      const bool prefix = ref->size() < 9 && (starts(row.harness_session_id, *ref) || starts(row.attach_id, *ref));
      if (!exact && !prefix) continue;
    } else if (!context || !context->pane_id || row.pane_id != context->pane_id) {
      continue;
    }
    candidates.push_back(&row);
  }
  // The context narrows by pane, or by attach id when it has no pane. It counts only if exactly
  // one candidate is left; otherwise the full candidate list is judged below, so a sole candidate
  // is returned even when the context does not fit it.
  if (context) {
    std::vector<const proto::AgentRow*> narrowed;
    for (const auto* c : candidates) {
      if (context->pane_id ? c->pane_id == context->pane_id : context->attach_id && c->attach_id == context->attach_id)
        narrowed.push_back(c);
    }
    if (narrowed.size() == 1) return *narrowed[0];
  }
  if (candidates.size() == 1) return *candidates[0];
  return std::nullopt;
}

std::optional<std::string> copy_text(const backlog_board::BoardView& b, bool command) {
  if (!b.detail || !b.inputs) return std::nullopt;
  const auto view = backlog_model::node(*b.inputs, b.detail->node);
  if (!view) return std::nullopt;
  const auto sels = sel_list(*view);
  const size_t i = b.detail->sel;
  // An index beyond the rows counts as no row selected and gives the node's own id, which has no
  // command to go with it.
  if (i >= sels.size()) return command ? std::nullopt : std::optional<std::string>(view->card.id);
  if (const auto* link = std::get_if<SelLink>(&sels[i])) return command ? std::nullopt : std::optional(link->node);
  const size_t j = std::get<SelSession>(sels[i]).index;
  if (j >= view->sessions.size()) return std::nullopt;
  // Either field may be absent, and that absence is passed on as nothing to copy.
  return command ? view->sessions[j].command : view->sessions[j].session_id;
}

void copy_sel(View& v, bool command) {
  const auto text = v.board ? copy_text(*v.board, command) : std::nullopt;
  // One notice covers each way of having no text: no board, no open detail, a node missing from
  // the board, or a row without the wanted value.
  if (!text) {
    v.set_notice("no command for this row");
    return;
  }
  // The delivery runs off the loop; its outcome comes back as the client's notice.
  (void)clipboard::copy(*text);
}

}  // namespace jiv::client::node_detail

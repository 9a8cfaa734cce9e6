/*
 * Builds the detailed view of one node from the gathered inputs. node resolves an id or slug to a
 * row, requires that row to yield a card, and then adds its fields, links, sessions, pull
 * requests, notes and decisions. Links run two ways: links follows the references written in the
 * row, while reverse_links scans the other rows for references to it, and both shape their results
 * through link_to. The rows are read and never changed, and pointers into them are held along the
 * way.
 */
#include "board/backlog_model/node_view.h"

#include <fmt/format.h>

#include "base/shell_quote/shell_quote.h"

#include "board/backlog_model/board.h"
#include "board/backlog_model/sessions.h"
#include "board/backlog_view/node_fields.h"

namespace jiv::backlog_model {

using backlog_view::fields::member;
using backlog_view::fields::text;
using backlog_view::fields::text_at;

namespace {

// A reference whose target was not found still gives a link, with just the id, so it stays
// visible. A target without a card, such as a deferred one, keeps its title and status but has no
// column.
Link link_to(const Inputs& inputs, std::string id, const Json* target) {
  Link l;
  l.id = std::move(id);
  if (!target) return l;
  l.title = text(*target, "title");
  // The false skips the dependency check, so the column is found without looking at what the
  // target itself waits for.
  if (auto card = card_of(inputs, *target, order_of(inputs), false)) l.column = card->column;
  l.status = backlog_view::fields::status_of(*target);
  return l;
}

// Accepts both ways a reference may be written, "ep" or ["x","ep"]. Entries that are not text are
// skipped, and the comparison is with the whole id.
bool names(const Json* v, std::string_view id) {
  if (!v) return false;
  if (v->is_string()) return v->get_ref<const std::string&>() == id;
  if (v->is_array())
    for (const auto& e : *v)
      if (e.is_string() && e.get_ref<const std::string&>() == id) return true;
  return false;
}

Note note_of(const Json& n) {
  Note note;
  note.ts = text(n, "ts");
  // The body becomes an empty string when missing, while the other fields stay unset so that
  // absence can be told apart.
  note.text = text(n, "text").value_or("");
  note.kind = text(n, "kind");
  note.author = text(n, "author");
  note.comment_id = text(n, "comment_id");
  note.reply_to = text(n, "reply_to");
  note.state = text(n, "state");
  note.state_ref = text(n, "state_ref");
  note.agent_name = text(n, "agent_name");
  note.model = text(n, "model");
  note.working_node = text(n, "working_node");
  note.source_session_id = text(n, "source_session_id");
  return note;
}

// Offers the command that fits the session's state: attach to its agent, resume the session, or
// neither, with the reason. The agent is looked up by session id, so an entry without one has no
// agent row.
SessionView session_of(const Inputs& inputs, const Json& entry, const std::optional<std::string>& cwd) {
  SessionView v;
  v.session_id = text(entry, "session_id");
  const proto::AgentRow* row = v.session_id ? agent_for_session(inputs.agents, *v.session_id) : nullptr;
  auto action = session_action(row);
  if (std::holds_alternative<Attach>(action)) {
    v.action = "attach";
    v.command = fmt::format("jiv agents attach {}", row->name);
  } else if (std::holds_alternative<Resume>(action)) {
    v.action = "resume";
    std::string cmd = fmt::format("jiv agents resume {} --cross-project", v.session_id.value_or(""));
    // The path becomes part of a shell command line, so it is quoted; a space in it would
    // otherwise split it into two arguments. An empty path adds no flag.
    if (cwd && !cwd->empty()) cmd += " --cwd " + shell_quote::posix_quote(*cwd);
    v.command = std::move(cmd);
  } else {
    v.action = "none";
    v.reason = std::get<Refused>(action).text;
    // Adoption is suggested when no agent is known for the session and there is an id to name. A
    // known agent that was refused gets the reason alone.
    if (!row && v.session_id) v.command = fmt::format("jiv agents adopt {} --cross-project", *v.session_id);
  }
  // The model seen in use goes before the one stated on the entry, but only if it is text; an
  // observed_model without it falls back.
  if (const Json* om = member(entry, "observed_model"); om && text_at(*om, "model"))
    v.model = text(*om, "model");
  else
    v.model = text(entry, "model");
  v.phase = text(entry, "phase");
  v.harness = text(entry, "harness");
  v.started_at = text(entry, "started_at");
  v.ended_at = text(entry, "ended_at");
  if (row) v.agent = row->name;
  return v;
}

// The number is what makes a pull request: an entry with just a URL gives nothing. The two key
// names are parameters because the row and its additional list spell them differently.
std::optional<Pr> pr_of(const Json& v, const char* number, const char* url) {
  auto n = backlog_view::fields::count_of(member(v, number));
  if (!n) return std::nullopt;
  return Pr{*n, text(v, url), text(v, "merge_status")};
}

std::vector<Json> list_of(const Json* v) {
  std::vector<Json> out;
  if (v && v->is_array()) out.assign(v->begin(), v->end());
  return out;
}

}  // namespace

// Ids are tried across all rows before any slug, so a slug cannot hide a real id. With rows {id
// "a", slug "b"} and {id "b"}, the text "b" finds the second. Among duplicates the first row wins.
// The pointer leads into `inputs.rows` and lasts as long as that vector is left unchanged.
const Json* resolve_row(const Inputs& inputs, std::string_view id) {
  for (const auto& row : inputs.rows)
    if (const std::string* rid = text_at(row, "id"); rid && *rid == id) return &row;
  for (const auto& row : inputs.rows)
    if (const std::string* slug = text_at(row, "slug"); slug && *slug == id) return &row;
  return nullptr;
}

// Keeps the order and the repeats of the row's own list. ["a",3,"b"] gives two links, and a
// missing key or another JSON type gives none.
std::vector<Link> links(const Inputs& inputs, const Json& row, const char* key) {
  std::vector<Link> out;
  const Json* v = member(row, key);
  if (!v) return out;
  auto add = [&](const std::string& id) { out.push_back(link_to(inputs, id, resolve_row(inputs, id))); };
  if (v->is_string()) {
    add(v->get<std::string>());
  } else if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) add(e.get<std::string>());
  }
  return out;
}

// Finds the opposite direction of a stored reference by reading every row, with results in row
// order. A row without a text id is left out, as there would be nothing to link to.
std::vector<Link> reverse_links(const Inputs& inputs, std::string_view id, const char* key) {
  std::vector<Link> out;
  for (const auto& row : inputs.rows) {
    const std::string* rid = text_at(row, "id");
    if (rid && names(member(row, key), id)) out.push_back(link_to(inputs, *rid, &row));
  }
  return out;
}

// Empty when nothing matches the reference, when the row found has no text id, which can happen
// for a match by slug, or when the row yields no card.
std::optional<NodeView> node(const Inputs& inputs, std::string_view ref) {
  const Json* row = resolve_row(inputs, ref);
  if (!row) return std::nullopt;
  const std::string* id_p = text_at(*row, "id");
  if (!id_p) return std::nullopt;
  // The caller may have passed a slug, so the lookups below use the row's own id, the one
  // reverse_links compares with.
  const std::string id = *id_p;
  const NodeRefs refs = board_refs(inputs);
  // Unlike the cards behind links, this one is given the real dependency state.
  auto card = card_of(inputs, *row, order_of(inputs), backlog_view::has_open_dependency(*row, refs));
  if (!card) return std::nullopt;

  NodeView v;
  v.card = std::move(*card);
  // Copied as JSON rather than text, so a structured value is kept whole.
  if (const Json* d = member(*row, "details")) v.details = *d;
  if (const Json* s = member(*row, "current_state")) v.current_state = *s;
  v.plan_path = text(*row, "plan_path");
  v.cwd = text(*row, "cwd");
  v.difficulty = text(*row, "difficulty");
  v.kind = text(*row, "type");
  v.created_at = text(*row, "created_at");
  v.completed_at = text(*row, "completed_at");
  v.origin = text(*row, "source_kind");
  v.origin_evidence = text(*row, "origin_evidence");
  v.children = reverse_links(inputs, id, "parent");
  v.contained = reverse_links(inputs, id, "contained_in");
  v.blocked_by = links(inputs, *row, "blocked_by");
  // The same key read from the other side: a row whose "blocked_by" names this id is one that this
  // node blocks.
  v.blocks = reverse_links(inputs, id, "blocked_by");
  v.related = links(inputs, *row, "related");
  v.parent = links(inputs, *row, "parent");
  // Needs `v.cwd`, set above, because a resume command carries the node's directory.
  for (const Json* entry : node_sessions(inputs, id)) v.sessions.push_back(session_of(inputs, *entry, v.cwd));
  // The row's own pull request goes first, then the additional ones in their stored order.
  if (auto pr = pr_of(*row, "pr_number", "pr_url")) v.prs.push_back(std::move(*pr));
  if (const Json* more = member(*row, "additional_prs"); more && more->is_array())
    for (const auto& p : *more)
      if (auto pr = pr_of(p, "number", "url")) v.prs.push_back(std::move(*pr));
  std::vector<Note> notes;
  if (const Json* pn = member(*row, "progress_notes"); pn && pn->is_array())
    for (const auto& n : *pn) notes.push_back(note_of(n));
  v.notes = order_notes(std::move(notes));
  // "decision_ids" is consulted only when there is no "decisions" member. If that member is there
  // but is not an array, the list is empty and the ids are not tried.
  v.decisions = member(*row, "decisions") ? list_of(member(*row, "decisions")) : list_of(member(*row, "decision_ids"));
  v.unavailable = unavailable(inputs);
  return v;
}

}  // namespace jiv::backlog_model

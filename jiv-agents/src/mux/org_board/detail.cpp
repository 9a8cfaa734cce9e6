// What the org board does with its selected row, and the worker detail: the
// agent row's facts with the worker's roster entry read in the background.

#include <algorithm>

#include "base/text/text.h"
#include "mux/backlog_board/node_detail.h"
#include "mux/backlog_board/refresh.h"
#include "mux/input/board_keys.h"
#include "mux/input/menu_exec.h"
#include "mux/org_board/org_board.h"
#include "mux/view/row_meter.h"
#include "mux/view/width.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::client::org_detail {

namespace {

using json_text::Json;

// Shown where a roster entry lacks a field or holds something other than a string, so the gap is
// visible in the detail.
constexpr const char* kUnobserved = "unobserved (not served)";

// A value that is not an object, a missing key and a value that is not a string all give none, so
// a malformed entry turns into fallback text instead of an exception from get.
std::optional<std::string> str(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True for a null or wrongly typed value too. Callers use this to tell a key that is present but
// unusable from one that is absent.
bool has(const Json& j, std::string_view key) { return j.is_object() && j.contains(std::string(key)); }

}  // namespace

// An empty message is returned as it is; the fallback covers a missing or non-string one.
std::string text(const Json& entry) { return str(entry, "last_message").value_or(kUnobserved); }

// Renders "value (basis)". The key made of the name and "_basis" wins by being present: if it
// holds no string, the basis reads as not served, and even status does not go on to the plain
// "basis" key. An effort of "high" with an effort_basis of "config" gives "high (config)".
std::string based(const Json& entry, std::string_view name) {
  const std::string value = str(entry, name).value_or(kUnobserved);
  const std::string basis_key = std::string(name) + "_basis";
  std::optional<std::string> basis;
  if (has(entry, basis_key))
    basis = str(entry, basis_key);
  else if (name == "status")
    basis = str(entry, "basis");
  return value + " (" + basis.value_or("basis not served") + ")";
}

// A comma goes before a digit when the digits left, counting that one, are a multiple of three. In
// 12345 this holds at index 2, where three are left, giving 12,345.
std::string grouped(uint64_t n) {
  const std::string d = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

// Picks the one roster entry that belongs to the row, or returns a message to show in its place.
// With no match or several it refuses, because a guess would show another worker's facts.
std::variant<Json, std::string> select_roster(std::string_view out, const proto::AgentRow& row) {
  std::string error;
  const auto doc = json_text::parse(out, &error);
  if (!doc) return "workers not read: invalid JSON: " + error;
  // This pointer and those in kept point into doc, so the chosen entry is copied out on return.
  const Json* rows = nullptr;
  // Accepts a bare array, or an object with an "agents" or "entries" array; "agents" is preferred
  // when both are there.
  if (doc->is_array())
    rows = &*doc;
  else if (doc->is_object() && doc->contains("agents") && (*doc)["agents"].is_array())
    rows = &(*doc)["agents"];
  else if (doc->is_object() && doc->contains("entries") && (*doc)["entries"].is_array())
    rows = &(*doc)["entries"];
  if (!rows) return std::string("workers not read: roster has no rows array");
  // The attach id is used just when the row has no harness session id; the two are not tried in
  // turn.
  const auto identity = row.harness_session_id ? row.harness_session_id : row.attach_id;
  if (!identity) return std::string("workers not read: session identity unavailable");
  std::vector<const Json*> kept;
  for (const auto& e : *rows) {
    // A row without a harness is compared with entries of any kind. Otherwise the entry's
    // "provider" is read when it has no "harness" key, and an entry with neither as a string is
    // skipped.
    if (row.harness) {
      const auto h = has(e, "harness") ? str(e, "harness") : str(e, "provider");
      if (!h || *h != *row.harness) continue;
    }
    bool hit = false;
    // A match under one of the three keys is enough. An identity of up to eight characters also
    // matches as a prefix, so "ab12cd34" finds an id that begins with it, while a longer one must
    // be equal.
    for (const char* k : {"harness_session_id", "session_id", "short_id"})
      if (const auto v = str(e, k))
        hit = hit || *v == *identity || (identity->size() <= 8 && v->starts_with(*identity));
    // Added once per entry, however many of its keys matched, so one entry cannot look ambiguous
    // by itself.
    if (hit) kept.push_back(&e);
  }
  if (kept.empty()) return std::string("workers not read: no registry row for selected session");
  if (kept.size() > 1) return std::string("workers not read: ambiguous session identity");
  return *kept.front();
}

// Both alternatives are strings, so the index carries the meaning: 0 is the program's output, 1 a
// message for the user. That is why results are built with in_place_index and callers must test
// index() instead of the type.
std::variant<std::string, std::string> run_roster_read(const std::string& agents_bin) {
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(agents_bin, {"list", "--json"}), 30);
  if (!r) return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                        "workers not read: jiv-agents spawn: " + r.error().text);
  const auto& o = *r;
  // Tested before the exit status, so a run that hit the limit is reported as a timeout and not as
  // a failed exit.
  if (o.timed_out)
    return std::variant<std::string, std::string>(std::in_place_index<1>, "workers not read: jiv-agents timed out after 30s");
  if (!o.success()) {
    const std::string code = o.exit_code() ? std::to_string(*o.exit_code()) : "signal";
    // Error output can hold malformed UTF-8. It is repaired before the cut to 400 code points, so
    // the message stays valid text and does not end inside a character.
    std::string err;
    for (size_t i = 0; i < o.err.size();) {
      const auto cp = text::decode_lenient(o.err, i);
      text::append_utf8(err, cp.valid ? cp.cp : U'\uFFFD');
      i += cp.len;
    }
    return std::variant<std::string, std::string>(
        std::in_place_index<1>,
        "workers not read: jiv-agents exited " + code + ": " + std::string(text::first_code_points(err, 400)));
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, o.out);
}

// Shows the detail at once in its pending state and fills it in when the roster read reports back
// through sender. The request number grows on each opening, even of the same row, so that apply
// can tell a late answer to an earlier opening from the current one.
void open(View& v, org_board::ActIo& io, const proto::AgentRow& row) {
  org_board::OrgBoard* b = org_board::board_of(v);
  if (!b) return;
  const uint64_t request = ++b->detail_requests;
  // Must be in place before the task starts: without io.spawn the task runs inside this call, and
  // its answer needs a detail to land in.
  b->detail = org_board::WorkerDetail{row, request_key(row), RosterPending{}, 0, request};
  // With no channel an answer could not come back, so the read is not started and the message
  // replaces the pending state.
  if (!b->sender) {
    b->detail->roster = std::string("roster read channel unavailable");
    return;
  }
  // Captures copies and no reference to the view or the board, since either may have changed or
  // gone by the time a spawned task runs.
  auto task = [row, key = b->detail->key, sender = b->sender, seq = b->seq, request, read = io.read_roster] {
    // Starts out as an error, so even without a reader an answer is sent and the detail does not
    // stay pending.
    RosterResult res{key, std::string("workers not read: no roster reader"), request};
    if (read) {
      // Parsing and matching happen inside the task too, so a spawned read hands back just the
      // finished entry or message.
      auto out = read();
      if (out.index() == 0)
        res.roster = select_roster(std::get<0>(out), row);
      else
        res.roster = std::get<1>(out);
    }
    sender(seq, org_board::OrgMsg{std::move(res)});
  };
  if (io.spawn)
    io.spawn(std::move(task));
  else
    task();
}

// Takes both kinds of board message: a fold goes on to the board, and anything else is a roster
// answer for the open detail.
void apply(View& v, uint64_t seq, org_board::OrgMsg msg) {
  if (auto* fold = std::get_if<org_model::OrgInputs>(&msg)) return org_board::apply_fold(v, seq, *fold);
  auto& res = std::get<RosterResult>(msg);
  org_board::OrgBoard* b = org_board::board_of(v);
  // Drops an answer whose board was closed or replaced, or whose detail was closed, reopened or
  // moved to another row. Without these tests one worker's entry could appear under another's
  // name.
  if (!b || b->seq != seq || !b->detail || b->detail->request != res.detail_generation || b->detail->key != res.key)
    return;
  // The detail's roster has a pending state besides the entry and the message, so the result is
  // carried over one alternative at a time.
  if (auto* j = std::get_if<Json>(&res.roster))
    b->detail->roster = std::move(*j);
  else
    b->detail->roster = std::get<std::string>(res.roster);
}

namespace {

// Replaces the org board with a backlog board opened on the node. The new board is completed in
// fresh and swapped in at the end, so an early return leaves the current board open.
std::optional<std::string> open_node(View& v, const backlog_model::NodeView& node) {
  org_board::OrgBoard* b = org_board::board_of(v);
  if (!b || !b->inputs) {
    v.set_notice("org nodes not read");
    return std::nullopt;
  }
  auto fresh = std::make_shared<backlog_board::BoardView>(
      backlog_board::BoardView::make(v.board ? v.board->generation + 1 : 0, v.prefs_path(), std::chrono::steady_clock::now()));
  // Copied from the org board, so both boards show the same data. This has to come before v.org is
  // reset, and rederive needs the inputs in place.
  fresh->inputs = *b->inputs;
  if (!fresh->query.to_query()) return std::nullopt;
  backlog_board::rederive(*fresh);
  fresh->detail = backlog_board::NodeDetailOverlay{node.card.id};
  // The board, the open overlay and the sideline view change together; saving comes last so that
  // the new view is what gets stored.
  v.org.reset();
  v.board = std::move(fresh);
  v.overlays.open = Overlay::BacklogBoard;
  v.sideline_view = SidelineView::Backlog;
  v.save_sideline_view();
  return std::nullopt;
}

}  // namespace

// Routes one key for the selected row. A node answers to enter and d. Sessions and agent rows are
// first reduced to the same id, harness, row and view, so the code below need not know which kind
// was selected.
std::optional<std::string> dispatch(const org_board::Selected& sel, View& v, org_board::ActIo& io, char key) {
  if (const auto* node = std::get_if<backlog_model::NodeView>(&sel)) {
    if (key != '\r' && key != 'd') return std::nullopt;
    return open_node(v, *node);
  }
  std::optional<std::string> session_id, harness;
  std::optional<proto::AgentRow> row;
  backlog_model::SessionView view;
  if (const auto* s = std::get_if<org_model::OrgSession>(&sel)) {
    session_id = s->view.session_id;
    harness = s->view.harness;
    row = s->row;
    view = s->view;
  } else {
    const auto& r = std::get<proto::AgentRow>(sel);
    session_id = r.harness_session_id;
    harness = r.harness;
    row = r;
    // A bare agent row comes without a session view, so a small one is built from the fields the
    // row has.
    view.session_id = session_id;
    view.harness = harness;
    view.agent = r.name;
  }
  // Handled before the registry lookup, so enter also works on a session that has no agent row,
  // where the other keys end in the notice.
  if (key == '\r') {
    if (!io.io) return std::nullopt;
    view.session_id = session_id;
    view.harness = harness;
    return board_input::press_session(v, *io.io, view, row);
  }
  // Runs before the key is examined, so even an unbound key gives the notice when the selection
  // has no registry row.
  const auto resolved = node_detail::resolve_session(v.layout().agents, session_id, harness, row);
  if (!resolved) {
    v.set_notice("no registry row");
    return std::nullopt;
  }
  MenuKind kind;
  switch (key) {
    case ' ': kind = MenuKind::Peek; break;
    case 'x': kind = MenuKind::Stop; break;
    case 'P': kind = MenuKind::OpenInPortal; break;
    // Returns from inside the switch because the detail needs neither the menu nor the input
    // interface tested below.
    case 'd': open(v, io, *resolved); return std::nullopt;
    default: return std::nullopt;
  }
  if (!io.io || !io.menus) return std::nullopt;
  return row_menu::execute_row_menu_action(
      MenuTarget{MenuTarget::Agent{AgentIdent{resolved->pane_id, resolved->name, resolved->attach_id}}},
      MenuAction{kind}, v, *io.io, *io.menus);
}

}  // namespace jiv::client::org_detail

namespace jiv::client::org_board {

// Collects the facts as plain texts, wraps them to the width and skips the first scroll lines. The
// needs-you text is chosen from the row first and may be replaced by the roster, so it is added
// after the roster section.
std::vector<BLine> WorkerDetail::lines(size_t width, uint64_t now) const {
  using json_text::Json;
  // A width of 0 is raised to 1, so wrapping has a column to fill.
  const size_t w = std::max<size_t>(width, 1);
  const auto& r = row;
  const auto ns = [](const std::optional<std::string>& s) { return s.value_or("not served"); };
  std::vector<std::string> texts;
  texts.push_back("Worker " + r.name + " · esc back · j/k scroll");
  const std::string used = r.context_used_pct ? std::to_string(*r.context_used_pct) + "% used " +
                                                     row_meter::ctx_meter_text(*r.context_used_pct, 3)
                                               : "unmeasured (no context reading)";
  const std::string tokens = r.context_tokens ? org_detail::grouped(r.context_tokens->first) + " of " +
                                                    org_detail::grouped(r.context_tokens->second)
                                              : "tokens not served";
  texts.push_back("Context: " + used + " · " + tokens);
  // The times are unsigned, so a measurement stamped later than now is shown as 0s instead of
  // wrapping to a huge age.
  texts.push_back("Source: transcript probe (liveness sweep) · measured " +
                  (r.context_measured_at
                       ? std::to_string(now > *r.context_measured_at ? now - *r.context_measured_at : 0) + "s ago"
                       : std::string("never measured")));
  texts.push_back("Runtime: " + ns(r.harness) + " · route " + ns(r.route) + " · account " + ns(r.account));
  texts.push_back("Model: " + ns(r.model) + " (served selection; basis not carried)");
  texts.push_back("Up: " + row_meter::up_cell(r.started_at, now) + " · PR: " +
                  (r.pr ? "#" + std::to_string(*r.pr) : std::string("not served")));
  texts.push_back("Node: " + ns(r.node) + " · spawned by " +
                  (r.spawned_by_name ? *r.spawned_by_name : ns(r.spawned_by_session)));
  texts.push_back("Queue: " + (r.mail_unread ? std::to_string(*r.mail_unread) : std::string("not measured")) + " unread");
  // Any badge other than working or blocked prints "Done", so a new badge value needs its own
  // branch here.
  const char* badge = !r.badge ? "None"
                      : *r.badge == proto::AgentBadge::working ? "Working"
                      : *r.badge == proto::AgentBadge::blocked ? "Blocked"
                                                               : "Done";
  texts.push_back(std::string("Activity: ") + badge + " (" + r.basis.value_or("basis not served") + ") · last " +
                  (r.last_activity_age_s ? std::to_string(*r.last_activity_age_s) : std::string("unmeasured")) +
                  "s ago (served age)");
  // An open prompt outranks the badge: a blocked worker with a question shows the question, and
  // the reason is used when there is none.
  std::string needs = r.answerable                                  ? r.answerable->prompt
                      : r.badge == proto::AgentBadge::blocked ? r.reason.value_or("blocked (reason not served)")
                                                                    : "nothing observed";
  if (std::holds_alternative<org_detail::RosterPending>(roster)) {
    texts.push_back("Reading roster; full last message not yet read");
  } else if (const auto* e = std::get_if<std::string>(&roster)) {
    texts.push_back(*e);
  } else {
    const Json& j = std::get<Json>(roster);
    const auto s = [&](const Json& o, const char* k) -> std::optional<std::string> {
      if (!o.is_object() || !o.contains(k) || !o[k].is_string()) return std::nullopt;
      return o[k].get<std::string>();
    };
    // An absent model becomes a null value, and s gives none for anything that is not an object,
    // so both parts below reach their fallback text without further tests.
    const Json obs = j.is_object() && j.contains("observed_model") ? j["observed_model"] : Json();
    texts.push_back("Observed model: " + s(obs, "model").value_or("unobserved") + " (" +
                    s(obs, "text").value_or("observation not served") + ")");
    // The key chosen here also selects the basis key, so a value from "model" is paired with
    // "model_basis" and not with the basis of the requested model.
    texts.push_back("Requested model: " +
                    org_detail::based(j, j.is_object() && j.contains("requested_model") ? "requested_model" : "model"));
    texts.push_back("Effort: " + org_detail::based(j, "effort") + " · status: " + org_detail::based(j, "status") +
                    " · progress: " + org_detail::based(j, "progress"));
    texts.push_back("Last activity: " + s(j, "last_event_at").value_or("unobserved (not served)") + " (" +
                    s(j, "last_activity_basis").value_or("unobserved (not served)") + ")");
    texts.push_back("Last message (served in full): " + org_detail::text(j));
    // A worker waiting for the operator puts its question in the last message, so that text
    // replaces even an answerable prompt.
    if (s(j, "progress") == "awaiting-operator") needs = org_detail::text(j);
  }
  texts.push_back("Needs-you: " + needs);
  std::vector<std::string> wrapped;
  for (const auto& t : texts) {
    size_t start = 0;
    // The bound includes the end, so an empty text still passes one line to the wrapper. A final
    // newline adds no blank line: after "a\n" start is 2, equal to the size, and the loop stops.
    while (start <= t.size()) {
      size_t nl = t.find('\n', start);
      if (nl == std::string::npos) {
        if (start < t.size() || start == 0) {
          std::string line = t.substr(start);
          chrome::wrap_line(line, w, wrapped);
        }
        break;
      }
      std::string line = t.substr(start, nl - start);
      // Removes the carriage return of a CRLF ending, so it does not reach the screen as a
      // character.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      chrome::wrap_line(line, w, wrapped);
      start = nl + 1;
    }
  }
  std::vector<BLine> out;
  // A scroll position past the end gives an empty result. The number of lines is not limited here,
  // so the caller cuts them to its height.
  for (size_t i = scroll; i < wrapped.size(); ++i) out.push_back(BLine::plain(wrapped[i]));
  return out;
}

}  // namespace jiv::client::org_board

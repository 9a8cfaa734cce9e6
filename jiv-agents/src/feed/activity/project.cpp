#include "feed/activity/project.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text/text.h"
#include "feed/activity/owners.h"

namespace jiv::feed {

using json_text::Json;

namespace {

using Opt = std::optional<std::string>;

std::string str_or(const Json* data, std::string_view key, std::string_view fallback) {
  auto v = text_of(data, key);
  return v ? std::move(*v) : std::string(fallback);
}

// A new row of a journal line, made in place (a row is large): the line's
// `ts`, the kind and the title. The reference lasts until the next row is added.
FeedRow& add_row(std::vector<FeedRow>& rows, const Envelope& e, std::string kind, std::string title) {
  FeedRow& row = rows.emplace_back();
  row.ts = std::string(*e.ts);
  row.kind = std::move(kind);
  row.title = std::move(title);
  return row;
}

// A line a producer may use: it parsed, has a `data` key and a text `ts`.
bool usable(const Envelope& e) { return e.ts && e.type && e.data; }

// A JSON number held as an unsigned integer, in decimal.
std::optional<std::string> non_negative(const Json* data, std::string_view key) {
  if (!data || !data->is_object()) return std::nullopt;
  auto it = data->find(key);
  if (it == data->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return std::to_string(v);
}

std::string first_line_of(const std::string& s) { return std::string(one_line(s)); }

// The decider or closer goes to the session when it is a session handle, else to the actor.
void route_party(FeedRow& row, Opt party) {
  if (!party) return;
  if (is_session_handle(*party))
    row.session_id = std::move(party);
  else
    row.actor = std::move(party);
}

// ---- questions ------------------------------------------------------------------

struct Asked {
  Opt node, session_id;
};

void question_rows(const std::vector<Envelope>& lines, std::vector<FeedRow>& rows, std::uint64_t& malformed) {
  std::unordered_map<std::string, Asked> index;
  for (const Envelope& e : lines)
    if (e.type && *e.type == "operator_question" && e.data)
      if (auto id = text_of(e.data, "question_id"))
        index[std::move(*id)] = Asked{text_of(e.data, "node"), text_of(e.data, "session_id")};
  const auto node_of = [&](const Json* data) -> Opt {
    auto id = text_of(data, "question_id");
    if (!id) return std::nullopt;
    auto it = index.find(*id);
    return it == index.end() ? std::nullopt : it->second.node;
  };
  for (const Envelope& e : lines) {
    if (!usable(e)) {
      ++malformed;
      continue;
    }
    const Json* d = e.data;
    if (*e.type == "operator_question") {
      FeedRow& row = add_row(rows, e, "question_asked", first_line_of(str_or(d, "question", "")));
      row.node = text_of(d, "node");
      row.session_id = text_of(d, "session_id");
      row.actor = text_of(d, "asker");
      row.ref = text_of(d, "question_id");
    } else if (*e.type == "operator_decision") {
      const std::string subject = str_or(d, "subject", "");
      const std::string decision = str_or(d, "decision", "");
      FeedRow& row =
          add_row(rows, e, "decision_recorded", first_line_of(subject.empty() ? decision : subject + ": " + decision));
      row.node = node_of(d);
      route_party(row, text_of(d, "decided_by"));
      row.ref = text_of(d, "decision_id");
    } else if (*e.type == "operator_question_closed") {
      FeedRow& row = add_row(rows, e, "question_closed", first_line_of(str_or(d, "answer", "")));
      row.node = node_of(d);
      route_party(row, text_of(d, "closed_by"));
      row.ref = text_of(d, "question_id");
    } else if (*e.type == "day_boundary") {
      FeedRow& row = add_row(rows, e, "day_boundary", "day " + str_or(d, "kind", ""));
      row.ref = text_of(d, "boundary_id");
    } else {
      ++malformed;
    }
  }
}

// ---- the work graph ---------------------------------------------------------------

void graph_rows_of(const std::vector<Json>& graph, const std::optional<std::vector<std::string>>& scope,
                   std::vector<FeedRow>& rows, std::uint64_t& without_id) {
  for (const Json& node : graph) {
    auto id = text_of(&node, "id");
    if (!id) {
      ++without_id;
      continue;
    }
    if (scope && std::find(scope->begin(), scope->end(), *id) == scope->end()) continue;
    const std::string title_or_id = str_or(&node, "title", *id);
    const std::string url = str_or(&node, "pr_url", *id);
    const auto pr = node.find("pr_number");
    const bool has_pr = pr != node.end();
    const auto base = [&](std::string ts, std::string kind, std::string title) -> FeedRow& {
      FeedRow& row = rows.emplace_back();
      row.ts = std::move(ts);
      row.kind = std::move(kind);
      row.title = std::move(title);
      row.node = *id;
      return row;
    };
    if (auto created = text_of(&node, "created_at")) {
      FeedRow& row = base(std::move(*created), "node_created", title_or_id);
      row.cwd = text_of(&node, "cwd");
      if (auto sid = text_of(&node, "source_session_id"); sid && is_session_handle(*sid))
        row.session_id = std::move(sid);
      row.harness = text_of(&node, "source_harness");
      row.model = text_of(&node, "source_model");
      row.effort = text_of(&node, "source_effort");
      row.team = text_of(&node, "source_team");
      row.parent = text_of(&node, "source_parent_session");
    }
    // The latest execute or ship session: greatest start key, the later of equals.
    std::optional<TimeKey> latest_key;
    Opt latest_sid, latest_harness;
    if (auto sessions = node.find("sessions"); sessions != node.end() && sessions->is_array()) {
      for (const Json& s : *sessions) {
        auto started = text_of(&s, "started_at");
        if (!started) continue;
        const std::string phase = str_or(&s, "phase", "");
        const auto session_row = [&](std::string kind, std::string title) -> FeedRow& {
          FeedRow& row = base(*started, std::move(kind), std::move(title));
          row.session_id = text_of(&s, "session_id");
          row.harness = text_of(&s, "harness");
          if (auto model = s.find("observed_model"); model != s.end()) row.model = text_of(&*model, "model");
          row.effort = text_of(&s, "effort");
          row.phase = phase;
          return row;
        };
        if (phase == "ship" && has_pr) {
          const std::string number = json_text::compact_dumps(*pr, false);
          FeedRow& row = session_row("node_shipped", "PR " + number + " - " + url);
          row.ref = number;
          row.url = url;
        } else if (phase == "execute") {
          session_row("node_started", title_or_id);
        }
        if (phase == "ship" || phase == "execute") {
          const TimeKey k = time_key(*started);
          if (!latest_key || !(k < *latest_key)) {
            latest_key = k;
            latest_sid = text_of(&s, "session_id");
            latest_harness = text_of(&s, "harness");
          }
        }
      }
    }
    if (auto completed = text_of(&node, "completed_at")) {
      const bool merged = text_of(&node, "merge_status") == Opt("merged");
      const bool int_pr =
          has_pr && pr->is_number_integer() &&
          (!pr->is_number_unsigned() ||
           pr->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      FeedRow* end = nullptr;
      if (merged && int_pr) {
        const std::string number = std::to_string(pr->get<std::int64_t>());
        end = &base(std::move(*completed), "pr_merged", "PR " + number + " merged - " + url);
        end->ref = number;
        end->url = url;
      } else {
        end = &base(std::move(*completed), "node_ended", str_or(&node, "status", "done"));
      }
      FeedRow& row = *end;
      row.session_id = latest_sid;
      row.harness = latest_harness;
    }
  }
}

// ---- removals and journals ----------------------------------------------------------

void removal_rows(const std::vector<removals::Removal>& list, std::vector<FeedRow>& rows) {
  for (const removals::Removal& r : list) {
    FeedRow& row = rows.emplace_back();
    row.ts = r.reaped_at;
    row.kind = "session_reaped";
    row.title = r.name + " removed";
    row.name = r.name;
    if (!r.removed_by.empty()) row.actor = r.removed_by;
    row.harness = r.harness;
    row.session_id = r.session_id;
    row.node = r.node;
    row.reason = r.basis;
    row.team = r.team;
    row.model = r.model;
    if (r.receipt) {
      const std::string trigger = r.removal_trigger && !r.removal_trigger->empty() ? *r.removal_trigger : "unknown";
      row.detail = "resume: " + r.resume.value_or("") + " - cwd " + r.cwd.value_or("") + " - trigger " + trigger;
    }
  }
}

void mux_rows(const std::vector<Envelope>& lines, std::vector<FeedRow>& rows) {
  for (const Envelope& e : lines) {
    if (!usable(e)) continue;
    const Json* d = e.data;
    const std::string_view type = *e.type;
    if (type == "pane_closed") {
      const std::string name = str_or(d, "name", "");
      const std::string pane = non_negative(d, "pane").value_or("");
      const std::string reason = str_or(d, "reason", "no reason recorded");
      FeedRow& row = add_row(
          rows, e, "pane_closed",
          name.empty() ? "pane " + pane + " closed: " + reason : "pane " + name + " (" + pane + ") closed: " + reason);
      row.session_id = text_of(d, "harness_session");
      row.harness = text_of(d, "harness");
      row.reason = reason;
    } else if (type == "server_stopped") {
      add_row(rows, e, "server_stopped", "mux server stopped: " + str_or(d, "cause", "unknown"));
    } else if (type == "daemon_started") {
      add_row(rows, e, "daemon_restarted",
              "daemon " + str_or(d, "version", "") + " pid " + non_negative(d, "pid").value_or("0"));
    } else if (type == "composer_shell_ran") {
      add_row(rows, e, "composer_shell_ran",
              "shell in " + str_or(d, "cwd", "") + ": " + str_or(d, "line", "") + " (pane " +
                  non_negative(d, "pane").value_or("0") + ")");
    } else if (type == "composer_shell_refused") {
      const std::string reason = str_or(d, "reason", "no reason recorded");
      FeedRow& row = add_row(rows, e, "composer_shell_refused", "shell refused: " + reason);
      row.reason = reason;
    }
  }
}

void spawn_rows(const std::vector<Envelope>& lines, std::vector<FeedRow>& rows) {
  for (const Envelope& e : lines) {
    if (!usable(e)) continue;
    const Json* d = e.data;
    if (*e.type == "agent_spawn_refused") {
      FeedRow& row =
          add_row(rows, e, "session_spawn_refused", "spawn refused: " + str_or(d, "reason", "unknown reason"));
      row.harness = text_of(d, "harness");
    } else if (*e.type == "agent_spawned") {
      auto name = text_of(d, "name");
      if (!name) continue;
      FeedRow& row =
          add_row(rows, e, "session_spawned", *name + " spawned (" + str_or(d, "substrate", "unknown") + ")");
      row.node = text_of(d, "node");
      if (auto sid = text_of(d, "harness_session_id"); sid && is_session_handle(*sid)) row.session_id = std::move(sid);
      row.harness = text_of(d, "harness");
      if (!row.harness) row.harness = text_of(d, "provider");
      row.model = text_of(d, "model");
      row.parent = text_of(d, "spawned_by_session");
    }
  }
}

std::string first_chars(const std::string& s, std::size_t n) { return std::string(text::first_code_points(s, n)); }

void main_store_rows(const std::vector<Envelope>& lines, std::vector<FeedRow>& rows) {
  for (const Envelope& e : lines) {
    if (!usable(e)) continue;
    const Json* d = e.data;
    const std::string_view type = *e.type;
    if (type == "blocked") {
      const std::string kind = str_or(d, "kind", "");
      auto reason = text_of(d, "reason");
      Opt first;
      if (reason && !reason->empty()) first = first_line_of(*reason);
      FeedRow& row = add_row(rows, e, "help_emitted", first ? kind + ": " + *first : kind);
      row.node = text_of(&e.value, "node");
      row.harness = text_of(&e.value, "harness");
      row.reason = first;
    } else if (type == "worker_silent") {
      std::string age;
      if (d->is_object())
        if (auto it = d->find("age_s"); it != d->end()) age = json_text::compact_dumps(*it, false);
      FeedRow& row = add_row(rows, e, "worker_stalled", str_or(d, "handle", "") + " silent " + age + "s");
      row.node = text_of(d, "node");
      row.harness = text_of(d, "harness");
    } else if (type == "spawn_gate_refused") {
      const std::string reason = str_or(d, "reason", "unknown");
      FeedRow& row =
          add_row(rows, e, "session_spawn_refused", "spawn refused (" + reason + "): " + str_or(d, "name", ""));
      row.reason = reason;
    } else if (type == "jiv_update_started" || type == "jiv_update_installed") {
      const bool started = type == "jiv_update_started";
      add_row(rows, e, started ? "update_started" : "update_finished",
              std::string("jiv update ") + (started ? "started" : "installed") + " (" +
                  first_chars(str_or(d, "new_rev", ""), 8) + ")");
    } else if (type == "jiv_update_failed") {
      const std::string reason = first_line_of(str_or(d, "reason", "failed"));
      FeedRow& row = add_row(rows, e, "update_finished", "jiv update failed (" + reason + ")");
      row.reason = reason;
    }
  }
}

}  // namespace

const std::vector<std::string>& graph_columns() {
  static const std::vector<std::string> columns{"id",
                                             "title",
                                             "parent",
                                             "cwd",
                                             "sessions",
                                             "created_at",
                                             "completed_at",
                                             "status",
                                             "merge_status",
                                             "pr_number",
                                             "pr_url",
                                             "source_session_id",
                                             "source_harness",
                                             "source_model",
                                             "source_effort",
                                             "source_parent_session",
                                             "source_team"};
  return columns;
}

UnorderedProjection project_unordered(std::string_view questions, const std::vector<Json>& graph_rows,
                                      const std::vector<removals::Removal>& removals, std::string_view spawns,
                                      std::string_view teams, std::string_view mux, std::string_view main_store,
                                      const std::optional<std::vector<std::string>>& node_scope) {
  UnorderedProjection out;
  Projection& p = out.projection;
  std::vector<FeedRow>& rows = p.rows;
  // About one row a line, four a node at most: a row is large, so the list is
  // not grown by doubling.
  std::size_t lines = graph_rows.size() * 4 + removals.size();
  for (std::string_view text : {questions, spawns, teams, mux, main_store})
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  rows.reserve(lines);
  // Parsing the lines is most of the work; the texts are parsed side by side.
  std::vector<Envelope> question_lines, mux_lines, spawn_lines, main_lines;
  std::uint64_t unparsable_questions = 0;
  {
    std::jthread q([&] { question_lines = read_lines(questions, &unparsable_questions); });
    std::jthread m([&] { mux_lines = read_lines(mux); });
    std::jthread s([&] { spawn_lines = read_lines(spawns); });
    main_lines = read_lines(main_store);
  }
  p.malformed_question_lines = unparsable_questions;
  question_rows(question_lines, rows, p.malformed_question_lines);
  question_lines.clear();
  graph_rows_of(graph_rows, node_scope, rows, p.graph_entries_without_id);
  removal_rows(removals, rows);
  mux_rows(mux_lines, rows);
  mux_lines.clear();
  spawn_rows(spawn_lines, rows);
  main_store_rows(main_lines, rows);
  main_lines.clear();
  const std::vector<TeamEvent> events = team_events(teams);
  // Titles and lead names are needed only where a team event names a scope.
  const TeamNames names = events.empty() ? TeamNames{} : TeamNames::of_environment();
  append_team_rows(events, names, rows);

  // One stable sort by order key, each row's key made once; the keys borrow
  // the rows' texts, which stay in place. Rows are large: they are not moved,
  // the sort orders their places.
  std::vector<OrderKey> keys;
  keys.reserve(rows.size());
  for (const FeedRow& row : rows) keys.push_back(order_key(row, time_key(row.ts)));
  std::vector<std::size_t>& order = out.order;
  order.resize(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  out.times.reserve(rows.size());
  for (std::size_t i : order) out.times.push_back(keys[i].time);
  keys.clear();

  backfill_harness(rows, graph_rows, spawn_lines);
  assign_owners(rows, order, out.times, events, graph_rows, spawn_lines, names);
  return out;
}

void set_area_and_cursor(FeedRow& row) {
  row.area = std::string(area_of(row.kind));
  row.cursor = cursor_text(row);
}

Projection project(std::string_view questions, const std::vector<Json>& graph_rows,
                   const std::vector<removals::Removal>& removals, std::string_view spawns, std::string_view teams,
                   std::string_view mux, std::string_view main_store,
                   const std::optional<std::vector<std::string>>& node_scope) {
  UnorderedProjection u =
      project_unordered(questions, graph_rows, removals, spawns, teams, mux, main_store, node_scope);
  std::vector<FeedRow>& rows = u.projection.rows;
  std::vector<std::size_t>& order = u.order;
  // Put in order in place, cycle by cycle, each row moved once, rather than
  // into a second list.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    FeedRow held = std::move(rows[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      rows[at] = std::move(rows[from]);
      order[at] = at;
      at = from;
    }
    rows[at] = std::move(held);
    order[at] = at;
  }
  for (FeedRow& row : rows) set_area_and_cursor(row);
  return std::move(u.projection);
}

}  // namespace jiv::feed

/*
 * Turns the journals, the work graph and the removals into one sorted list of feed rows. Journal
 * lines go through a `Stretch` into lean rows that remember their raw line, while graph, removal
 * and team rows are made whole and kept, with lean rows standing for them. `project_unordered`
 * sorts pointers to the lean rows and then lets the harness and owner passes write into them. A
 * whole row is put together late, by `take_row`, which makes a journal row again from its line and
 * lays the lean fields over it. The producers must therefore give the same row for a line both
 * times.
 */
#include "feed/activity/project.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/text/text.h"
#include "feed/activity/lines.h"
#include "feed/activity/owners.h"

namespace jiv::feed {

using json_text::Json;

namespace {

using Opt = std::optional<std::string>;

// The fallback covers a missing key and a value that is not a string; an empty string counts as
// present and is returned as it is.
std::string str_or(const Json* data, std::string_view key, std::string_view fallback) {
  auto v = text_of(data, key);
  return v ? std::move(*v) : std::string(fallback);
}

template <class Line>
std::string str_or(const Line& line, std::string_view key, std::string_view fallback) {
  auto v = line.text(key);
  return v ? std::move(*v) : std::string(fallback);
}

// An owner or lead text moved between a whole row and a lean one.
void move_text(std::optional<std::string>& from, std::shared_ptr<const std::string>& to) {
  // An absent text becomes a null pointer, so null and an empty string stay distinct.
  to = from ? std::make_shared<const std::string>(std::move(*from)) : nullptr;
}
void move_text(std::shared_ptr<const std::string>& from, std::optional<std::string>& to) { give_text(to, from); }

// The fields a lean row holds, moved between it and its whole row.
template <class A, class B>
void move_lean_fields(A& from, B& to) {
  // Fields not listed here, such as `actor`, `model`, `reason`, `detail` and `url`, stay behind in
  // the whole row. A field that a later pass changes on lean rows must be listed, or `take_row`
  // would return the value from before the pass.
  to.ts = std::move(from.ts);
  to.kind = std::move(from.kind);
  to.title = std::move(from.title);
  to.node = std::move(from.node);
  to.session_id = std::move(from.session_id);
  to.harness = std::move(from.harness);
  to.ref = std::move(from.ref);
  to.name = std::move(from.name);
  to.team = std::move(from.team);
  to.parent = std::move(from.parent);
  move_text(from.owner, to.owner);
  move_text(from.lead, to.lead);
  to.lead_current = from.lead_current;
}

// Where a producer of journal rows puts its row (each line gives one at most):
// a whole row made afresh for the line, kept as a lean row of `lean` when
// given, else left whole for the caller.
struct Stretch {
  // Null when a single row is being made again for `take_row`; then `next_place` and `keep` must
  // not be called.
  std::vector<LeanRow>* lean = nullptr;
  std::uint32_t source = 0;
  FeedRow row;
  bool made = false;
  // Starts from an empty row, so nothing carries over from the line before. The reference stays
  // good until the next `add`, which overwrites the same row, and until `keep`, which moves its
  // lean fields out.
  FeedRow& add() {
    row = FeedRow{};
    made = true;
    return row;
  }
  /// The place the line's row takes in `lean`.
  std::size_t next_place() const { return lean->size(); }
  /// Keeps the row the line `text` gave, if any, as a lean row.
  void keep(std::string_view text) {
    // A line that gave no row leaves `made` false and adds nothing. Clearing the flag matters
    // because the `Stretch` is used again for the next line, which would otherwise repeat this
    // row.
    if (!made) return;
    made = false;
    LeanRow& l = lean->emplace_back();
    move_lean_fields(row, l);
    // The raw line and the source number are all that `take_row` has for making the fields a lean
    // row lacks.
    l.line = text;
    l.source = source;
  }
};

// A new row of a journal line, made in place (a row is large): the line's
// `ts`, the kind and the title.
template <class Line>
FeedRow& add_row(Stretch& out, const Line& e, std::string kind, std::string title) {
  // Reads the line's time without a check, so callers must have passed the line through `usable`
  // first.
  FeedRow& row = out.add();
  row.ts = std::string(*e.ts());
  row.kind = std::move(kind);
  row.title = std::move(title);
  return row;
}

// A line a producer may use: it parsed, has a `data` key and a text `ts`.
template <class Line>
bool usable(const Line& e) {
  return e.ts() && e.type() && e.has_data();
}

std::string first_line_of(const std::string& s) { return std::string(one_line(s)); }

// The decider or closer goes to the session when it is a session handle, else to the actor.
void route_party(FeedRow& row, Opt party) {
  // Sets one of the two fields at most and leaves both alone when no party is given.
  if (!party) return;
  if (is_session_handle(*party))
    row.session_id = std::move(party);
  else
    row.actor = std::move(party);
}

// ---- questions ------------------------------------------------------------------

// The questions journal's rows. A decision or closing names its question's
// node, which any `operator_question` line of the journal may give (the last
// one of an id deciding), so those rows get their node once every line is read.
class QuestionRows {
 public:
  QuestionRows(Stretch& out, std::uint64_t& malformed) : out_(out), malformed_(malformed) {}

  template <class Line>
  void take(const Line& e) {
    // Done before the usability check, so a question line without a text `ts` still names its node
    // even though it is counted as malformed. The assignment replaces an earlier entry, even with
    // nothing: if the last line of an id has no `node`, its decisions get none.
    if (e.type() == std::optional<std::string_view>("operator_question") && e.has_data())
      if (auto id = e.text("question_id")) node_of_[std::move(*id)] = e.text("node");
    if (!usable(e)) {
      ++malformed_;
      return;
    }
    const std::string_view type = *e.type();
    if (type == "operator_question") {
      FeedRow& row = add_row(out_, e, "question_asked", first_line_of(str_or(e, "question", "")));
      row.node = e.text("node");
      row.session_id = e.text("session_id");
      row.actor = e.text("asker");
      row.ref = e.text("question_id");
    } else if (type == "operator_decision") {
      // Subject "Port" and decision "use 80" give "Port: use 80"; without a subject the decision
      // stands alone, with no leading colon.
      const std::string subject = str_or(e, "subject", "");
      const std::string decision = str_or(e, "decision", "");
      FeedRow& row = add_row(out_, e, "decision_recorded",
                             first_line_of(subject.empty() ? decision : subject + ": " + decision));
      // Has to run before the line's row is kept, because it notes the current size of the lean
      // list as the place the row is about to take.
      asked(e.text("question_id"));
      route_party(row, e.text("decided_by"));
      row.ref = e.text("decision_id");
    } else if (type == "operator_question_closed") {
      FeedRow& row = add_row(out_, e, "question_closed", first_line_of(str_or(e, "answer", "")));
      auto id = e.text("question_id");
      // Called before `id` is moved into `row.ref` below; after the move the question would be
      // lost.
      asked(id);
      route_party(row, e.text("closed_by"));
      row.ref = std::move(id);
    } else if (type == "day_boundary") {
      FeedRow& row = add_row(out_, e, "day_boundary", "day " + str_or(e, "kind", ""));
      row.ref = e.text("boundary_id");
    } else {
      // In this journal an unknown type counts as malformed, whereas the other producers pass over
      // types they do not know.
      ++malformed_;
    }
  }

  /// Names the nodes of the decisions and closings, once every line is read.
  void finish() {
    for (auto& [row, id] : pending_)
      if (auto it = node_of_.find(id); it != node_of_.end()) (*out_.lean)[row].node = it->second;
  }

 private:
  // When a row is made again there is no lean list and nothing is noted: the lean row already has
  // its node from `finish`, and `take_row` carries it over. Places are stored as indexes, which
  // stay right even if the list grows.
  void asked(const Opt& id) {
    if (id && out_.lean) pending_.emplace_back(out_.next_place(), *id);
  }

  Stretch& out_;
  std::uint64_t& malformed_;
  std::unordered_map<std::string, Opt> node_of_;
  std::vector<std::pair<std::size_t, std::string>> pending_;  ///< lean rows and the question each names
};

// ---- the work graph ---------------------------------------------------------------

void graph_rows_of(const std::vector<Json>& graph, const std::optional<std::vector<std::string>>& scope,
                   std::vector<FeedRow>& rows, std::uint64_t& without_id) {
  // A node gives up to one created row, a row for each started execute session and for each ship
  // session with a PR, and one end row. An absent scope admits all nodes, an empty one admits
  // none. Nodes without a text id are counted before the scope is looked at.
  for (const Json& node : graph) {
    auto id = text_of(&node, "id");
    if (!id) {
      ++without_id;
      continue;
    }
    if (scope && std::find(scope->begin(), scope->end(), *id) == scope->end()) continue;
    // The id stands in for a missing title and also for a missing PR link, so a title such as "PR
    // 7 merged - n1" is possible.
    const std::string title_or_id = str_or(&node, "title", *id);
    const std::string url = str_or(&node, "pr_url", *id);
    const auto pr = node.find("pr_number");
    const bool has_pr = pr != node.end();
    // The reference leads into `rows`, and the next call may reallocate that vector, so each row
    // must be filled in before another is started.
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
      // A source session that is not a session handle is left out rather than stored in
      // `session_id`.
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
        // A session without a start time gives no row and cannot be the latest one either.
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
        // A ship session on a node without `pr_number` falls through without a row, yet it still
        // competes below for the latest session.
        if (phase == "ship" && has_pr) {
          // Written out as JSON because the value need not be a number here; the merged row
          // further down is stricter and takes integers alone.
          const std::string number = json_text::compact_dumps(*pr, false);
          FeedRow& row = session_row("node_shipped", "PR " + number + " - " + url);
          row.ref = number;
          row.url = url;
        } else if (phase == "execute") {
          session_row("node_started", title_or_id);
        }
        if (phase == "ship" || phase == "execute") {
          const TimeKey k = time_key(*started);
          // Written as "not less" so that an equal key replaces the one held. With two sessions
          // started at 10:00, the second in the list gives the end row its session and harness.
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
      // Guards the int64 read below. An unsigned 9223372036854775808 is an integer but does not
      // fit, so such a node ends as a plain `node_ended` row instead.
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
        // Also reached by a merged node whose PR number is missing or not a fitting integer. The
        // title is then the node's status, or "done" without one.
        end = &base(std::move(*completed), "node_ended", str_or(&node, "status", "done"));
      }
      FeedRow& row = *end;
      // Both stay empty when no execute or ship session had a start time.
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
    // An empty `removed_by` leaves the actor absent instead of setting it to an empty text.
    if (!r.removed_by.empty()) row.actor = r.removed_by;
    row.harness = r.harness;
    row.session_id = r.session_id;
    row.node = r.node;
    row.reason = r.basis;
    row.team = r.team;
    row.model = r.model;
    // The detail is written only for removals with a receipt. With resume "r", cwd "/w" and an
    // empty trigger it reads "resume: r - cwd /w - trigger unknown".
    if (r.receipt) {
      const std::string trigger = r.removal_trigger && !r.removal_trigger->empty() ? *r.removal_trigger : "unknown";
      row.detail = "resume: " + r.resume.value_or("") + " - cwd " + r.cwd.value_or("") + " - trigger " + trigger;
    }
  }
}

template <class Line>
void mux_row(const Line& e, Stretch& rows) {
  {
    // An unusable line is dropped without being counted; the malformed counter belongs to the
    // questions journal.
    if (!usable(e)) return;
    const Line& d = e;
    const std::string_view type = *e.type();
    if (type == "pane_closed") {
      // With name "w", pane 3 and reason "exit" the title is "pane w (3) closed: exit"; without a
      // name it is "pane 3 closed: exit". A pane that cannot be read leaves an empty text here,
      // while the shell row below shows 0.
      const std::string name = str_or(d, "name", "");
      const std::string pane = d.non_negative("pane").value_or("");
      const std::string reason = str_or(d, "reason", "no reason recorded");
      FeedRow& row = add_row(
          rows, e, "pane_closed",
          name.empty() ? "pane " + pane + " closed: " + reason : "pane " + name + " (" + pane + ") closed: " + reason);
      row.session_id = d.text("harness_session");
      row.harness = d.text("harness");
      row.reason = reason;
    } else if (type == "server_stopped") {
      add_row(rows, e, "server_stopped", "mux server stopped: " + str_or(d, "cause", "unknown"));
    } else if (type == "daemon_started") {
      // The row's kind differs from the line's type: a daemon start is shown as a restart.
      add_row(rows, e, "daemon_restarted",
              "daemon " + str_or(d, "version", "") + " pid " + d.non_negative("pid").value_or("0"));
    } else if (type == "composer_shell_ran") {
      add_row(rows, e, "composer_shell_ran",
              "shell in " + str_or(d, "cwd", "") + ": " + str_or(d, "line", "") + " (pane " +
                  d.non_negative("pane").value_or("0") + ")");
    } else if (type == "composer_shell_refused") {
      const std::string reason = str_or(d, "reason", "no reason recorded");
      FeedRow& row = add_row(rows, e, "composer_shell_refused", "shell refused: " + reason);
      row.reason = reason;
    }
  }
}

template <class Line>
void spawn_row(const Line& e, Stretch& rows) {
  {
    if (!usable(e)) return;
    const Line& d = e;
    if (*e.type() == "agent_spawn_refused") {
      FeedRow& row =
          add_row(rows, e, "session_spawn_refused", "spawn refused: " + str_or(d, "reason", "unknown reason"));
      row.harness = d.text("harness");
    } else if (*e.type() == "agent_spawned") {
      auto name = d.text("name");
      // A spawn line without a name gives no row at all. Its session may still be gathered
      // separately by `project_unordered` for the later passes.
      if (!name) return;
      FeedRow& row =
          add_row(rows, e, "session_spawned", *name + " spawned (" + str_or(d, "substrate", "unknown") + ")");
      row.node = d.text("node");
      // Other session texts are left out of the row, so `session_id` holds a session handle or
      // nothing here.
      if (auto sid = d.text("harness_session_id"); sid && is_session_handle(*sid)) row.session_id = std::move(sid);
      row.harness = d.text("harness");
      // The provider is used only when the harness is absent. If both are absent, the harness pass
      // may still fill the field from the graph, given a session.
      if (!row.harness) row.harness = d.text("provider");
      row.model = d.text("model");
      row.parent = d.text("spawned_by_session");
    }
  }
}

// Counts code points, not bytes, so a multibyte character is not cut in half.
std::string first_chars(const std::string& s, std::size_t n) { return std::string(text::first_code_points(s, n)); }

template <class Line>
void main_store_row(const Line& e, Stretch& rows) {
  {
    if (!usable(e)) return;
    const Line& d = e;
    const std::string_view type = *e.type();
    if (type == "blocked") {
      const std::string kind = str_or(d, "kind", "");
      auto reason = d.text("reason");
      Opt first;
      // Only the first line of the reason is kept, for the title and for `reason` alike: kind
      // "auth" with a two-line reason "no key" and "retry" gives "auth: no key". An empty reason
      // counts as absent, and the title is then the kind alone.
      if (reason && !reason->empty()) first = first_line_of(*reason);
      FeedRow& row = add_row(rows, e, "help_emitted", first ? kind + ": " + *first : kind);
      // For this type the node and harness are read from the top level of the line, not from
      // `data` as in the types below.
      row.node = e.top_text("node");
      row.harness = e.top_text("harness");
      row.reason = first;
    } else if (type == "worker_silent") {
      // Takes the value in its JSON form, so a number works without being a string; an absent age
      // leaves just "s" after the space.
      const std::string age = d.dumped("age_s").value_or("");
      FeedRow& row = add_row(rows, e, "worker_stalled", str_or(d, "handle", "") + " silent " + age + "s");
      row.node = d.text("node");
      row.harness = d.text("harness");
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
      // A failure shares the kind `update_finished` with an installed update; the title and the
      // `reason` field tell them apart.
      FeedRow& row = add_row(rows, e, "update_finished", "jiv update failed (" + reason + ")");
      row.reason = reason;
    }
  }
}

}  // namespace

// Holds the top-level node keys that `graph_rows_of` reads, plus `parent`, which that function
// does not touch. A key newly read there belongs in this list too.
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

// The key holds views into the row, so the row must stay in place with these texts unchanged while
// the key is in use. An absent field and an empty one give the same key.
OrderKey order_key(const LeanRow& row, TimeKey time) {
  const auto text = [](const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); };
  return OrderKey{time, row.kind, text(row.node), text(row.session_id), text(row.ref), row.title};
}

namespace {

// The journals in the projection's order; a lean row's `source` names one, or
// is `kKept` plus the place of a kept row.
enum Journal : std::uint32_t { kQuestions, kMux, kSpawns, kMainStore, kJournals };
// Sources 0 to 3 name the journals and higher ones name kept rows: with four journals, source 6 is
// `kept[2]`. A new journal must go before `kJournals`, which moves this boundary with it.
constexpr std::uint32_t kKept = kJournals;

// Reads one journal into lean rows.
template <class Take>
void lean_rows_of(std::string_view text, std::uint32_t journal, std::vector<LeanRow>& lean,
                  std::uint64_t* unparsable, Take take) {
  Stretch stretch;
  stretch.lean = &lean;
  stretch.source = journal;
  each_line(text, unparsable, [&](const auto& line, std::string_view raw) {
    take(line, stretch);
    stretch.keep(raw);
  });
}

// The whole row a journal line gives, made again.
FeedRow journal_row(std::uint32_t journal, std::string_view line) {
  // No lean list is set, so the row stays whole in `stretch.row`. The separate counter keeps a
  // second reading of a question line out of the projection's malformed count.
  Stretch stretch;
  std::uint64_t ignored = 0;
  QuestionRows question(stretch, ignored);
  each_line(line, nullptr, [&](const auto& e) {
    switch (journal) {
      case kQuestions: question.take(e); break;
      case kMux: mux_row(e, stretch); break;
      case kSpawns: spawn_row(e, stretch); break;
      default: main_store_row(e, stretch); break;
    }
  });
  return std::move(stretch.row);
}

}  // namespace

FeedRow UnorderedProjection::take_row(std::size_t k) {
  // The lean fields, and for kept rows the whole row, are moved out, so each place can be taken
  // once only.
  LeanRow& lean = *order[k];
  FeedRow row = lean.source < kKept ? journal_row(lean.source, lean.line) : std::move(kept[lean.source - kKept]);
  // Laid over last, so the harness, owner, lead and question node that were filled in after the
  // line was read replace what the line alone gives.
  move_lean_fields(lean, row);
  return row;
}

UnorderedProjection project_unordered(std::string_view questions, const std::vector<Json>& graph_rows,
                                      const std::vector<removals::Removal>& removals, std::string_view spawns,
                                      std::string_view teams, std::string_view mux, std::string_view main_store,
                                      const std::optional<std::vector<std::string>>& node_scope) {
  UnorderedProjection out;
  // Counts one more than the newlines, since the last line may lack one: "a\nb" has one newline
  // and gets room for two rows.
  const auto room = [](std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  };
  // Lean rows for each journal, then one list for the graph's, the removals'
  // and the team rows, each list in the order of its text; each journal list
  // has room for a row a line.
  const std::array<std::string_view, kJournals> journals{questions, mux, spawns, main_store};
  // One list more than there are journals; the last takes the lean rows of the kept ones.
  out.parts.resize(journals.size() + 1);
  for (std::size_t j = 0; j < journals.size(); ++j) out.parts[j].reserve(room(journals[j]));

  {
    // This journal is not read through `lean_rows_of`, because its `QuestionRows` must live across
    // all lines and be finished after the last.
    Stretch stretch;
    stretch.lean = &out.parts[kQuestions];
    stretch.source = kQuestions;
    QuestionRows question(stretch, out.malformed_question_lines);
    each_line(questions, &out.malformed_question_lines, [&](const auto& line, std::string_view raw) {
      question.take(line);
      stretch.keep(raw);
    });
    // Must come before the keys are made, as the node is part of the order key; a node filled in
    // later would leave the row sorted in the wrong place.
    question.finish();
  }
  lean_rows_of(mux, kMux, out.parts[kMux], nullptr, [](const auto& line, Stretch& s) { mux_row(line, s); });
  std::vector<SpawnedSession> spawned;
  lean_rows_of(spawns, kSpawns, out.parts[kSpawns], nullptr, [&](const auto& line, Stretch& s) {
    spawn_row(line, s);
    // Gathers the sessions in the same reading that makes the rows, whether or not the line gave a
    // row.
    if (auto session = spawned_session(line)) spawned.push_back(std::move(*session));
  });
  lean_rows_of(main_store, kMainStore, out.parts[kMainStore], nullptr,
               [](const auto& line, Stretch& s) { main_store_row(line, s); });
  std::vector<FeedRow>& kept = out.kept;
  // The four rows per node are an estimate, not a limit; a node with many sessions gives more and
  // the vector grows.
  kept.reserve(graph_rows.size() * 4 + removals.size() + room(teams));
  graph_rows_of(graph_rows, node_scope, kept, out.graph_entries_without_id);
  removal_rows(removals, kept);
  const std::vector<TeamEvent> events = team_events(teams);
  // Titles and lead names are needed only where a team event names a scope.
  const TeamNames names = events.empty() ? TeamNames{} : TeamNames::of_environment();
  append_team_rows(events, names, kept);
  std::vector<LeanRow>& rest = out.parts.back();
  rest.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    LeanRow& l = rest.emplace_back();
    // From here on the kept rows lack these fields until `take_row` moves them back. The source
    // number is a place in `kept`, so that list must not be reordered or shortened afterwards.
    move_lean_fields(kept[i], l);
    l.source = kKept + static_cast<std::uint32_t>(i);
  }

  // One stable sort by order key, each row's key made once; the keys borrow
  // the rows' texts, which stay in place, and the sort orders their places.
  // The rows come to the sort in the order the sources are listed in; the
  // graph's, the removals' and the team rows cannot tie in key with a
  // journal's, so their place among them is free.
  std::size_t total = 0;
  for (const auto& part : out.parts) total += part.size();
  // Points into the lists of `out.parts`, so no row may be added to them from here on. Returning
  // `out` keeps the pointers good, since moving a vector leaves its elements where they are.
  std::vector<LeanRow*> made;
  made.reserve(total);
  std::vector<OrderKey> keys;
  keys.reserve(total);
  for (auto& part : out.parts)
    for (LeanRow& row : part) {
      made.push_back(&row);
      keys.push_back(order_key(row, time_key(row.ts)));
    }
  // Places are sorted instead of rows or keys, so one order can be applied to both `made` and
  // `keys` and the times stay in step with the row pointers.
  std::vector<std::size_t> order(total);
  for (std::size_t i = 0; i < total; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  out.order.reserve(total);
  out.times.reserve(total);
  for (std::size_t i : order) {
    out.order.push_back(made[i]);
    out.times.push_back(keys[i].time);
  }
  keys.clear();

  // Both passes write into the lean rows through `out.order`. They need the sorted order and the
  // matching times, so they come after the sort and before any row is taken.
  backfill_harness<LeanRow>(out.order, graph_rows, spawned);
  assign_owners<LeanRow>(out.order, out.times, events, graph_rows, spawned, names);
  return out;
}

// Meant for a row that is already whole, since the cursor is worked out from the row's contents as
// they stand.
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
  Projection p;
  p.malformed_question_lines = u.malformed_question_lines;
  p.graph_entries_without_id = u.graph_entries_without_id;
  p.rows.reserve(u.order.size());
  for (std::size_t k = 0; k < u.order.size(); ++k) {
    // The places are taken in ascending order, once each, so the rows come out sorted. Area and
    // cursor are set only afterwards, when the lean fields are back in the row.
    p.rows.push_back(u.take_row(k));
    set_area_and_cursor(p.rows.back());
  }
  return p;
}

}  // namespace jiv::feed

/*
 * Turns the collected results of a reconcile pass into operator text or one JSON object, prints it
 * and yields the exit status. Both forms start from derive, which merges the close result and the
 * dry-run preview into sorted lists without repeats, so text and JSON agree on which nodes were
 * healed, contained, released, carried or moved. render_human and report_object build their result
 * without printing; report_leg prints it and, in JSON mode, then journals a control-plane tick.
 * The exit status rests on the sweep alone: held nodes and promise warnings are reported but do
 * not raise it.
 */
#include "backlog/reconcile/report.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "backlog/supersession/supersession.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "config/agents_config/agents_config.h"
#include "loops/runtime/journal.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/env/env.h"

namespace jiv::backlog::reconcile {

namespace {

// Outside text (URLs, error texts, held details) reaches the operator's
// terminal; its control characters are shown, never obeyed.
std::string vis(std::string_view s) { return text::visible_controls(s); }

// The separator goes in once the output has text, so there is none at the end, and an empty first
// item adds none either. An empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Order is by bytes, not by number: ab-10 comes before ab-2. The parameter is a copy, so the
// caller's list keeps its own order and repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::set<std::string> set(items.begin(), items.end());
  return {set.begin(), set.end()};
}

// The fallback covers a value that is not an object, a missing key and a member that is not a
// string; a JSON number is not converted to text.
std::string str_or(const Json& obj, const char* key, const char* fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// An absent value becomes JSON null, so the key stays in the report and readers can tell null from
// an empty string.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Returns a view into the caller's text, which must outlive it. A carriage return is dropped only
// when a newline followed it: "first\r\nsecond" gives "first", while a lone "first\r" keeps it for
// vis to show.
std::string_view first_line(std::string_view detail) {
  auto nl = detail.find('\n');
  if (nl == std::string_view::npos) return detail;
  auto line = detail.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// An unknown kind is its own label, so a new kind still gets a readable group header in the held
// block. The strings compared here must match those in summarize_promise_held and report_object.
std::string held_label(const std::string& kind) {
  if (kind == "promise_unmet") return "merged PR, unmet plan promise";
  if (kind == "promise_unknown") return "ship count unconfirmed, retryable read failure";
  if (kind == "reopen_held") return "deliberate reopen postdates the merge";
  return kind;
}

// The four string lists and the moves are sorted and free of repeats once derive returns. The
// receipts and errors keep the order and repeats of the close result, and stay empty without one.
struct Derived {
  std::vector<std::string> healed, contained, released, carried;
  Reparents reparented;
  std::vector<Json> edge_receipts, contained_errors;
};

// A close result is what really happened, so it takes precedence over the preview. With both
// present, the preview adds only its epics; with the preview alone, it supplies the contained,
// released, moved and carried nodes as well. With neither, everything stays empty.
Derived derive(const ReportInputs& in) {
  Derived d;
  // Sets take the epics and moves because an epic can come from both sources and must be counted
  // once.
  std::set<std::string> healed;
  std::set<std::pair<std::string, std::optional<std::string>>> moves;
  std::vector<std::string> contained, released, carried;
  if (in.close_result) {
    const auto& c = *in.close_result;
    healed.insert(c.parents_closed.begin(), c.parents_closed.end());
    contained = c.contained_closed;
    released = c.contained_released;
    carried = c.sessions_stamped;
    moves.insert(c.reparented.begin(), c.reparented.end());
    d.edge_receipts = c.edge_receipts;
    d.contained_errors = c.contained_errors;
  }
  if (in.preview) {
    // Guards against mixing simulated containment into real results: once a close result exists,
    // the preview's contained, released, reparent and carried entries are ignored.
    const bool from_preview = !in.close_result;
    for (const auto& row : in.preview->rows) {
      if (!row.is_object()) continue;
      auto kind = row.find("kind");
      auto id = row.find("id");
      // A row without a string kind and a string id is skipped, which also makes the two string
      // references below valid.
      if (kind == row.end() || !kind->is_string() || id == row.end() || !id->is_string()) continue;
      const auto& k = kind->get_ref<const std::string&>();
      const auto& i = id->get_ref<const std::string&>();
      // Stands before the from_preview check on purpose, so previewed epics count even beside a
      // close result.
      if (k == "epic") healed.insert(i);
      if (!from_preview) continue;
      if (k == "contained") contained.push_back(i);
      if (k == "contained_released") released.push_back(i);
      if (k == "reparent") {
        auto p = row.find("parent");
        // A null, missing or non-string parent means the node ends up with no parent. The set is
        // keyed on the whole pair, so one id with two different parents stays as two moves.
        moves.emplace(i, p != row.end() && p->is_string() ? std::optional<std::string>(p->get<std::string>())
                                                          : std::nullopt);
      }
    }
    if (from_preview) carried = in.preview->carried;
  }
  d.healed = {healed.begin(), healed.end()};
  d.contained = sorted_unique(contained);
  d.released = sorted_unique(released);
  d.carried = sorted_unique(carried);
  d.reparented = {moves.begin(), moves.end()};
  return d;
}

// Zero stands for a member that i64_member cannot give as an integer, so a revert_pr of 1.5 prints
// as "PR #0".
std::int64_t i64_or_zero(const Json& obj, const char* key) { return json_text::i64_member(obj, key).value_or(0); }

// A held entry is ordered id, detail, kind. The reason carries the full detail with its line
// breaks, whereas the human block shows just the first line. No match gives an empty array, not
// null.
Json held_of_kind(const std::vector<Held>& held, const char* kind) {
  Json out = Json::array();
  for (const auto& [id, detail, k] : held)
    if (k == kind) out.push_back(Json{{"node_id", id}, {"reason", detail}});
  return out;
}

}  // namespace

// Both modes take their status from here, so the exit code does not depend on the output format.
int report_status(const Sweep& sweep) {
  return sweep.failures.empty() && sweep.supersession_evidence_failures.empty() ? 0 : 4;
}

// The kind strings written here are the ones derive reads back, so a change to one needs the same
// change in the other. Rows come out as epics, contained, released, then reparents, each group
// sorted on its own.
std::vector<Json> preview_rows(const std::vector<std::string>& epics, const std::vector<std::string>& contained,
                               const std::vector<std::string>& released, const Reparents& reparented) {
  std::vector<Json> rows;
  for (const auto& id : sorted_unique(epics)) rows.push_back(Json{{"kind", "epic"}, {"id", id}});
  for (const auto& id : sorted_unique(contained)) rows.push_back(Json{{"kind", "contained"}, {"id", id}});
  for (const auto& id : sorted_unique(released)) rows.push_back(Json{{"kind", "contained_released"}, {"id", id}});
  // std::optional orders an absent parent before any present one.
  std::set<std::pair<std::string, std::optional<std::string>>> moves(reparented.begin(), reparented.end());
  // A missing parent is written as null, which derive turns back into an absent one.
  for (const auto& [id, parent] : moves)
    rows.push_back(Json{{"kind", "reparent"}, {"id", id}, {"parent", opt_json(parent)}});
  return rows;
}

// An empty prefix picks the past tense, any other the "re-parent" form, and the prefix must bring
// its own trailing space. Two moves with "Would " give "Would re-parent 2 stranded child(ren)
// under terminal parents: a -> b, c -> (none)". The count is the number of moves passed in, so
// callers remove repeats first.
std::string reparent_receipt_line(const Reparents& moves, const std::string& prefix) {
  std::vector<std::string> entries;
  for (const auto& [id, parent] : moves) entries.push_back(id + " -> " + parent.value_or("(none)"));
  return prefix + (prefix.empty() ? "re-parented " : "re-parent ") + std::to_string(moves.size()) +
         " stranded child(ren) under terminal parents: " + join_lines(entries);
}

// Builds the block group by group, keeping the input order inside a group. The result is one
// string with inner newlines and none at the end, since the printer adds that.
std::optional<std::string> summarize_promise_held(const std::vector<Held>& held, bool dry_run) {
  if (held.empty()) return std::nullopt;
  const std::string verb = dry_run ? "Holding" : "Held";
  // These three kinds come first in this fixed order, whatever the order of the input; the loop
  // below appends other kinds as they are first met, once each, so no held node is left out.
  std::vector<std::string> kinds{"promise_unmet", "promise_unknown", "reopen_held"};
  for (const auto& h : held)
    if (std::find(kinds.begin(), kinds.end(), std::get<2>(h)) == kinds.end()) kinds.push_back(std::get<2>(h));
  std::vector<std::string> lines;
  for (const auto& kind : kinds) {
    std::vector<std::string> group;
    // Details can span several lines; taking just the first keeps one line per node.
    for (const auto& [id, detail, k] : held)
      if (k == kind) group.push_back("  " + vis(id) + ": " + vis(first_line(detail)));
    // A known kind with no nodes would otherwise print a header counting 0.
    if (group.empty()) continue;
    lines.push_back(verb + " " + std::to_string(group.size()) + " node(s) open (" + vis(held_label(kind)) + "):");
    lines.insert(lines.end(), group.begin(), group.end());
  }
  return join_lines(lines, "\n");
}

// Splits the report in two: actions and plans go to out, problems and held nodes to err. The
// dry_run flag changes the wording from "Closed" to "Would close" and so on, while the order of
// the sections stays the same.
Rendered render_human(const ReportInputs& in) {
  Rendered r;
  r.status = report_status(in.sweep);
  const Derived d = derive(in);
  const auto& s = in.sweep;
  const auto& o = in.outcomes;
  // Lists what counts as drift worth showing. Re-parented children, waiting epics, bound closures
  // and advisories do not count, so a pass with nothing else says it is in sync although
  // report_object still carries them. A new section that must be seen on its own has to be added
  // here.
  const bool in_sync = s.candidates.empty() && s.failures.empty() && s.strandable_epics.empty() &&
                       s.strandable_contained.empty() && d.healed.empty() && d.contained.empty() &&
                       d.released.empty() && d.carried.empty() && in.held.empty() && in.promise_warnings.empty() &&
                       o.reverted.empty() && in.closure_claims.empty() && s.supersession_evidence_failures.empty() &&
                       o.reclaimed.empty() && d.edge_receipts.empty();
  if (in_sync) {
    r.out.push_back("No merged-PR drift found. Backlog is in sync.");
    // Agrees with report_status, since both lists that lead to 4 are empty on this path.
    r.status = 0;
    return r;
  }
  auto& out = r.out;
  // Turns true once a closed node has been printed. The contained line below then says "Also
  // closed" and "those PRs", words that need such a line above them to refer to.
  bool listed_closed = false;
  if (in.dry_run) {
    if (!s.candidates.empty()) {
      out.push_back("Would close " + std::to_string(s.candidates.size()) + " node(s) (dry-run, nothing mutated):");
      for (const auto& c : s.candidates) {
        // A candidate without a URL leaves two blanks after "MERGED"; they are trimmed so the line
        // ends at "PR #3 MERGED".
        std::string line = "  " + vis(c.node_id) + "  PR #" + std::to_string(c.pr_number) + " MERGED  " +
                           vis(c.pr_url.value_or(""));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        out.push_back(line);
      }
    }
  } else if (!s.candidates.empty() || !in.closed_rows.empty()) {
    // Counts the rows really closed, not the candidates, so one candidate that was not closed
    // gives "Closed 0 node(s):" with nothing under it.
    out.push_back("Closed " + std::to_string(in.closed_rows.size()) + " node(s):");
    for (const auto& row : in.closed_rows) {
      // The checks run left to right and the order matters: indexing a const JSON object needs the
      // key to exist, and get<bool> needs a boolean.
      bool stamped = row.is_object() && row.contains("plan_stamped") && row["plan_stamped"].is_boolean() &&
                     row["plan_stamped"].get<bool>();
      out.push_back("  " + vis(str_or(row, "node_id", "?")) + "  PR #" + std::to_string(i64_or_zero(row, "pr_number")) +
                    (stamped ? " (plan stamped)" : ""));
      listed_closed = true;
    }
    if (listed_closed) {
      // Reached only when a closed node was listed. Without a known directory, a placeholder is
      // printed in place of the path.
      auto dir = retro_pending_dir();
      out.push_back("Retro sentinels written under " + (dir ? dir->string() : std::string("(state root)")));
    }
  }
  // In a dry run the candidates decide the wording, as nothing has been closed yet; in a real pass
  // listed_closed does.
  const std::string n_contained = std::to_string(d.contained.size());
  if (!d.contained.empty()) {
    if (in.dry_run)
      out.push_back("Would close " + n_contained + " contained node(s) shipped inside " +
                    (s.candidates.empty() ? "already-merged delivery units" : "those PRs") + ": " + join_lines(d.contained));
    else
      out.push_back(std::string(listed_closed ? "Also closed " : "Closed ") + n_contained +
                    " contained node(s) shipped inside " +
                    (listed_closed ? "those PRs" : "already-merged delivery units") +
                    " (cost stays on the delivery unit): " + join_lines(d.contained));
  }
  if (!d.released.empty()) {
    const std::string n = std::to_string(d.released.size());
    out.push_back(in.dry_run ? "Would release " + n + " contained node(s) without matching PR evidence: " +
                                   join_lines(d.released)
                             : "Released containment on " + n +
                                   " contained node(s) without matching PR evidence (node stays open): " +
                                   join_lines(d.released));
  }
  // Left out of the dry-run text; the JSON report carries these nodes under carried_stamped in
  // both cases.
  if (!in.dry_run && !d.carried.empty())
    out.push_back("Recorded the shipping session on " + std::to_string(d.carried.size()) +
                  " node(s) carried in another node's PR: " + join_lines(d.carried));
  if (!d.healed.empty()) {
    const std::string n = std::to_string(d.healed.size());
    out.push_back(in.dry_run ? "Would self-heal " + n + " container epic(s): " + join_lines(d.healed)
                             : "Auto-closed " + n + " container epic(s) (all children complete): " + join_lines(d.healed));
  }
  // This prefix also selects the tense inside the helper, so it must be empty for a real pass.
  if (!d.reparented.empty()) out.push_back(reparent_receipt_line(d.reparented, in.dry_run ? "Would " : ""));
  for (const auto& [node, from, to] : o.reclaimed)
    out.push_back((in.dry_run ? "Would reclaim " : "reclaimed ") + node + ": " + from + " -> " + to);
  if (!d.edge_receipts.empty()) out.push_back(supersession::summarize_edge_settlement(d.edge_receipts));
  if (!o.reverted.empty()) {
    out.push_back(std::string(in.dry_run ? "Would stamp " : "Stamped ") + std::to_string(o.reverted.size()) +
                  " node(s) reverted:");
    for (const auto& v : o.reverted)
      out.push_back("  " + vis(str_or(v, "node_id", "?")) + "  revert PR #" +
                    std::to_string(i64_or_zero(v, "revert_pr")));
  }

  // These lines are printed after all of out, on stderr, so a caller that reads stdout does not
  // see them.
  auto& err = r.err;
  // The whole block is a single entry with inner newlines, so the size of err is not its number of
  // printed lines.
  if (auto block = summarize_promise_held(in.held, in.dry_run)) err.push_back(*block);
  if (!in.promise_warnings.empty()) {
    err.push_back("Promise ship-count warnings:");
    for (const auto& w : in.promise_warnings)
      err.push_back("  " + vis(str_or(w, "node_id", "?")) + ": " + vis(str_or(w, "warning", "")));
  }
  if (!s.supersession_evidence_failures.empty()) {
    err.push_back("Supersession evidence reads failed:");
    // pr_number is read as a string here, unlike the integer in the closed rows. The remedy shares
    // the entry and its indented line appears even when empty, whereas a sweep failure below gets
    // a remedy line only if it has one.
    for (const auto& f : s.supersession_evidence_failures)
      err.push_back("  " + vis(str_or(f, "successor", "?")) + " PR #" + vis(str_or(f, "pr_number", "?")) + ": " +
                    vis(str_or(f, "error", "")) + "\n    " + vis(str_or(f, "remedy", "")));
  }
  if (!s.failures.empty()) {
    err.push_back(std::to_string(s.failures.size()) + " node(s) could not be resolved:");
    for (const auto& f : s.failures) {
      err.push_back("  " + vis(f.node_id) + "  PR #" + std::to_string(f.pr_number) + ": " + vis(f.error.value_or("")));
      if (f.remedy) err.push_back("    " + vis(*f.remedy));
    }
  }
  return r;
}

// Writes the same keys whatever the pass did: empty lists stay as arrays and absent optional
// strings become null. Text goes in as it came, without the vis step, because that is meant for a
// terminal.
Json report_object(const ReportInputs& in) {
  const Derived d = derive(in);
  const auto& s = in.sweep;
  const auto& o = in.outcomes;
  Json obj = Json::object();
  obj["dry_run"] = in.dry_run;
  obj["closure_claims"] = in.closure_claims;
  obj["closure_bound"] = in.closure_bound;
  obj["closure_refused"] = opt_json(in.closure_refused);
  obj["open_pr_bound"] = Json(in.open_pr_bound);
  obj["open_binding_advisories"] = in.open_binding_advisories;
  obj["supersession_unverified"] = Json(in.supersession_unverified);
  obj["blocked_by_settlement"] = Json(d.edge_receipts);
  obj["epics_waiting"] = Json(o.epics_waiting);
  Json candidates = Json::array();
  for (const auto& c : s.candidates)
    candidates.push_back(Json{{"node_id", c.node_id},
                              {"pr_number", c.pr_number},
                              {"pr_url", opt_json(c.pr_url)},
                              {"plan_path", opt_json(c.plan_path)},
                              {"merge_sha", opt_json(c.merge_sha)}});
  obj["candidates"] = candidates;
  obj["closed"] = Json(in.closed_rows);
  // This and the reparented, contained and carried keys come from derive, so in a dry run they
  // hold what would happen; dry_run tells the two apart.
  obj["healed_epics"] = d.healed;
  Json moves = Json::array();
  for (const auto& [id, parent] : d.reparented) moves.push_back(Json{{"node_id", id}, {"parent", opt_json(parent)}});
  obj["reparented"] = moves;
  Json reclaimed = Json::array();
  for (const auto& [node, from, to] : o.reclaimed) reclaimed.push_back(Json{{"node_id", node}, {"from", from}, {"to", to}});
  obj["reclaimed"] = reclaimed;
  obj["contained_closed"] = d.contained;
  obj["contained_released"] = d.released;
  obj["carried_stamped"] = d.carried;
  obj["contained_errors"] = Json(d.contained_errors);
  obj["reverted"] = Json(o.reverted);
  obj["sync_catchup"] = o.sync_catchup;
  obj["claim_reap"] = o.claim_reap;
  obj["ledger_harvest"] = o.ledger_harvest;
  Json failures = Json::array();
  for (const auto& f : s.failures)
    failures.push_back(Json{{"node_id", f.node_id},
                            {"pr_number", f.pr_number},
                            {"error", opt_json(f.error)},
                            {"kind", opt_json(f.kind)},
                            {"remedy", opt_json(f.remedy)}});
  obj["failures"] = failures;
  // Only these three kinds reach the JSON. A held node of another kind appears in the human block
  // alone.
  obj["promise_unmet"] = held_of_kind(in.held, "promise_unmet");
  obj["promise_unknown"] = held_of_kind(in.held, "promise_unknown");
  obj["reopen_held"] = held_of_kind(in.held, "reopen_held");
  obj["promise_warnings"] = Json(in.promise_warnings);
  obj["supersession_evidence_failures"] = Json(s.supersession_evidence_failures);
  return obj;
}

// A tick is a side record: when the scheduler name, working directory or state directory is
// unusable, it returns quietly and the report stands.
void journal_control_plane_tick(const ReportInputs& in) {
  // Only a pass a control-plane scheduler started is one of its ticks.
  auto scheduler = env::var("JIV_CONTROL_PLANE_SCHEDULER");
  // Unset, not valid UTF-8 and blank all mean no scheduler. UTF-8 is checked before trimming, and
  // the trimmed text serves just this test: " cron " is journaled with its spaces.
  if (!scheduler || !text::valid_utf8(*scheduler) || text::trim(*scheduler, text::Blanks::Unicode).empty()) return;
  // The error_code overload reports a missing working directory through ec instead of throwing
  // after the report is already out.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return;
  auto state = agents_config::state_dir(cwd);
  if (!state) return;
  // Used three times: in the detail text, as the tick's acted count, and to pick the skip reason.
  // Two closed nodes give "closed=2" and no reason; zero gives "no-web-merges".
  const std::size_t closed = in.closed_rows.size();
  const std::string detail = "closed=" + std::to_string(closed) + " healed=" + std::to_string(derive(in).healed.size()) +
                             " failures=" + std::to_string(in.sweep.failures.size());
  const std::filesystem::path journal_path = *state / "events.jsonl";
  // The append's result is dropped below, so a returned failure does not alter the pass's exit
  // status.
  loop_runtime::Journal journal{journal_path, journal_path};
  (void)journal.append_readout_row(
      "control_plane_tick",
      tick_ledger::tick_data("auto_continue", *scheduler, closed,
                             closed == 0 ? std::optional<std::string>("no-web-merges") : std::nullopt, detail, 1800));
}

// Only the JSON branch journals a tick; a human pass leaves none even when a scheduler is set.
int report_leg(const ReportInputs& in) {
  if (in.json) {
    std::printf("%s\n", json_text::indented_dumps(report_object(in)).c_str());
    // The report is flushed before the journal is touched, so it is already delivered if
    // journaling goes wrong.
    std::fflush(stdout);
    journal_control_plane_tick(in);
    return report_status(in.sweep);
  }
  Rendered r = render_human(in);
  for (const auto& line : r.out) std::printf("%s\n", line.c_str());
  // Flushing stdout first keeps the summary above the problems when both streams reach the same
  // terminal.
  std::fflush(stdout);
  for (const auto& line : r.err) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return r.status;
}

}  // namespace jiv::backlog::reconcile

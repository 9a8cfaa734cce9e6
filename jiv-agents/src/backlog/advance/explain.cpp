/*
 * Replays the choice of the next node, or of a whole lane fill for an epic, without launching
 * anything, and explains the result. build reads the graph rows and live claims, runs the
 * selection, applies the lane limits for an epic, and then gathers gates, routing and the decision
 * into one JSON report. It calls claim_gate to test nodes for claims and routing to resolve the
 * model slot for the first candidate. render turns that report into text lines and looks nothing
 * up itself, so the key names written by build and read by render have to change together.
 */
#include "backlog/advance/explain.h"

#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "backlog/advance/caps.h"
#include "backlog/advance/internal/flight.h"
#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/collision/plan_collisions.h"
#include "backlog/ready/effective_verb.h"
#include "backlog/ready/select.h"
#include "backlog/triage/project_root.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "claims/store/lease.h"
#include "graph/nodes/fields.h"
#include "routing/route_slot/route_slot.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::backlog::advance_explain {

namespace {

// The order here is the order of the drop lines in a report without an epic, and a filter is
// listed there even when it dropped nothing. A stage that is not in this table gets no line of its
// own in that mode, though its drops still count towards the pool.
const std::vector<std::pair<std::string, std::string>>& legend() {
  static const std::vector<std::pair<std::string, std::string>> rows{
      {"roadmap", "not on the requested roadmap"},
      {"mission", "not in the requested mission"},
      {"parent-scope", "not a descendant of the requested epic"},
      {"project", "belongs to another project (pass --all to widen, or --project)"},
      {"live-claim", "a live session already holds node:<id>; check `jiv agents claim status`"},
      {"unmerged-open-pr", "already carries a PR that has not merged; the work is in review, not waiting"},
      {"container", "an epic is never built directly; its work lives in its children"},
      {"batched", "committed to an open batch; it ships via the batch PR"},
      {"selection-guard", "under a dead ancestor, contained elsewhere, undesigned, or stale past the quarantine window"},
  };
  return rows;
}

// Reasons that arise in the lane fill of an epic. They come first in its drop list, even at zero,
// and claim or selection reasons follow.
const char* const kLaneWords[] = {"no-project", "unmapped-project", "walker-live", "lane-cap", "max-dispatch"};

// Null covers both a non-object and an absent key. The pointer refers into obj, so it must not
// outlive obj or a change to it.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Absent, null and non-string values all read as the empty string, so a caller cannot tell them
// apart.
std::string text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Unlike text_of this keeps the value's type, and an absent key becomes an explicit null in the
// report.
Json copy_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? *v : Json(nullptr);
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A suspect claim counts as held, so a node whose holder is in doubt is reported as taken rather
// than free.
bool live_or_suspect(const std::string& key) {
  auto state = claims::status(key, std::nullopt).first;
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

std::int64_t now_ms() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return now > 0 ? static_cast<std::int64_t>(now) : 0;
}

// Holds a total per reason and the reason for each node. A node recorded twice would raise both
// totals but keep the later reason.
struct Tally {
  std::map<std::string, std::int64_t> counts;
  std::map<std::string, std::string> dropped_by;
  void record(const std::string& id, const std::string& word) {
    ++counts[word];
    dropped_by[id] = word;
  }
};

}  // namespace

// An empty answer means that nothing blocks the node; otherwise the answer is the word used as the
// drop reason. Two claims are checked in turn, the one on the node and then the separate one under
// its dispatch key.
std::optional<std::string> claim_gate(const Json& row) {
  const std::string id = text_of(row, "id");
  advance::ObserveOptions o;
  // A row with a cwd is observed relative to that folder; without one the option keeps its
  // default.
  if (const Json* cwd = member(row, "cwd"); cwd && cwd->is_string()) o.project_root = cwd->get<std::string>();
  // A report acts on nothing: no dead-dispatch deferral, no events.
  o.enforce_failure_limit = false;
  o.emit_events = false;
  auto obs = advance::observe_node_claim(id, o);
  // Not every blocking observation brings its own reason, so a general word fills the gap.
  if (advance::DispatchClaimObservation::blocks_dispatch(obs.action))
    return obs.refusal_reason().value_or("already-claimed");
  // A dispatch may hold its own key while the node claim still looks free, so this second check
  // reports the node as taken in that window.
  if (live_or_suspect("dispatch:" + id)) return std::string("already-claimed");
  return std::nullopt;
}

// Builds the request for the slot resolver from the row and the model argument, then reduces the
// answer to what the report shows. The resolver is asked to choose, but nothing is spawned with
// its choice.
Json routing(const Json& head, const advance_verb::Args& args) {
  std::string verb = "target";
  // Both the result and the verb inside it can be empty; in either case the verb stays "target".
  if (auto derived = backlog_ready::effective_verb_with_floor(head, "high"); derived && derived->verb)
    verb = *derived->verb;
  const std::string work_verb = fields::canonical_verb_key(verb);
  const Json* plan = member(head, "plan_path");
  // The order of the tests matters, because get_ref throws on a value that is not a string. A
  // missing, null or empty plan_path all make the node planless, and the request then asks for the
  // role "planning"; with a path such as "plans/a.md" the role is null.
  const bool planless = !plan || !plan->is_string() || plan->get_ref<const std::string&>().empty();
  Json request{{"rung_base", "agents.profiles." + work_verb},
               {"node", head},
               {"substrate", nullptr},
               {"permission_mode", nullptr},
               {"constrain_harness", nullptr},
               {"explicit_lane", false},
               {"gate_bypassed", false},
               {"role", planless ? Json("planning") : Json(nullptr)},
               {"protected_role", nullptr},
               {"model_occupied", false},
               {"work_verb", work_verb},
               {"explicit_model_value", opt(args.model)},
               {"explicit_route_value", nullptr},
               {"explicit_vendor_value", nullptr},
               {"capacity_refresh", true}};
  const Json answer = route_slot::resolve_slot_payload(request);
  const Json* chain = member(answer, "chain");
  // A missing or malformed chain becomes an empty array, so the loop below and render can rely on
  // an array.
  Json chain_list = chain && chain->is_array() ? *chain : Json::array();
  Json skipped = Json::array();
  // rfind with position 0 tests for a prefix. Skipped steps are copied out, not removed, so they
  // appear in the chain as well.
  for (const auto& step : chain_list)
    if (step.is_string() && step.get_ref<const std::string&>().rfind("slot skip ", 0) == 0) skipped.push_back(step);
  const Json* meta = member(answer, "meta");
  Json inputs{{"difficulty", copy_of(head, "difficulty")},
              {"priority", copy_of(head, "priority")},
              {"role", request["role"]},
              {"plan_path", copy_of(head, "plan_path")},
              {"capacity", meta ? copy_of(*meta, "capacity") : Json(nullptr)}};
  return Json{{"chain", chain_list},
              {"candidate", copy_of(answer, "candidate")},
              {"inputs", inputs},
              {"routing", copy_of(answer, "verdict")},
              {"skipped", skipped}};
}

// Fails when the rows, the live overlay, the selection or, for an epic, the ready pool cannot be
// read. Other obstacles, such as a refusing gate or a missing candidate, become content of the
// report.
Result<Json, std::string> build(const advance_verb::Args& args) {
  auto rows = advance_verb::rows();
  if (!rows) return Err(rows.error());
  auto overlay = advance::live_worked_overlay();
  if (!overlay) return Err(overlay.error());

  backlog_ready::ReadyOpts opts;
  // Nodes that are being worked on enter the selection as claimed, so it can account for them as
  // drops.
  for (const auto& [id, _] : *overlay) opts.live_claims.insert(id);
  opts.project = args.project;
  // Without a project the scope widens to all projects, so the two options never contradict each
  // other.
  opts.all_projects = !args.project;
  opts.parent = args.epic;
  opts.cwd = text::utf8_lossy(collision::find_repo_root().string());
  opts.held = advance::held_questions();
  opts.staleness_days = advance::guard_staleness_days(std::nullopt);
  opts.now_ms = now_ms();
  auto selection = backlog_ready::select(*rows, opts);
  if (!selection) return Err(selection.error().message());

  Tally tally;
  // Selection drops are recorded under their stage name, and the lane fill below adds its own
  // words to the same tally.
  for (const auto& d : selection->drops) tally.record(d.id, d.stage);
  // A budget function installed here replaces the regular room probe for the whole report.
  auto& budget_seam = advance_verb::internal::drain_budget();
  advance_verb::Budget budget = budget_seam ? budget_seam() : advance_verb::budget();

  std::vector<Json> candidates = selection->rows;
  Json excluded = Json::array();
  // Simulates the fill in selection order. An accepted row is charged to the budget at once, as if
  // it had launched, so later rows meet the room that would really be left.
  if (args.epic) {
    std::vector<Json> fill;
    for (const auto& row : candidates) {
      const std::string project = text_of(row, "project");
      auto root = triage::project_root_from_settings(project);
      // Takes the number of rows accepted so far as the amount of fleet room already used. It is
      // computed before the other tests because an excluded row reports its vendor whatever the
      // reason.
      auto verdict = advance_verb::cap_verdict(row, budget, static_cast<std::int64_t>(fill.size()), args.model,
                                               args.provider);
      // The first matching test names the reason, so a node without a project that is also over a
      // cap is reported as no-project. The root test has to come before the walker test, which
      // dereferences root, and the claim lookup runs only for rows that passed everything else.
      std::optional<std::string> word;
      if (project.empty())
        word = "no-project";
      else if (!root)
        word = "unmapped-project";
      else if (verdict.capped)
        word = "lane-cap";
      else if (advance::walker_live_at(*root))
        word = "walker-live";
      else
        word = claim_gate(row);
      if (word) {
        tally.record(text_of(row, "id"), *word);
        excluded.push_back(Json{{"id", copy_of(row, "id")}, {"reason", *word}, {"lane", opt(verdict.vendor)}});
        continue;
      }
      fill.push_back(row);
      // Together with the size of fill this keeps both counts current: fill for the fleet and this
      // map for the vendor's lane.
      if (verdict.vendor) ++budget.dispatched_by_vendor[*verdict.vendor];
    }
    if (args.max) {
      // With --max 2 and five accepted rows, the rows at index 2, 3 and 4 are recorded as
      // max-dispatch and two remain. Values below 1 become 0 before the cast, since a negative
      // number would wrap to a huge size.
      const std::size_t n = *args.max < 1 ? 0 : static_cast<std::size_t>(*args.max);
      for (std::size_t i = n; i < fill.size(); ++i) {
        tally.record(text_of(fill[i], "id"), "max-dispatch");
        excluded.push_back(Json{{"id", copy_of(fill[i], "id")}, {"reason", "max-dispatch"}});
      }
      if (fill.size() > n) fill.resize(n);
    }
    // From here on candidates means the planned fill for an epic, and still the full selection
    // otherwise.
    candidates = std::move(fill);
  }

  // Stays an empty object when no node was asked about, and render then leaves the section out.
  Json asked = Json::object();
  if (args.explain_node) {
    const std::string& want = *args.explain_node;
    const Json* known = nullptr;
    for (const auto& row : *rows)
      if (member(row, "id") && *member(row, "id") == want) {
        known = &row;
        break;
      }
    // Counted from zero within the remaining candidates; null if the node is not among them.
    Json rank = nullptr;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (const Json* id = member(candidates[i], "id"); id && id->is_string() && *id == want) {
        rank = static_cast<std::int64_t>(i);
        break;
      }
    // Only selection drops bring a detailed reason. A node excluded by the lane fill has a
    // dropped_by word and a null here.
    Json drop_reason = nullptr;
    for (const auto& d : selection->drops)
      if (d.id == want) {
        drop_reason = d.reason;
        break;
      }
    auto by = tally.dropped_by.find(want);
    // never_a_candidate needs all three: the node exists, has no rank and was not recorded as
    // dropped. That separates a node the selection did not consider from one it rejected.
    asked = Json{{"id", want},
                 {"known", known != nullptr},
                 {"dropped_by", by == tally.dropped_by.end() ? Json(nullptr) : Json(by->second)},
                 {"drop_reason", drop_reason},
                 {"rank", rank},
                 {"never_a_candidate", known && rank.is_null() && by == tally.dropped_by.end()},
                 {"status", known ? copy_of(*known, "persisted_status") : Json(nullptr)}};
  }

  auto identity = claims::resolve_identity();
  const Json probe = spawn_gate_verb::probe::answer(
      Json{{"mode", "probe"}, {"caller_session", identity.session_id ? Json(*identity.session_id) : Json(nullptr)}});
  // Without a walker key there is nothing to look up, and the gate counts as free.
  auto key = advance::walker_key();
  const bool walker_held = key && live_or_suspect(*key);
  Json gates = Json::array();
  gates.push_back(Json{{"name", "walker-claim"},
                       {"measured", walker_held ? "live" : "free"},
                       {"threshold", "free"},
                       {"verdict", walker_held ? "refuse" : "pass"},
                       {"key", nullptr},
                       {"note", walker_held ? Json("a live walk owns this repo; it will pick the node up itself")
                                            : Json(nullptr)}});
  // Points into candidates, which must not be changed from here on because the pointer is used
  // down to the decision.
  const Json* head = candidates.empty() ? nullptr : &candidates.front();
  if (head) {
    // For an epic the head already passed this test during the fill; asking again shows the claim
    // as it stands now. Without an epic this is its first claim_gate check, so a head can be
    // listed and still be refused here.
    auto word = claim_gate(*head);
    gates.push_back(Json{{"name", "node-claim"},
                         {"measured", word ? *word : std::string("free")},
                         {"threshold", "free"},
                         {"verdict", word ? "refuse" : "pass"},
                         {"key", nullptr},
                         {"note", nullptr}});
  }
  // The probe's own rows are appended unchanged, so they have to use the same keys as the gates
  // above for render to show them.
  if (const Json* probe_rows = member(probe, "rows"); probe_rows && probe_rows->is_array())
    for (const auto& r : *probe_rows) gates.push_back(r);

  // With no head the same keys are filled with empty values, so render needs no separate case for
  // it.
  Json route = head ? routing(*head, args)
                    : Json{{"chain", Json::array()},
                           {"candidate", nullptr},
                           {"inputs", Json::object()},
                           {"routing", "unarmed"},
                           {"skipped", Json::array()}};

  // Arming does not influence the selection above; it decides whether the note about a dry run is
  // added.
  auto [armed, armed_rank] = advance::auto_continue_resolve(std::nullopt);
  // The type depends on the mode: an array of ids for an epic, otherwise a single id or null.
  // render relies on the same split.
  Json would;
  if (args.epic) {
    would = Json::array();
    for (const auto& c : candidates) would.push_back(copy_of(c, "id"));
  } else {
    would = head ? copy_of(*head, "id") : Json(nullptr);
  }
  Json decision{{"would_dispatch", would},
                {"max_dispatch", args.max ? Json(*args.max) : Json(nullptr)},
                {"armed", armed},
                {"armed_rank", armed_rank},
                {"note", armed ? Json(nullptr)
                               : Json("advance is DISARMED, so nothing above would run automatically. This report is "
                                      "a dry run of the pipeline, not a record of a decision advance made.")}};

  // Uses find because operator[] would insert missing words with a zero. The stop reason below
  // tests whether a word is present, so a mere lookup of max-dispatch would otherwise make it the
  // stop reason.
  auto count_of = [&](const std::string& word) {
    auto it = tally.counts.find(word);
    return it == tally.counts.end() ? std::int64_t{0} : it->second;
  };
  Json shown = Json::array();
  // The display limit shortens this list alone; would_dispatch above still names every candidate.
  for (std::size_t i = 0; i < candidates.size() && i < args.explain_top; ++i) shown.push_back(candidates[i]);
  Json section;
  if (args.epic) {
    auto pool = advance_verb::ready(*rows, std::nullopt, args.epic);
    if (!pool) return Err(pool.error());
    Json drops = Json::array();
    std::set<std::string> lane_words(std::begin(kLaneWords), std::end(kLaneWords));
    for (const char* w : kLaneWords) drops.push_back(Json{{"filter", w}, {"dropped", count_of(w)}});
    // Adds the words not covered by the fixed list, so that a reason appears once and none is
    // lost.
    for (const auto& [w, n] : tally.counts)
      if (!lane_words.count(w)) drops.push_back(Json{{"filter", w}, {"dropped", n}});
    // If both limits were hit, max-dispatch is named, since the cut by --max happens after the
    // caps.
    Json stop = tally.counts.count("max-dispatch") ? Json("max-dispatch")
                : tally.counts.count("lane-cap")   ? Json("cap-full")
                                                   : Json(nullptr);
    section = Json{{"width", budget.fleet}, {"pool", static_cast<std::int64_t>(pool->size())}, {"drops", drops},
                   {"would_fill", shown},   {"stop", stop},                                    {"excluded", excluded}};
  } else {
    Json drops = Json::array();
    Json why = Json::object();
    for (const auto& [filter, text] : legend()) {
      drops.push_back(Json{{"filter", filter}, {"dropped", count_of(filter)}});
      why[filter] = text;
    }
    // The pool is everything the selection decided on: 3 rows and 5 drops give a pool of 8 with 3
    // survivors.
    section = Json{{"pool", static_cast<std::int64_t>(selection->rows.size() + selection->drops.size())},
                   {"drops", drops},
                   {"survivors", static_cast<std::int64_t>(candidates.size())},
                   {"head", shown},
                   {"why", why}};
  }
  Json report{{"selection", section}, {"asked", asked}, {"gates", gates}, {"routing", route}, {"decision", decision}};
  // render recognises an epic report by this mode key; without it the report is read as a single
  // selection.
  if (args.epic) {
    report["mode"] = "lane-fill";
    report["epic"] = *args.epic;
  }
  return report;
}

namespace {

std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }
// A missing value prints as the word null, the same as a stored null.
std::string json_of(const Json* v) { return v ? json_text::compact_dumps(*v) : std::string("null"); }
// JSON parsed from text holds a count as unsigned, while one built from std::int64_t holds it as
// signed, so both forms are read. Negative, fractional or missing values give 0.
std::int64_t count_of(const Json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
  return 0;
}
// Passes a null object through, so nested lookups can be chained without a check at each level.
const Json* at(const Json* obj, const char* key) { return obj ? member(*obj, key) : nullptr; }
bool present(const Json* v) { return v && !v->is_null(); }

// The first `n` code points of a title.
std::string first_chars(const std::string& s, std::size_t n) { return advance::first_chars(s, n); }

// Strings print without quotes and other values as compact JSON; fill stands in for a missing or
// null cell.
std::string gate_cell(const Json* v, const char* fill) {
  if (!present(v)) return fill;
  if (v->is_string()) return v->get<std::string>();
  return json_text::compact_dumps(*v);
}

}  // namespace

// Accepts reports with missing or mistyped parts: each lookup has a fallback text, so a gap shows
// up in the output instead of throwing.
std::vector<std::string> render(const Json& r) {
  std::vector<std::string> lines;
  const bool lane = text_or_empty(member(r, "mode")) == "lane-fill";
  const Json* s = member(r, "selection");
  // A selection that is not an object is treated as absent, and the lookups below then yield null.
  if (s && !s->is_object()) s = nullptr;
  if (lane) {
    const Json* fill = at(s, "would_fill");
    lines.push_back(fmt::format("SELECTION  lane fill (epic {})  width {}  {} ready -> {} would fill",
                                text_or_empty(member(r, "epic")), json_of(at(s, "width")), json_of(at(s, "pool")),
                                fill && fill->is_array() ? fill->size() : 0));
  } else {
    lines.push_back(
        fmt::format("SELECTION  {} candidates -> {} eligible", json_of(at(s, "pool")), json_of(at(s, "survivors"))));
  }
  if (const Json* drops = at(s, "drops"); drops && drops->is_array())
    for (const auto& d : *drops) {
      const std::int64_t n = count_of(member(d, "dropped"));
      const std::string f = text_or_empty(member(d, "filter"));
      // An epic's drops print as number and word. Otherwise the explanation from why is added, but
      // just for filters that dropped something, which keeps the zero lines short.
      if (lane)
        lines.push_back(fmt::format("  -{:<5} {}", n, f));
      else if (n > 0)
        lines.push_back(fmt::format("  -{:<5} {:<18} {}", n, f, text_or_empty(at(at(s, "why"), f.c_str()))));
      else
        lines.push_back(fmt::format("  -{:<5} {:<18}", n, f));
    }
  if (lane) {
    const Json* stop = at(s, "stop");
    lines.push_back("  stop: " + (present(stop) ? text_or_empty(stop) : std::string("None")));
    if (const Json* ex = at(s, "excluded"); ex && ex->is_array())
      for (const auto& e : *ex)
        lines.push_back(fmt::format("    excluded {}: {}", text_or_empty(member(e, "id")), text_or_empty(member(e, "reason"))));
  }
  // The two modes store their list under different keys, would_fill for an epic and head
  // otherwise.
  if (const Json* list = at(s, lane ? "would_fill" : "head"); list && list->is_array() && !list->empty()) {
    lines.push_back(lane ? "  would fill:" : "  ranked head:");
    std::size_t n = 0;
    for (const auto& c : *list) {
      ++n;
      std::string pri = text_or_empty(member(c, "priority"));
      std::string diff = text_or_empty(member(c, "difficulty"));
      // The title is cut by code points rather than bytes, so a multibyte character is not split
      // at the limit of 60.
      lines.push_back(fmt::format("   {} {}. {}  {:<3} {:<7} {}", n == 1 ? "->" : "  ", n,
                                  text_or_empty(member(c, "id")), pri.empty() ? "-" : pri, diff.empty() ? "-" : diff,
                                  first_chars(text_or_empty(member(c, "title")), 60)));
    }
  }
  if (const Json* asked = member(r, "asked"); asked && asked->is_object() && !asked->empty()) {
    lines.push_back("");
    const std::string id = text_or_empty(member(*asked, "id"));
    const Json* known = member(*asked, "known");
    const Json* by = member(*asked, "dropped_by");
    const Json* never = member(*asked, "never_a_candidate");
    // The order of these branches matters: an unknown node has neither a drop nor a rank, so it
    // has to be caught first.
    if (known && *known == false) {
      lines.push_back(fmt::format("ASKED  {}: no such node", id));
    } else if (present(by)) {
      // selection-guard bundles several causes, so the detailed drop reason is printed in its
      // place.
      const bool guard = by->is_string() && *by == "selection-guard";
      lines.push_back(fmt::format("ASKED  {}: dropped by {}", id,
                                  guard ? text_or_empty(member(*asked, "drop_reason")) : text_or_empty(by)));
    } else if (never && *never == true) {
      lines.push_back(fmt::format("ASKED  {}: never a candidate (status {}, not ready and not cold-dispatchable)", id,
                                  text_or_empty(member(*asked, "status"))));
    } else {
      const Json* rank = member(*asked, "rank");
      std::int64_t shown = 1;
      // The stored rank starts at zero, so rank 0 prints as 1.
      if (rank && (rank->is_number_unsigned() || (rank->is_number_integer() && rank->get<std::int64_t>() >= 0)))
        shown = rank->get<std::int64_t>() + 1;
      lines.push_back(fmt::format("ASKED  {}: eligible, ranked {}", id, shown));
    }
  }
  // The newline inside the string makes the blank line, so one entry of the result can span two
  // printed lines. The same goes for the two headings below.
  lines.push_back("\nGATES");
  if (const Json* gates = member(r, "gates"); gates && gates->is_array())
    for (const auto& g : *gates) {
      std::string line = fmt::format("  {:<22} {:>12} / {:<12} {}", text_or_empty(member(g, "name")),
                                     gate_cell(member(g, "measured"), "?"), gate_cell(member(g, "threshold"), "-"),
                                     text_or_empty(member(g, "verdict")));
      if (const Json* key = member(g, "key"); present(key)) line += fmt::format("  [{}]", text_or_empty(key));
      lines.push_back(line);
      // The 25 spaces are the two of indent, the 22 of the name column and one separator, so the
      // note starts under the measured column.
      if (const Json* note = member(g, "note"); present(note)) lines.push_back(std::string(25, ' ') + text_or_empty(note));
    }
  lines.push_back("\nROUTING");
  const Json* t = member(r, "routing");
  if (const Json* chain = at(t, "chain"); chain && chain->is_array() && !chain->empty())
    for (const auto& c : *chain) lines.push_back("  " + text_or_empty(&c));
  else
    lines.push_back("  (no chain: nothing to route)");
  // A null candidate means that routing chose nothing, which is also the case when there was no
  // head to route.
  if (const Json* cand = at(t, "candidate"); present(cand))
    lines.push_back(fmt::format("  -> {} {}", text_or_empty(member(*cand, "harness")), text_or_empty(member(*cand, "model"))));
  else
    lines.push_back("  -> grid declined; the spawn falls back to caller defaults");
  lines.push_back("  routing=" + text_or_empty(at(t, "routing")));
  lines.push_back("\nDECISION");
  const Json* d = member(r, "decision");
  const Json* would = at(d, "would_dispatch");
  if (lane) {
    if (would && would->is_array() && !would->empty()) {
      std::vector<std::string> ids;
      for (const auto& w : *would)
        if (w.is_string()) ids.push_back(w.get<std::string>());
      // The number is the size of the whole array, while the list after it takes string ids only.
      lines.push_back(fmt::format("  would dispatch {} lane(s): {}", would->size(), text::join(ids, ", ")));
    } else {
      lines.push_back("  would dispatch: nothing (fill selected no node)");
    }
    if (const Json* max = at(d, "max_dispatch"); present(max))
      lines.push_back(fmt::format("  overall --max {} honored", json_text::compact_dumps(*max)));
  } else {
    lines.push_back("  would dispatch: " +
                    (would && would->is_string() ? would->get<std::string>() : std::string("nothing (no eligible node)")));
  }
  const Json* armed = at(d, "armed");
  // Anything but a stored true, including a missing value, prints as False.
  lines.push_back(fmt::format("  armed: {} (rank={})", armed && *armed == true ? "True" : "False",
                              text_or_empty(at(d, "armed_rank"))));
  if (const Json* note = at(d, "note"); present(note)) lines.push_back("  " + text_or_empty(note));
  return lines;
}

}  // namespace jiv::backlog::advance_explain

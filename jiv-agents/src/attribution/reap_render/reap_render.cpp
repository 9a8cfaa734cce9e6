/*
 * Renders a finished sweep summary, and the separate state-file reap, as text or as one line of
 * JSON. `render_reap` picks between two parallel builders: `report_json` fills a document that
 * `dumps` serializes, and `report_text` appends line after line to one string. The text path joins
 * rows to holds by id, through `hold_note` and `hold_detail`, while the JSON path lists the holds
 * as their own array. `render_reap_with_inventory` works on the finished string of `render_reap`,
 * so its additions land after the report's own content. No state is kept between calls, and the
 * order of the statements is the order of the output.
 */
#include "attribution/reap_render/reap_render.h"

#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "gc/hold/hold.h"
#include "teams/team_reap/team_reap.h"

namespace jiv::reap_render {
namespace {

using json_text::Json;
using gc_sweep::Text2;
using gc_sweep::Text3;
using gc_sweep::Text4;

// The replace handler turns invalid UTF-8 into U+FFFD; the library's default, strict mode would
// throw, and one odd byte in a path or reason would lose the whole report. The indent of -1 keeps
// the document on one line, so the added line feed is the only one.
std::string dumps(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Starting from `Json::array()` makes an empty list print as [] instead of null. The other list
// helpers start the same way, so a reader can iterate over a list without a null check.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The caller names both keys because the second field means something different per outcome. They
// are inserted in argument order, which is also the order they are printed in: {"w1", "exited"}
// with "id" and "basis" gives {"id":"w1","basis":"exited"}.
Json pairs(const std::vector<Text2>& v, const char* k1, const char* k2) {
  Json a = Json::array();
  for (const auto& [x, y] : v) {
    Json o = Json::object();
    o[k1] = x;
    o[k2] = y;
    a.push_back(std::move(o));
  }
  return a;
}

// The first field is not an id in each use: for the settled do rows it is the node, so the keys
// have to match the order in which the summary filled the triple.
Json triples(const std::vector<Text3>& v, const char* k1, const char* k2, const char* k3) {
  Json a = Json::array();
  for (const auto& t : v) {
    Json o = Json::object();
    o[k1] = t.a;
    o[k2] = t.b;
    o[k3] = t.c;
    a.push_back(std::move(o));
  }
  return a;
}

// The keys are fixed here since both open-work lists share the same four fields.
Json quads(const std::vector<Text4>& v) {
  Json a = Json::array();
  for (const auto& t : v) {
    Json o = Json::object();
    o["id"] = t.a;
    o["node"] = t.b;
    o["status"] = t.c;
    o["reader"] = t.d;
    a.push_back(std::move(o));
  }
  return a;
}

// For elements that are not plain strings, or that have their own JSON function. The callable is
// invoked once per element, in order, so it must stay usable after the first call.
template <class T, class F>
Json each(const std::vector<T>& v, F&& f) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(f(x));
  return a;
}

// Sets each key whatever the summary holds: an empty list gives [], an absent optional gives null.
// Consumers can rely on a constant key set in insertion order, which the tests pin, so a new key
// needs an entry there too. List names such as "retired" are the same in a dry run; the "dry_run"
// value alone tells planned from done.
Json report_json(const gc_sweep::GcSummary& s, bool dry_run) {
  Json j = Json::object();
  j["retired"] = pairs(s.retired, "id", "basis");
  j["pruned"] = pairs(s.pruned, "id", "worktree");
  j["prune_failed"] = pairs(s.prune_failed, "id", "reason");
  j["settled_do_rows"] = triples(s.settled_do_rows, "node", "harness", "session_id");
  j["settle_refused"] = pairs(s.settle_refused, "id", "reason");
  j["kept_operator"] = strings(s.kept_operator);
  j["kept_promoted"] = strings(s.kept_promoted);
  j["kept_not_spawn"] = pairs(s.kept_not_spawn, "id", "reason");
  j["kept_no_provenance"] = strings(s.kept_no_provenance);
  j["kept_node_conflict"] = triples(s.kept_node_conflict, "id", "detail_a", "detail_b");
  j["kept_pr_contradicts"] = triples(s.kept_pr_contradicts, "id", "detail_a", "detail_b");
  j["kept_open_work"] = quads(s.kept_open_work);
  j["kept_open_work_stale"] = quads(s.kept_open_work_stale);
  j["kept_open_do_row"] = pairs(s.kept_open_do_row, "id", "node");
  j["kept_open_pr"] = pairs(s.kept_open_pr, "id", "reason");
  j["kept_planning_unclosed"] = pairs(s.kept_planning_unclosed, "id", "node");
  // The age stays a number rather than text, and its sign is kept: -4 is printed as -4.
  j["kept_active"] = each(s.kept_active, [](const auto& p) {
    Json o = Json::object();
    o["id"] = p.first;
    o["age_s"] = p.second;
    return o;
  });
  j["kept_attended"] = pairs(s.kept_attended, "id", "reason");
  j["kept_probe_unread"] = pairs(s.kept_probe_unread, "id", "detail");
  j["kept_live_claim"] = pairs(s.kept_live_claim, "id", "detail");
  j["kept_transcript_unresolved"] = each(s.kept_transcript_unresolved, gc_sweep::unresolved_hold_json);
  j["kept_graph_unreadable"] = strings(s.kept_graph_unreadable);
  j["kept_dirty"] = pairs(s.kept_dirty, "id", "worktree");
  j["kept_unmerged"] = pairs(s.kept_unmerged, "id", "worktree");
  j["kept_unprobed"] = pairs(s.kept_unprobed, "id", "worktree");
  j["kept_shared_tree"] = pairs(s.kept_shared_tree, "id", "reason");
  j["kept_live_descendants"] = pairs(s.kept_live_descendants, "id", "reason");
  j["stop_refused"] = pairs(s.stop_refused, "id", "reason");
  j["needs_live_stop"] = pairs(s.needs_live_stop, "id", "reason");
  j["dry_run_unverified"] = pairs(s.dry_run_unverified, "id", "reason");
  j["kept_no_receipt"] = pairs(s.kept_no_receipt, "id", "reason");
  j["expired_receipts"] = strings(s.expired_receipts);
  j["kept_receipts"] = pairs(s.kept_receipts, "id", "reason");
  j["holds"] = each(s.holds, gc_sweep::hold_json);
  // Both branches are wrapped in `Json` because a conditional expression needs one common type.
  // Null means no threshold was given, which differs from a threshold of 0.
  j["hold_escalate_after_s"] = s.hold_escalate_after_s ? Json(*s.hold_escalate_after_s) : Json(nullptr);
  j["release_refused"] = strings(s.release_refused);
  j["open_pr_rows"] = each(s.open_pr_rows, gc_sweep::open_pr_row_json);
  j["dead_work_rows"] = each(s.dead_work_rows, gc_sweep::open_pr_row_json);
  j["open_pr_nudge"] = pairs(s.open_pr_nudge, "id", "action");
  j["roles"] = s.roles ? team_reap::team_reap_json(*s.roles) : Json(nullptr);
  // The else branch writes an explicit null, so the key is present with or without a skew.
  if (s.schema_skew) {
    Json skew = Json::object();
    skew["on_disk"] = s.schema_skew->on_disk;
    skew["understood"] = s.schema_skew->understood;
    j["schema_skew"] = std::move(skew);
  } else {
    j["schema_skew"] = nullptr;
  }
  // The report's last key; the wrapper's "inventory" and "mux" follow it.
  j["dry_run"] = dry_run;
  return j;
}

// A linear scan in which the earliest entry wins when an id occurs twice. The pointer refers into
// `s.holds`, so it is valid only while the summary lives and that vector is unchanged.
const gc_sweep::Hold* first_hold(const gc_sweep::GcSummary& s, std::string_view id) {
  for (const auto& h : s.holds)
    if (h.id == id) return &h;
  return nullptr;
}

// Without a hold the result is empty, and the caller's line then ends in a bare colon or space
// before the closing bracket, as in "(open do row on done node: n5: )".
std::string hold_detail(const gc_sweep::GcSummary& s, std::string_view id) {
  const auto* h = first_hold(s, id);
  return h ? h->detail : std::string();
}

// The unpadded length of an unresolved hold; the seconds go once it is past a minute.
std::string unresolved_duration(std::int64_t held) {
  // A negative length counts as zero: -5 fails both comparisons below and prints as "0s".
  const std::int64_t secs = held < 0 ? 0 : held;
  // The remainder of the hour is cut down to whole minutes: 3660 gives 3660 / 3600 = 1 and 3660 %
  // 3600 / 60 = 1, so "1h1m", and 21601 still reads "6h0m".
  if (held > 3599) return fmt::format("{}h{}m", secs / 3600, secs % 3600 / 60);
  if (held > 59) return fmt::format("{}m", secs / 60);
  return fmt::format("{}s", secs);
}

// Appends to the report in progress instead of returning a string. Only the vacated and reverted
// lines change their verb in a dry run, as the kept and unreadable lines describe no change.
// `names_pruned` gets no line here; it appears in the JSON form.
void team_block(std::string& out, const team_reap::TeamReap& r, bool dry_run) {
  const char* vacate = dry_run ? "would vacate" : "vacated";
  const char* revert = dry_run ? "would revert" : "reverted";
  for (const auto& v : r.vacated)
    out += fmt::format("  {} team {} (holder {} dead: {}; inherits: {})\n", vacate, v.scope,
                       v.holder_session.value_or("unknown"), v.evidence, v.inheritor);
  for (const auto& k : r.kept) out += fmt::format("  kept team {} ({})\n", k.scope, k.reason);
  if (r.unread) out += fmt::format("  teams unreadable ({})\n", *r.unread);
  for (const auto& s : r.successions_reverted)
    out += fmt::format("  {} succession on {} (successor {} {}: predecessor session restored)\n", revert, s.scope,
                       s.successor_name, s.evidence);
  for (const auto& k : r.successions_kept) out += fmt::format("  kept succession ({})\n", k);
}

// Builds the text in a fixed order that the tests compare as a whole, so moving a loop changes the
// output. An empty outcome adds nothing, while the header line is printed even with two zero
// counts. `open_pr_rows` and `dead_work_rows` have no lines here, and holds show up only through
// the rows that ask for them.
std::string report_text(const gc_sweep::GcSummary& s, bool dry_run) {
  const char* retire = dry_run ? "would retire" : "retired";
  const char* prune = dry_run ? "would prune" : "pruned";
  const char* settle = dry_run ? "would settle" : "settled";
  std::string out = fmt::format("{} {} row(s); {} {} worktree(s)\n", retire, s.retired.size(), prune, s.pruned.size());
  // Placed directly under the header, ahead of the rows, because it qualifies them: with the
  // registry refusing writes, no retirement can be recorded.
  if (s.schema_skew)
    out += fmt::format(
        "registry schema v{} is ahead of the v{} this jiv understands: reads drop unknown fields and every write is "
        "refused, so no retirement can be written until this jiv is upgraded\n",
        s.schema_skew->on_disk, s.schema_skew->understood);
  // Only the outcomes that call this show their hold; for the others a matching entry in `holds`
  // stays out of the text.
  auto note = [&](const std::string& id) { return hold_note(s, id); };
  for (const auto& [id, basis] : s.retired) out += fmt::format("  {} {} ({})\n", retire, id, basis);
  for (const auto& [id, tree] : s.pruned) out += fmt::format("  {} {} (clean and merged: {})\n", prune, id, tree);
  for (const auto& [id, why] : s.prune_failed) out += fmt::format("  prune failed {} ({})\n", id, why);
  // The row is named by its session id, the third field, with the node in brackets. The harness,
  // the second field, appears only in the JSON form.
  for (const auto& t : s.settled_do_rows)
    out += fmt::format("  {} {} (stale open do row filled on done+merged node: {})\n", settle, t.c, t.a);
  for (const auto& [id, why] : s.settle_refused) out += fmt::format("  settle refused {} ({})\n", id, why);
  for (const auto& id : s.kept_operator) out += fmt::format("  kept {} (operator row)\n", id);
  for (const auto& id : s.kept_promoted) out += fmt::format("  kept {} (teamed)\n", id);
  // An empty origin gets its own wording, since "origin " with nothing after it would read as a
  // cut-off line.
  for (const auto& [id, origin] : s.kept_not_spawn)
    out += fmt::format("  kept {} (not a spawn row: {})\n", id,
                       origin.empty() ? std::string("no origin recorded") : "origin " + origin);
  for (const auto& id : s.kept_no_provenance)
    out += fmt::format("  kept {} (no provenance: no source resolved a node (sessions, registry, name, transcript))\n",
                       id);
  for (const auto& t : s.kept_node_conflict)
    out += fmt::format("  kept {} (sources disagree: {} vs {}){}\n", t.a, t.b, t.c, note(t.a));
  for (const auto& t : s.kept_pr_contradicts)
    out += fmt::format("  kept {} (pr state contradicts: {} {})\n", t.a, t.b, t.c);
  for (const auto& t : s.kept_open_work)
    out += fmt::format("  kept {} (open work: {} {}; read via {})\n", t.a, t.b, t.c, t.d);
  for (const auto& t : s.kept_open_work_stale)
    out += fmt::format(
        "  kept {} (open work inside the retire window: {} {}; read via {}; quiet past the window retires)\n", t.a,
        t.b, t.c, t.d);
  // The hold supplies two separate pieces: its detail goes inside the brackets and its age note
  // after them. Both come from the first hold with this id, so they describe the same one.
  for (const auto& [id, node] : s.kept_open_do_row)
    out += fmt::format("  kept {} (open do row on done node: {}: {}){}\n", id, node, hold_detail(s, id), note(id));
  for (const auto& [id, why] : s.kept_open_pr)
    out += fmt::format("  kept {} (open pr: {} {}){}\n", id, why, hold_detail(s, id), note(id));
  for (const auto& [id, node] : s.kept_planning_unclosed)
    out += fmt::format("  kept {} (planning assignment not finished by this session: {}){}\n", id, node, note(id));
  for (const auto& [id, age] : s.kept_active)
    out += fmt::format("  kept {} (active: transcript written {}s ago)\n", id, age);
  for (const auto& [id, why] : s.kept_attended) out += fmt::format("  kept {} (attended: {})\n", id, why);
  // Claims come before unread probes here, the reverse of the JSON key order; the two orders are
  // independent of each other.
  for (const auto& [id, detail] : s.kept_live_claim)
    out += fmt::format("  kept {} (live claim held: {}){}\n", id, detail, note(id));
  for (const auto& [id, detail] : s.kept_probe_unread)
    out += fmt::format("  kept {} (probe unread: {}){}\n", id, detail, note(id));
  // The command to decide by hand needs both conditions: the nodes are done and the hold is
  // strictly longer than 21600 seconds. At 21600 it is absent and at 21601 present, though both
  // lengths print as "6h0m".
  for (const auto& u : s.kept_transcript_unresolved)
    out += fmt::format("  kept {} (transcript unresolved for {}: absence is not quiet{})\n", u.id,
                       unresolved_duration(u.held_s),
                       u.nodes_done && u.held_s > 21600 ? fmt::format("; needs a decision: jiv agents rm {}", u.id)
                                                        : std::string());
  for (const auto& id : s.kept_graph_unreadable)
    out += fmt::format("  kept {} (graph unreadable: never a retirement on a failed read)\n", id);
  for (const auto& [id, tree] : s.kept_dirty) out += fmt::format("  kept tree {} (dirty: {})\n", id, tree);
  for (const auto& [id, tree] : s.kept_unmerged)
    out += fmt::format("  kept tree {} (clean but the branch never merged: {})\n", id, tree);
  for (const auto& [id, tree] : s.kept_unprobed)
    out += fmt::format("  kept tree {} (the cleanliness probe could not answer: {})\n", id, tree);
  for (const auto& [id, with] : s.kept_shared_tree)
    out += fmt::format("  kept tree {} (shared with {}, still live)\n", id, with);
  for (const auto& [id, child] : s.kept_live_descendants)
    out += fmt::format("  kept {} (live descendant: {})\n", id, child);
  for (const auto& [id, why] : s.stop_refused)
    out += fmt::format("  kept {} (stop refused: {}){}\n", id, why, note(id));
  // These rows, and the dry-run ones below, read "held" rather than "kept".
  for (const auto& [id, why] : s.needs_live_stop)
    out += fmt::format("  held {} (needs live stop: {}){}\n", id, why, note(id));
  for (const auto& [id, why] : s.dry_run_unverified)
    out += fmt::format("  held {} (dry-run did not evaluate: {}; apply may still refuse)\n", id, why);
  // The entries are complete messages already, so they get only the indent and a line feed.
  for (const auto& text : s.release_refused) out += fmt::format("  {}\n", text);
  for (const auto& [id, why] : s.kept_no_receipt) out += fmt::format("  kept {} (no resumable receipt: {})\n", id, why);
  for (const auto& name : s.expired_receipts) out += fmt::format("  expired receipt {}\n", name);
  for (const auto& [name, why] : s.kept_receipts) out += fmt::format("  kept receipt {} ({})\n", name, why);
  // The wording is "would nudge" in both modes and does not depend on `dry_run`.
  for (const auto& [id, action] : s.open_pr_nudge) out += fmt::format("  would nudge {} ({})\n", id, action);
  // `roles` is null when there is no team result, and then the block is left out altogether.
  if (s.roles) team_block(out, *s.roles, dry_run);
  if (dry_run) out += "(dry-run: no changes made)\n";
  return out;
}

// Returns complete lines that the caller appends to the text report. The first line is printed
// even for an empty census; the incomplete and partial lines appear only when there is something
// to tell.
std::string inventory_lines(const gc_inventory::Inventory& inv) {
  bool registry_unread = false;
  // Looked up before counting, because with an unreadable registry a session's missing registry
  // source proves nothing. A count would then present unknown sessions as never judged.
  for (const auto& [what, why] : inv.incomplete)
    if (what == "registry") registry_unread = true;
  std::string out;
  if (registry_unread) {
    out += fmt::format("session inventory: enumerated {} session(s), never-judged count unknown (registry unreadable)\n",
                       inv.sessions.size());
  } else {
    std::size_t never = 0;
    for (const auto& s : inv.sessions) {
      // A session is judged if the registry is among its sources, wherever it stands in the list.
      // Sources {Registry, Store}, {Store} and {} give two never judged out of three; an empty
      // list counts too.
      bool judged = false;
      for (auto src : s.sources)
        if (src == gc_inventory::Source::Registry) judged = true;
      if (!judged) ++never;
    }
    out += fmt::format("session inventory: enumerated {} session(s), {} never judged (no registry row)\n",
                       inv.sessions.size(), never);
  }
  // An unreadable registry is listed here again with its reason, which the first line does not
  // give.
  for (const auto& [what, why] : inv.incomplete)
    out += fmt::format("session inventory (incomplete): {}: {}\n", what, why);
  // Absent coverage prints nothing, the same as complete coverage.
  if (inv.root_coverage && !inv.root_coverage->complete)
    out += fmt::format("session inventory (partial): transcript roots {} of {} readable\n",
                       inv.root_coverage->enumerated, inv.root_coverage->configured);
  return out;
}

// Keeps a missing age apart from an age of 0, which prints as "0".
std::string age_text(const std::optional<std::uint64_t>& age) { return age ? std::to_string(*age) : "none"; }

// The kept entries counted by reason, in byte order of the reasons.
std::string family_line(const gc_sweep::StateReapFamilySummary& f) {
  // The map sorts while it counts, so the order in which entries were kept does not show: reasons
  // b, a, b give "a=1, b=2". Upper case sorts before lower case.
  std::map<std::string, std::uint64_t> by_reason;
  for (const auto& k : f.kept) ++by_reason[k.reason];
  std::string out;
  // The separator is chosen while `out` still lacks the current item, so the first one gets none.
  for (const auto& [reason, n] : by_reason) out += fmt::format("{}{}={}", out.empty() ? "" : ", ", reason, n);
  return out;
}

}  // namespace

std::string hold_note(const gc_sweep::GcSummary& s, std::string_view id) {
  const auto* h = first_hold(s, id);
  if (!h) return "";
  // Leaves before the escalation check: a hold without an age shows no release command even when
  // it is marked escalated.
  if (!h->age_s) return " [held unmeasured]";
  std::string out = fmt::format(" [held {}, {}]", human_duration(*h->age_s), h->age_basis);
  if (h->escalated) {
    // The threshold is unsigned and is capped at INT64_MAX before the cast, since a larger value
    // would turn negative. An escalated hold without a threshold falls back to 0 and reads "past
    // 0s".
    const auto threshold = static_cast<std::int64_t>(std::min<std::uint64_t>(s.hold_escalate_after_s.value_or(0), INT64_MAX));
    out += fmt::format("; past {}: jiv agents reap --release {}", human_duration(threshold), id);
  }
  return out;
}

std::string render_reap(const gc_sweep::GcSummary& summary, bool json, bool dry_run) {
  return json ? dumps(report_json(summary, dry_run)) : report_text(summary, dry_run);
}

std::string render_reap_with_inventory(const gc_sweep::GcSummary& summary,
                                       const std::optional<gc_inventory::Inventory>& inventory,
                                       const std::optional<MuxSweep>& mux, bool json, bool dry_run) {
  std::string base = render_reap(summary, json, dry_run);
  // The mux sweep gates both additions: without it an inventory that was passed in is ignored and
  // the report comes back unchanged.
  if (!mux) return base;
  if (!json) {
    // The base already ends with the dry-run footer, so these lines come after it rather than
    // before.
    base += mux_sweep_text_line(*mux, dry_run);
    if (inventory) base += inventory_lines(*inventory);
    return base;
  }
  // `render_reap` returns a string, so the document is parsed back to take further keys; trimming
  // drops the final line feed, which `dumps` adds again. If parsing fails, the report goes out as
  // it was, without the two keys.
  auto doc = json_text::parse(text::trim(base));
  if (!doc) return base;
  // Adding a key by name needs an object, so another kind of value is printed as it is.
  if (!doc->is_object()) return dumps(*doc);
  // Without an inventory the key is left out, not set to null, unlike the optional keys of
  // `report_json`.
  if (inventory) (*doc)["inventory"] = gc_inventory::inventory_json(*inventory);
  (*doc)["mux"] = mux_sweep_json(*mux);
  return dumps(*doc);
}

std::string render_state_files_reap(const gc_sweep::StateFilesReapSummary& r, bool json) {
  if (json) return dumps(gc_sweep::state_reap_json(r));
  std::string out;
  // Pointers avoid copying the family summaries, and they refer into `r`, which outlives the loop.
  // The array order is the line order, and the names match the family keys of the JSON form.
  const std::pair<const char*, const gc_sweep::StateReapFamilySummary*> families[] = {
      {"expired_claims", &r.expired_claims}, {"plan_locks", &r.plan_locks},   {"agent_locks", &r.agent_locks},
      {"pr_status_cache", &r.pr_status_cache}, {"claim_tmp", &r.claim_tmp}};
  for (const auto& [name, f] : families)
    out += fmt::format("{}: scanned {}; deleted {}; would_delete {}; bytes {}; oldest_age_s {}; kept [{}]\n", name,
                       f->scanned, f->deleted, f->would_delete, f->bytes, age_text(f->oldest_age_s), family_line(*f));
  const auto& t = r.totals;
  // The totals are printed as the summary gives them and are not added up from the families. Here
  // "kept" is a plain number, while a family line lists its reasons in square brackets.
  out += fmt::format("total: scanned {}; deleted {}; would_delete {}; bytes {}; oldest_age_s {}; kept {}; skip_reason {}\n",
                     t.scanned, t.deleted, t.would_delete, t.bytes, age_text(t.oldest_age_s), t.kept,
                     r.skip_reason.value_or("none"));
  if (r.dry_run) out += "(dry-run: no changes made)\n";
  return out;
}

}  // namespace jiv::reap_render

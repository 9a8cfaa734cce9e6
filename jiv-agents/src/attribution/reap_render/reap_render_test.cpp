// The reap report in both forms: the header and its 42 JSON keys, each
// outcome's line with its hold note, the team block, the mux line and census of
// the wrapper, and the state-file reap's report.
#include "attribution/reap_render/reap_render.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "teams/team_reap/team_reap.h"

namespace jiv::reap_render {
namespace {

using json_text::Json;
using gc_sweep::GcSummary;
using gc_sweep::Hold;

// Collects the keys in the order the document iterates over them, so comparing the result with a
// list checks order as well as presence.
std::vector<std::string> report_keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The expected keys in output order, including the ones that are null or empty. The wrapper's test
// copies this list and adds its own keys at the end.
const std::vector<std::string> kReportKeys = {
    "retired", "pruned", "prune_failed", "settled_do_rows", "settle_refused", "kept_operator", "kept_promoted",
    "kept_not_spawn", "kept_no_provenance", "kept_node_conflict", "kept_pr_contradicts", "kept_open_work",
    "kept_open_work_stale", "kept_open_do_row", "kept_open_pr", "kept_planning_unclosed", "kept_active",
    "kept_attended", "kept_probe_unread", "kept_live_claim", "kept_transcript_unresolved", "kept_graph_unreadable",
    "kept_dirty", "kept_unmerged", "kept_unprobed", "kept_shared_tree", "kept_live_descendants", "stop_refused",
    "needs_live_stop", "dry_run_unverified", "kept_no_receipt", "expired_receipts", "kept_receipts", "holds",
    "hold_escalate_after_s", "release_refused", "open_pr_rows", "dead_work_rows", "open_pr_nudge", "roles",
    "schema_skew", "dry_run"};

// With nothing to report, the text is just the header, plus the footer in a dry run, and the JSON
// still carries its full key set. The four combinations of form and mode are covered here.
TEST(RenderReap, AnEmptySummaryInBothFormsAndBothModes) {
  const GcSummary empty;
  EXPECT_EQ(render_reap(empty, false, false), "retired 0 row(s); pruned 0 worktree(s)\n");
  EXPECT_EQ(render_reap(empty, false, true),
            "would retire 0 row(s); would prune 0 worktree(s)\n(dry-run: no changes made)\n");
  for (bool dry : {false, true}) {
    const std::string text = render_reap(empty, true, dry);
    ASSERT_TRUE(text.ends_with("}\n"));
    // The first line feed found must also be the last character, which rules out indented output.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    // Works only because an empty summary has no text values; a reason with a space in it would
    // fail this check without the output being any less compact.
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
    auto doc = json_text::parse(text);
    ASSERT_TRUE(doc);
    // Pins the size of the list itself, so removing a key from both the renderer and the list
    // still fails.
    ASSERT_EQ(kReportKeys.size(), 42u);
    EXPECT_EQ(report_keys(*doc), kReportKeys);
    // Splits the keys into three groups: the optionals must be null, "dry_run" must echo the
    // argument, and the rest must be empty arrays rather than null.
    for (const auto& [k, v] : doc->items()) {
      if (k == "hold_escalate_after_s" || k == "roles" || k == "schema_skew")
        EXPECT_TRUE(v.is_null()) << k;
      else if (k == "dry_run")
        EXPECT_EQ(v, dry);
      else
        EXPECT_EQ(v, Json::array()) << k;
    }
  }
}

// Fills one element for each shape of entry, namely pairs, triples, quads and the types with their
// own JSON function, to check that each field lands under its key. A slip in the argument order of
// a helper would show up here.
TEST(RenderReap, ElementsAsObjectsWithTheirKeys) {
  GcSummary s;
  s.retired = {{"w1", "exited"}};
  s.settled_do_rows = {{"n1", "claude", "s-1"}};
  s.kept_open_work = {{"w2", "n2", "ready", "graph"}};
  // A negative age has to come through as it is, without being clamped to zero.
  s.kept_active = {{"w3", -4}};
  s.kept_transcript_unresolved = {{"w4", 70, true}};
  // No age is set, so "age_s" must be null while the basis and the escalated flag are still
  // written.
  s.holds = {{"w5", "attended", "typed", std::nullopt, "transcript", false}};
  s.hold_escalate_after_s = 5400;
  s.schema_skew = gc_sweep::SchemaSkew{41, 40};
  auto roles = std::make_shared<team_reap::TeamReap>();
  roles->kept = {{"a,b", "teamed inside the window"}};
  s.roles = roles;
  auto doc = json_text::parse(render_reap(s, true, false));
  ASSERT_TRUE(doc);
  // Comparing the dumped string instead of the parsed value also fixes the order of the keys
  // inside each element.
  EXPECT_EQ((*doc)["retired"].dump(), R"([{"id":"w1","basis":"exited"}])");
  EXPECT_EQ((*doc)["settled_do_rows"].dump(), R"([{"node":"n1","harness":"claude","session_id":"s-1"}])");
  EXPECT_EQ((*doc)["kept_open_work"].dump(), R"([{"id":"w2","node":"n2","status":"ready","reader":"graph"}])");
  EXPECT_EQ((*doc)["kept_active"].dump(), R"([{"id":"w3","age_s":-4}])");
  EXPECT_EQ((*doc)["kept_transcript_unresolved"].dump(), R"([{"id":"w4","held_s":70,"nodes_done":true}])");
  EXPECT_EQ((*doc)["holds"].dump(),
            R"([{"id":"w5","reason":"attended","detail":"typed","age_s":null,"age_basis":"transcript","escalated":false}])");
  EXPECT_EQ((*doc)["hold_escalate_after_s"], 5400);
  EXPECT_EQ((*doc)["schema_skew"].dump(), R"({"on_disk":41,"understood":40})");
  EXPECT_EQ((*doc)["roles"].dump(),
            R"({"vacated":[],"kept":[{"scope":"a,b","reason":"teamed inside the window"}],"unread":null,)"
            R"("names_pruned":[],"successions_reverted":[],"successions_kept":[]})");
  // A filled summary must have the same keys in the same order as the empty one.
  EXPECT_EQ(report_keys(*doc), kReportKeys);
}

// Fixes the reason and the age basis so that the cases vary only what the note depends on. The
// basis "transcript quiet" is what appears after the age in the expected lines.
Hold hold(std::string id, std::string detail, std::optional<std::int64_t> age, bool escalated) {
  return {std::move(id), "open pr", std::move(detail), age, "transcript quiet", escalated};
}

// Uses the open do row because its line shows both the detail and the note of a hold. The cases
// cover a missing hold, a hold of another id, two holds of one id, and escalation with and without
// an age or a threshold.
TEST(RenderReap, HoldNotesAndHoldDetails) {
  const struct {
    const char* what;
    std::vector<Hold> holds;
    // Becomes `hold_escalate_after_s`. It affects only the "past ..." wording: the escalated case
    // has an age of 5340 against 5400 and still shows the release command, because the renderer
    // goes by the hold's flag and does not compare the two numbers.
    std::optional<std::uint64_t> threshold;
    std::string line;  // the open do row of w1 on n1
  } cases[] = {
      {"no hold", {}, 5400, "  kept w1 (open do row on done node: n1: )\n"},
      {"another id", {hold("w2", "d2", 10, false)}, 5400, "  kept w1 (open do row on done node: n1: )\n"},
      {"fresh", {hold("w1", "pr 7", 59, false)}, 5400,
       "  kept w1 (open do row on done node: n1: pr 7) [held 59s, transcript quiet]\n"},
      {"the first of two", {hold("w1", "first", 3600, false), hold("w1", "second", 60, true)}, 5400,
       "  kept w1 (open do row on done node: n1: first) [held 1h00m, transcript quiet]\n"},
      {"escalated", {hold("w1", "pr 7", 5340, true)}, 5400,
       "  kept w1 (open do row on done node: n1: pr 7) [held 1h29m, transcript quiet]; past 1h30m: jiv agents reap "
       "--release w1\n"},
      {"escalated without a threshold", {hold("w1", "pr 7", 60, true)}, std::nullopt,
       "  kept w1 (open do row on done node: n1: pr 7) [held 1m00s, transcript quiet]; past 0s: jiv agents reap "
       "--release w1\n"},
      {"escalated and unmeasured", {hold("w1", "pr 7", std::nullopt, true)}, 5400,
       "  kept w1 (open do row on done node: n1: pr 7) [held unmeasured]\n"},
  };
  // Each case gets a new summary, so holds from one cannot leak into the next. The ages check the
  // padded form as well: 5340 seconds is one hour and 1740 seconds, so "1h29m", and 3600 gives
  // "1h00m".
  for (const auto& c : cases) {
    GcSummary s;
    s.kept_open_do_row = {{"w1", "n1"}};
    s.holds = c.holds;
    s.hold_escalate_after_s = c.threshold;
    EXPECT_EQ(render_reap(s, false, false), "retired 0 row(s); pruned 0 worktree(s)\n" + c.line) << c.what;
  }
}

// Puts at least one row in each outcome that has a text line and compares the complete report, so
// a moved, missing or doubled line fails. The ids are mostly distinct, which makes a row that ends
// up in the wrong place easy to find.
TEST(RenderReap, EveryOutcomeLineInTheTextOrder) {
  GcSummary s;
  s.retired = {{"r1", "exited"}};
  s.pruned = {{"r1", "/t/r1"}};
  s.prune_failed = {{"r2", "busy"}};
  s.settled_do_rows = {{"n1", "claude", "s-1"}};
  s.settle_refused = {{"n2", "locked"}};
  s.kept_operator = {"op"};
  s.kept_promoted = {"lead"};
  // One row without an origin and one with, to reach both wordings of the line.
  s.kept_not_spawn = {{"a1", ""}, {"a2", "adopted"}};
  s.kept_no_provenance = {"np"};
  s.kept_node_conflict = {{"c1", "sessions n1", "name n2"}};
  s.kept_pr_contradicts = {{"c2", "merged", "open"}};
  s.kept_open_work = {{"o1", "n3", "ready", "graph"}};
  s.kept_open_work_stale = {{"o2", "n4", "in_progress", "graph"}};
  // There is no hold for o3, so its expected line has an empty detail after the colon and no note.
  s.kept_open_do_row = {{"o3", "n5"}};
  // Paired with the hold for o4 added further down, which supplies both "pr 9" and the "[held 30s,
  // ...]" suffix.
  s.kept_open_pr = {{"o4", "n6"}};
  s.kept_planning_unclosed = {{"p1", "n7"}};
  s.kept_active = {{"k1", 12}};
  s.kept_attended = {{"k2", "typed 5s ago"}};
  // Filled before the live claim but expected after it: the text order does not follow the order
  // of the summary's JSON keys.
  s.kept_probe_unread = {{"k3", "timeout"}};
  s.kept_live_claim = {{"k4", "claim n8"}};
  // Chosen around the limits of the length format and of the extra command. 61 drops its odd
  // second and 3600 is the first value with hours; 21600 and 21601 both print "6h0m", but only the
  // second asks for a decision; -5 becomes "0s"; and 3660 shows a minute next to the hour.
  s.kept_transcript_unresolved = {{"u1", 61, true}, {"u2", 3600, false}, {"u3", 21600, true}, {"u4", 21601, true},
                                  {"u5", -5, true}, {"u6", 3660, false}};
  s.kept_graph_unreadable = {"g1"};
  s.kept_dirty = {{"t1", "/t/1"}};
  s.kept_unmerged = {{"t2", "/t/2"}};
  s.kept_unprobed = {{"t3", "/t/3"}};
  s.kept_shared_tree = {{"t4", "t5"}};
  s.kept_live_descendants = {{"d1", "d2"}};
  s.stop_refused = {{"s1", "no proof"}};
  s.needs_live_stop = {{"s2", "pane live"}};
  s.dry_run_unverified = {{"s3", "gate"}};
  s.kept_no_receipt = {{"s4", "unwritable"}};
  s.expired_receipts = {"old.json"};
  s.kept_receipts = {{"new.json", "fresh"}};
  // The text is expected word for word, with just the indent in front.
  s.release_refused = {"release of x refused"};
  s.open_pr_nudge = {{"o4", "mail"}};
  s.holds = {hold("o4", "pr 9", 30, false)};
  auto roles = std::make_shared<team_reap::TeamReap>();
  // The first team has no holder session and must read "holder unknown"; the second has one, so
  // its id is printed.
  roles->vacated = {{"a,b", 1u, "/s/a,b.md", std::nullopt, "row 1 gone", "operator", {}},
                    {"c", std::nullopt, "/s/c.md", std::string("s-c"), "row 2 gone", "lead-x", {"c-row"}}};
  roles->kept = {{"d", "teamed inside the window"}};
  roles->unread = "registry unreadable";
  // Only the scope, the successor's name and the evidence appear in the text line; the
  // predecessor's name "Old" does not.
  roles->successions_reverted = {{"e", "Nova", "Old", std::nullopt, "successor row removed"}};
  roles->successions_kept = {"f: successor row x still Idle"};
  // The text form has no line for these names, so this one must not turn up in the expected body.
  roles->names_pruned = {"never-printed"};
  s.roles = roles;
  // The lines shared by both modes, with a placeholder in braces wherever the verb depends on the
  // mode. A line without a placeholder must read the same in a dry run, "would nudge" included.
  const std::string body =
      "  {R} r1 (exited)\n"
      "  {P} r1 (clean and merged: /t/r1)\n"
      "  prune failed r2 (busy)\n"
      "  {S} s-1 (stale open do row filled on done+merged node: n1)\n"
      "  settle refused n2 (locked)\n"
      "  kept op (operator row)\n"
      "  kept lead (teamed)\n"
      "  kept a1 (not a spawn row: no origin recorded)\n"
      "  kept a2 (not a spawn row: origin adopted)\n"
      "  kept np (no provenance: no source resolved a node (sessions, registry, name, transcript))\n"
      "  kept c1 (sources disagree: sessions n1 vs name n2)\n"
      "  kept c2 (pr state contradicts: merged open)\n"
      "  kept o1 (open work: n3 ready; read via graph)\n"
      "  kept o2 (open work inside the retire window: n4 in_progress; read via graph; quiet past the window "
      "retires)\n"
      "  kept o3 (open do row on done node: n5: )\n"
      "  kept o4 (open pr: n6 pr 9) [held 30s, transcript quiet]\n"
      "  kept p1 (planning assignment not finished by this session: n7)\n"
      "  kept k1 (active: transcript written 12s ago)\n"
      "  kept k2 (attended: typed 5s ago)\n"
      "  kept k4 (live claim held: claim n8)\n"
      "  kept k3 (probe unread: timeout)\n"
      "  kept u1 (transcript unresolved for 1m: absence is not quiet)\n"
      "  kept u2 (transcript unresolved for 1h0m: absence is not quiet)\n"
      "  kept u3 (transcript unresolved for 6h0m: absence is not quiet)\n"
      "  kept u4 (transcript unresolved for 6h0m: absence is not quiet; needs a decision: jiv agents rm u4)\n"
      "  kept u5 (transcript unresolved for 0s: absence is not quiet)\n"
      "  kept u6 (transcript unresolved for 1h1m: absence is not quiet)\n"
      "  kept g1 (graph unreadable: never a retirement on a failed read)\n"
      "  kept tree t1 (dirty: /t/1)\n"
      "  kept tree t2 (clean but the branch never merged: /t/2)\n"
      "  kept tree t3 (the cleanliness probe could not answer: /t/3)\n"
      "  kept tree t4 (shared with t5, still live)\n"
      "  kept d1 (live descendant: d2)\n"
      "  kept s1 (stop refused: no proof)\n"
      "  held s2 (needs live stop: pane live)\n"
      "  held s3 (dry-run did not evaluate: gate; apply may still refuse)\n"
      "  release of x refused\n"
      "  kept s4 (no resumable receipt: unwritable)\n"
      "  expired receipt old.json\n"
      "  kept receipt new.json (fresh)\n"
      "  would nudge o4 (mail)\n"
      "  {V} team a,b (holder unknown dead: row 1 gone; inherits: operator)\n"
      "  {V} team c (holder s-c dead: row 2 gone; inherits: lead-x)\n"
      "  kept team d (teamed inside the window)\n"
      "  teams unreadable (registry unreadable)\n"
      "  {RV} succession on e (successor Nova successor row removed: predecessor session restored)\n"
      "  kept succession (f: successor row x still Idle)\n";
  // Makes the expected body for one mode, working on a copy so that `body` can be used again for
  // the other.
  auto fill = [&](bool dry) {
    std::string out = body;
    // The closing brace keeps the names apart: "{R}" does not match inside "{RV}", so the order of
    // this table does not matter.
    const std::pair<std::string, std::string> verbs[] = {{"{RV}", dry ? "would revert" : "reverted"},
                                                         {"{R}", dry ? "would retire" : "retired"},
                                                         {"{P}", dry ? "would prune" : "pruned"},
                                                         {"{S}", dry ? "would settle" : "settled"},
                                                         {"{V}", dry ? "would vacate" : "vacated"}};
    // Replaces each occurrence, searching from the start again each time. This ends because no
    // replacement text contains a placeholder.
    for (const auto& [from, to] : verbs)
      for (auto at = out.find(from); at != std::string::npos; at = out.find(from)) out.replace(at, from.size(), to);
    return out;
  };
  // The header is written out by hand, since its verbs and counts are not part of the shared body.
  EXPECT_EQ(render_reap(s, false, false), "retired 1 row(s); pruned 1 worktree(s)\n" + fill(false));
  EXPECT_EQ(render_reap(s, false, true),
            "would retire 1 row(s); would prune 1 worktree(s)\n" + fill(true) + "(dry-run: no changes made)\n");
  s.schema_skew = gc_sweep::SchemaSkew{41, 40};
  // The header takes 39 characters with its line feed, so the first 200 reach well into the skew
  // line. That shows the warning comes directly under the header, before the first row.
  EXPECT_EQ(render_reap(s, false, false).substr(0, 200),
            ("retired 1 row(s); pruned 1 worktree(s)\nregistry schema v41 is ahead of the v40 this jiv understands: "
             "reads drop unknown fields and every write is refused, so no retirement can be written until this jiv "
             "is upgraded\n" + fill(false)).substr(0, 200));
}

// Builds an inventory with one session per inner list; an empty inner list is a session that has
// no source at all. The arguments are taken by value so that their contents can be moved into the
// result.
gc_inventory::Inventory census_of(std::vector<std::vector<gc_inventory::Source>> sources,
                                  std::vector<std::pair<std::string, std::string>> incomplete,
                                  std::optional<gc_inventory::RootCoverage> coverage) {
  gc_inventory::Inventory inv;
  for (auto& s : sources) {
    gc_inventory::InventorySession session;
    // A fixed value, as the census lines under test depend on the sources and not on the harness.
    session.harness = "claude";
    session.sources = std::move(s);
    inv.sessions.push_back(std::move(session));
  }
  inv.incomplete = std::move(incomplete);
  inv.root_coverage = coverage;
  return inv;
}

// Runs the four combinations of form and mode, with and without an inventory, and expects exactly
// the output of `render_reap`.
TEST(RenderReapWithInventory, WithoutAMuxSweepTheReportIsUnchanged) {
  GcSummary s;
  s.retired = {{"w1", "exited"}};
  // One session without sources, which would print as never judged if the inventory were not
  // ignored.
  const auto inv = census_of({{}}, {}, std::nullopt);
  for (bool json : {false, true})
    for (bool dry : {false, true}) {
      EXPECT_EQ(render_reap_with_inventory(s, std::nullopt, std::nullopt, json, dry), render_reap(s, json, dry));
      EXPECT_EQ(render_reap_with_inventory(s, inv, std::nullopt, json, dry), render_reap(s, json, dry));
    }
}

// Checks what follows the report in text form: the mux line first, then the census lines that the
// inventory calls for.
TEST(RenderReapWithInventory, TextLinesAfterTheReport) {
  using gc_inventory::Source;
  const MuxSweep mux = MuxSweepRan{0, 2, {"main", "scratch"}, {}, std::nullopt};
  const GcSummary s;
  // Rendered as a dry run so that the base ends with the footer, whose position is checked below.
  const std::string base = render_reap(s, false, true);
  // The never-judged case has three sessions and one registry source, so two are counted. The
  // unread case gives "registry" second in the incomplete list, to show that its position does not
  // matter, and its complete coverage must add no partial line. The partial case has no sessions
  // and still prints the count line.
  const struct {
    const char* what;
    std::optional<gc_inventory::Inventory> inv;
    std::string lines;
  } cases[] = {
      {"no inventory", std::nullopt, ""},
      {"never judged", census_of({{Source::Registry, Source::Store}, {Source::Store}, {}}, {}, std::nullopt),
       "session inventory: enumerated 3 session(s), 2 never judged (no registry row)\n"},
      {"registry unread",
       census_of({{Source::Store}}, {{"codex_store", "EACCES"}, {"registry", "corrupt"}},
                 gc_inventory::RootCoverage{true, 2, 2}),
       "session inventory: enumerated 1 session(s), never-judged count unknown (registry unreadable)\n"
       "session inventory (incomplete): codex_store: EACCES\n"
       "session inventory (incomplete): registry: corrupt\n"},
      {"partial roots", census_of({}, {}, gc_inventory::RootCoverage{false, 1, 3}),
       "session inventory: enumerated 0 session(s), 0 never judged (no registry row)\n"
       "session inventory (partial): transcript roots 1 of 3 readable\n"},
  };
  for (const auto& c : cases) {
    const std::string got = render_reap_with_inventory(s, c.inv, mux, false, true);
    // The mux line is the same in each case, so a difference can only come from the inventory.
    EXPECT_EQ(got, base + "mux sweep (ran): would close 2 tab(s); main; scratch\n" + c.lines) << c.what;
    EXPECT_TRUE(base.ends_with("(dry-run: no changes made)\n")) << "the footer comes before the mux line";
  }
}

// One document has both extra keys and the other only "mux", and the second is a dry run to show
// that the flag survives being parsed and written again.
TEST(RenderReapWithInventory, JsonKeysAfterDryRun) {
  const GcSummary s;
  const auto inv = census_of({}, {}, std::nullopt);
  auto with = json_text::parse(render_reap_with_inventory(s, inv, MuxSweep{MuxSweepSkipped{}}, true, false));
  auto without = json_text::parse(render_reap_with_inventory(s, std::nullopt, MuxSweep{MuxSweepSkipped{}}, true, true));
  ASSERT_TRUE(with && without);
  auto keys = kReportKeys;
  keys.push_back("inventory");
  keys.push_back("mux");
  EXPECT_EQ(report_keys(*with), keys);
  EXPECT_EQ((*with)["inventory"], gc_inventory::inventory_json(inv));
  EXPECT_EQ((*with)["mux"].dump(), R"({"state":"skipped"})");
  // Takes out the second to last entry, "inventory", and leaves "mux". Without an inventory the
  // key must be missing, not null.
  keys.erase(keys.end() - 2);
  EXPECT_EQ(report_keys(*without), keys);
  EXPECT_EQ((*without)["dry_run"], true);
}

// Two families hold data and the other three keep their defaults, so one report shows both filled
// and empty lines.
gc_sweep::StateFilesReapSummary report_with_kept() {
  gc_sweep::StateFilesReapSummary r;
  r.expired_claims.scanned = 4;
  r.expired_claims.deleted = 1;
  r.expired_claims.bytes = 2;
  r.expired_claims.oldest_age_s = 2'592'001;
  // Unsorted and with a repeated reason, so that the expected "a=1, b=2" proves both the counting
  // and the sorting.
  r.expired_claims.kept = {{"x", "b"}, {"y", "a"}, {"z", "b"}};
  // The two reasons differ only in case: they must be counted apart, with "Held" first because
  // capitals come earlier in byte order.
  r.plan_locks.kept = {{"p", "held"}, {"q", "Held"}};
  // Written out by hand and not computed: the final 5 is the three entries kept above plus these
  // two.
  r.totals = {4, 1, 0, 2, 2'592'001, 5};
  r.applied = true;
  r.dry_run = false;
  return r;
}

// The complete text is compared, so the order of the families, the "none" for a missing age and
// the empty brackets are fixed along with the numbers.
TEST(StateFilesReport, TextLines) {
  EXPECT_EQ(render_state_files_reap(report_with_kept(), false),
            "expired_claims: scanned 4; deleted 1; would_delete 0; bytes 2; oldest_age_s 2592001; kept [a=1, b=2]\n"
            "plan_locks: scanned 0; deleted 0; would_delete 0; bytes 0; oldest_age_s none; kept [Held=1, held=1]\n"
            "agent_locks: scanned 0; deleted 0; would_delete 0; bytes 0; oldest_age_s none; kept []\n"
            "pr_status_cache: scanned 0; deleted 0; would_delete 0; bytes 0; oldest_age_s none; kept []\n"
            "claim_tmp: scanned 0; deleted 0; would_delete 0; bytes 0; oldest_age_s none; kept []\n"
            "total: scanned 4; deleted 1; would_delete 0; bytes 2; oldest_age_s 2592001; kept 5; skip_reason none\n");
  // A reap that could not run still renders as a full report: the reason stands at the end of the
  // totals line and the dry-run footer follows it.
  auto skipped = gc_sweep::unavailable_state_reap("claims root unavailable");
  auto text = render_state_files_reap(skipped, false);
  EXPECT_TRUE(text.ends_with("kept 0; skip_reason claims root unavailable\n(dry-run: no changes made)\n")) << text;
}

// Checks the outer shape and the order of the keys; the numbers inside the families are left to
// the text test.
TEST(StateFilesReport, JsonObject) {
  auto text = render_state_files_reap(report_with_kept(), true);
  ASSERT_TRUE(text.ends_with("}\n"));
  auto doc = json_text::parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"families", "totals", "applied", "dry_run", "skip_reason"}));
  std::vector<std::string> families;
  for (const auto& [k, v] : (*doc)["families"].items()) families.push_back(k);
  // The same order as the lines of the text form, so the two forms can be read side by side.
  EXPECT_EQ(families,
            (std::vector<std::string>{"expired_claims", "plan_locks", "agent_locks", "pr_status_cache", "claim_tmp"}));
  EXPECT_EQ((*doc)["applied"], true);
  // With no reason the key stays and its value is null, where the text form prints "none".
  EXPECT_TRUE((*doc)["skip_reason"].is_null());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
}


}  // namespace
}  // namespace jiv::reap_render

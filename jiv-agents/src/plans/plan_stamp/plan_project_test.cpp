/*
 * Runs the projection against real plan files in the test tree. Cases write documents with a small
 * frontmatter, build graph rows that point at them, project, and read single fields back through
 * the codec, so they check what landed on disk as well as the returned counts and warnings. Two
 * further cases cover the plan lock, one by holding it during a projection and one by racing a
 * stamp on another thread.
 */
#include "plans/plan_stamp/plan_project.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testkit/test_env.h"
#include "plans/plan_doc/codec.h"
#include "plans/plan_doc/lock.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::project {
namespace {

namespace fs = std::filesystem;
using codec::BlockList;
using codec::InlineList;
using codec::Scalar;
using codec::Value;
using json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// `frontmatter` must end in a newline, or the closing marker would join its last line. The body
// names the stem so a test can check that it survives a rewrite.
fs::path doc(const std::string& stem, const std::string& frontmatter = "status: design\n") {
  const fs::path p = tree() / "plans" / (stem + ".md");
  write_file(p, "---\n" + frontmatter + "---\nbody of " + stem + "\n");
  return p;
}

// EXPECT_TRUE does not stop the test, so a failed read yields empty fields instead of
// dereferencing an error.
codec::Fields doc_fields(const fs::path& p) {
  auto r = codec::read_plan_file(p);
  EXPECT_TRUE(r) << p;
  return r ? r->fields : codec::Fields{};
}

// Returns a copy because the fields are local and a pointer into them would dangle. An absent
// field gives nullopt, which lets EXPECT_FALSE test for removal.
std::optional<Value> field(const fs::path& p, const std::string& key) {
  auto f = doc_fields(p);
  const Value* v = f.find(key);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

// Entries of `extra` are applied last, so they can replace the default id and slug.
Json node(const std::string& id, Json extra = Json::object()) {
  Json n = {{"id", id}, {"slug", id + "-slug"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

// The tree is G over P and Uncle, P over C1, C2 and NoDoc, and C1 over Grandchild, with Other
// standing alone. Each document starts without a priority, so finding p1 in it proves that it was
// repainted.
TEST(PlanProjection, one_changed_child_repaints_its_parent_siblings_and_grandparent_only) {
  std::vector<Json> rows;
  std::map<std::string, fs::path> docs;
  auto add = [&](const std::string& id, Json extra) {
    docs[id] = doc(id);
    extra["plan_path"] = docs[id].string();
    extra["priority"] = "p1";
    rows.push_back(node(id, extra));
  };
  add("G", Json::object());
  add("P", {{"parent", "G"}});
  add("C1", {{"parent", "P"}});
  add("C2", {{"parent", "P"}});
  add("Uncle", {{"parent", "G"}});
  add("Grandchild", {{"parent", "C1"}});
  add("Other", Json::object());
  // A row that is not an object must be passed over, and NoDoc shows that a node without a plan
  // path is widened to but not written.
  rows.push_back("not an object");
  rows.push_back(node("NoDoc", {{"parent", "P"}}));

  // The blank and the repeated target are dropped. Widening then gives five ids, of which NoDoc
  // has no document, hence four rewrites.
  auto out = project_graph_nodes(rows, {"C1", "", "C1"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(out.rewritten, 4u);
  for (const char* id : {"G", "P", "C1", "C2"})
    EXPECT_EQ(field(docs[id], "priority"), Value(Scalar{"p1"})) << id;
  for (const char* id : {"Uncle", "Grandchild", "Other"}) EXPECT_FALSE(field(docs[id], "priority")) << id;
  EXPECT_EQ(expand_repaint_targets(rows, {"C1"}), (std::vector<std::string>{"C1", "P", "C2", "NoDoc", "G"}));
  // A second projection finds nothing to change and writes nothing.
  const std::string before = read_file(docs["P"]);
  // Nothing in the rows changed, so each setter finds its value already in place and the write is
  // skipped.
  out = project_graph_nodes(rows, {"C1"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(out.rewritten, 0u);
  EXPECT_EQ(read_file(docs["P"]), before);
  EXPECT_TRUE(read_file(docs["P"]).ends_with("---\nbody of P\n"));
}

// Under E, A has no blocker and is in wave 0, B waits for A in wave 1 and X waits for B in wave 2,
// so the total is 3. The statuses done, blocked and in_review give one child to each count and a
// progress of 1/3.
TEST(PlanProjection, epics_get_their_rollup_and_children_their_wave_while_others_lose_both) {
  // The quoted value keeps its blanks, so the old count is recognised only if it is trimmed first.
  const fs::path epic = doc("epic", "status: design\nwaves: \" 3 \"\n");
  // A is not an epic, so these leftover roll-up fields must go while it gains a wave.
  const fs::path a = doc("a", "status: design\nchildren_total: 9\nprogress: 1/9\nwaves_total: 4\n");
  const fs::path b = doc("b");
  const fs::path plain = doc("plain", "wave: 2\nchildren_done: 1\n");
  const fs::path under_plain = doc("under", "wave: 1\n");
  std::vector<Json> rows = {
      node("E", {{"type", "epic"}, {"plan_path", epic.string()}}),
      node("A", {{"parent", "E"}, {"status", "done"}, {"plan_path", a.string()}}),
      node("B", {{"parent", "E"}, {"status", "blocked"}, {"blocked_by", {"A"}}, {"plan_path", b.string()}}),
      node("X", {{"parent", "E"}, {"status", "in_review"}, {"blocked_by", {"B"}}}),
      node("N", {{"plan_path", plain.string()}}),
      node("U", {{"parent", "N"}, {"plan_path", under_plain.string()}}),
  };
  // Only A and U are named; E and B are reached as A's parent and sibling, and N as U's parent.
  auto out = project_graph_nodes(rows, {"A", "U"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(field(epic, "children_total"), Value(Scalar{"3"}));
  EXPECT_EQ(field(epic, "children_done"), Value(Scalar{"1"}));
  EXPECT_EQ(field(epic, "children_in_flight"), Value(Scalar{"1"}));
  EXPECT_EQ(field(epic, "children_blocked"), Value(Scalar{"1"}));
  EXPECT_EQ(field(epic, "progress"), Value(Scalar{"1/3"}));
  EXPECT_EQ(field(epic, "waves_total"), Value(Scalar{"3"}));
  EXPECT_FALSE(field(epic, "waves")) << "the legacy count gives way to the roll-up";
  EXPECT_FALSE(field(epic, "wave"));
  EXPECT_EQ(field(a, "wave"), Value(Scalar{"0"}));
  EXPECT_EQ(field(b, "wave"), Value(Scalar{"1"}));
  // A non-epic carries nulls for the roll-up keys in its copy, and there a null removes the field.
  for (const char* k : {"children_total", "progress", "waves_total"}) EXPECT_FALSE(field(a, k)) << k;
  EXPECT_FALSE(field(plain, "children_done"));
  EXPECT_FALSE(field(plain, "wave"));
  EXPECT_FALSE(field(under_plain, "wave")) << "a child of a non-epic has no wave";

  // An epic without children has no waves: its total is 0.
  const fs::path lone = doc("lone", "waves: x3\n");
  // With no children the highest wave is one below 0, so adding one gives 0. The total is still
  // projected, yet `waves` stays because x3 is not made of digits only.
  project_graph_nodes({node("L", {{"type", "epic"}, {"plan_path", lone.string()}})}, {"L"}, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(field(lone, "waves_total"), Value(Scalar{"0"}));
  EXPECT_EQ(field(lone, "waves"), Value(Scalar{"x3"})) << "only a count of digits is the legacy field";
}

// One document shows the rules side by side: a null that is ignored, a null that removes, a list
// that is equal in another style, and values turned into text. One changed field is enough for the
// rewrite.
TEST(PlanProjection, node_fields_follow_their_null_list_and_equality_rules) {
  const fs::path p = doc("p", "priority: high\nsize: L\ntags:\n  - a\n  - b\nparent_link: old\nproject: x\n");
  std::vector<Json> rows = {node("N", {{"plan_path", p.string()},
                                       {"priority", nullptr},
                                       {"size", nullptr},
                                       {"tags", {"a", "b"}},
                                       {"blocked_by", {"Z", 3, true}},
                                       {"blocks_everything", false},
                                       {"project", "x"}})};
  auto out = project_graph_nodes(rows, {"N"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(out.rewritten, 1u);
  EXPECT_EQ(field(p, "priority"), Value(Scalar{"high"})) << "a null priority leaves the document alone";
  EXPECT_FALSE(field(p, "size")) << "a null size removes it";
  EXPECT_EQ(field(p, "tags"), Value(BlockList{{"a", "b"}})) << "equal tags keep their block list";
  // Items that are not strings take their Python spelling, so the number 3 becomes 3 and true
  // becomes True.
  EXPECT_EQ(field(p, "blocked_by"), Value(InlineList{{"Z", "3", "True"}}));
  EXPECT_EQ(field(p, "blocks_everything"), Value(Scalar{"False"}));
  EXPECT_FALSE(field(p, "parent_link")) << "no parent: the link goes";
  EXPECT_FALSE(field(p, "related_links"));
  // The id and the plan path are in the row but not among the projected keys, so they do not leak
  // into the document.
  EXPECT_FALSE(field(p, "plan_path"));
  EXPECT_FALSE(field(p, "id"));

  // Only the equal tags: nothing changes and nothing is written.
  const fs::path q = doc("q", "tags:\n  - a\n");
  EXPECT_EQ(project_graph_nodes({node("Q", {{"plan_path", q.string()}, {"tags", {"a"}}})}, {"Q"}, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt)
                .rewritten,
            0u);
}

// A link needs a row, a plan path and an existing file. Both children start with a stale link,
// which must be replaced in one and removed in the other.
TEST(PlanProjection, parent_and_related_links_name_documents_that_exist_once_each) {
  const fs::path parent = doc("parent-plan");
  const fs::path rel = doc("rel-plan#group-2");
  // The file is renamed to the plain name while R's row keeps the group suffix after the
  // extension. The link can name rel-plan only if the suffix is dropped when the path is resolved.
  fs::rename(rel, tree() / "plans" / "rel-plan.md");
  const fs::path child = doc("child", "related_links: [stale]\n");
  const fs::path lonely = doc("lonely", "related_links: [stale]\n");
  std::vector<Json> rows = {
      node("P", {{"plan_path", parent.string()}}),
      node("R", {{"plan_path", (tree() / "plans" / "rel-plan.md#group-2").string()}}),
      node("M", {{"plan_path", (tree() / "plans" / "missing.md").string()}}),
      node("C", {{"parent", "P"}, {"related", {"R", "M", "R", 7, "Nowhere"}}, {"plan_path", child.string()}}),
      node("L", {{"related", {"M"}}, {"plan_path", lonely.string()}}),
  };
  project_graph_nodes(rows, {"C", "L"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(field(child, "parent"), Value(Scalar{"P"}));
  EXPECT_EQ(field(child, "parent_slug"), Value(Scalar{"P-slug"}));
  EXPECT_EQ(field(child, "parent_link"), Value(Scalar{"[[parent-plan|P]]"}));
  // Of the five related entries one link remains: M has no file, the second R is a repeat, 7 is
  // not a string and Nowhere has no row.
  EXPECT_EQ(field(child, "related_links"), Value(InlineList{{"[[rel-plan|R]]"}}));
  EXPECT_FALSE(field(lonely, "related_links")) << "no related document remains";

  // The cache keeps a miss for the whole call: a document made later is not seen.
  StemCache cache;
  EXPECT_EQ(doc_stem_for_id("M", rows, std::nullopt, cache), std::nullopt);
  doc("missing");
  EXPECT_EQ(doc_stem_for_id("M", rows, std::nullopt, cache), std::nullopt);
  // A new cache looks at the disk again and finds the document made in between.
  StemCache fresh;
  EXPECT_EQ(doc_stem_for_id("M", rows, std::nullopt, fresh), "missing");
  EXPECT_EQ(doc_stem_for_id("Unknown", rows, std::nullopt, fresh), std::nullopt);
  // One entry is the stem found for M, the other the remembered miss for Unknown.
  EXPECT_EQ(fresh.size(), 2u);
}

// Four nodes without parents, so nothing is widened, and each meets a different obstacle: no root,
// a document that cannot be parsed, a missing file and an empty path. The first two warn, the last
// two are skipped silently.
TEST(PlanProjection, relative_paths_need_a_root_and_unreadable_documents_warn) {
  doc("rel");
  write_file(tree() / "plans" / "broken.md", "---\nkey without colon\n---\n");
  std::vector<Json> rows = {
      node("R", {{"plan_path", "plans/rel.md"}, {"priority", "p2"}}),
      node("B", {{"plan_path", (tree() / "plans" / "broken.md").string()}, {"priority", "p2"}}),
      node("Gone", {{"plan_path", (tree() / "plans" / "gone.md").string()}}),
      node("Empty", {{"plan_path", ""}}),
  };
  auto out = project_graph_nodes(rows, {"R", "B", "Gone", "Empty"}, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  ASSERT_EQ(out.warnings.size(), 2u);
  // Warnings follow the order of the targets. This one names the node, as no absolute path could
  // be formed, while the next names the document.
  EXPECT_EQ(out.warnings[0], "warning: plan projection skipped for R: relative plan_path with no root");
  // Only the start is compared, because the codec's own error text follows it.
  EXPECT_TRUE(out.warnings[1].starts_with("warning: plan projection skipped, cannot read " +
                                          (tree() / "plans" / "broken.md").string() + ": "))
      << out.warnings[1];
  EXPECT_EQ(out.rewritten, 0u);

  // The same rows work once a root is given, which shows that the missing root was the only
  // obstacle for R.
  out = project_graph_nodes(rows, {"R"}, tree(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(out.rewritten, 1u);
  EXPECT_EQ(field(tree() / "plans" / "rel.md", "priority"), Value(Scalar{"p2"}));
}

// Both documents and rows start alike, so a difference at the end comes from the keys given for A
// alone.
TEST(PlanProjection, the_extra_and_cleared_keys_apply_to_their_node_only) {
  const fs::path a = doc("a", "difficulty: hard\ntype: old\n");
  const fs::path b = doc("b", "difficulty: hard\ntype: old\n");
  std::vector<Json> rows = {
      node("A", {{"plan_path", a.string()}, {"type", "task"}, {"difficulty", "easy"}, {"zeta", 1}}),
      node("B", {{"plan_path", b.string()}, {"type", "task"}, {"difficulty", "easy"}}),
  };
  // `type` and `zeta` are outside the fixed keys and reach A only as extras. `difficulty` is
  // cleared although A's row still holds easy, so clearing must win over the value.
  project_graph_nodes(rows, {"A", "B"}, std::nullopt, NodeFields{"A", {"zeta", "type"}}, std::nullopt,
                      NodeFields{"A", {"difficulty"}});
  EXPECT_EQ(field(a, "type"), Value(Scalar{"task"}));
  EXPECT_EQ(field(a, "zeta"), Value(Scalar{"1"}));
  EXPECT_FALSE(field(a, "difficulty"));
  EXPECT_EQ(field(b, "type"), Value(Scalar{"old"}));
  // B's row says easy, but the key is neither fixed nor extra for B, so its document keeps hard.
  EXPECT_EQ(field(b, "difficulty"), Value(Scalar{"hard"}));
}

TEST(PlanProjection, the_status_moves_forward_held_back_by_unshipped_waves_or_follows_the_override) {
  // `override` has a special meaning only in certain places of a declaration, so it can serve as a
  // field name. `done_at` tells whether the document should carry that field afterwards and
  // defaults to no.
  struct Case {
    const char* name;
    std::string frontmatter;
    std::string node_status;
    bool override;
    std::string want;
    bool done_at = false;
  };
  // The two cases with a node done and a plan in review differ in the expected url count: two
  // expected with one present holds the plan back, while no expectation lets it through. Plans
  // that were done from the start get no done_at, since an unchanged status returns before the
  // stamp. An override that agrees, or that meets an open plan, falls back to the forward
  // projection.
  const std::vector<Case> cases = {
      {"forward", "status: design\n", "ready", false, "ready"},
      {"never back", "status: in_review\n", "ready", false, "in_review"},
      {"work in motion says nothing", "status: design\n", "claimed", false, "design"},
      {"done stamps done_at", "status: in_review\nurls: [u]\n", "done", false, "done", true},
      {"unshipped waves hold done back", "status: in_review\nexpected_url_count: 2\nurls: [u]\n", "done", false,
       "in_review"},
      {"done stays without override", "status: done\n", "ready", false, "done"},
      {"reopened done goes to design", "status: done\n", "ready", true, "design"},
      {"superseded follows review", "status: superseded\n", "in_review", true, "in_review"},
      {"override agrees", "status: done\n", "done", true, "done"},
      {"override on an open plan projects", "status: design\n", "ready", true, "ready"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "N" + std::to_string(i);
    // Each case has its own document and id, so no status carries over from the case before.
    const fs::path p = doc("s" + std::to_string(i++), c.frontmatter);
    std::vector<Json> rows = {node(id, {{"plan_path", p.string()}, {"status", c.node_status}})};
    project_graph_nodes(rows, {id}, std::nullopt, std::nullopt,
                        c.override ? std::optional<std::string>(id) : std::nullopt, std::nullopt);
    EXPECT_EQ(field(p, "status"), Value(Scalar{c.want})) << c.name;
    EXPECT_EQ(field(p, "done_at").has_value(), c.done_at) << c.name;
  }
}

// The test holds the lock itself for the whole projection, which therefore waits its full two
// seconds before it gives up.
TEST(PlanProjection, a_busy_plan_lock_skips_the_document_with_a_warning) {
  const fs::path p = doc("p");
  // A zero wait is enough because nothing else holds the lock of this new document.
  auto held = lock::PlanDocLock::acquire(p, std::chrono::seconds(0));
  ASSERT_TRUE(held) << held.error();
  auto out = project_graph_nodes({node("N", {{"plan_path", p.string()}, {"priority", "p1"}})}, {"N"}, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(out.warnings.size(), 1u);
  // A lock failure shares its opening words with a failed read; the lock's own error, with its
  // path and the expired wait, tells them apart.
  EXPECT_EQ(out.warnings[0], "warning: plan projection skipped, cannot read " + p.string() + ": plan_doc_lock: " +
                                 lock::lock_path_for(p).string() + " busy > 2s");
  EXPECT_EQ(out.rewritten, 0u);
  EXPECT_FALSE(field(p, "priority"));
}

// Both sides read, change and write the same file. Without a common lock, the later writer could
// put back fields as it read them and lose either the new priority or the new session.
TEST(PlanProjection, a_projection_racing_a_stamp_of_one_plan_loses_neither_change) {
  const fs::path p = doc("p", "status: design\n");
  // The document is kept across the rounds, so sessions pile up and one lost in an earlier round
  // would still show in the count. A new priority each time makes the projection write in each
  // round.
  for (int round = 0; round < 25; ++round) {
    const std::string priority = "p" + std::to_string(round);
    const std::string session = "s-" + std::to_string(round);
    std::vector<Json> rows = {node("N", {{"plan_path", p.string()}, {"priority", priority}, {"status", "ready"}})};
    // A simple barrier: each thread counts itself in and yields until both have arrived, so the
    // two calls start close together and are likely to overlap.
    std::atomic<int> ready{0};
    auto start = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    stamp::CmdResult stamped;
    std::thread stamper([&] {
      start();
      stamped = stamp::cmd_stamp(p, session, {"https://h/pull/" + std::to_string(round)}, std::nullopt, false,
                                 std::nullopt);
    });
    Projection projected;
    std::thread projector([&] {
      start();
      projected = project_graph_nodes(rows, {"N"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    });
    // Both joins come before the assertions. The results are then read without a race, and a fatal
    // assertion cannot leave the test while a thread is still joinable, which would end the
    // process.
    stamper.join();
    projector.join();
    ASSERT_EQ(stamped.code, 0) << stamped.output;
    // No warning means the projection got the lock within its wait and was not skipped.
    ASSERT_TRUE(projected.warnings.empty()) << projected.warnings.front();
    auto f = doc_fields(p);
    ASSERT_EQ(*f.find("priority"), Value(Scalar{priority})) << round;
    const auto& sessions = std::get<InlineList>(*f.find("session_ids")).items;
    // Round 0 expects one session and round 24 expects 25, with the newest last.
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(round + 1)) << round;
    ASSERT_EQ(sessions.back(), session);
    // The node says ready, which lies behind the in_review left by the stamp. The result must be
    // the same whichever side gets the lock first.
    ASSERT_EQ(*f.find("status"), Value(Scalar{"in_review"})) << "the projection never takes the plan back";
  }
}

}  // namespace
}  // namespace jiv::plan_doc::project

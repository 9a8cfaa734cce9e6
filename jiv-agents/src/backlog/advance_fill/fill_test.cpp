// The lane planners over a real graph store and claim store: the frontier, the
// live work, each verdict, the fill's passes and slots, and the shadow's report.
#include "backlog/advance_fill/advance_fill.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "backlog/advance_fill/testing/seams.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/db/graph_meta.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::advance_fill {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

// A repository root whose plans the tests write, run from inside it as the verbs
// are; nodes of project "proj", each in a domain of its own unless a test names one.
struct Lanes {
  fs::path root = t::tree() / "repo";
  // The working directory belongs to the whole process, so the destructor returns to this one
  // before another test runs.
  std::string old;
  // Numbers the plan files, so each call to plan writes a path of its own: plans/p0.md, then
  // plans/p1.md.
  int plans = 0;
  Lanes() {
    fs::create_directories(root);
    // A repository of its own: plans of other nodes are read from the repository's root.
    EXPECT_EQ(t::run({"/usr/bin/git", "init", "-q", root.string()}).exit_code, 0);
    char buf[4096];
    old = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(root.c_str()), 0);
  }
  ~Lanes() { EXPECT_EQ(::chdir(old.c_str()), 0); }
  // Overwrites the database file with plain text, so that later reads of the graph fail while its
  // path stays the same.
  static void break_store() { t::write_file(backlog::database_path(settings::graph_path()), "not a store"); }

  /// A plan naming `files` to modify, as a path relative to the root.
  std::string plan(const V& files) {
    // Each file becomes one table row below the heading: "src/a.cc" gives "| src/a.cc | x |".
    std::string body = "# Plan\n## Files to modify\n| File | Why |\n|---|---|\n";
    for (const auto& f : files) body += "| " + f + " | x |\n";
    const std::string rel = "plans/p" + std::to_string(plans++) + ".md";
    t::write_file(root / rel, body);
    return rel;
  }
  // The defaults describe a node that the ready selection offers. Whatever extra holds replaces
  // them, so {"domain", "app"} takes the place of "d-ab-0001".
  static Json node(const std::string& id, Json extra = Json::object()) {
    Json n{{"id", id},           {"title", "Node " + id}, {"status", "ready"},
           {"type", "task"},     {"project", "proj"},     {"difficulty", "low"}, {"domain", "d-" + id},
           {"created_at", time_text::now_rfc3339_ms()}, {"touched_at", time_text::now_rfc3339_ms()}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
  }
  static void seed(std::vector<Json> rows) { graph_test::seed_at(settings::graph_path(), std::move(rows)); }

  // No claims root is passed here or in shadow, so both look in the same default store that
  // hold_node and hold_lane write to.
  Result<std::pair<std::vector<Json>, Json>, std::string> fill(std::uint64_t max, bool claim = false) const {
    return select_lane_fill(max, "proj", std::nullopt, claim, std::nullopt, root);
  }
  Json shadow(std::uint64_t cap) const { return schedule_shadow(cap, "proj", std::nullopt, std::nullopt, root); }
};

V ids_of(const std::vector<Json>& rows) {
  V out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return V(out);
}
V ids_of(const Json& rows) { return ids_of(std::vector<Json>(rows.begin(), rows.end())); }

// Ten minutes outlast any test here, so the claim stays live. A failed ASSERT leaves this helper
// only, and the calling test runs on.
void hold_node(const std::string& id) {
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  auto out = claims::acquire_with_session_witness("node:" + id, "sess-1", o, nullptr);
  ASSERT_TRUE(out.acquired());
}

// Without metadata the lane carries no domain. The default cap of 8 is above the number of lanes
// the tests hold at once, so a slot is not refused for want of room.
void hold_lane(const std::string& id, std::optional<Json> metadata, std::uint64_t cap = 8) {
  auto slot = claims::lanes::acquire_lane_slot(cap, id, std::nullopt, std::nullopt, metadata, std::nullopt);
  ASSERT_TRUE(slot && *slot);
}

// The done node and the one of another project never reach the frontier, and an id in the claimed
// set is dropped from it.
TEST(LaneFrontier, TheReadySelectionWithItsObserverAndTheClaims) {
  Lanes l;
  Lanes::seed({Lanes::node("ab-0001"), Lanes::node("ab-0002"), Lanes::node("ab-0003", {{"status", "done"}}),
               Lanes::node("ab-0004", {{"project", "other"}})});
  auto all = ready_frontier("proj", std::nullopt, l.root, std::nullopt, std::nullopt, 0, 21);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids_of(*all), (V{"ab-0001", "ab-0002"}));
  auto claimed = ready_frontier("proj", std::nullopt, l.root, IdSet{"ab-0001"}, std::nullopt, 0, 21);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(ids_of(*claimed), V{"ab-0002"});
  hold_node("ab-0002");
  // No row has this id, yet it must be listed below: the claimed ids come from the claims and not
  // from the graph.
  hold_node("ab-0009");
  auto ids = claimed_node_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (IdSet{"ab-0002", "ab-0009"}));
  // Nothing can be read from the graph after this, so it has to come last.
  Lanes::break_store();
  auto broken = ready_frontier("proj", std::nullopt, l.root, std::nullopt, std::nullopt, 0, 21);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("graph unreadable: ", 0), 0u) << broken.error();
}

TEST(LaneFrontier, LiveDomainsAndWorkedEntries) {
  Lanes l;
  // The slug of ab-0001 equals the id claimed further down as ab-0003, so that claim can find a
  // row whose own id differs. ab-00a4 is there to meet a lane written in another case.
  Lanes::seed({Lanes::node("ab-0001", {{"slug", "ab-0003"}}), Lanes::node("ab-0002"), Lanes::node("ab-00a4")});
  auto none = live_worked_entries(std::nullopt, settings::graph_path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Of these three lanes only the first names a domain; an empty text and absent metadata must
  // both add nothing to the live domains.
  hold_lane("ab-0001", Json{{"domain", "app"}});
  hold_lane("ab-0002", Json{{"domain", ""}});
  hold_lane("ab-00A4", std::nullopt);
  // ab-0001 is now worked twice over, in a lane and under a node claim.
  hold_node("ab-0001");
  hold_node("ab-0003");
  auto domains = live_lane_domains(std::nullopt);
  ASSERT_TRUE(domains);
  EXPECT_EQ(*domains, IdSet{"app"});
  auto worked = live_worked_entries(std::nullopt, settings::graph_path());
  ASSERT_TRUE(worked);
  // Listed once each; a claim in another case, or one naming a slug, fetches a row the exact id drops.
  EXPECT_EQ(ids_of(*worked), (V{"ab-0001", "ab-0002"}));
  Lanes::break_store();
  auto unreadable = live_worked_entries(std::nullopt, settings::graph_path());
  ASSERT_TRUE(unreadable) << "a store failure is no live work, not an error";
  EXPECT_TRUE(unreadable->empty());
}

TEST(LaneCandidate, EachVerdict) {
  Lanes l;
  // Shares src/a.cc with ab-live, which is one of its two files and enough for a high collision.
  const std::string two = l.plan({"src/a.cc", "src/b.cc"});
  // The two lists meet in x/0 alone: index 0 gives the same name in both, and 1 to 9 give x/1 to
  // x/9 against y/1 to y/9. One shared file in ten must not keep a candidate out.
  V ten, ten_other;
  for (int i = 0; i < 10; ++i) {
    ten.push_back("x/" + std::to_string(i));
    ten_other.push_back(i == 0 ? "x/0" : "y/" + std::to_string(i));
  }
  const std::vector<Json> open{Lanes::node("ab-live", {{"plan_path", l.plan({"src/a.cc", "src/z.cc"})}}),
                               Lanes::node("ab-wide", {{"plan_path", l.plan(ten_other)}})};
  // The plan of ab-peer touches no open plan, so its verdict can come only from this slot.
  hold_lane("ab-peer", std::nullopt);
  // A busy domain excludes nothing by itself: ab-2 is in app as well and fits. It only adds a
  // suffix to the verdict of a node without a surface.
  const IdSet busy{"app"};
  struct Case {
    const char* what;
    Json entry;
    std::optional<std::string> verdict;
  };
  for (const Case& c : std::vector<Case>{
           {"a peer lane, whatever its plan", Lanes::node("ab-peer", {{"plan_path", l.plan({"q"})}}), "peer-lane"},
           {"one of two files shared", Lanes::node("ab-1", {{"plan_path", two}}), "high-collision:ab-live"},
           {"one of ten shared", Lanes::node("ab-2", {{"plan_path", l.plan(ten)}, {"domain", "app"}}), std::nullopt},
           {"no plan, a quiet domain", Lanes::node("ab-3", {{"domain", "web"}}), "unevaluated:no-surface"},
           {"no plan, a busy domain", Lanes::node("ab-4", {{"domain", "app"}}), "unevaluated:no-surface+same-domain:app"},
           {"a plan without files", Lanes::node("ab-5", {{"plan_path", "plans/none.md"}}), "unevaluated:no-surface"},
           {"an id that is no text", Json{{"id", 5}}, "unevaluated:no-surface"},
       })
    EXPECT_EQ(classify_lane_candidate(c.entry, busy, open, l.root, kThresholds, std::nullopt), c.verdict) << c.what;
}

// Rows that must fail never have their max compared, so the 0 there is a filler. The two long
// numbers are the largest 64-bit value and the one after it, and the first row shows that a later
// --max replaces an earlier one wherever both are given.
TEST(LaneFill, TheArguments) {
  struct Case {
    V words;
    bool ok;
    std::uint64_t max;
  };
  for (const Case& c : std::vector<Case>{
           {{}, true, 1},
           {{"--max", "+3", "--max", "4"}, true, 4},
           {{"--max", "18446744073709551615"}, true, UINT64_MAX},
           {{"--max", "18446744073709551616"}, false, 0},
           {{"--max", "x"}, false, 0},
           {{"--max", "+"}, false, 0},
           {{"--max", "-1"}, false, 0},
           {{"--max", ""}, false, 0},
           {{"--max"}, false, 0},
           {{"-p"}, false, 0},
           {{"--stray"}, false, 0},
       }) {
    auto a = parse_fill_args(c.words);
    EXPECT_EQ(a.has_value(), c.ok) << ::testing::PrintToString(c.words);
    if (a && c.ok) {
      EXPECT_EQ(a->max, c.max);
    }
  }
  // -p and --project write the same field, so the later b wins.
  auto a = parse_fill_args({"-p", "a", "--project", "b", "--mission", "m", "--claim", "-J"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->project, "b");
  EXPECT_EQ(a->mission, "m");
  EXPECT_TRUE(a->claim && a->json);
  Json r = fill_report(0);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(r.dump(), R"({"requested":0,"filled":0,"stop":"no-candidate","excluded":[]})");
  push_excluded(r, {Json{{"id", "x"}, {"reason", "y"}}});
  EXPECT_EQ(r["excluded"].size(), 1u);
  // A report whose "excluded" is no array must come back untouched.
  Json odd{{"excluded", 5}};
  push_excluded(odd, {Json{{"id", "x"}}});
  EXPECT_EQ(odd["excluded"], 5);
}

TEST(LaneFill, FirstPickAndCollisionsBetweenChoices) {
  Lanes l;
  // p2 holds all of p1 and adds one file, so choosing ab-0003 must shut out ab-0004. p3 shares
  // nothing with either.
  const std::string p1 = l.plan({"a", "b", "c"}), p2 = l.plan({"a", "b", "c", "d"}), p3 = l.plan({"q"});
  Lanes::seed({Lanes::node("ab-0001"), Lanes::node("ab-0002"), Lanes::node("ab-0003", {{"plan_path", p1}}),
               Lanes::node("ab-0004", {{"plan_path", p2}}), Lanes::node("ab-0005", {{"plan_path", p3}})});
  auto zero = l.fill(0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->first.empty());
  EXPECT_EQ(zero->second.dump(), R"({"requested":0,"filled":0,"stop":"no-candidate","excluded":[]})");

  auto r = l.fill(5);
  ASSERT_TRUE(r) << r.error();
  // The planless first node runs alone as the first pick; the second planless one waits.
  EXPECT_EQ(ids_of(r->first), (V{"ab-0001", "ab-0003", "ab-0005"}));
  EXPECT_EQ(r->second["filled"], 3);
  EXPECT_EQ(r->second["stop"], "no-candidate");
  // Records pile up pass by pass, so a node passed over repeatedly appears repeatedly. Pass 1
  // takes ab-0001 and records nothing; pass 2 records ab-0002 and takes ab-0003; pass 3 records
  // ab-0002 and ab-0004 and takes ab-0005; pass 4 records those two again and finds nothing.
  V excluded;
  for (const auto& e : r->second["excluded"]) excluded.push_back(e["id"].get<std::string>() + " " + e["reason"].get<std::string>());
  EXPECT_EQ(excluded, (V{"ab-0002 unevaluated:no-surface", "ab-0002 unevaluated:no-surface",
                         "ab-0004 high-collision:ab-0003", "ab-0002 unevaluated:no-surface",
                         "ab-0004 high-collision:ab-0003"}));
  // The first fill left nothing behind, so this one starts from the same state and makes the same
  // two picks before it is full.
  auto two = l.fill(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->second["stop"], "filled");
  EXPECT_EQ(ids_of(two->first), (V{"ab-0001", "ab-0003"}));
  // Nothing was claimed without --claim.
  EXPECT_EQ(claims::lanes::active_lane_count(std::nullopt).value_or(99), 0u);
}

TEST(LaneFill, FivePlainRecordsAPassAndLiveWorkBlocksTheFirstPick) {
  Lanes l;
  const std::string shared = l.plan({"a", "b", "c"});
  std::vector<Json> rows{Lanes::node("ab-0000", {{"plan_path", shared}})};
  // Adding 10 keeps the ids the same length, from ab-0011 to ab-0020. Each node has a plan file of
  // its own with the same three names, so the collision comes from the contents and not from a
  // shared path.
  for (int i = 1; i <= 10; ++i) rows.push_back(Lanes::node("ab-00" + std::to_string(10 + i), {{"plan_path", l.plan({"a", "b", "c"})}}));
  rows.push_back(Lanes::node("ab-0099"));
  Lanes::seed(rows);
  // Makes ab-0000 live work, which the ten nodes with its files then collide with.
  hold_node("ab-0000");
  auto r = l.fill(1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->first.empty()) << "live work keeps the planless node out";
  const Json& ex = r->second["excluded"];
  // Ten nodes collide but only five are recorded. The planless node comes sixth because unjudged
  // nodes are not held to that limit.
  ASSERT_EQ(ex.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ex[i]["reason"], "high-collision:ab-0000");
  EXPECT_EQ(ex[5].dump(), R"({"id":"ab-0099","reason":"unevaluated:no-surface"})");
}

TEST(LaneFill, ClaimedSlotsAndAFullCap) {
  Lanes l;
  // The two plans share no file, so the second node still fits beside the first.
  Lanes::seed({Lanes::node("ab-0001", {{"plan_path", l.plan({"a"})}, {"domain", "app"}}),
               Lanes::node("ab-0002", {{"plan_path", l.plan({"b"})}})});
  auto r = l.fill(2, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids_of(r->first), (V{"ab-0001", "ab-0002"}));
  auto listed = claims::list(claims::lanes::kSlotPrefix, std::nullopt, false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Keyed by holder, so the checks do not rest on the order of the listing.
  std::map<std::string, std::string> by_holder;
  for (const auto& rec : *listed) by_holder[rec.holder] = rec.metadata.dump();
  // The fill hands over the domain alone; lane_id is added when the slot is acquired.
  EXPECT_EQ(by_holder["parallel-lane:ab-0001"], R"({"domain":"app","lane_id":"ab-0001"})");
  EXPECT_EQ(by_holder["parallel-lane:ab-0002"], R"({"domain":"d-ab-0002","lane_id":"ab-0002"})");
  // A second fill sees both as peer lanes.
  auto again = l.fill(2, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->first.empty());
  EXPECT_EQ(again->second["excluded"][0]["reason"], "peer-lane");
  // Both slots must go before the next part, or the nodes would be excluded as peer lanes and the
  // cap would never be tried.
  for (const char* id : {"ab-0001", "ab-0002"}) ASSERT_TRUE(claims::lanes::release_lane_slot(id, std::nullopt));

  // Other lanes hold the only slot below the cap.
  hold_lane("ab-elsewhere", std::nullopt, 1);
  // The max of 1 is also the cap, and ab-elsewhere uses it up. ab-0001 is judged to fit but gets
  // no slot, hence cap-full rather than no-candidate.
  auto full = l.fill(1, true);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->first.empty());
  EXPECT_EQ(full->second["stop"], "cap-full");
  EXPECT_EQ(full->second["filled"], 0);
}

TEST(LaneFill, AnUnreadableGraphFailsTheFillAndFreesItsSlots) {
  Lanes l;
  Lanes::seed({Lanes::node("ab-0001", {{"plan_path", l.plan({"a"})}}), Lanes::node("ab-0002", {{"plan_path", l.plan({"b"})}})});
  hold_lane("ab-other", std::nullopt);
  // The store breaks after the first pass chose and claimed its node.
  testing::BeforePassScope hook([](std::uint64_t pass) {
    if (pass == 2) Lanes::break_store();
  });
  // A cap of 3 leaves room beside ab-other, so pass 1 can take a slot and pass 2 is reached with
  // that slot held.
  auto r = l.fill(3, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("graph unreadable: ", 0), 0u) << r.error();
  auto left = claims::list(claims::lanes::kSlotPrefix, std::nullopt, false);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "the slot this fill took is given back; another lane's stays";
  EXPECT_EQ(left->front().holder, "parallel-lane:ab-other");
}

TEST(ScheduleShadow, TheReport) {
  Lanes l;
  const std::string busy = l.plan({"a", "b", "c"});
  // One node for each outcome: ab-0000 is the live work, ab-0001 and ab-0003 fit, ab-0002 has the
  // same files as ab-0000, ab-0004 has no plan, and ab-0005 fits but comes after two were
  // selected.
  Lanes::seed({Lanes::node("ab-0000", {{"plan_path", busy}}),
               Lanes::node("ab-0001", {{"plan_path", l.plan({"x"})}, {"slug", "one"}, {"domain", "app"}}),
               Lanes::node("ab-0002", {{"plan_path", l.plan({"a", "b", "c"})}}),
               Lanes::node("ab-0003", {{"plan_path", l.plan({"y"})}}), Lanes::node("ab-0004", {{"domain", "app"}}),
               Lanes::node("ab-0005", {{"plan_path", l.plan({"z"})}})});
  hold_node("ab-0000");
  // Three lanes exceed the effective cap of 2, so the remaining capacity has to stop at 0 instead
  // of going below it. Two nodes are selected all the same.
  for (const char* lane : {"l-1", "l-2", "l-3"}) hold_lane(lane, std::nullopt);
  Json r = l.shadow(5);
  EXPECT_EQ(r["effective_cap"], 2);
  EXPECT_EQ(r["requested_cap"], 5);
  EXPECT_EQ(r["occupied_slots"], 3);
  EXPECT_EQ(r["remaining_capacity"], 0);
  EXPECT_EQ(r["note"], nullptr);
  EXPECT_EQ(r["degraded"], Json::array());
  EXPECT_EQ(ids_of(r["selected"]), (V{"ab-0001", "ab-0003"}));
  // ab-0005 is missing here although its decision below reads "serialized": it collides with
  // nothing and only found both places taken, which its empty reason shows.
  EXPECT_EQ(ids_of(r["serialized"]), V{"ab-0002"});
  EXPECT_EQ(ids_of(r["unevaluated"]), V{"ab-0004"});
  // The store gives every row a slug, so a decision's null slug is not reached from it.
  V decisions;
  for (const auto& d : r["decisions"]) decisions.push_back(d.dump());
  // The lanes carry no domain, so app is busy for ab-0004 only because ab-0001 was selected before
  // it.
  EXPECT_EQ(decisions, (V{R"({"id":"ab-0001","slug":"one","domain":"app","verdict":"selected","reason":""})",
                          R"({"id":"ab-0002","slug":"node-ab-0002","domain":"d-ab-0002","verdict":"serialized","reason":"high-collision:ab-0000"})",
                          R"({"id":"ab-0003","slug":"node-ab-0003","domain":"d-ab-0003","verdict":"selected","reason":""})",
                          R"({"id":"ab-0004","slug":"node-ab-0004","domain":"app","verdict":"unevaluated","reason":"unevaluated:no-surface+same-domain:app"})",
                          R"({"id":"ab-0005","slug":"node-ab-0005","domain":"d-ab-0005","verdict":"serialized","reason":""})"}));
  EXPECT_EQ(claims::lanes::active_lane_count(std::nullopt).value_or(0), 3u) << "the shadow claims nothing";
  // A request for 0 is raised to one lane, so together with the request for 5 above the effective
  // cap is seen to stay between 1 and 2.
  for (std::uint64_t cap : {0u, 1u}) EXPECT_EQ(l.shadow(cap)["effective_cap"], 1);

  Lanes::break_store();
  // The three lanes are still held, yet the report for an unreadable graph gives 0 occupied slots
  // and 0 remaining, with every list empty.
  EXPECT_EQ(l.shadow(3).dump(),
            R"({"effective_cap":2,"requested_cap":3,"occupied_slots":0,"remaining_capacity":0,)"
            R"("note":"ready-unreadable","degraded":["ready"],"selected":[],"serialized":[],"unevaluated":[],)"
            R"("decisions":[]})");
}

}  // namespace
}  // namespace jiv::backlog::advance_fill

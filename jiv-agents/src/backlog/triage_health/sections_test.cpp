// The orphan fold: candidates, the walk up through parents to an epic, and the rate.
#include "backlog/triage_health/sections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage_health {
namespace {

using Json = json_text::Json;

// Parses a JSON array into entries in array order, so a test can pick rows by position, as
// `pending[7]` does below. Text that is not valid JSON throws out of the parse and fails the test.
triage::Entries rows(const char* text) {
  triage::Entries out;
  for (const Json& r : Json::parse(text)) out.push_back(r);
  return out;
}

// The rate is orphans over candidates: one of three gives 0.3333 and two of three gives 0.6667.
// With no candidates it is 0.0 rather than a division by zero. A cycle of parents has to end the
// walk and leave its members orphans, as with `c` and `d`.
TEST(OrphanFold, CandidatesWalksAndRate) {
  struct Case {
    const char* why;
    // A JSON array that serves as both the scope and the whole backlog, so parents are looked up
    // among the same rows.
    const char* entries;
    // Compared as compact dumped text, so the order of the ids counts as well as their presence.
    const char* nodes;
    double rate;
  };
  // An `orphan_ok` of true or "yes" takes a row out, while false keeps it in, and the status 7
  // still counts as open. In the case of rows without a text id there are four candidates, of
  // which only `a` can be named, hence 1/4 = 0.25. In the last case the second `x` is judged by
  // the first, which is done, so neither is a candidate.
  for (const Case& c : std::vector<Case>{
           {"under an epic, directly or through a feature",
            R"([{"id":"e","type":"epic","status":"done"},{"id":"f","type":"feature","parent":"e"},
                {"id":"t","type":"task","parent":"f"}])",
            "[]", 0.0},
           {"no parent, an unknown parent, and a cycle",
            R"([{"id":"a","type":"feature"},{"id":"b","type":"task","parent":"zz"},
                {"id":"c","type":"feature","parent":"d"},{"id":"d","type":"feature","parent":"c"}])",
            R"(["a","b","c","d"])", 1.0},
           {"one of three", R"([{"id":"a","type":"feature"},{"id":"e","type":"epic"},
                {"id":"b","type":"task","parent":"e"},{"id":"c","type":"task","parent":"e","orphan_ok":false}])",
            R"(["a"])", 0.3333},
           {"two of three", R"([{"id":"a","type":"feature"},{"id":"b","type":"task"},{"id":"e","type":"epic"},
                {"id":"c","type":"task","parent":"e","status":7}])",
            R"(["a","b"])", 0.6667},
           {"not candidates",
            R"([{"id":"a","type":"feature","orphan_ok":true},{"id":"b","type":"feature","status":"done"},
                {"id":"c","type":"epic"},{"id":"d","type":"bug"},{"id":"g","type":"task","orphan_ok":"yes"},
                {"id":"h","type":"task","status":"superseded"}])",
            "[]", 0.0},
           {"a candidate without a text id counts only below the line",
            R"([{"type":"feature"},{"id":5,"type":"task"},{"id":"a","type":"feature"},{"id":"e","type":"epic"},
                {"id":"b","type":"task","parent":"e"}])",
            R"(["a"])", 0.25},
           {"an id leads to its first scoped entry",
            R"([{"id":"x","type":"feature","status":"done"},{"id":"x","type":"feature"}])", "[]", 0.0},
       }) {
    // Kept in a named variable because the id map holds pointers to entries and must not outlive
    // them.
    const triage::Entries all = rows(c.entries);
    Orphans o = orphan_fold(all, id_map(all));
    EXPECT_EQ(o.nodes.dump(), c.nodes) << c.why;
    EXPECT_DOUBLE_EQ(o.rate, c.rate) << c.why;
  }
}

// A parent outside the scope still links a node to its epic, because the walk looks ids up in the
// map of all entries. `f` reaches `e` in another project, while `g` names the unknown `h`, so one
// of two candidates is an orphan and the rate is 0.5.
TEST(OrphanFold, TheWalkCrossesTheScope) {
  const triage::Entries all = rows(R"([{"id":"e","type":"epic","project":"other"},
      {"id":"f","type":"feature","parent":"e","project":"app"},{"id":"g","type":"feature","parent":"h"}])");
  // Leaves the epic out of the scope but not out of the map passed below.
  const triage::Entries scoped = {all[1], all[2]};
  Orphans o = orphan_fold(scoped, id_map(all));
  EXPECT_EQ(o.nodes.dump(), R"(["g"])");
  EXPECT_DOUBLE_EQ(o.rate, 0.5);
  // Later entries win in the id map.
  const triage::Entries twice = rows(R"([{"id":"a","n":1},{"id":"a","n":2},{"id":3}])");
  // The two rows named `a` share one key and the row with the number 3 as its id gets none, which
  // leaves a size of 1.
  const IdMap m = id_map(twice);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ((*m.at("a"))["n"], 2);
}

}  // namespace
}  // namespace jiv::backlog::triage_health

namespace jiv::backlog::triage_health {
namespace {

// A pair is reported when the predecessor is not completed, its `supersession` is an object
// without a verification time, and the successor has a non-empty `completed_at` and an integer
// `pr_number`. The last four cases each break one condition on the successor: a text number, an
// empty completion, the float 4.0, and an id that is not found.
TEST(LinkChecks, UnverifiedSupersessions) {
  const char* succ = R"({"id":"s","completed_at":"2026-01-02T00:00:00Z","pr_number":42})";
  struct Case {
    std::string entry, successor, want;
  };
  // Left open on purpose: each case appends the `supersession` value and the closing brace, and
  // may slip in further fields of the predecessor, as the `completed_at` case does.
  const std::string base = R"({"id":"p","superseded_by":"s","supersession":)";
  // Uncovered surfaces are `surfaces` without the matched ones, with repeats kept: A, B, A less B
  // gives A, A. A null `verified_at` counts as unverified, and `surfaces` that is not a list gives
  // an empty list instead of dropping the pair.
  for (const Case& c : std::vector<Case>{
           {base + R"({"surfaces":["A","B","A"],"matched_surfaces":["B"]}})", succ,
            R"([{"predecessor":"p","successor":"s","evidence_pr":42,"uncovered_surfaces":["A","A"]}])"},
           {base + R"({"verified_at":null,"surfaces":["A"],"matched_surfaces":["A"]}})", succ,
            R"([{"predecessor":"p","successor":"s","evidence_pr":42,"uncovered_surfaces":[]}])"},
           {base + R"({"surfaces":{"A":1}}})", succ,
            R"([{"predecessor":"p","successor":"s","evidence_pr":42,"uncovered_surfaces":[]}])"},
           {base + R"({"verified_at":"2026-01-03T00:00:00Z"}})", succ, "[]"},
           {base + R"([]})", succ, "[]"},
           {base + R"({}, "completed_at":"x"})", succ, "[]"},
           {base + R"({}})", R"({"id":"s","completed_at":"2026-01-02","pr_number":"42"})", "[]"},
           {base + R"({}})", R"({"id":"s","completed_at":"","pr_number":42})", "[]"},
           {base + R"({}})", R"({"id":"s","completed_at":"x","pr_number":4.0})", "[]"},
           {base + R"({}})", R"({"id":"other","completed_at":"x","pr_number":4})", "[]"},
       }) {
    // Only the predecessor is in scope, so the successor has to be found through the map built
    // over both rows.
    const triage::Entries all = {Json::parse(c.entry), Json::parse(c.successor)};
    EXPECT_EQ(supersession_unverified({all[0]}, id_map(all)).dump(), c.want) << c.entry << " / " << c.successor;
  }
}

// The blocker is everything after the first colon, taken as it stands: `a:b` stays whole and " d"
// keeps its space, so it does not match `d`. A reason with an empty id, a capitalised prefix,
// another prefix or no prefix at all is passed over.
TEST(LinkChecks, BlockedByHeld) {
  // The first three rows are the blockers, and they cover the status rules: a recorded status is
  // used as is, a completion without a status reads as done, and an empty status without
  // completion reads as open. An id that no row carries reads as missing.
  const triage::Entries all = {
      Json::parse(R"({"id":"d","status":"deferred"})"), Json::parse(R"({"id":"c","completed_at":"x"})"),
      Json::parse(R"({"id":"o","status":""})"), Json::parse(R"({"id":"n1","blocked_reason":"unknown-dep:gone"})"),
      Json::parse(R"({"id":"n2","blocked_reason":"blocked-by-deferred:d"})"),
      Json::parse(R"({"id":"n3","blocked_reason":"blocked-by-deferred:c"})"),
      Json::parse(R"({"id":"n4","blocked_reason":"unknown-dep:o"})"),
      Json::parse(R"({"id":"n5","blocked_reason":"unknown-dep:a:b"})"),
      Json::parse(R"({"id":"x1","blocked_reason":"unknown-dep:"})"),
      Json::parse(R"({"id":"x2","blocked_reason":"Unknown-dep:d"})"),
      Json::parse(R"({"id":"x3","blocked_reason":"other:d"})"), Json::parse(R"({"id":"x4","blocked_reason":"d"})"),
      Json::parse(R"({"blocked_reason":"unknown-dep: d"})")};
  // Rows come out in scope order, and the last entry, which has no id, is still reported with a
  // null node.
  EXPECT_EQ(blocked_by_held(all, id_map(all)).dump(),
            R"([{"node":"n1","blocker":"gone","blocker_status":"missing"},)"
            R"({"node":"n2","blocker":"d","blocker_status":"deferred"},)"
            R"({"node":"n3","blocker":"c","blocker_status":"done"},)"
            R"({"node":"n4","blocker":"o","blocker_status":"open"},)"
            R"({"node":"n5","blocker":"a:b","blocker_status":"missing"},)"
            R"({"node":null,"blocker":" d","blocker_status":"missing"}])");
}

// A blocker counts as failed when `deferred_at` is set and its reason begins with `auto-failure:`
// in exactly that case. `q` fails the first test and `m` the second, so the links that `a` has to
// them are ignored.
TEST(LinkChecks, StrandedByFailedBlocker) {
  const triage::Entries scoped = {
      Json::parse(R"({"id":"z","title":"Z","deferred_at":"t","deferred_reason":"auto-failure: crashed"})"),
      Json::parse(R"({"id":"f","deferred_at":"t","deferred_reason":"auto-failure:"})"),
      Json::parse(R"({"id":"q","deferred_at":null,"deferred_reason":"auto-failure: x"})"),
      Json::parse(R"({"id":"lonely","deferred_at":"t","deferred_reason":"auto-failure: x"})"),
      Json::parse(R"({"id":"m","deferred_at":"t","deferred_reason":"Auto-failure: x"})"),
      Json::parse(R"({"id":"a","title":"A","status":"done","blocked_by":["z","f","f","q","m"]})"),
      Json::parse(R"({"id":"b","blocked_by":["f"]})")};
  // `lonely` did fail, but nothing lists it, so it gets no key and the map holds just `f` and `z`.
  const auto deps = stranded_dependents(scoped);
  ASSERT_EQ(deps.size(), 2u);
  // `a` lists `f` twice and therefore appears twice; repeats in `blocked_by` are not folded.
  EXPECT_EQ(deps.at("f"), (std::vector<std::string>{"a", "a", "b"}));
  // Blockers follow the id order of the map, so `f` comes before `z` although `z` is first in
  // scope. Missing titles and statuses are written as null, and a dependent that is already done
  // is still shown.
  EXPECT_EQ(stranded_by_failed_blocker(scoped, id_map(scoped)).dump(),
            R"([{"blocker":"f","blocker_title":null,"deferred_reason":"auto-failure:","dependents":[)"
            R"({"id":"a","title":"A","status":"done"},{"id":"a","title":"A","status":"done"},)"
            R"({"id":"b","title":null,"status":null}]},)"
            R"({"blocker":"z","blocker_title":"Z","deferred_reason":"auto-failure: crashed","dependents":[)"
            R"({"id":"a","title":"A","status":"done"}]}])");
}

}  // namespace
}  // namespace jiv::backlog::triage_health

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage_health {
namespace {

// 24 × 60 × 60 × 1000 milliseconds.
constexpr int64_t kDay = 86'400'000;
// 2026-03-01T00:00:00Z in milliseconds.
constexpr int64_t kNow = 1772323200000;

// Age is counted in whole days and must exceed the limit. From 29 January to 1 March 2026 is 31
// days, so `b` passes a limit of 30, while `a`, created an hour later, has only 30 whole days.
TEST(NodeChecks, StaleReadyNodesByWholeDays) {
  // `e` and the row without an id hold text that does not parse and are warned about, whereas the
  // number in `f` is passed over silently. `c` and `d` are old enough but do not have the status
  // ready.
  const triage::Entries pending = rows(R"([
      {"id":"a","title":"A","status":"ready","created_at":"2026-01-29T01:00:00Z"},
      {"id":"b","status":"ready","created_at":"2026-01-29T00:00:00Z"},
      {"id":"c","status":"blocked","created_at":"2020-01-01T00:00:00Z"},
      {"id":"d","created_at":"2020-01-01T00:00:00Z"},
      {"id":"e","status":"ready","created_at":"2026-02-01"},
      {"status":"ready","created_at":"bad\"q"},
      {"id":"f","status":"ready","created_at":5},
      {"id":"g","status":"ready","created_at":"2026-03-01T12:00:00.999+00:00"}])");
  ::testing::internal::CaptureStderr();
  const Json stale = stale_ready_nodes(pending, 30, kNow);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: cannot parse created_at on \"e\": \"2026-02-01\"\n"
            "Warning: cannot parse created_at on null: \"bad\\\"q\"\n");
  // a is 30 days and 23 hours old: not past 30.
  EXPECT_EQ(stale.dump(), R"([{"id":"b","title":null,"age_days":31}])");
  ::testing::internal::CaptureStderr();
  // `g` was created about half a day after `kNow`. The fraction is cut toward zero, so its age is
  // 0 and not -1.
  const Json future = stale_ready_nodes({pending[7]}, -5, kNow);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(future.dump(), R"([{"id":"g","title":null,"age_days":0}])");
  // With the clock two days earlier, `g` lies about two and a half days ahead and its age is cut
  // to -2. An age clamped at 0 would have passed the limit of -1 and listed the row.
  EXPECT_EQ(stale_ready_nodes({pending[7]}, -1, kNow - 2 * kDay).dump(), "[]") << "minus two days is not past minus one";
}

// Each element of `cost_sessions` is an attempt, even one that is not an object or has no usable
// cost. A numeric `pr_number` counts as a pull request even when it is 0, which drops `b`, but the
// text "12" does not, which keeps `c`. `e` has no list and so no attempts.
TEST(NodeChecks, FailureProneNodesAndTheirThreshold) {
  const triage::Entries pending = rows(R"([
      {"id":"a","title":"A","cost_sessions":[{"cost_usd":0.125},{"cost_usd":0.25},{"cost_usd":"x"}]},
      {"id":"b","cost_sessions":[{},{}],"pr_number":0},
      {"id":"c","cost_sessions":[{"cost_usd":1},"odd"],"pr_number":"12"},
      {"id":"d","cost_sessions":[{}]},
      {"id":"e","cost_sessions":{"a":1}}])");
  // 0.125 + 0.25 = 0.375 is rounded to 0.38, and the text cost adds nothing though its session is
  // counted.
  const char* want = R"([{"id":"a","title":"A","attempts":3,"burned_usd":0.38},)"
                     R"({"id":"c","title":null,"attempts":2,"burned_usd":1.0}])";
  // A threshold that is zero, negative, fractional or text, or a `thresholds` that is not an
  // object, gives the same result as an empty config: two attempts are enough and the single one
  // of `d` is not.
  for (const char* cfg : {R"({})", R"({"thresholds":{"failure_prone_attempts":0}})",
                          R"({"thresholds":{"failure_prone_attempts":-1}})", R"({"thresholds":{"failure_prone_attempts":2.5}})",
                          R"({"thresholds":{"failure_prone_attempts":"3"}})", R"({"thresholds":4})"})
    EXPECT_EQ(failure_prone_nodes(pending, Json::parse(cfg)).dump(), want) << cfg;
  EXPECT_EQ(failure_prone_nodes(pending, Json::parse(R"({"thresholds":{"failure_prone_attempts":3}})")).dump(),
            R"([{"id":"a","title":"A","attempts":3,"burned_usd":0.38}])");
  // An idea that carries `completed_at`, even as empty text, is left out of the depth, so one of
  // the two ideas counts.
  EXPECT_EQ(idea_pile_depth(rows(R"([{"status":"idea"},{"status":"idea","completed_at":""},{"status":"ready"}])")), 1u);
}

// A node is a mismatch when its project has a non-empty configured root and its own directory is
// absent or differs after normalising. `/srv/./app/` therefore equals `/srv/app`, while an unknown
// project or a blank root gives nothing to compare with.
TEST(NodeChecks, ProjectCwdMismatchAndOwnershipDefects) {
  namespace fs = std::filesystem;
  namespace t = jiv::testing;
  const fs::path was = fs::current_path(), here = t::tree() / "here";
  fs::create_directories(here);
  t::write_file(here / ".jiv" / "config.toml",
                "[work.projects]\napp = {path = \"/srv/app\"}\nblank = {path = \"\"}\n");
  t::EnvScope env{{{"JIV_CONFIG", std::nullopt}, {"JIV_CONFIG_SEARCH_ROOT", std::nullopt},
                   {"JIV_NO_CANONICAL_CONFIG", "1"}}};
  // The configuration is found from the working directory, so this must come after the file is
  // written and before the call.
  fs::current_path(here);
  const triage::Entries pending = rows(R"([
      {"id":"ok","project":"app","cwd":"/srv/./app/"},
      {"id":"away","project":"app","cwd":"/srv/other"},
      {"id":"nocwd","project":"app"},
      {"project":"app","cwd":"/x"},
      {"id":"unknown","project":"zz","cwd":"/x"},
      {"id":"blankroot","project":"blank"}])");
  const Json got = project_cwd_mismatch_nodes(pending);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  fs::current_path(was);
  EXPECT_EQ(got.dump(), R"(["away","nocwd",""])");
  // Any object counts as a defect record, even an empty one, whose fields then read as null. Null
  // and plain text do not count, and a done node is still listed.
  EXPECT_EQ(ownership_defects(rows(R"([{"id":"a","status":"done","ownership_defect":{"kind":"k","holder":"h"}},
      {"id":"b","ownership_defect":{}},{"id":"c","ownership_defect":null},{"id":"d","ownership_defect":"x"}])"))
                .dump(),
            R"([{"id":"a","kind":"k","holder":"h","status":"done"},{"id":"b","kind":null,"holder":null,"status":null}])");
}

}  // namespace
}  // namespace jiv::backlog::triage_health

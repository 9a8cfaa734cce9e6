// The lifecycle verbs after `done` end to end through the built program:
// `reopen`, `contain`, `supersede` and the queue verbs on a real graph, their
// refusals and hand-offs to the front end, and the races between them.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog_support.h"
#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace backlog_support;
using json_text::Json;

Json node(const char* id, Json extra = Json::object()) {
  Json r{{"id", id}, {"title", std::string("Node ") + id}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// `extra` is merged after the done fields, so a caller can replace one of them, for example the
// completion note that marks an automatic close.
Json done_node(const char* id, Json extra = Json::object()) {
  Json r = node(id, {{"status", "done"}, {"completed_at", "2026-01-01T00:00:00+00:00"}, {"completion_note", "shipped"}});
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

struct Lifecycle : ::testing::Test {
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";

  void SetUp() override { fs::create_directories(work); }

  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.cwd = work;
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  // Takes the words by value because the program path and `backlog` are inserted in front of them.
  ProcResult backlog(std::vector<std::string> args, const RunOptions& o) const {
    args.insert(args.begin(), {bin("jiv-agents").string(), "backlog"});
    return run(args, o);
  }
  ProcResult backlog(std::vector<std::string> args) const { return backlog(std::move(args), opts()); }

  std::vector<nlohmann::json> calls() const { return backlog_support::calls(fake); }

  std::vector<nlohmann::ordered_json> events(const std::string& type) const { return backlog_support::events(type); }
};

// Expected on standard output both for help (exit 0) and for a usage error (exit 2), whereas a
// missing reason goes to standard error.
constexpr const char* kReopenUsage = "jiv backlog reopen <id> --reason TEXT [--force]\n";

// ---- reopen -----------------------------------------------------------------------

TEST_F(Lifecycle, ReopenWordsAndRefusals) {
  // Puts ab-0000a001 in the archive file alone, not in the seeded graph, so a case below can reach
  // it through the shorter id ab-0000a.
  write_file(backlog::settings::graph_path().parent_path() / "graph-archive.json",
             R"({"entries":[{"id":"ab-0000a001","updated":"2025-05-05"}]})");
  // ab-00000001 is the other kind of archived node: it is still a graph row but carries
  // `archived_at`. ab-00000002 is open, so there is nothing to reopen.
  seed({done_node("ab-00000001", {{"archived_at", "2026-02-02T00:00:00+00:00"}}), node("ab-00000002")});
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::string missing = "Missing option '--reason' / '-R'.\nUsage: jiv backlog reopen <id> --reason TEXT [--force]\n";
  // The rows also pin which complaint wins. Help beats an unknown flag, a missing reason is
  // reported even when no id was given, and `--force` does not get past the archived refusal. An
  // archived node's date comes from `completed_at` in the graph row but from `updated` in the
  // archive file.
  const std::vector<Case> cases = {
      {{"ab-00000002", "--bogus", "-h"}, 0, kReopenUsage, ""},  // help over a usage error
      {{"ab-00000002", "--bogus"}, 2, kReopenUsage, ""},
      {{"ab-00000002", "ab-00000003", "-R", "r"}, 2, kReopenUsage, ""},
      {{"ab-00000002"}, 2, "", missing},
      {{"ab-00000002", "--reason"}, 2, "", missing},
      {{"-R", "r"}, 2, "", missing},
      {{"nope", "-R", "r"}, 1, "", "Error: task_id must be a <prefix>-<4..8 hex> node id, got 'nope'\n"},
      {{"ab-00000002", "--reason= \t"}, 2, "", "Error: --reason cannot be blank\n"},
      {{"ab-00000002", "-R", "r"}, 0, "", "warning: ab-00000002 is not done; nothing to reopen\n"},
      {{"ab-00000009", "-R", "r"}, 1, "", "Error: feature ab-00000009 not found\n"},
      {{"ab-00000001", "-R", "r", "--force"},
       4,
       "",
       "Refused: ab-00000001 is archived (terminal since 2026-01-01T00:00:00+00:00), not in the working graph. Run "
       "`jiv backlog unarchive ab-00000001` first, then reopen it.\n"},
      {{"ab-0000a", "-R", "r"},
       4,
       "",
       "Refused: ab-0000a001 is archived (terminal since 2025-05-05), not in the working graph. Run `jiv backlog "
       "unarchive ab-0000a001` first, then reopen it.\n"},
  };
  // Taken after seeding and compared after the whole loop, so it covers the exit 0 cases too: help
  // and the "nothing to reopen" warning must not write either.
  const auto before = version();
  for (const auto& c : cases) {
    // The lambda puts `reopen` in front of a copy of the case's words, leaving the const table
    // untouched.
    auto r = backlog([&] {
      std::vector<std::string> w{"reopen"};
      w.insert(w.end(), c.words.begin(), c.words.end());
      return w;
    }());
    EXPECT_EQ(r.exit_code, c.code) << c.words[0];
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
  EXPECT_EQ(version(), before);
  // With the linear backend the verb is refused outright instead of being handed to the front end.
  auto linear = backlog({"reopen", "ab-00000002", "-R", "r"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  EXPECT_EQ(linear.exit_code, 1);
  EXPECT_EQ(linear.err,
            "jiv backlog reopen: this verb owns graph state; under the linear tracker backend it is refused. Track the "
            "item in the tracker by its id.\n");
}

TEST_F(Lifecycle, ReopenRestoresStatusesThroughTheAutoClosedAncestors) {
  write_file(work / "plans" / "a.md", "---\nstatus: ready\n---\n# A\n");
  // A chain of three done nodes: 13 is the child of 12, and 12 of 11. The note on 12 says it was
  // closed because its children were complete, while 11 was closed by hand; that difference
  // decides how far the reopen climbs.
  seed({done_node("ab-00000011", {{"completion_note", "done by hand"}}),
        done_node("ab-00000012", {{"parent", "ab-00000011"}, {"completion_note", "auto-closed: all children complete"}}),
        done_node("ab-00000013", {{"parent", "ab-00000012"}, {"plan_path", "plans/a.md"}, {"cwd", work.string()}})});
  // The value holds a second `=`. The assertions below expect the reason to end there, so
  // `=really` is not stored.
  auto r = backlog({"reopen", "ab-00000013", "--reason=the close was early=really"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The warning about the hand-closed parent is expected on standard output, ahead of the result
  // line, and the command still exits 0.
  EXPECT_EQ(r.out,
            "warning: parent ab-00000011 is done on its own evidence and now has an open child; `jiv backlog reopen "
            "ab-00000011 --reason \"...\"` if that is wrong\nReopened ab-00000013 (cascade: ab-00000012)\n");
  // The statuses differ: 13, whose plan file says `status: ready`, returns to `ready`, while 12,
  // which has no plan, returns to `idea`.
  EXPECT_EQ(stored("ab-00000013")["status"], "ready");
  EXPECT_EQ(stored("ab-00000013")["reopened_reason"], "the close was early");
  EXPECT_EQ(stored("ab-00000012")["status"], "idea");
  EXPECT_EQ(stored("ab-00000012")["reopened_reason"], "child ab-00000013 reopened");
  EXPECT_EQ(stored("ab-00000011")["status"], "done");
  // The warning names 12, the direct child that is now open, and not 13, where the reopen began.
  EXPECT_EQ(stored("ab-00000011")["reopen_warning"]["child"], "ab-00000012");
  auto e = events("backlog_reopened");
  ASSERT_EQ(e.size(), 1u);
  // The event names 13 as its node and lists 12 under `cascade_reopened`; a single event covers
  // the whole cascade. Ancestor 11 is absent because it stayed done.
  EXPECT_EQ(e[0]["data"].dump(),
            R"({"node_id":"ab-00000013","reason":"the close was early","forced":false,"pr_number":null,"pr_state":null,"cascade_reopened":["ab-00000012"]})");
  // Again: not done any more.
  auto again = backlog({"reopen", "ab-00000013", "-R", "x"});
  // The first reopen left the node in `ready`, so repeating it yields the warning for a node that
  // is not done.
  EXPECT_EQ(again.err, "warning: ab-00000013 is not done; nothing to reopen\n");
}

TEST_F(Lifecycle, ReopenOfAMergedPullRequestNeedsForce) {
  // The file name is the `gh` command line that this answer belongs to, with `%` in place of the
  // slashes a file name cannot hold. The pull request is `closed` with `merged` true, which the
  // program reports as MERGED.
  write_file(fake / "gh" / "api --allow-escape-sequences repos%acme%app%pulls%7.out",
             R"({"number":7,"state":"closed","merged":true,"html_url":"https://github.com/acme/app/pull/7"})");
  seed({done_node("ab-00000021", {{"pr_number", 7}, {"pr_url", "https://github.com/acme/app/pull/7"}})});
  const auto before = version();
  auto refused = backlog({"reopen", "ab-00000021", "-R", "r"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err,
            "Refused: a referenced PR is MERGED, so ab-00000021's work is in main (https://github.com/acme/app/pull/7). "
            "Reopening would make the graph assert that shipped work did not ship.\n  If work remains, file it: jiv "
            "backlog idea \"<what is left>\"\n  If the close itself was wrong: reopen --force --reason \"...\"\n");
  // The refusal must come before any write, so the node is still done when the forced run below
  // starts.
  EXPECT_EQ(version(), before);
  // Force does not silence the finding: the run succeeds but still warns on standard error and
  // names the merged pull request.
  auto forced = backlog({"reopen", "ab-00000021", "-R", "wrong", "-F"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err,
            "Warning: force-reopening ab-00000021 (reason: wrong). A referenced PR is MERGED "
            "(https://github.com/acme/app/pull/7).\n");
  auto e = events("backlog_reopened");
  ASSERT_EQ(e.size(), 1u);
  // The event keeps the override and the pull request state, so a forced reopen can be told from
  // an ordinary one afterwards.
  EXPECT_EQ(e[0]["data"]["forced"], true);
  EXPECT_EQ(e[0]["data"]["pr_number"], 7);
  EXPECT_EQ(e[0]["data"]["pr_state"], "MERGED");
}

// ---- contain ----------------------------------------------------------------------

TEST_F(Lifecycle, ContainFoldsChildrenWithNormalisedSurfaces) {
  // 32 starts with an old surface list to show whether it is replaced or extended. 34 has a pull
  // request number of its own, which changes how it is contained.
  seed({node("ab-00000031"), node("ab-00000032", {{"containment_surfaces", Json::array({"old"})}}),
        node("ab-00000033"), done_node("ab-00000034", {{"pr_number", 9}})});
  // Ids may be separated by commas or spaces, and 33 is given twice but reported once. The
  // surfaces `src\a.rs` and `./src/a.rs` both reduce to `src/a.rs`, and the leading space before
  // `docs/b.md` is dropped, leaving two entries.
  auto r = backlog({"contain", "ab-00000031", "ab-00000032,ab-00000033", "ab-00000033", "ab-00000034", "--surface",
                    "src\\a.rs", "--surface=./src/a.rs", "--surface", " docs/b.md"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "contained ab-00000032 into ab-00000031; it ships inside ab-00000031's PR (surfaces: src/a.rs, docs/b.md)\n"
            "contained ab-00000033 into ab-00000031; it ships inside ab-00000031's PR (surfaces: src/a.rs, docs/b.md)\n"
            "contained ab-00000034 into ab-00000031; it ships inside ab-00000031's PR (surfaces: src/a.rs, docs/b.md)\n");
  // The success line for 34 is still printed on standard output, so this warning is the sign that
  // it was treated differently.
  EXPECT_EQ(r.err,
            "warning: contained ab-00000034 into ab-00000031 but did NOT mark it contained: it carries PR #9, so it is "
            "its own delivery unit and is not closed by the owner's merge\n");
  EXPECT_EQ(stored("ab-00000032")["contained_in"], "ab-00000031");
  // The new list replaces the earlier one; `old` is gone.
  EXPECT_EQ(stored("ab-00000032")["containment_surfaces"], Json::parse(R"(["src/a.rs","docs/b.md"])"));
  // 34 is placed under the owner but gets no containment mark. The next check accepts a missing
  // field as well as a null one.
  EXPECT_EQ(stored("ab-00000034")["parent"], "ab-00000031");
  EXPECT_FALSE(stored("ab-00000034").contains("contained_in") && !stored("ab-00000034")["contained_in"].is_null());
}

TEST_F(Lifecycle, ContainRefusalsWriteNothing) {
  // Each special row sets up one refusal: a done, a deferred and a superseded owner, a child with
  // cost, and a node already under 41 for the cycle. A `cost_usd` of 0 is enough to count as
  // accrued cost.
  seed({node("ab-00000041"), done_node("ab-00000042"),
        node("ab-00000043", {{"deferred_at", "2026-01-01T00:00:00+00:00"}}),
        node("ab-00000044", {{"superseded_by", "ab-00000041"}}),
        node("ab-00000045"), node("ab-00000046"), node("ab-00000047", {{"cost_usd", 0}}),
        node("ab-00000048", {{"parent", "ab-00000041"}})});
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Exit codes differ by kind: 1 when no task id is given, 3 for an unknown owner, and 2 for the
  // other refusals here. `./` is refused because nothing is left of it after normalising. In the
  // cycle case 48 is already a child of 41, so taking 41 in would make each the ancestor of the
  // other.
  const std::vector<Case> cases = {
      {{"ab-00000041", "ab-00000045", "--surface"}, 2, "Error: --surface needs a path value\n"},
      {{"ab-00000041", "ab-00000045", "--json"}, 2, "Error: --surface cannot be mixed with other flags: --json\n"},
      {{"ab-00000041", "ab-00000045", "--surface=./"}, 2, "Error: --surface \"./\" normalizes to an empty path\n"},
      {{"ab-00000041"}, 1, "Error: at least one task_id is required\n"},
      {{"ab-00000099", "ab-00000045"}, 3, "Error: owner not found: ab-00000099\n"},
      {{"ab-00000042", "ab-00000045"},
       2,
       "Error: owner ab-00000042 is done; its PR already merged, so nothing will ever close a node folded into it now\n"},
      {{"ab-00000043", "ab-00000045"},
       2,
       "ab-00000043 resolves to ab-00000043, which is deferred; its contained nodes remain folded under it (defer keeps "
       "containment; nothing re-runs a release), so stamping containment here would leave every adoptee "
       "undispatchable with the no verb to free it. Run `jiv backlog undefer ab-00000043` first (its children resume "
       "contained, not released), or drop the adopt list from this group\n"},
      {{"ab-00000044", "ab-00000045"},
       2,
       "ab-00000044 resolves to ab-00000044, which was superseded by ab-00000041; its death already released the "
       "nodes it contained and nothing re-runs that release, so stamping containment here would leave every adoptee "
       "undispatchable with the no verb to free it. Run `jiv backlog unsupersede ab-00000044` to revive it (clears "
       "superseded_by; `undefer` does not), or point the adopt list at the superseding node, or give the group a new "
       "slug so it mints a live delivery unit\n"},
      // The third child is refused: the first two stay as they were.
      {{"ab-00000041", "ab-00000045", "ab-00000046", "ab-00000047"},
       2,
       "Error: ab-00000041 adopts ab-00000047, which has accrued cost and has not landed; it is its own delivery unit "
       "mid-flight. Adopting it would hang open work under the group, and the epic would close over it when the group "
       "merges. Let it land first, or drop it from the adopt list\n"},
      {{"ab-00000048", "ab-00000041"}, 2, "Error: adopting ab-00000041 into ab-00000048 would create a cycle\n"},
  };
  const auto before = version();
  for (const auto& c : cases) {
    std::vector<std::string> w{"contain"};
    w.insert(w.end(), c.words.begin(), c.words.end());
    auto r = backlog(w);
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // One comparison covers all the cases, including the one where two acceptable children come
  // before the refused third, so a partial write would be caught.
  EXPECT_EQ(version(), before);
  auto help = backlog({"contain", "ab-00000041", "ab-00000045", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Checks just the start of the help text, so the wording after it can change without breaking
  // the test.
  EXPECT_EQ(help.out.rfind("Usage: jiv backlog contain <owner> <task_id>... [--surface <repo-relative-path>]...\n\n"
                           "Fold existing nodes",
                           0),
            0u);
  // Without any words the verb is left to the front end, unlike an owner without children, which
  // is refused natively above.
  auto bare = backlog({"contain"});
  EXPECT_EQ(bare.out, "jiv-py (stand-in): backlog contain\n");
}

TEST_F(Lifecycle, TwoContainsOfOneChildIntoTwoOwnersLeaveItInOne) {
  seed({node("ab-00000051"), node("ab-00000052"), node("ab-00000053")});
  // Each thread writes its own result, and both are joined before either is read, so the test
  // needs no lock. Both commands are expected to succeed, since containing an already contained
  // child moves it.
  ProcResult a, b;
  std::thread ta([&] { a = backlog({"contain", "ab-00000051", "ab-00000053"}); });
  std::thread tb([&] { b = backlog({"contain", "ab-00000052", "ab-00000053"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  // Reads the row once, so `parent` and `contained_in` are compared within the same stored state.
  const Json child = stored("ab-00000053");
  // The later write moves it; it is never left half in one and half in the other.
  EXPECT_EQ(child["parent"], child["contained_in"]);
  // Which owner wins depends on timing, so either is accepted; a third value or null is not.
  EXPECT_TRUE(child["parent"] == "ab-00000051" || child["parent"] == "ab-00000052") << child.dump();
}

// ---- supersede --------------------------------------------------------------------

TEST_F(Lifecycle, SupersedeRecordsTheTrailAndFreesTheChildren) {
  // The children of 62 cover three cases: 63 is live with a plan of its own, 64 is contained in
  // 62, and 65 is done.
  seed({node("ab-00000061"), node("ab-00000062", {{"plan_path", "p.md"}}),
        node("ab-00000063", {{"parent", "ab-00000062"}, {"plan_path", "other.md"}}),
        node("ab-00000064", {{"parent", "ab-00000062"}, {"contained_in", "ab-00000062"}}),
        done_node("ab-00000065", {{"parent", "ab-00000062"}})});
  const auto before = version();
  // Only 63 blocks the supersede. The contained 64 is released by it and the done 65 is not live,
  // so the message counts one child, not three.
  auto refused = backlog({"supersede", "ab-00000061", "--replaces", "ab-00000062", "--cause", "old plan", "--surface",
                          "src/x.rs"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Error: cannot supersede ab-00000062: it still has 1 live child(ren): ab-00000063. Superseding would strand "
            "them under a dead unit. Re-run with --force to supersede anyway (their parent is cleared so they stay "
            "dispatchable).\n");
  EXPECT_EQ(version(), before);
  // Also checks that the cause is trimmed and that `src\x.rs` and `src/x.rs` collapse into one
  // surface.
  auto r = backlog({"supersede", "ab-00000061", "--replaces=ab-00000062", "--cause= old plan ", "--surface",
                    "src\\x.rs", "--surface", "src/x.rs", "-F"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The counts overlap: 64 is released from containment and also loses its parent, so one node is
  // released but two parents are cleared.
  EXPECT_EQ(r.out,
            "superseded ab-00000062 with ab-00000061\nReleased 1 contained node(s) from ab-00000062; they are "
            "dispatchable again: ab-00000064\nCleared parent on 2 child(ren) of ab-00000062 (revive-safe; a later "
            "undefer/unsupersede cannot strand them): ab-00000063, ab-00000064\n");
  // The link is stored on both sides, as a list on the successor and as a single id on the
  // replaced node.
  EXPECT_EQ(stored("ab-00000061")["supersedes"], Json::parse(R"(["ab-00000062"])"));
  EXPECT_EQ(stored("ab-00000062")["superseded_by"], "ab-00000061");
  EXPECT_EQ(stored("ab-00000062")["supersession"].dump(),
            // The store keeps no null members of a nested object.
            R"({"successor":"ab-00000061","cause":"old plan","surfaces":["src/x.rs"],"matched_surfaces":[]})");
  // 63 would otherwise stay under a superseded parent; with the parent cleared it remains
  // dispatchable.
  EXPECT_TRUE(stored("ab-00000063")["parent"].is_null());
  EXPECT_EQ(stored("ab-00000065")["parent"], "ab-00000062");  // a done child keeps its parent
}

TEST_F(Lifecycle, SupersedeArgumentChecks) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Nothing is seeded here, so these ids do not exist. The earlier rows still get their own
  // argument errors, which shows those checks run before the lookup; the last row has valid
  // arguments and is the one that reaches "not found".
  const std::vector<Case> cases = {
      {{"ab-00000071", "--replaces", "ab-00000071", "--cause", "c", "--surface", "a"}, "Error: cannot supersede self\n"},
      {{"bad", "--replaces", "ab-00000071", "--cause", "c", "--surface", "a"},
       "Error: new_id must be a <prefix>-<4..8 hex> node id, got 'bad'\n"},
      {{"ab-00000071", "--replaces", "bad", "--cause", "c", "--surface", "a"},
       "Error: --replaces must be a <prefix>-<4..8 hex> node id, got 'bad'\n"},
      {{"ab-00000071", "--replaces", "ab-00000072", "--cause", "c", "--surface", "/abs"},
       "Error: --surface must be a non-empty repo-relative path: \"/abs\"\n"},
      {{"ab-00000071", "--replaces", "ab-00000072", "--cause", "c", "--surface", "a/"},
       "Error: --surface must be a non-empty repo-relative path: \"a/\"\n"},
      {{"ab-00000071", "--replaces", "ab-00000072", "--cause", "c", "--surface", "a//b"},
       "Error: --surface must be a non-empty repo-relative path: \"a//b\"\n"},
      {{"ab-00000071", "--replaces", "ab-00000072", "--cause", "c", "--surface", "a/../b"},
       "Error: --surface must be a non-empty repo-relative path: \"a/../b\"\n"},
      {{"ab-00000071", "--replaces", "ab-00000072", "--cause", "c", "--surface", "a"},
       "Error: new node ab-00000071 not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w{"supersede"};
    w.insert(w.end(), c.words.begin(), c.words.end());
    auto r = backlog(w);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Two spaces count as no cause. The comparison stops after the opening words of the longer
  // explanation.
  auto blank = backlog({"supersede", "ab-00000071", "--replaces", "ab-00000072", "--cause", "  ", "--surface", "a"});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err.rfind("Error: --cause is required and cannot be blank.\nA supersede carries the evidence trail",
                            0),
            0u);
  auto nosurface = backlog({"supersede", "ab-00000071", "--replaces", "ab-00000072", "--cause", "c"});
  EXPECT_EQ(nosurface.err.rfind("Error: at least one --surface is required.\n", 0), 0u);
  // The usage problems are the front end's.
  for (std::vector<std::string> w : std::vector<std::vector<std::string>>{
           {"supersede"}, {"supersede", "ab-00000071", "--help"}, {"supersede", "ab-00000071", "--cause", "c"},
           {"supersede", "ab-00000071", "--replaces", "ab-00000072", "--surface"},
           {"supersede", "ab-00000071", "--replaces", "ab-00000072", "--wat"}}) {
    // Covers no arguments, a help flag, a missing `--replaces`, a flag without its value and an
    // unknown flag. A blank cause or an absent surface, by contrast, was answered natively above.
    auto r = backlog(w);
    EXPECT_EQ(r.out, "jiv-py (stand-in): backlog supersede\n") << w.size();
  }
}

// ---- queue verbs ------------------------------------------------------------------

TEST_F(Lifecycle, QueueAndUnqueue) {
  // 82 is already queued with an old time and reason, so the next call shows what queueing again
  // does to both.
  seed({node("ab-00000081"), node("ab-00000082", {{"queued_at", "2020-01-01T00:00:00+00:00"}, {"queued_reason", "old reason"}})});
  // 81 is repeated inside one comma-separated word and is queued once. The reason is trimmed and
  // applied to both nodes.
  auto q = backlog({"queue", "ab-00000081,ab-00000081", "ab-00000082", "--reason=  first  "});
  EXPECT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.out, "Queued ab-00000081: \"first\"\nQueued ab-00000082: \"first\"\n");
  EXPECT_EQ(stored("ab-00000082")["queued_reason"], "first");
  // Queueing again renews the time instead of keeping the first one.
  EXPECT_NE(stored("ab-00000082")["queued_at"], "2020-01-01T00:00:00+00:00");
  // A blank reason is accepted here, unlike in `reopen`, and clears the stored one: 81 had `first`
  // and now holds null.
  auto blank = backlog({"queue", "ab-00000081", "--reason", "   "});
  EXPECT_EQ(blank.out, "Queued ab-00000081\n");
  EXPECT_TRUE(stored("ab-00000081")["queued_reason"].is_null());
  const auto before = version();
  // One unknown id fails the whole call. 81 exists, yet the version check below requires that it
  // was not stamped again.
  auto missing = backlog({"queue", "ab-00000081", "ab-00000089"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: feature(s) not found: ab-00000089\n");
  // The short flag does not take the `=` form, so the word is read as a node id and refused for
  // its shape.
  auto dashed = backlog({"queue", "ab-00000081", "-R=x"});
  EXPECT_EQ(dashed.exit_code, 1);
  EXPECT_EQ(dashed.err, "Error: task_id must be a <prefix>-<4..8 hex> node id, got '-R=x'\n");
  EXPECT_EQ(version(), before);
  auto handed = backlog({"queue", "ab-00000081", "--reason"});
  EXPECT_EQ(handed.out, "jiv-py (stand-in): backlog queue\n");
  // The front end must get the original words, including the trailing flag that has no value.
  EXPECT_EQ(calls().back()["argv"], nlohmann::json({"backlog", "queue", "ab-00000081", "--reason"}));

  // This second seed adds 83 beside the existing rows: 81 is still queued from the calls above,
  // which is why it draws no warning below.
  seed({node("ab-00000083")});
  auto u = backlog({"unqueue", "ab-00000081", "ab-00000083"});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(u.err, "warning: ab-00000083 was not queued\n");
  // A node that was not queued still gets its "Unqueued" line and exit code 0; the warning is the
  // only difference.
  EXPECT_EQ(u.out, "Unqueued ab-00000081\nUnqueued ab-00000083\n");
  EXPECT_TRUE(stored("ab-00000081")["queued_at"].is_null());
  EXPECT_TRUE(stored("ab-00000083")["queued_reason"].is_null());
}

TEST_F(Lifecycle, QueuedListsOpenQueuedNodesInOrder) {
  // The queue times of the listed nodes are equal, so they cannot explain the order. 95 is
  // completed, 96 is deferred and 97 has `queued_at` false, so these three must be missing. 98 has
  // `completed_at` false, which does not count as completed, so it stays.
  seed({node("ab-00000091", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"priority", "p3"}, {"project", "alpha"}, {"created_at", "2024-01-01T00:00:00+00:00"}}),
        node("ab-00000092", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"priority", "p1"}, {"project", "alpha"}, {"created_at", "2024-01-02T00:00:00+00:00"}}),
        node("ab-00000093", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"priority", "p1"}, {"project", "beta"}, {"created_at", "2024-01-01T09:00:00+00:00"}}),
        node("ab-00000094", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"priority", "P1"}, {"project", "alpha"}, {"created_at", "2023-01-01T00:00:00+00:00"}}),
        node("ab-00000095", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"completed_at", "2025-06-01T00:00:00+00:00"}}),
        node("ab-00000096", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"deferred_at", "2025-06-01T00:00:00+00:00"}}),
        node("ab-00000097", {{"queued_at", false}}),
        node("ab-00000098", {{"queued_at", "2025-06-01T00:00:00+00:00"}, {"completed_at", false}, {"priority", "p0"}, {"project", "beta"}})});
  auto ids = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : nlohmann::json::parse(text)) out.push_back(e["id"]);
    return out;
  };
  auto all = backlog({"queued", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // 98 leads with p0. Of the two p1 nodes, 93 was created before 92. 94 has the earliest creation
  // date given, so it would come ahead of both if `P1` were read as p1; instead it falls between
  // p1 and the p3 of 91.
  EXPECT_EQ(ids(all.out), (std::vector<std::string>{"ab-00000098", "ab-00000093", "ab-00000092", "ab-00000094",
                                                    "ab-00000091"}));
  // A named project still narrows the list when `-A` is given as well: 93 and 98 belong to beta
  // and drop out.
  auto alpha = backlog({"queued", "--project=alpha", "-A"});
  EXPECT_EQ(ids(alpha.out), (std::vector<std::string>{"ab-00000092", "ab-00000094", "ab-00000091"}));
  auto first = nlohmann::ordered_json::parse(alpha.out)[0];
  std::vector<std::string> keys;
  // Parsed as ordered JSON, so the loop sees the keys as printed and the comparison pins their
  // order too.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "priority", "project", "queued_at", "queued_reason",
                                            "status"}));
  EXPECT_EQ(backlog({"queued", "--project", "gamma"}).out, "[]\n");
  // Queued nodes exist in the graph, yet under the linear backend the list is empty rather than an
  // error.
  EXPECT_EQ(backlog({"queued"}, opts({{"JIV_TRACKER_BACKEND", "linear"}})).out, "[]\n");
  EXPECT_EQ(backlog({"queued", "-h"}).out, "jiv-py (stand-in): backlog queued\n");
}

TEST_F(Lifecycle, AQueueRacingADoneQueuesBothOrFailsWhole) {
  // Only a2 is shared by the two commands, while a1 shows whether the queue call finished its
  // whole list.
  seed({node("ab-000000a1"), node("ab-000000a2", {{"completion_note", "shipped"}})});
  ProcResult q, d;
  std::thread tq([&] { q = backlog({"queue", "ab-000000a1,ab-000000a2"}); });
  std::thread td([&] { d = backlog({"done", "ab-000000a2"}); });
  tq.join();
  td.join();
  EXPECT_EQ(d.exit_code, 0) << d.err;
  // Each write takes the rows the other left: the queue stamps both nodes, and
  // the close (before or after it) closes its node; nothing is half written.
  EXPECT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.out, "Queued ab-000000a1\nQueued ab-000000a2\n");
  EXPECT_TRUE(stored("ab-000000a1")["queued_at"].is_string());
  // `done` must hold in either order: a queue stamp that lands after the close may not bring the
  // node back to an open status. Whether a2 keeps its queue time is left unchecked.
  EXPECT_EQ(stored("ab-000000a2")["status"], "done");
}

}  // namespace
}  // namespace jiv::testing

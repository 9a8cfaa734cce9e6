#include "mail/notice_pass/notice_pass.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/paths/paths.h"
#include "mail/notice_route/notice_route.h"

namespace jiv::notice_route::pass {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

std::vector<Warning> reconcile(const std::string& text) { return ReconcileReader().read(text); }
std::vector<Warning> orphans(const std::string& text) { return OrphanReader().read(text); }

// The cases fix the edges of both readers. A reason keeps its outer spaces, but one of only
// spaces, or a number such as 7, counts as none and gives the long text. An element without a
// `node_id` is skipped. The outcome "synced" silences a stale flag, while "remarked" warns because
// it contains "marked". Each orphan row gives its own warning, and an unlisted verdict gives none.
TEST(NoticeReaders, EachEntryGivesItsWarning) {
  struct Case {
    const char* name;
    bool orphan;
    std::string text;
    std::vector<Warning> want;
  } cases[] = {
      {"promise_unmet with a reason", false, R"({"promise_unmet":[{"node_id":"n-1","reason":" short ship "}]})",
       {{"last sweep held n-1 open on the promise gate:  short ship ", "n-1", "promise_unmet"}}},
      {"promise_unmet with only spaces", false, R"({"promise_unmet":[{"node_id":"n-1","reason":"   "},{"reason":"x"}]})",
       {{"last sweep held 1 node open on the promise gate (n-1). Run `jiv backlog reconcile` for the per-node cause "
         "(unharvested carve-out / failed close_probe / short ship count); resolve, or close with --force --reason.",
         "n-1", "promise_unmet"}}},
      {"promise_unknown with a reason", false, R"({"promise_unknown":[{"node_id":"n-2","reason":"timeout"}]})",
       {{"last sweep could not read the ship count for 1 node (n-2): timeout", "n-2", "promise_unknown"}}},
      {"promise_unknown without one", false, R"({"promise_unknown":[{"node_id":"n-2","reason":7}]})",
       {{"last sweep could not read the ship count for 1 node (n-2); they stay open. The read failed retryably, so a "
         "later sweep clears them by itself. Do not force these closed - the count is unconfirmed, not short.",
         "n-2", "promise_unknown"}}},
      {"stale and synced", false, R"({"sync_catchup":{"stale":true,"outcome":"synced"}})", {}},
      {"stale without an outcome", false, R"({"sync_catchup":{"stale":true}})",
       {{"canonical-sync catch-up . The canonical checkout may be behind; run `jiv doctor` for the outcome-keyed "
         "report.",
         std::nullopt, "sync_catchup"}}},
      {"an outcome holding marked", false, R"({"sync_catchup":{"outcome":"remarked","detail":"at abc"}})",
       {{"canonical-sync catch-up remarked (at abc). The canonical checkout may be behind; run `jiv doctor` for the "
         "outcome-keyed report.",
         std::nullopt, "sync_catchup"}}},
      {"not JSON", false, "{", {}},
      {"members of the wrong type", false, R"({"promise_unmet":{"node_id":"n"},"sync_catchup":[1]})", {}},
      {"orphan verdicts", true,
       R"({"plans_dir":"/p","rows":[{"node_id":"a","verdict":"bound_now"},{"node_id":"b","verdict":"unfinalized"},)"
       R"({"node_id":"c","verdict":"bind_failed"},{"node_id":"d","verdict":"ambiguous"},{"node_id":"e","verdict":"id_reuse"},)"
       R"({"node_id":"f","verdict":"other"},{"verdict":"bound_now"}]})",
       {{"bound 1 orphan plan(s) to their nodes (a).", "a", "orphan_bound"},
        {"1 plan(s) claim a node that is still unbound (b: unfinalized). Run jiv-agents backlog-orphan-plans "
         "--plans-dir /p for the per-plan reason.",
         "b", "orphan_held"},
        {"1 plan(s) claim a node that is still unbound (c: bind_failed). Run jiv-agents backlog-orphan-plans "
         "--plans-dir /p for the per-plan reason.",
         "c", "orphan_held"},
        {"1 plan(s) claim a node that is still unbound (d: ambiguous). Run jiv-agents backlog-orphan-plans "
         "--plans-dir /p for the per-plan reason.",
         "d", "orphan_held"},
        {"1 plan(s) claim a node that is still unbound (e: id_reuse). Run jiv-agents backlog-orphan-plans "
         "--plans-dir /p for the per-plan reason.",
         "e", "orphan_held"}}},
      {"no plans_dir", true, R"({"rows":[{"node_id":"b","verdict":"ambiguous"}]})",
       {{"1 plan(s) claim a node that is still unbound (b: ambiguous). Run jiv-agents backlog-orphan-plans "
         "--plans-dir ? for the per-plan reason.",
         "b", "orphan_held"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors are compared in order, so a reader that gave the right warnings in another order
    // would fail here.
    EXPECT_EQ(c.orphan ? orphans(c.text) : reconcile(c.text), c.want);
  }
}

TEST(NoticeReaders, DigestsSubjectsAndPages) {
  const Warning a{"one", "n-1", "promise_unmet"}, b{"two", std::nullopt, "sync_catchup"}, c{"three", "n-3", "orphan_held"};
  // A missing node leaves nothing between the two colons, so the fingerprint keeps its three
  // fields.
  EXPECT_EQ(fingerprint_of(b), "sync_catchup::two");
  // The fingerprints are sorted before hashing, so the order in which workspaces are read cannot
  // make an old set look new.
  EXPECT_EQ(notice_digest({a, b, c}), notice_digest({c, a, b}));
  EXPECT_NE(notice_digest({a, b}), notice_digest({a, c}));
  EXPECT_EQ(notice_digest({a}).size(), 64u);
  EXPECT_EQ(question_subject({a}), "one");
  // The count covers the warnings after the first: three warnings give "+2", even though all three
  // messages fit in the subject.
  EXPECT_EQ(question_subject({a, b, c}), "one | two | three (+2 more warning(s) in the page body)");
  // The first word, 400 characters long, does not fit, and it is dropped whole instead of being
  // cut in the middle. Only the suffix is left, with its leading space.
  EXPECT_EQ(question_subject({{std::string(400, 'x') + " y", "n", "promise_unmet"}, b}),
            " (+1 more warning(s) in the page body)");
  // Runs of spaces and line breaks become one space and the ends are trimmed, which keeps the
  // subject on one line.
  EXPECT_EQ(question_subject({{"  a \n b  ", "n", "promise_unmet"}}), "a b");
  const std::string page = question_page("S", {a, b});
  EXPECT_EQ(page.substr(0, 24), "---\nrecommend: 1\n---\n\n# ");
  EXPECT_NE(page.find("## Options\n1. I will resolve the named nodes this beat.\n    What happens next: the warnings "
                      "stop re-surfacing\n2. Route them"),
            std::string::npos);
  // The page ends with the warnings in the order given, not in the sorted order the digest uses.
  const std::string tail = "## Meanwhile\nstops\n\n## Warnings\n\n- [promise_unmet] one\n- [sync_catchup] two\n";
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  std::size_t lines = 0;
  for (char ch : page) lines += ch == '\n';
  EXPECT_EQ(lines, 42u) << "forty lines and one per warning";
}

fs::path root(int n) { return t::tree() / ("ws" + std::to_string(n)); }
fs::path result(int n) { return root(n) / ".jiv" / ".reconcile-result.json"; }
// The reason is fixed to "held", so the message depends on the node alone: "n-1" gives "last sweep
// held n-1 open on the promise gate: held". Writing the same node again therefore gives the same
// digest.
void write_result(int n, const std::string& node) {
  t::write_file(result(n), R"({"promise_unmet":[{"node_id":")" + node + R"(","reason":"held"}]})");
}

// A rung of 2 marks a lead whose pick the pass records as a decision; the default 0 leaves no such
// record.
owner_ladder::Owner team(const std::string& scope, std::optional<std::string> session, std::uint8_t rung = 0) {
  owner_ladder::Owner o;
  o.scope = scope;
  o.name = scope + "-lead";
  o.session = std::move(session);
  o.rung = rung;
  return o;
}

// Both callbacks capture `this`, so a `Pass` has to stay where it was built: a copy would still
// call into the first object. Owners may be filled in after construction, since they are looked up
// during the run.
struct Pass {
  PassWorld world;
  std::map<std::string, owner_ladder::Owner> owners;  ///< by node; the operator otherwise
  std::vector<std::pair<std::string, std::string>> wakes;
  bool wake_lands = true;
  // Called from inside a wake, when the pass has read the result files but not yet renamed them.
  std::function<void()> during_wake;
  Pass() {
    // The first root is listed twice on purpose. Its warnings must still count once: the first
    // pass test expects two warnings from these three roots, not three.
    world.roots = {root(1), root(2), root(1)};
    world.resolve = [this](const Warning& w) {
      // A warning without a node is looked up under the empty text, which no test registers, so it
      // falls to the default owner.
      auto it = owners.find(w.node.value_or(""));
      return it == owners.end() ? owner_ladder::Owner{} : it->second;
    };
    world.wake = [this](const std::string& s, const std::string& text) {
      wakes.emplace_back(s, text);
      if (during_wake) during_wake();
      return wake_lands;
    };
  }
  PassOutcome run() { return run_pass_in(world); }
};

// A log that does not exist reads as empty text, so a test can also check that a call was not
// made.
std::string calls() {
  const fs::path log = t::tree() / "fake" / "calls.jsonl";
  return fs::exists(log) ? t::read_file(log) : "";
}

TEST(NoticePass, OneNoticePerOwnerWithAllItsWarnings) {
  t::JivStandIn jiv;
  write_result(1, "n-1");
  write_result(2, "n-2");
  Pass p;
  p.owners = {{"n-1", team("alpha", "sess-a")}, {"n-2", team("alpha", "sess-a")}};
  PassOutcome out = p.run();
  EXPECT_EQ(out.notified, 1u);
  EXPECT_FALSE(out.skip_reason);
  EXPECT_EQ(out.detail, "");
  ASSERT_EQ(p.wakes.size(), 1u);
  EXPECT_EQ(p.wakes[0].first, "sess-a");
  EXPECT_EQ(p.wakes[0].second,
            "Automatic notice routing from the jiv daemon: 2 reconcile warning(s) for your territory.\n"
            "- [promise_unmet] last sweep held n-1 open on the promise gate: held\n"
            "- [promise_unmet] last sweep held n-2 open on the promise gate: held");
  EXPECT_FALSE(fs::exists(result(1)));
  EXPECT_TRUE(fs::exists(result(1).string() + ".shown"));
  EXPECT_TRUE(fs::exists(result(2).string() + ".shown"));
  // The record is keyed by the digest of the whole group. Two warnings sent in one notice make one
  // entry, not two.
  EXPECT_EQ(read_sent().count(notice_digest({{"last sweep held n-1 open on the promise gate: held", "n-1",
                                               "promise_unmet"},
                                              {"last sweep held n-2 open on the promise gate: held", "n-2",
                                               "promise_unmet"}})),
            1u);
  EXPECT_EQ(calls().find("authority-router"), std::string::npos) << "only a least-loaded lead's pick is recorded";

  // Every group already sent: nothing to route, and the fresh file is still marked shown.
  write_result(1, "n-1");
  write_result(2, "n-2");
  out = p.run();
  EXPECT_EQ(out.skip_reason, "nothing_to_route");
  EXPECT_EQ(out.detail, "no unread reconcile results");
  // `p` is reused, so a count of one means that the second pass woke nobody.
  EXPECT_EQ(p.wakes.size(), 1u);
  EXPECT_TRUE(fs::exists(result(1).string() + ".shown"));
  // The ".shown" file was already there after the first pass. The missing plain name is what
  // proves that the second file was renamed over it.
  EXPECT_FALSE(fs::exists(result(1)));
}

// The edge of the day is tested from both sides with a fixed clock. A record 86399 seconds old
// still holds the notice back; at 86400 seconds the notice goes out again.
TEST(NoticePass, ASentNoticeWaitsADay) {
  t::JivStandIn jiv;
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(1'900'000'000)));
  write_result(1, "n-1");
  Pass p;
  p.world.roots = {root(1)};
  p.owners = {{"n-1", team("alpha", "sess-a")}};
  // The digest has to be taken before the pass runs, because the pass renames the file it is read
  // from.
  const std::string digest = notice_digest(ReconcileReader().read(t::read_file(result(1))));
  const fs::path sent = *notice_route_dir() / "sent.json";
  t::write_file(sent, R"({")" + digest + R"(":{"scope":"alpha","ts":)" + std::to_string(1'900'000'000 - 86399) + "}}");
  PassOutcome out = p.run();
  EXPECT_TRUE(p.wakes.empty());
  EXPECT_EQ(out.skip_reason, "nothing_to_route");
  EXPECT_TRUE(fs::exists(result(1).string() + ".shown")) << "a handled owner counts as served";
  // The first pass renamed the result file, so the second needs a fresh one with the same warning
  // and so the same digest.
  write_result(1, "n-1");
  t::write_file(sent, R"({")" + digest + R"(":{"scope":"alpha","ts":)" + std::to_string(1'900'000'000 - 86400) + "}}");
  out = p.run();
  EXPECT_EQ(p.wakes.size(), 1u) << "sent again after a day";
  EXPECT_EQ(out.notified, 1u);
}

// No owners are registered, so both warnings fall to the default owner and form one group. The
// second case shows that the exit code alone does not decide delivery: an ask that exits with 1
// but reports that the question already waits counts as delivered.
TEST(NoticePass, OwnersWithoutALiveLeadGetAQuestionPage) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    bool delivered;
  } cases[] = {
      {"the ask lands", {}, true},
      {"the question already waits", {{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDERR", "q-1 already waits\n"}}, true},
      {"the ask fails", {{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDERR", "no\n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree. Without this cleanup the sent record of the first case would
    // silence the next, and the first line of the call log would belong to an older case.
    fs::remove_all(t::tree() / "fake");
    fs::remove_all(*notice_route_dir());
    fs::remove_all(root(1));
    write_result(1, "n-1");
    t::write_file(root(1) / ".jiv" / ".orphan-plans-result.json",
                  R"({"plans_dir":"/p","rows":[{"node_id":"n-4","verdict":"bound_now"}]})");
    t::JivStandIn jiv(c.knobs);
    Pass p;
    p.world.roots = {root(1)};
    const PassOutcome out = p.run();
    EXPECT_EQ(out.notified, c.delivered ? 1u : 0u);
    // The file is read under whichever name the pass left it, since only a delivered notice
    // renames it.
    const auto warnings = ReconcileReader().read(t::read_file(fs::exists(result(1)) ? result(1)
                                                                                     : fs::path(result(1).string() + ".shown")));
    std::vector<Warning> all = warnings;
    // The reconcile warning comes before the orphan one. The digest would accept either order, but
    // the page and the subject would not.
    all.push_back({"bound 1 orphan plan(s) to their nodes (n-4).", "n-4", "orphan_bound"});
    const fs::path page = *notice_route_dir() / ("q-" + notice_digest(all).substr(0, 8) + ".md");
    // The page is written before the outcome of the ask is known, so it exists in the failing case
    // too.
    ASSERT_TRUE(fs::exists(page));
    EXPECT_EQ(t::read_file(page), question_page(question_subject(all), all));
    const Json call = Json::parse(calls().substr(0, calls().find('\n')));
    // The question carries one node, that of the group's first warning, although the group also
    // names n-4.
    EXPECT_EQ(call["argv"], Json::array({"inbox", "outstanding", "ask", "--question-file", page.string(), "--subject",
                                         question_subject(all), "--node", "n-1"}));
    EXPECT_EQ(fs::exists(result(1)), !c.delivered);
    // A failed ask leaves no record, so the next pass tries the same group again.
    EXPECT_EQ(read_sent().size(), c.delivered ? 1u : 0u);
    if (!c.delivered) {
      // The default owner was given no scope here, and the detail shows "?" in its place.
      EXPECT_EQ(out.detail, "undelivered: 2 warning(s) for ?");
    }
  }
}

TEST(NoticePass, AFileIsShownOnlyWhenEveryOwnerWasServedAndItWasNotRewritten) {
  t::JivStandIn jiv;
  t::write_file(result(1), R"({"promise_unmet":[{"node_id":"n-1","reason":"x"},{"node_id":"n-2","reason":"y"}]})");
  Pass p;
  p.world.roots = {root(1)};
  p.owners = {{"n-1", team("alpha", "sess-a")}, {"n-2", team("beta", "sess-b")}};
  // Only the lead of alpha can be woken, so one file ends up with one served owner and one
  // unserved.
  p.world.wake = [&](const std::string& s, const std::string&) { return s == "sess-a"; };
  PassOutcome out = p.run();
  EXPECT_EQ(out.notified, 1u);
  EXPECT_EQ(out.detail, "undelivered: 1 warning(s) for beta");
  EXPECT_TRUE(fs::exists(result(1))) << "one owner unserved keeps the plain name";
  // The next pass skips the served owner and retries the other.
  std::vector<std::string> woken;
  // The file is unchanged, so alpha's group has the digest already recorded and is left out. Only
  // beta's lead is woken, and with both owners served the file can be renamed.
  p.world.wake = [&](const std::string& s, const std::string&) {
    woken.push_back(s);
    return true;
  };
  out = p.run();
  EXPECT_EQ(woken, (std::vector<std::string>{"sess-b"}));
  EXPECT_TRUE(fs::exists(result(1).string() + ".shown"));

  // A sweep that rewrites the file during the pass: the fresh file keeps its name.
  fs::remove_all(*notice_route_dir());
  write_result(1, "n-1");
  Pass q;
  q.world.roots = {root(1)};
  q.owners = {{"n-1", team("alpha", "sess-a")}};
  // The rewrite lands between the read and the rename. Renaming now would mark n-9 as shown
  // although nobody had been told of it.
  q.during_wake = [] { write_result(1, "n-9"); };
  out = q.run();
  EXPECT_EQ(out.notified, 1u);
  EXPECT_TRUE(fs::exists(result(1)));
  EXPECT_NE(t::read_file(result(1)).find("n-9"), std::string::npos);
}

// Twelve workspaces belong to twelve scopes, and only the lead of scope-1 can be woken. That
// leaves one delivery and eleven failures, enough to overflow the detail.
TEST(NoticePass, TheLeastLoadedLeadsPickAndTheDetailsCut) {
  t::JivStandIn jiv;
  for (int n = 1; n <= 12; ++n) write_result(n, "n-" + std::to_string(n));
  Pass p;
  p.world.roots.clear();
  for (int n = 1; n <= 12; ++n) {
    p.world.roots.push_back(root(n));
    p.owners["n-" + std::to_string(n)] = team("scope-" + std::to_string(n), "s-" + std::to_string(n));
  }
  // Replaces the entry from the loop, so scope-1 is the one owner with a rung of 2.
  p.owners["n-1"] = team("scope-1", "s-1", 2);
  p.world.wake = [](const std::string& s, const std::string&) { return s == "s-1"; };
  const PassOutcome out = p.run();
  EXPECT_EQ(out.notified, 1u);
  // Eleven messages of 37 or 38 characters joined with "; " would take 430 characters, so the
  // detail is cut at 160.
  EXPECT_EQ(out.detail.size(), 160u);
  // The owners come in text order, not reading order: scope-10 and scope-11 stand ahead of
  // scope-2, and scope-1 is absent because it was served.
  EXPECT_EQ(out.detail.rfind("undelivered: 1 warning(s) for scope-10; undelivered: 1 warning(s) for scope-11", 0), 0u)
      << out.detail;
  const std::string log = calls();
  EXPECT_NE(log.find(R"(["inbox","decide","authority-router","least-loaded lead scope-1 takes the ask for node n-1",)"
                     R"("--rationale","notice router routed 1 warning(s); scope load scope-1"])"),
            std::string::npos)
      << log;
  std::size_t picks = 0;
  // Stepping `at` past the start of each match keeps `find` from returning the same place forever.
  for (std::size_t at = 0; (at = log.find("authority-router", at)) != std::string::npos; ++at) ++picks;
  EXPECT_EQ(picks, 1u);
}

// Uses no scripted world, so this covers the roots and the owner lookup that `run_pass` sets up
// itself. A sync warning has no node and ends as a question to the operator.
TEST(NoticePass, TheRealPassReadsTheWorkspaceAndAsksTheOperator) {
  t::JivStandIn jiv;
  const fs::path repo = t::tree() / "repo";
  t::write_file(repo / ".jiv" / ".reconcile-result.json", R"({"sync_catchup":{"outcome":"failed"}})");
  auto out = run_pass(paths::AgentsHome::from_env().path(), repo);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->notified, 1u) << out->detail;
  EXPECT_TRUE(fs::exists(repo / ".jiv" / ".reconcile-result.json.shown"));
  const std::string log = calls();
  EXPECT_NE(log.find(R"(["inbox","outstanding","ask","--question-file",)"), std::string::npos) << log;
  EXPECT_EQ(log.find("--node"), std::string::npos) << "the sync warning has no node";
}

}  // namespace
}  // namespace jiv::notice_route::pass

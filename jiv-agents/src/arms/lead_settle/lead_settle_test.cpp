#include "arms/lead_settle/lead_settle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "feed/operator_notice/notice_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::lead_settle {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
namespace on = jiv::operator_notice;
using json_text::Json;

// A team with `n` owned nodes n-1.. with PR numbers 1..n.
Json team(const std::string& scope, int n, bool total = true) {
  // With n = 0 the fold is still "ok" and `owned_total` is 0, which means a team known to own
  // nothing. With `total` false the count is missing, and the pass must treat the owners as
  // unread.
  Json nodes = Json::array();
  for (int i = 1; i <= n; ++i)
    nodes.push_back(Json{{"id", "n-" + std::to_string(i)}, {"owned", true}, {"pr_number", i}, {"cwd", "/w/" + std::to_string(i)}});
  Json fold{{"status", "ok"}, {"nodes", nodes}};
  if (total) fold["owned_total"] = n;
  return Json{{"scope", scope}, {"scope_nodes", fold}};
}

Json payload(std::vector<Json> teams) {
  Json p{{"teams", Json::array()}};
  for (auto& tm : teams) p["teams"].push_back(std::move(tm));
  return p;
}

// One Pass stands for one daemon over time: each run shares the store, the graph and the growing
// mail list of the runs before it.
struct Pass {
  fs::path store = t::tree() / "notify-signals.json";
  fs::path graph = graph_test::graph();
  std::map<std::int64_t, std::optional<std::string>> statuses;  ///< by PR; absent answers not green
  std::vector<std::int64_t> read;
  std::vector<std::pair<std::string, std::string>> mailed;
  bool mail_ok = true;
  // The store stamps its marks with the real clock, so the passes read it too.
  std::uint64_t now = time_text::now_epoch_secs();

  Outcome run(const Json& p, std::uint64_t bucket = 0) {
    // `read` describes the latest run alone, while `mailed` grows until a test clears it.
    read.clear();
    StatusRead status = [&](std::int64_t pr, const fs::path&, std::uint64_t deadline) -> std::optional<std::string> {
      // The deadline given to evaluate must reach the status read unchanged.
      EXPECT_EQ(deadline, 45u);
      read.push_back(pr);
      auto it = statuses.find(pr);
      // There are two kinds of "nothing": a PR not in the map answers open and unsettled, while a
      // PR mapped to nullopt stands for a failed read.
      return it == statuses.end() ? std::optional<std::string>(R"({"pr_state":"OPEN","settled":false})") : it->second;
    };
    MailSink mail = [&](const std::string& scope, const std::string& body) {
      // A refused mail is not recorded, so `mailed` holds just what went out.
      if (mail_ok) mailed.emplace_back(scope, body);
      return mail_ok;
    };
    // The clock moves one second per run, so passes do not share a time.
    return evaluate(p, store, graph, 45, mail, now++, bucket, status);
  }
};

TEST(LeadSettle, TheReadWindowMovesWithTheBucket) {
  Pass pass;
  // 100 mod 30 = 10, so the window starts at row 10 and its twelve rows end at 21.
  pass.run(payload({team("big", 30)}), 100);
  std::vector<std::int64_t> want;
  for (int i = 10; i <= 21; ++i) want.push_back(i + 1);  // row i holds PR i + 1
  EXPECT_EQ(pass.read, want) << "rows 10 to 21";
  // 7 mod 5 = 2 starts at the third row, PR 3, and wraps after PR 5. This payload no longer lists
  // "big", so the same run also sweeps the 30 marks the first one made.
  auto few = pass.run(payload({team("few", 5)}), 7);
  EXPECT_EQ(pass.read, (std::vector<std::int64_t>{3, 4, 5, 1, 2})) << "all five, from 7 mod 5";
  EXPECT_EQ(few.reads, 5u);
  EXPECT_EQ(on::keys_with_prefix(pass.store, "lead_settle_seen:few:").size(), 5u);
  EXPECT_EQ(on::stored_token(pass.store, "lead_settle_seen:few:n-3"), "3");
  EXPECT_TRUE(on::keys_with_prefix(pass.store, "lead_settle_seen:big:").empty()) << "a team gone loses its marks";
}

// A settled green PR is told once per head and readiness.
TEST(LeadSettle, GreenNoticesOncePerHeadAndReadiness) {
  Pass pass;
  const Json p = payload({team("proj", 1)});
  // `rest` is spliced in right after the head, so it is either empty or begins with a comma.
  auto green = [](const std::string& head, const std::string& rest) {
    return R"({"pr_state":"OPEN","settled":true,"verdict":"green","head":")" + head + "\"" + rest + "}";
  };
  // Steps run in order on one store, so each is judged against the token the earlier ones left.
  // Moving a step changes what counts as a repeat.
  struct Step {
    const char* name;
    std::optional<std::string> status;
    std::optional<std::string> mail;  ///< the message mailed, if any
    std::string summary;
    bool mail_ok = true;
  };
  // Both heads are 16 characters long, so the 12 shown in a message prove the cut.
  const std::string h1 = "0123456789abcdef", h2 = "fedcba9876543210";
  const Step steps[] = {
      {"blocked without blockers", green(h1, ""), "PR #1 on n-1 settled green at 0123456789ab. Blockers: .", ""},
      {"the same again", green(h1, R"(,"ready":false)"), std::nullopt, ""},
      {"blocked to ready", green(h1, R"(,"ready":true)"), "PR #1 on n-1 settled green at 0123456789ab. It is ready with no blockers.", ""},
      {"a new head, blocked", green(h2, R"(,"ready_blockers":["review",3,"ci"])"),
       "PR #1 on n-1 settled green at fedcba987654. Blockers: review, ci.", ""},
      {"not green", R"({"pr_state":"OPEN","settled":true,"verdict":"red","head":"x"})", std::nullopt, ""},
      {"closed", R"({"pr_state":"MERGED","settled":true,"verdict":"green","head":"y"})", std::nullopt, ""},
      {"an empty head", green("", ""), std::nullopt, ""},
      {"unreadable", std::nullopt, std::nullopt, "PR #1 on n-1 status unread: the status read failed or timed out"},
      {"not JSON", std::string("progress..."), std::nullopt, "PR #1 on n-1 status unread: the status payload did not parse: "},
      {"a failed mail", green("abc", ""), std::nullopt, "PR #1 on n-1 mail failed; the next beat retries", false},
      {"retried", green("abc", ""), "PR #1 on n-1 settled green at abc. Blockers: .", ""},
  };
  for (const auto& s : steps) {
    pass.statuses[1] = s.status;
    pass.mail_ok = s.mail_ok;
    pass.mailed.clear();
    auto out = pass.run(p);
    EXPECT_EQ(out.reads, 1u) << s.name;
    // Only the start is compared, because the parser's own error text follows the last colon in
    // the "not JSON" step.
    EXPECT_EQ(out.summary.substr(0, s.summary.size()), s.summary) << s.name << ": " << out.summary;
    // An empty expectation is a prefix of any text, so a silent pass needs this exact check.
    if (s.summary.empty()) {
      EXPECT_EQ(out.summary, "") << s.name;
    }
    if (s.mail) {
      EXPECT_EQ(pass.mailed, (std::vector<std::pair<std::string, std::string>>{{"proj", *s.mail}})) << s.name;
      EXPECT_EQ(out.mailed, 1u) << s.name;
    } else {
      EXPECT_TRUE(pass.mailed.empty()) << s.name;
      EXPECT_EQ(out.mailed, 0u) << s.name;
    }
  }
  // The failed mail cannot have stored this token, or the retry with the same status would have
  // been dropped as a repeat.
  EXPECT_EQ(on::stored_token(pass.store, "lead_settle:proj:n-1"), "green:1@abc:blocked");
}

// A node that leaves the owned set is told once when it merged or closed; any
// other leaving clears its marks silently.
TEST(LeadSettle, AFreedNodeIsToldOnceWhenItMergedOrClosed) {
  // The three nodes cover the ways out: n-1 is done and merged, n-2 is merged while its status
  // still says in progress, and n-3 is neither.
  graph_test::seed({Json::parse(R"({"id":"n-1","title":"T","pr_number":1,"status":"done","merge_status":"merged"})"),
                    Json::parse(R"({"id":"n-2","title":"T","pr_number":2,"status":"in_progress","merge_status":"merged"})"),
                    Json::parse(R"({"id":"n-3","title":"T","pr_number":3,"status":"in_progress"})")});
  if (HasFatalFailure()) return;
  Pass pass;
  // With no statuses set, the PRs answer unsettled, so this run leaves marks and sends no mail.
  pass.run(payload({team("proj", 3)}));
  EXPECT_EQ(on::keys_with_prefix(pass.store, "lead_settle_seen:proj:").size(), 3u);
  // The team is still listed and its total is 0, so the empty owned set counts as read and all
  // three nodes count as freed.
  Json none = team("proj", 0);
  auto freed = pass.run(payload({none}));
  EXPECT_EQ(freed.mailed, 2u);
  EXPECT_EQ(pass.mailed, (std::vector<std::pair<std::string, std::string>>{
                             {"proj", "PR #1 on n-1 merged and the node closed. Plan the next dispatch."},
                             {"proj", "PR #2 on n-2 merged and the node closed. Plan the next dispatch."}}));
  // This shorter prefix matches both key families, so it also covers n-3, which was dropped
  // without mail.
  EXPECT_TRUE(on::keys_with_prefix(pass.store, "lead_settle").empty()) << "every mark of the freed nodes went";
  // No mark is left to scan, so nothing is told again although the graph still says merged.
  auto again = pass.run(payload({none}));
  EXPECT_EQ(again.mailed, 0u);
  EXPECT_EQ(pass.mailed.size(), 2u);

  // A failed freed mail keeps both marks for the next pass.
  pass.run(payload({team("proj", 1)}));
  // The run just above marked n-1 again; now its notice cannot go out.
  pass.mail_ok = false;
  auto failed = pass.run(payload({none}));
  EXPECT_EQ(failed.summary, "PR #1 on n-1 mail failed; the next beat retries");
  EXPECT_EQ(on::stored_token(pass.store, "lead_settle_seen:proj:n-1"), "1");
}

TEST(LeadSettle, TeamsThatCannotBeReadAndMarksThatStayOrGo) {
  Pass pass;
  // The store starts with both marks of a node no longer owned, a mark of a team whose fold will
  // fail, a mark whose token is not a number, and a key of some other arm that must survive.
  t::write_file(pass.store, R"({"lead_settle_seen:kept:n-9":{"token":"9","ts":"2025-01-01T00:00:00Z"},)"
                            R"("lead_settle:kept:n-9":{"token":"green:9@h:ready","ts":"2025-01-01T00:00:00Z"},)"
                            R"("lead_settle_seen:unread:n-1":{"token":"1","ts":"2025-01-01T00:00:00Z"},)"
                            R"("lead_settle_seen:kept:bad":{"token":"x","ts":"2025-01-01T00:00:00Z"},)"
                            R"("arm_failing":{"token":"t","ts":"2025-01-01T00:00:00Z"}})");
  const std::string before = t::read_file(pass.store);
  auto none = pass.run(Json::parse(R"({"summary":{}})"));
  EXPECT_EQ(none.summary, "the org payload carries no teams list");
  EXPECT_EQ(t::read_file(pass.store), before) << "no key touched";

  // One team for each way to be incomplete: no owned total, a fold with an error and no reason, no
  // fold at all, and a scope that is not a string. The last is skipped without a note.
  Json p = payload({team("kept", 0, false), Json::parse(R"({"scope":"unread","scope_nodes":{"status":"error"}})"),
                    Json::parse(R"({"scope":"nofold"})"), Json::parse(R"({"scope":4,"scope_nodes":{"status":"ok"}})")});
  auto out = pass.run(p);
  // Notes from collecting the teams come before those of the freed scan, so "kept" is named last
  // although it is first in the payload.
  EXPECT_EQ(out.summary,
            "team unread fold unread: the fold did not run; team nofold carries no fold; team kept owners unread; the "
            "freed scan keeps its keys");
  EXPECT_EQ(on::keys_with_prefix(pass.store, ""),
            (std::vector<std::string>{"lead_settle_seen:kept:n-9", "lead_settle:kept:n-9", "arm_failing",
                                      "lead_settle_seen:kept:bad"}))
      << "the unread team's marks go; the unscanned team keeps its own";
  // With its owners read, the key whose token is no number is forgotten.
  pass.graph = t::tree() / "not-a-dir" / "graph.db";
  // A plain file stands where the graph's parent directory should be, so the graph cannot be
  // opened.
  t::write_file(t::tree() / "not-a-dir", "x");
  auto scanned = pass.run(payload({team("kept", 0)}));
  EXPECT_EQ(scanned.summary.rfind("PR #9 on n-9 graph unread: ", 0), 0u) << scanned.summary;
  EXPECT_EQ(on::stored_token(pass.store, "lead_settle_seen:kept:bad"), std::nullopt);
  EXPECT_EQ(on::stored_token(pass.store, "lead_settle_seen:kept:n-9"), "9") << "a graph read failure keeps both";
  EXPECT_EQ(on::stored_token(pass.store, "lead_settle:kept:n-9"), "green:9@h:ready");
}

TEST(LeadSettle, TheStatusReadThroughTheStandIn) {
  t::write_file(t::tree() / "fake" / "answers" / "pr-status-7", R"({"pr_state":"OPEN"})");
  // The directory must exist, since the read runs the program in it.
  fs::create_directories(t::tree() / "w");
  {
    t::JivStandIn jiv;
    EXPECT_EQ(read_status(7, t::tree() / "w", 10), R"({"pr_state":"OPEN"})");
    // The recorded call proves the argument order and that the program ran in the given directory.
    EXPECT_NE(t::read_file(t::tree() / "fake" / "calls.jsonl").find(R"("argv":["do","pr","status","7"],"cwd":")" +
                                                                     (t::tree() / "w").string()),
              std::string::npos);
  }
  t::JivStandIn hung(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_HANG", "1"}});
  EXPECT_EQ(read_status(7, t::tree() / "w", 1), std::nullopt) << "the bound ends a hung read";
}

}  // namespace
}  // namespace jiv::lead_settle

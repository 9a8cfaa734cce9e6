/*
 * Follows a merge state from a stored PR to the graph: a URL becomes an API endpoint, the
 * endpoint's answer a planned stamp, and the stamp a changed node. A scripted Reader takes the
 * place of GitHub and logs its questions, so the tests check the stamps and also which questions
 * were never asked. The stamp-pass tests seed a graph first, then run once with a scripted writer
 * and once through the backlog API. Rows start from done_node, which qualifies for stamping, and
 * each case adds a PR or breaks one condition.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "gc/additional_prs/additional_prs.h"
#include "graph/api/typed_api.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace jiv::additional_prs::stamp_tests {
namespace {

using json_text::Json;
using Target = std::optional<std::pair<std::string, std::int64_t>>;

TEST(RestPath, OnlyAPullRequestOfGithubWithPlainNames) {
  // Normalising comes first, so Acme/Repo gives acme/repo, and text after the number, such as
  // /files, is ignored. The "%" in ac%2fme is not a plain-name character, so an encoded slash is
  // turned down. The last number exceeds what a signed 64-bit integer holds (about 9.2e18) and
  // gives nothing instead of a wrapped value.
  const std::pair<const char*, Target> cases[] = {
      {"https://github.com/Acme/Repo/pull/42", Target{{"repos/acme/repo/pulls/42", 42}}},
      {"  https://github.com/acme/repo/pull/42/  ", Target{{"repos/acme/repo/pulls/42", 42}}},
      {"https://github.com/acme/repo/pull/42/files", Target{{"repos/acme/repo/pulls/42", 42}}},
      {"https://github.com/acme/my_repo.v-2/pull/7", Target{{"repos/acme/my_repo.v-2/pulls/7", 7}}},
      {"https://github.com/acme/repo/issues/42", std::nullopt},
      {"http://github.com/acme/repo/pull/42", std::nullopt},
      {"https://gitlab.com/acme/repo/pull/42", std::nullopt},
      {"https://github.com/../repo/pull/42", std::nullopt},
      {"https://github.com/acme/./pull/42", std::nullopt},
      {"https://github.com/ac%2fme/repo/pull/42", std::nullopt},
      {"https://github.com/acme/repo/pull/x42", std::nullopt},
      {"https://github.com/acme/repo/pull/", std::nullopt},
      {"https://github.com/acme/repo/pull", std::nullopt},
      {"https://github.com/acme/pull/4", std::nullopt},
      {"https://github.com/acme/repo/pull/99999999999999999999", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(rest_path_and_number(url), want) << url;
}

// A session counts as open by having no `ended_at`; the rest of the row is the same either way.
Json execute(bool open) {
  Json s{{"phase", "execute"}, {"harness", "codex"}, {"session_id", "s1"}, {"started_at", "2026-01-01T00:00:00Z"}};
  if (!open) s["ended_at"] = "2026-01-01T01:00:00Z";
  return s;
}

// Meets the conditions for planning: done, with a directory and, by default, an open execute
// session. It carries no PR, so nothing can be stamped until the caller adds `pr_number`, `pr_url`
// or `additional_prs`.
Json done_node(const std::string& id, bool open_execute = true) {
  return Json{{"id", id}, {"status", "done"}, {"cwd", "/w/" + id}, {"sessions", Json::array({execute(open_execute)})}};
}

// Answers from a table and logs each question in order as "endpoint in directory". An endpoint
// missing from the table is unknown and so yields no stamp. The function from fn() captures
// `this`, so the Reader must stay in place for as long as that function is used.
struct Reader {
  std::map<std::string, PrState> answers;
  std::vector<std::string> asked;
  PrStateReader fn() {
    return [this](const std::string& path, const std::filesystem::path& dir) {
      asked.push_back(path + " in " + dir.string());
      auto it = answers.find(path);
      return it == answers.end() ? PrState::unknown : it->second;
    };
  }
};

TEST(PlanStamps, APrimaryMergeThenTheOpenAdditionalPrsThatSettled) {
  // The primary merges, so the entries are reached in order: 7 and 8 are stamped, 9 is skipped as
  // already recorded, the entry with neither URL nor number is skipped, and 10 is asked about but
  // is still open.
  Json merged_primary = done_node("n1");
  merged_primary["pr_number"] = 5;
  merged_primary["additional_prs"] = Json::array({
      Json{{"url", "https://github.com/acme/repo/pull/7"}, {"number", 7}},
      Json{{"number", 8}},
      Json{{"url", "https://github.com/acme/repo/pull/9"}, {"merge_status", "merged"}},
      Json{{"note", "neither url nor number"}},
      Json{{"number", 10}},
  });
  // The table calls 21 merged, yet no stamp follows, because the open primary 20 ends the work on
  // this node first.
  Json open_primary = done_node("n2");
  open_primary["pr_url"] = "https://github.com/acme/repo/pull/20";
  open_primary["additional_prs"] = Json::array({Json{{"number", 21}}});
  // A primary already recorded merged is neither asked about nor stamped again, but the additional
  // PRs behind it are still checked.
  Json recorded = done_node("n3");
  recorded["merge_status"] = "merged";
  recorded["additional_prs"] = Json::array({Json{{"number", 30}}});
  // A recorded "closed" also settles the primary: the table's merged answer for 40 is never
  // requested.
  Json closed = done_node("n4");
  closed["merge_status"] = "closed";
  closed["pr_number"] = 40;
  // A `pr_url` that is no GitHub pull request is not rescued by the number beside it, so pulls/50
  // is never asked about.
  Json unusable = done_node("n5");
  unusable["pr_url"] = "https://example.com/pr/50";
  unusable["pr_number"] = 50;
  // The last three nodes each miss one condition: n6 is not done, n7 has an ended execute session,
  // and n8 has no directory to ask from.
  Json not_done = done_node("n6");
  not_done["status"] = "in_review";
  not_done["pr_number"] = 60;
  Json ended = done_node("n7", false);
  ended["pr_number"] = 70;
  Json no_cwd = done_node("n8");
  no_cwd.erase("cwd");
  no_cwd["pr_number"] = 80;

  Reader reader;
  // A PR stored only as a number is asked for with the literal text {owner}/{repo}, which `gh api`
  // fills in from the repository of its working directory. That is why the directory is part of
  // each question.
  reader.answers = {
      {"repos/{owner}/{repo}/pulls/5", PrState::merged},
      {"repos/acme/repo/pulls/7", PrState::closed},
      {"repos/{owner}/{repo}/pulls/8", PrState::merged},
      {"repos/{owner}/{repo}/pulls/10", PrState::open},
      {"repos/acme/repo/pulls/20", PrState::open},
      {"repos/{owner}/{repo}/pulls/21", PrState::merged},
      {"repos/{owner}/{repo}/pulls/30", PrState::merged},
      {"repos/{owner}/{repo}/pulls/40", PrState::merged},
  };
  auto stamps = plan_stamps({merged_primary, open_primary, recorded, closed, unusable, not_done, ended, no_cwd},
                            reader.fn());
  // A stamp repeats the URL as stored, so it is empty where the node has only a number, as with 5,
  // 8 and 30.
  EXPECT_EQ(stamps, (std::vector<PrStamp>{
                        {"n1", "", "merged", true, 5},
                        {"n1", "https://github.com/acme/repo/pull/7", "closed", false, 7},
                        {"n1", "", "merged", false, 8},
                        {"n3", "", "merged", false, 30},
                    }));
  // A primary still open stops its node before its additional PRs; nothing else was asked.
  EXPECT_EQ(reader.asked, (std::vector<std::string>{
                              "repos/{owner}/{repo}/pulls/5 in /w/n1",
                              "repos/acme/repo/pulls/7 in /w/n1",
                              "repos/{owner}/{repo}/pulls/8 in /w/n1",
                              "repos/{owner}/{repo}/pulls/10 in /w/n1",
                              "repos/acme/repo/pulls/20 in /w/n2",
                              "repos/{owner}/{repo}/pulls/30 in /w/n3",
                          }));
}

// Each planned stamp goes to the writer in plan order; what it answers decides
// whether a failure is listed.
TEST(StampPass, EachStampIsWrittenAndEachRefusalListed) {
  const auto home = paths::AgentsHome::from_env();
  std::vector<Json> nodes;
  for (const char* id : {"ab-0001", "ab-0002", "ab-0003", "ab-0004", "ab-0005"}) {
    Json n = done_node(id);
    n["pr_number"] = 5;
    n["completed_at"] = "2026-01-01T02:00:00Z";
    nodes.push_back(n);
  }
  // With its primary already recorded, the fifth node goes straight to additional PR 6, which
  // covers the other form of the refusal message.
  nodes[4]["merge_status"] = "merged";
  nodes[4]["additional_prs"] = Json::array({Json{{"number", 6}}});
  graph_test::seed(nodes);
  Reader reader;
  reader.answers = {{"repos/{owner}/{repo}/pulls/5", PrState::merged}, {"repos/{owner}/{repo}/pulls/6", PrState::merged}};
  std::vector<std::string> written;
  // Plays each outcome a write can have: a node showing the stamp, a refusal, no node, and a node
  // showing another state than the one asked for.
  StampWriter writer = [&](const std::filesystem::path& graph, const PrStamp& st) -> Result<std::optional<Json>, std::string> {
    EXPECT_EQ(graph, stamp_graph_path(home));
    written.push_back(st.node + (st.primary ? " primary " : " additional ") + std::to_string(st.number));
    if (st.node == "ab-0001") return std::optional<Json>(Json{{"pr_number", 5}, {"merge_status", "merged"}});
    if (st.node == "ab-0002") return Err(std::string("graph locked"));
    if (st.node == "ab-0003") return std::optional<Json>();
    if (st.node == "ab-0004") return std::optional<Json>(Json{{"pr_number", 5}, {"merge_status", "closed"}});
    return std::optional<Json>();
  };
  const auto failures = stamp_pass_with(home, reader.fn(), writer);
  EXPECT_EQ(written, (std::vector<std::string>{"ab-0001 primary 5", "ab-0002 primary 5", "ab-0003 primary 5",
                                               "ab-0004 primary 5", "ab-0005 additional 6"}));
  // Only ab-0001 is missing, since its returned node shows "merged". A returned node is not enough
  // by itself: ab-0004 came back with "closed" and is listed. The refusal of ab-0002 did not stop
  // the nodes after it.
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{
                          {"ab-0002", "primary stamp refused: graph locked"},
                          {"ab-0003", "primary stamp refused: no matching unrecorded primary"},
                          {"ab-0004", "primary stamp refused: returned node lacks the stamp"},
                          {"ab-0005", "stamp refused: no matching unsettled entry"},
                      }));
}

// Through the backlog API itself: a whole node takes the merge state learned on
// its primary, another its additional entry's. A row without the title every
// node carries does not decode, and the API leaves it unchanged.
TEST(StampPass, TheApiStampsWholeNodesAndLeavesARowThatDoesNotDecode) {
  const auto home = paths::AgentsHome::from_env();
  // Fills in the fields done_node leaves out; ab-0011 is seeded without this step.
  auto whole = [](Json n) {
    const std::string id = n["id"];
    n["slug"] = id;
    n["title"] = "T " + id;
    n["type"] = "task";
    n["priority"] = "p2";
    return n;
  };
  Json n = done_node("ab-0009");
  n["pr_number"] = 7;
  n["completed_at"] = "2026-01-01T02:00:00Z";
  Json m = done_node("ab-0010");
  m["pr_number"] = 8;
  m["merge_status"] = "merged";
  m["completed_at"] = "2026-01-01T02:00:00Z";
  m["additional_prs"] = Json::array({Json{{"number", 9}}});
  // Its PR is answered as merged below, so a stamp is planned for it and the failure comes from
  // the write.
  Json bare = done_node("ab-0011");
  bare["pr_number"] = 10;
  bare["completed_at"] = "2026-01-01T02:00:00Z";
  graph_test::seed({whole(n), whole(m), bare});
  Reader reader;
  reader.answers = {{"repos/{owner}/{repo}/pulls/7", PrState::merged},
                    {"repos/{owner}/{repo}/pulls/9", PrState::closed},
                    {"repos/{owner}/{repo}/pulls/10", PrState::merged}};
  const auto failures = stamp_pass(home, reader.fn());
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{
                          {"ab-0011", "primary stamp refused: no matching unrecorded primary"}}));
  // An empty failure list would not show what was stored, so the rows are read back from the
  // graph.
  auto rows = backlog::api::rows(stamp_graph_path(home));
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, Json> by_id;
  for (const auto& r : *rows) by_id[r.value("id", "")] = r;
  EXPECT_EQ(by_id["ab-0009"]["merge_status"], "merged") << by_id["ab-0009"].dump();
  EXPECT_EQ(by_id["ab-0010"]["additional_prs"][0]["merge_status"], "closed") << by_id["ab-0010"].dump();
  // Indexing a mutable JSON object adds a null for a missing key, so this holds whether the field
  // is absent or null.
  EXPECT_TRUE(by_id["ab-0011"]["merge_status"].is_null()) << by_id["ab-0011"].dump();
}

TEST(StampPass, AnUnreadableGraphStampsAndReportsNothing) {
  const auto home = paths::AgentsHome::from_env();
  // Plain text where the database belongs makes the read fail. The empty question log below shows
  // that the pass ends before any PR state is asked for.
  testing::write_file(std::filesystem::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "not a database\n");
  Reader reader;
  EXPECT_TRUE(stamp_pass(home, reader.fn()).empty());
  EXPECT_TRUE(reader.asked.empty());
}

}  // namespace
}  // namespace jiv::additional_prs::stamp_tests

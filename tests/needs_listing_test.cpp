// `jiv-agents needs` listing end to end: the fold of a given journal and ledger
// printed as JSON and as text lines, the wedge threshold, the mail delivery miss,
// and a journal line that is not JSON costing only itself.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;

namespace {

fs::path repo() { return t::tree() / "repo"; }
fs::path journal() { return t::tree() / "j.jsonl"; }
fs::path ledger() { return t::tree() / "l.json"; }

t::ProcResult needs(std::vector<std::string> words) {
  EXPECT_EQ(t::run({"/usr/bin/git", "init", "-q", repo().string()}).exit_code, 0);
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), "needs"};
  argv.insert(argv.end(), words.begin(), words.end());
  t::RunOptions o;
  o.cwd = repo();
  return t::run(argv, o);
}

std::vector<std::string> listing_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"--events", journal().string(), "--ledger", ledger().string(), "--since-epoch",
                                    "0"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

void write_fold_fixture() {
  t::write_file(journal(),
                R"({"ts":"2025-03-01T08:00:00Z","type":"operator_question_closed","data":{"question_id":"q-2"}})"
                "\n"
                R"({"ts":"2025-03-01T07:00:00Z","type":"operator_question","data":{"question_id":"q-2","question":"Old?"}})"
                "\n"
                R"({"ts":"2025-03-01T10:00:00.5+01:00","type":"operator_question","data":{"question_id":"q-1","question":"Ship it?","node":"n-1"}})"
                "\n"
                R"({"ts":"2025-03-01T09:30:00Z","type":"termination","data":{"session_id":"s1","reason":"Budget"}})"
                "\n");
  t::write_file(ledger(),
                R"({"entries":[{"session_id":"s1","graph_node_id":"n-9","title":"T","worktree":"/w/feat-x"}]})");
}

TEST(NeedsListingVerb, FoldsTheQuestionAndTheBudgetStopAsJson) {
  write_fold_fixture();
  auto r = needs(listing_args({"--json"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"([{"kind":"operator_question","session_id":"q-1","node":"n-1","name":"n-1","title":null,)"
            R"("ts":"2025-03-01T10:00:00.5+01:00","evidence":"Ship it?","live":true},)"
            R"({"kind":"budget_stop","session_id":"s1","node":"n-9","name":"feat-x","title":"T",)"
            R"("ts":"2025-03-01T09:30:00Z","evidence":"loop stopped: Budget","live":false}])"
            "\n");
}

TEST(NeedsListingVerb, PrintsOneTextLinePerItem) {
  write_fold_fixture();
  auto r = needs(listing_args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "operator_question n-1 - Ship it?\nbudget_stop feat-x - loop stopped: Budget\n");
}

TEST(NeedsListingVerb, TheFiresFloorDropsAWedgeAndAMissedMailStays) {
  t::write_file(journal(),
                R"({"ts":"2025-03-01T09:00:00Z","type":"loop_check","data":{"session_id":"s2","decision":"block",)"
                R"("intent":"promise","ci":"SUCCESS","pr_state":"OPEN","reviewed":false,"fires":2}})"
                "\n"
                "{not json\n"
                R"({"ts":"2025-03-01T09:05:00Z","type":"mail_escalation","data":{"recipient":"b","reason":"reachable-miss","sender":"a","summary":"hi"}})"
                "\n");
  t::write_file(ledger(), "");
  auto r = needs(listing_args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "review_wedged s2 - green PR wedged on review (2 checks)\n"
            "mail_delivery_miss b - reachable-miss: a -> b: hi\n");
  r = needs(listing_args({"--fires-floor", "3"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mail_delivery_miss b - reachable-miss: a -> b: hi\n");
}

TEST(NeedsListingVerb, AnEmptyListIsAnEmptyArray) {
  t::write_file(journal(), "");
  auto r = needs(listing_args({"-J"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace

// Merge holds and the merge freeze through the built `jiv-agents
// authorized-merge` door, with processes racing each other: two holds set on
// one plan at once, node holds set on two nodes of one graph at once, and two
// freezes set at once.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The door's receipts of `payloads`, all sent at once, in the order given.
std::vector<Json> race(const std::vector<Json>& payloads) {
  // Sized before any thread starts, so the vector never reallocates and each thread writes just
  // its own element, which needs no lock.
  std::vector<ProcResult> results(payloads.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < payloads.size(); ++i)
    threads.emplace_back([&, i] {
      RunOptions o;
      o.stdin_file = "/dev/null";
      // The whole payload travels as one argument of compact JSON.
      results[i] = run({bin("jiv-agents").string(), "authorized-merge", payloads[i].dump()}, o);
    });
  // The joins come before any read of `results`; the threads also hold references to these locals,
  // so none may outlive the call.
  for (auto& t : threads) t.join();
  std::vector<Json> out;
  for (const auto& r : results) {
    // A refusal still exits 0 here: the process status says that the door answered, and the
    // receipt's own `exit_code` says how. EXPECT is used because ASSERT cannot return from a
    // function with a value.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto j = json_text::parse(r.out);
    EXPECT_TRUE(j) << r.out << r.err;
    // An unreadable receipt becomes a null placeholder, so `out[i]` still belongs to
    // `payloads[i]`; the freeze test picks its receipt by that index.
    out.push_back(j ? *j : Json());
  }
  return out;
}

Json hold_set(const std::string& node, const std::string& reason) {
  return Json{{"op", "hold-set"}, {"node", node}, {"reason", reason}, {"release_when", "later"},
              {"set_by", "agent-7"}, {"review_on", "2099-01-01"}};
}

// The search resumes one character after each hit, so overlapping hits count: "\n---\n---\n" holds
// "\n---\n" twice, sharing the middle newline.
std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(MergeStops, TwoHoldsSetOnOnePlanAtOnceGiveOneHoldAndOneRefusal) {
  const fs::path plan = tree() / "plans" / "one.md";
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}, {"plan_path", plan.string()}}});
  for (int round = 0; round < 4; ++round) {
    // Rewriting the plan drops the hold of the round before, so each round again starts with two
    // sets racing for an unheld plan.
    write_file(plan, "---\ntitle: one\n---\nbody\n");
    auto got = race({hold_set("ab-1", "first"), hold_set("ab-1", "second")});
    int held = 0, refused = 0;
    for (const auto& r : got) {
      if (r["outcome"] == "held") ++held;
      // `detail` is read as a string only once outcome and code have matched, since a held receipt
      // need not carry it.
      if (r["outcome"] == "refused" && r["exit_code"] == 3 &&
          r["detail"].get<std::string>().starts_with("node ab-1 is already held: reason="))
        ++refused;
    }
    EXPECT_EQ(held, 1) << got[0].dump() << got[1].dump();
    EXPECT_EQ(refused, 1) << got[0].dump() << got[1].dump();
    const std::string text = read_file(plan);
    // Whichever set wins, the file must show one hold key. The opening fence has no newline before
    // it, so intact front matter counts one "\n---\n", the closing fence; a second one would mean
    // a doubled block.
    EXPECT_EQ(count_of(text, "dispatch_hold:"), 1u) << text;
    EXPECT_EQ(count_of(text, "\n---\n"), 1u) << text;
  }
}

TEST(MergeStops, NodeHoldsOnTwoNodesOfOneGraphBothLand) {
  // These nodes have no plan path, so both holds end up in rows of the same graph. A writer saving
  // rows it had read before the other's write would erase that other hold.
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}}, Json{{"id", "ab-2"}, {"title", "two"}}});
  auto got = race({hold_set("ab-1", "first"), hold_set("ab-2", "second")});
  for (const auto& r : got) EXPECT_EQ(r["outcome"], "held") << r.dump();
  auto rows = graph_store::read_rows(graph_test::graph());
  ASSERT_TRUE(rows);
  // Each reason is matched to its id, which also catches a hold that landed on the wrong node.
  for (const auto& r : *rows) EXPECT_EQ(r["dispatch_hold"]["reason"], r["id"] == "ab-1" ? "first" : "second");
}

TEST(MergeStops, TwoFreezesSetAtOnceLeaveAtMostOneRecordThatLetsItsOwnPrThrough) {
  const fs::path record = paths::AgentsHome::from_env().path() / "merge-freeze.json";
  // Subject and pull request number are paired, "a" with 1 and "b" with 2, so a record mixing the
  // two writers shows up as a mismatch.
  auto freeze = [](const char* subject, int pr) {
    return Json{{"op", "freeze-set"}, {"subject", subject}, {"set_by", "op"}, {"allow", Json::array({pr})}};
  };
  for (int round = 0; round < 6; ++round) {
    fs::remove(record);
    auto got = race({freeze("a", 1), freeze("b", 2)});
    for (const auto& r : got) {
      // Losing the race may show as a refusal with code 3 or an error with code 1; any other
      // pairing of outcome and code fails.
      const bool known = r["outcome"] == "frozen" || (r["outcome"] == "refused" && r["exit_code"] == 3) ||
                         (r["outcome"] == "error" && r["exit_code"] == 1);
      EXPECT_TRUE(known) << r.dump();
    }
    // A round may end with no record at all, and then there is nothing more to check.
    if (!fs::exists(record)) continue;
    auto doc = json_text::parse(read_file(record));
    ASSERT_TRUE(doc) << read_file(record);
    // The surviving subject tells the winner: "b" gives 2, so `allow` must be [2] and the receipt
    // is `got[1]`.
    const int own = (*doc)["subject"] == "a" ? 1 : 2;
    EXPECT_EQ((*doc)["allow"], Json::array({own})) << doc->dump();
    // The record standing belongs to a set that answered "frozen".
    const auto& mine = got[own - 1];
    EXPECT_EQ(mine["outcome"], "frozen") << mine.dump();
  }
  // No writer's temporary is left beside the record.
  for (const auto& f : files_under(record.parent_path()))
    EXPECT_EQ(f.filename().string().find("merge-freeze.json.tmp"), std::string::npos) << f;
}

}  // namespace
}  // namespace jiv::testing

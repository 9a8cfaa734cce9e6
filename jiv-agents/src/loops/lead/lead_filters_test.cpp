/*
 * Pins down the edge cases of the lead's list filters: blank and repeated scope words, values that
 * only look like false, which session row decides ownership, and ties in modification time. The
 * switch test reads real configuration files from a test tree; the others build their input in
 * memory. Expected lists are compared whole, so order matters as much as content.
 */
#include "loops/lead/lead_filters.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::loop_lead {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

TEST(ScopeWords, KeepsTheTextsOrderAndItsDuplicates) {
  const std::map<std::string, std::string> map{{"web", "site"}};
  // The empty pieces between commas vanish, web turns into site, and the second b stays.
  EXPECT_EQ(scope_words("  b , web,, a,b,, ", map), (std::vector<std::string>{"b", "site", "a", "b"}));
  EXPECT_EQ(scope_words("b, web", {}), (std::vector<std::string>{"b", "web"}));
  EXPECT_TRUE(scope_words("", map).empty());
  EXPECT_TRUE(scope_words(" , ,", map).empty());
}

TEST(TurnedOffSwitches, OnlyTheBooleanFalseCounts) {
  // The third case lists autonomy first in the file yet expects recovery first, since the result
  // follows the function's own key order. The quoted "false" and the 0 show that nothing is
  // converted to a boolean.
  struct Case {
    const char* toml;
    std::vector<std::string> want;
  } cases[] = {
      {"[recovery]\nenabled = false\n[autonomy]\nenabled = true\n", {"recovery.enabled"}},
      {"[recovery]\nenabled = \"false\"\n[autonomy]\nenabled = false\n", {"autonomy.enabled"}},
      {"[autonomy]\nenabled = false\n[recovery]\nenabled = false\n", {"recovery.enabled", "autonomy.enabled"}},
      {"[recovery]\nenabled = 0\n", {}},
      {"", {}},
  };
  const fs::path dir = t::tree() / "repo";
  fs::create_directories(dir / ".git");
  t::EnvScope env({{"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}});
  for (const auto& c : cases) {
    // Each case overwrites the same file, so every lookup has to see the new text and not an
    // earlier case's.
    t::write_file(dir / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(turned_off_switches(dir), c.want) << c.toml;
  }
}

TEST(WokenWorkerNodes, TheNewestOpenExecuteRowDecides) {
  // By default this makes an open execute row; setting ended adds an end time, which closes it.
  auto row = [](const char* session, const char* phase = "execute", bool ended = false) {
    Json r{{"phase", phase}, {"harness", "claude"}, {"session_id", session}, {"started_at", "2026-01-01T00:00:00Z"}};
    if (ended) r["ended_at"] = "2026-01-02T00:00:00Z";
    return r;
  };
  auto node = [](const char* id, Json status, Json sessions) {
    return Json{{"id", id}, {"status", std::move(status)}, {"sessions", std::move(sessions)}};
  };
  // In "mine" the newer row has ended, so w holds the node. In "closed-after" the review row is
  // not an execute row and the row from other is closed, so the search reaches w again. In
  // "newer-other" the open row from other comes later and wins. The last node has a string where
  // the sessions array belongs.
  const std::vector<Json> nodes{
      node("mine", "ready", Json::array({row("other", "execute", true), row("w")})),
      node("newer-other", "in_progress", Json::array({row("w"), row("other")})),
      node("closed-after", "next", Json::array({row("w"), row("other", "execute", true), row("x", "review")})),
      node("done", "done", Json::array({row("w")})),
      node("odd-status", 3, Json::array({row("w")})),
      node("review", "in_review", Json::array({row("w")})),
      node("no-sessions", "ready", Json("w")),
  };
  auto ids = [](const std::vector<Json>& got) {
    std::vector<std::string> out;
    for (const auto& n : got) out.push_back(n["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(woken_worker_nodes(nodes, "w", std::nullopt)),
            (std::vector<std::string>{"mine", "closed-after", "review"}));
  // By id the node comes back although its newest open row belongs to other.
  EXPECT_EQ(ids(woken_worker_nodes(nodes, "w", std::string("newer-other"))), (std::vector<std::string>{"newer-other"}));
  // Naming a node does not lift the status rule: a done node stays out.
  EXPECT_TRUE(woken_worker_nodes(nodes, "w", std::string("done")).empty());
}

TEST(OrderResumeCandidates, NewestFirstAndTiesKeepTheirOrder) {
  using clock = fs::file_time_type::clock;
  const auto t0 = clock::now();
  // b stands before a with the same time, so a sort that fell back on the path would swap them. z
  // is one nanosecond newer and must still come ahead of both.
  std::vector<ResumeCandidate> c{{"b", t0},
                                 {"a", t0},
                                 {"z", t0 + std::chrono::nanoseconds(1)},
                                 {"y", t0 - std::chrono::seconds(1)},
                                 {"c", t0 + std::chrono::seconds(1)}};
  order_resume_candidates(c);
  std::vector<std::string> got;
  for (const auto& x : c) got.push_back(x.transcript.string());
  EXPECT_EQ(got, (std::vector<std::string>{"c", "z", "b", "a", "y"}));
}

}  // namespace
}  // namespace jiv::loop_lead

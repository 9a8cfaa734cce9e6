/*
 * Runs row_liveness_full over a table of rows that share one prober with a fixed clock, so no
 * result depends on the real time. The table goes first with no socket callback set; the callback
 * is added afterwards, because a socket that answers would make every row alive.
 */
#include "client/verbs/row_liveness.h"

#include <gtest/gtest.h>

#include "registry/row/registry_entry.h"

namespace jiv::client_verbs {
namespace {

using state::AgentStatus;

TEST(RowLiveness, EachKindOfEvidenceAndItsLimits) {
  // 2024-05-01T09:30:00Z
  const uint64_t now = 1714555800;
  LivenessProber p;
  p.now_secs = now;
  // Against `now`, the first file is 800 seconds old, inside the 1800 allowed, and the second
  // 3,555,800 seconds old.
  p.rollouts = std::vector<std::pair<std::string, int64_t>>{{"rollout-2024-05-01-fresh-id.jsonl", 1714555000},
                                                            {"rollout-2024-04-01-stale-id.jsonl", 1711000000}};
  p.state_words = {{"w-1", "working"}, {"w-2", "stalled"}};
  auto row = [](std::string harness, std::optional<std::string> sid, AgentStatus st = AgentStatus::Busy) {
    state::RegistryEntry r;
    r.name = "r";
    r.harness = std::move(harness);
    r.harness_session_id = std::move(sid);
    r.status = st;
    return r;
  };
  auto leg = [](std::string at) {
    state::InsideLegReport l;
    l.received_at = std::move(at);
    // Ten minutes: a report from 09:29:00 is one minute old at `now`, while the one from 08:00:00
    // is ninety minutes old and has lapsed.
    l.ttl_ms = 600000;
    return l;
  };
  struct Case {
    const char* what;
    state::RegistryEntry r;
    bool alive;
  };
  std::vector<Case> cases;
  // The blanks around the id check that it is trimmed before the file names are searched.
  cases.push_back({"fresh rollout", row("codex", " fresh-id "), true});
  cases.push_back({"stale rollout", row("codex", "stale-id"), false});
  {
    auto r = row("codex", "fresh-id");
    // The id still matches the fresh file, so the exit time alone turns the answer.
    r.exited_at = "2024-05-01T09:00:00Z";
    cases.push_back({"rollout of an exited codex row", r, false});
  }
  cases.push_back({"rollout of another harness", row("claude", "fresh-id"), false});
  cases.push_back({"working state word", row("grok", "w-1"), true});
  cases.push_back({"stalled state word", row("grok", "w-2"), false});
  cases.push_back({"working word on an exited row", row("grok", "w-1", AgentStatus::Exited), false});
  {
    auto r = row("grok", std::nullopt);
    r.inside_leg = leg("2024-05-01T09:29:00Z");
    cases.push_back({"fresh report", r, true});
    // Each push copied `r`, so changing it here leaves the cases already stored as they were.
    r.exited_at = "2024-05-01T09:29:30Z";
    cases.push_back({"fresh report older than the exit", r, false});
    r.inside_leg = leg("2024-05-01T09:29:50Z");
    cases.push_back({"fresh report newer than the exit", r, true});
    r.inside_leg = leg("2024-05-01T08:00:00Z");
    r.exited_at.reset();
    cases.push_back({"lapsed report", r, false});
  }
  cases.push_back({"nothing at all", row("grok", std::nullopt), false});
  for (const auto& c : cases) EXPECT_EQ(row_liveness_full(c.r, p), c.alive) << c.what;

  p.session_socket_answers = [](const state::RegistryEntry&) { return true; };
  EXPECT_TRUE(row_liveness_full(row("claude", std::nullopt), p));
}

}  // namespace
}  // namespace jiv::client_verbs

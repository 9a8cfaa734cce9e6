#include "daemon/probes/codex_thread_end.h"

#include <gtest/gtest.h>

#include "daemon/context/context.h"

namespace jiv::daemon {
namespace {

// A thread table of one possible actor, recording what was asked of it.
struct Table {
  bool hosted = false;
  std::optional<std::string> ensure_refusal;
  InterruptAnswer answer;
  std::vector<std::string> calls;

  CodexThreadOps ops() {
    CodexThreadOps o;
    o.hosted = [this](const Ctx&, const std::string&) { return hosted; };
    o.ensure = [this](const Ctx&, const state::RegistryEntry& row) -> Result<void, std::string> {
      calls.push_back("ensure " + row.name);
      if (ensure_refusal) return Err(*ensure_refusal);
      hosted = true;
      return {};
    };
    o.interrupt = [this](const Ctx&, const std::string& n, std::chrono::milliseconds limit) {
      calls.push_back("interrupt " + n + " " + std::to_string(limit.count()));
      return answer;
    };
    o.shutdown = [this](const Ctx&, const std::string& n) { calls.push_back("shutdown " + n); };
    o.remove = [this](const Ctx&, const std::string& n) {
      calls.push_back("remove " + n);
      hosted = false;
    };
    return o;
  }
};

TEST(CodexThreadEnd, InterruptAnswersDecideTheLabelAndWhetherTheActorGoes) {
  using K = InterruptAnswer::Kind;
  struct Case {
    InterruptAnswer answer;
    ThreadEnd want;
    bool shut_down;
  } cases[] = {
      {{K::no_turn, {}}, {false, "no-turn"}, true},
      {{K::interrupted, "interrupted"}, {false, "interrupted"}, true},
      {{K::actor_gone, {}}, {false, "actor-gone"}, true},
      {{K::still_running, {}}, {true, "timeout-turn-still-running"}, false},
      {{K::no_answer, {}}, {true, "interrupt-failed-turn-still-running: stop exchange timed out"}, false},
  };
  Ctx ctx{std::nullopt, paths::AgentsHome::at("."), {}, {}, std::nullopt, {}, {}};
  state::RegistryEntry row;
  row.name = "cx";
  for (const auto& c : cases) {
    Table t;
    t.hosted = true;
    t.answer = c.answer;
    EXPECT_EQ(rm_teardown::end_codex_thread_confirmed(ctx, t.ops(), row), c.want) << c.want.label;
    std::vector<std::string> want = {"interrupt cx 115000"};
    if (c.shut_down) want.insert(want.end(), {"shutdown cx", "remove cx"});
    EXPECT_EQ(t.calls, want) << c.want.label;
    // A kept answer leaves the actor hosted.
    EXPECT_EQ(t.hosted, !c.shut_down) << c.want.label;
  }
}

TEST(CodexThreadEnd, UnhostedThreadIsReattachedFirstAndARefusalKeepsIt) {
  Ctx ctx{std::nullopt, paths::AgentsHome::at("."), {}, {}, std::nullopt, {}, {}};
  state::RegistryEntry row;
  row.name = "cx";
  Table refused;
  refused.ensure_refusal = "codex thread 'cx' cwd /gone no longer exists; resume refused";
  EXPECT_EQ(rm_teardown::end_codex_thread_confirmed(ctx, refused.ops(), row),
            (ThreadEnd{true,
                       "thread not hosted here and the re-attach refused: codex thread 'cx' cwd /gone no longer "
                       "exists; resume refused"}));
  EXPECT_EQ(refused.calls, std::vector<std::string>{"ensure cx"});

  Table attached;
  attached.answer = {InterruptAnswer::Kind::no_turn, {}};
  EXPECT_EQ(rm_teardown::end_codex_thread_confirmed(ctx, attached.ops(), row), (ThreadEnd{false, "no-turn"}));
  EXPECT_EQ(attached.calls, (std::vector<std::string>{"ensure cx", "interrupt cx 115000", "shutdown cx", "remove cx"}));

  // The inner end with nothing hosted drops the name and asks nothing else.
  Table empty;
  EXPECT_EQ(rm_teardown::end_codex_thread(ctx, empty.ops(), "cx"), (ThreadEnd{false, "no-turn"}));
  EXPECT_EQ(empty.calls, std::vector<std::string>{"remove cx"});
}

TEST(CodexThreadEnd, WithoutInstalledLanesNoThreadIsHostedAndTheReattachIsRefused) {
  Ctx ctx{std::nullopt, paths::AgentsHome::at("."), {}, {}, std::nullopt, {}, {}};
  state::RegistryEntry row;
  row.name = "cx";
  auto end = rm_teardown::end_codex_thread_confirmed(ctx, row);
  EXPECT_TRUE(end.kept);
  EXPECT_EQ(end.label.rfind("thread not hosted here and the re-attach refused: ", 0), 0u) << end.label;
}

}  // namespace
}  // namespace jiv::daemon

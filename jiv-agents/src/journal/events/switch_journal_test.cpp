/*
 * Checks what reading an operator switch leaves in the journal: one entry however often it is
 * read, of a kind that depends on whether the switch was honoured or refused. Each test installs
 * the journal hook, sets the environment for a scope, reads the switch and then searches the
 * stored text. The hook and the lineage flag are process-wide, so each test has to put back what
 * it changed.
 */
#include "journal/events/switch_journal.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/env/env.h"
#include "os/env/internal/process_state.h"

namespace jiv::events {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ties the hook to a test's scope, so it is removed even when the test returns early and cannot
// journal for later tests in the same process.
struct Installed {
  Installed() { journal_switch_uses(); }
  ~Installed() { env::set_switch_journal(nullptr); }
};

TEST(SwitchJournal, ASwitchTheOperatorUsesIsJournaledOncePerProcessAndAnAgentsNotAtAll) {
  Installed journal;
  const auto events = paths::AgentsHome::from_env().path() / "events.jsonl";
  {
    testing::EnvScope agent({{"JIV_TEST_HERMETIC", "1"}, {"JIV_AGENT_SELF", "agent-1"}});
    EXPECT_EQ(env::operator_switch("JIV_TEST_HERMETIC"), std::nullopt);
  }
  EXPECT_EQ(event_store::journal_text(events, {"gate_escape"}), "");

  testing::EnvScope op({{"JIV_TEST_HERMETIC", "1"}, {"JIV_AGENT_SELF", std::nullopt}});
  EXPECT_EQ(env::operator_switch("JIV_TEST_HERMETIC"), "1");
  // The second read must give the same value without a second entry, which the count of 1 below
  // confirms.
  EXPECT_EQ(env::operator_switch("JIV_TEST_HERMETIC"), "1");
  auto text = event_store::journal_text(events, {"gate_escape"});
  EXPECT_EQ(count(text, R"("detail":"JIV_TEST_HERMETIC=1 honoured outside an agent's process")"), 1u) << text;
  EXPECT_EQ(count(text, R"("reason":"other")"), 1u) << text;
}

TEST(SwitchJournal, TheSpawnGatesBypassIsLeftToTheGateThatJournalsIt) {
  Installed journal;
  testing::EnvScope op({{"JIV_SPAWN_GATE", "0"}, {"JIV_AGENT_SELF", std::nullopt}});
  // The value is still returned; only the gate_escape entry is left out.
  EXPECT_EQ(env::operator_switch("JIV_SPAWN_GATE"), "0");
  EXPECT_EQ(event_store::journal_text(paths::AgentsHome::from_env().path() / "events.jsonl", {"gate_escape"}), "");
}

TEST(SwitchJournal, ASwitchRefusedToAnAgentsDescendantIsAnIntegrityWarningOnce) {
  Installed journal;
  (void)env::agent_lineage();
  // Sets the ancestry answer by hand, so the refusal is reached although the environment carries
  // no agent marker.
  env::internal::process_state().lineage = true;
  {
    testing::EnvScope unmarked({{"JIV_GUARD_PRESET", "off"}, {"JIV_AGENT_SELF", std::nullopt}});
    EXPECT_EQ(env::operator_switch("JIV_GUARD_PRESET"), std::nullopt);
    EXPECT_EQ(env::operator_switch("JIV_GUARD_PRESET"), std::nullopt);
  }
  // Must be undone, or later reads in this process would be refused too. The checks above are
  // EXPECT, which carry on after a failure, so this line is still reached.
  env::internal::process_state().lineage = false;
  const auto events = paths::AgentsHome::from_env().path() / "events.jsonl";
  EXPECT_EQ(event_store::journal_text(events, {"gate_escape"}), "");
  auto text = event_store::journal_text(events, {"integrity_warning"});
  EXPECT_EQ(count(text, "JIV_GUARD_PRESET=off refused: an ancestor of this process is an agent's or a harness"), 1u)
      << text;
}

}  // namespace
}  // namespace jiv::events

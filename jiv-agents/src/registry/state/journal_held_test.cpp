/*
 * Runs journal_held_rows against a real event store. Each table case emits its events through an
 * EventEmitter, reads them back with the case's window and compares the "session:" keys that
 * remain. Emitter and reader are given the same journal path, so the cases cover the stored form
 * of an event as well as the fold over it. A last test covers a journal that has no store yet.
 */
#include "registry/state/journal_held.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/events/events.h"

namespace jiv::registry_store {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

fs::path journal() { return testing::tree() / "home/.jiv/agents/events.jsonl"; }

struct Event {
  const char* type;
  Json data;
};

// The fold reads only harness_session_id from a spawn; name and provider do not affect the result.
Event spawned(const char* sid) {
  return {"agent_spawned", Json{{"name", std::string("n-") + sid}, {"harness_session_id", sid}, {"provider", "codex"}}};
}
// Fits the kinds that name their one session directly in the data; registry_rows_lost carries an
// array under "lost", so its case builds the event by hand.
Event removed(const char* type, const char* sid) { return {type, Json{{"harness_session_id", sid}}}; }

TEST(JournalHeld, SpawnsWithoutALaterRemovalAreHeld) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    size_t window;
    std::vector<std::string> held;
  } cases[] = {
      {"a spawn", {spawned("a")}, kJournalWindow, {"session:a"}},
      {"removed by the agent verb",
       {spawned("a"), spawned("b"), removed("agent_removed", "a")},
       kJournalWindow,
       {"session:b"}},
      {"removed by a registry write", {spawned("a"), removed("registry_row_removed", "a")}, kJournalWindow, {}},
      {"reaped, also while resumable",
       {spawned("a"), {"agent_row_reaped", Json{{"harness_session_id", "a"}, {"resumable", true}}}},
       kJournalWindow,
       {}},
      {"lost in one write",
       {spawned("a"),
        spawned("b"),
        spawned("c"),
        {"registry_rows_lost",
         Json{{"lost", Json::array({Json{{"harness_session_id", "a"}}, Json{{"harness_session_id", "c"}}})}}}},
       kJournalWindow,
       {"session:b"}},
      {"spawned again after its removal",
       {spawned("a"), removed("registry_row_removed", "a"), spawned("a")},
       kJournalWindow,
       {"session:a"}},
      {"a spawn without a session", {{"agent_spawned", Json{{"name", "x"}}}}, kJournalWindow, {}},
      // Two removals after a's own push it out of a window of two: a is not
      // taken for held, since its spawn lies before what every kind covers.
      {"a removal out of view",
       {spawned("a"), removed("registry_row_removed", "a"), removed("registry_row_removed", "x"),
        removed("registry_row_removed", "y")},
       2,
       {}},
      {"spawns past the window", {spawned("a"), spawned("b"), spawned("c")}, 2, {"session:b", "session:c"}},
  };
  for (const auto& c : cases) {
    // The cases share one tree. Without this, b's spawn, left held by the second case, would show
    // up in the third, which expects no keys.
    fs::remove_all(testing::tree() / "home/.jiv");
    events::EventEmitter emitter(journal(), "daemon");
    for (const auto& e : c.events) ASSERT_TRUE(emitter.emit(e.type, e.data)) << c.what;
    auto held = journal_held_rows(journal(), c.window);
    ASSERT_TRUE(held) << c.what;
    // Compares order too: keys come back in spawn order.
    EXPECT_EQ(held->keys, c.held) << c.what;
  }
}

TEST(JournalHeld, NoStoreIsNoEvidenceAndCreatesNothing) {
  // No store gives an empty optional, unlike a store whose rows were all removed, which gives a
  // result with no keys.
  EXPECT_FALSE(journal_held_rows(journal()));
  EXPECT_FALSE(fs::exists(journal().parent_path()));
}

}  // namespace
}  // namespace jiv::registry_store

/*
 * Checks both decisions about ended sessions with tables of cases, each starting from a fresh
 * adopted row that the case then alters. The roster is a local snapshot behind a counting
 * callback, so the first test also shows when the listing is left unread. The pids are real ones:
 * a reaped child gives a dead pid and the test process itself a live one.
 */
#include "gc/adopt/adopt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivers/claude/agents_listing.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_adopt::adopt_tests {
namespace {

// A pid that provably names no process: a child that has been waited for.
std::uint32_t gone_pid() {
  // The wait is what frees the pid, as an exited child that has not been waited for still exists
  // as a zombie. The child leaves by _exit, so it runs none of the exit handlers inherited from
  // the test process.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Nothing is cached here, so `reads` is the number of times the tested code called the cell. The
// cell captures `this` and returns a reference to `snap`, so the Roster must outlive it.
struct Roster {
  claude_roster::ClaudeAgentsSnapshot snap;
  int reads = 0;
  RosterCell cell() {
    return [this]() -> const claude_roster::ClaudeAgentsSnapshot& {
      ++reads;
      return snap;
    };
  }
};

state::RegistryEntry adopted(std::string harness) {
  state::RegistryEntry row;
  row.name = "adopted-1";
  row.origin = "adopted";
  row.harness = std::move(harness);
  row.status = state::AgentStatus::Exited;
  return row;
}

TEST(AdoptedRowIsFinished, TheStatusThenTheHarnessThenTheListing) {
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&, Roster&)> edit;
    bool want;
    int reads;
  };
  // Zero reads show that origin, status and harness are settled before the roster is touched. The
  // legacy row has no `harness`, so `legacy_provider` makes it a Claude row; it costs one read
  // even without an id, because the roster is fetched before the id is checked. The session id
  // "abc12345-rest" is found under the listing's "abc12345".
  const Case cases[] = {
      {"another harness exited", [](state::RegistryEntry&, Roster&) {}, true, 0},
      {"not adopted", [](state::RegistryEntry& r, Roster&) { r.origin = "spawn"; }, false, 0},
      {"still live", [](state::RegistryEntry& r, Roster&) { r.status = state::AgentStatus::Live; }, false, 0},
      {"a legacy Claude row without an id", [](state::RegistryEntry& r, Roster&) { r.harness.reset(); r.legacy_provider = "claude"; }, true, 1},
      {"a Claude row the listing could not read", [](state::RegistryEntry& r, Roster& ro) { r.harness = "claude"; r.short_id = "abc12345"; ro.snap = claude_roster::ClaudeAgentsSnapshot::make_unknown("no claude"); }, true, 1},
      {"a Claude row still listed", [](state::RegistryEntry& r, Roster& ro) { r.harness = "claude"; r.harness_session_id = "abc12345-rest"; ro.snap.rows.push_back(claude_roster::ClaudeAgentRow::make("abc12345", "done")); }, false, 1},
      {"a Claude row no longer listed", [](state::RegistryEntry& r, Roster& ro) { r.harness = "claude"; r.short_id = "abc12345"; ro.snap.rows.push_back(claude_roster::ClaudeAgentRow::make("zzz99999", "working")); }, true, 1},
  };
  for (const auto& c : cases) {
    auto row = adopted("codex");
    Roster roster;
    c.edit(row, roster);
    EXPECT_EQ(adopted_row_is_finished(row, roster.cell()), c.want) << c.name;
    EXPECT_EQ(roster.reads, c.reads) << c.name;
  }
}

TEST(OriginCorpse, ADeadPidOrPastTheGraceAClaudeRowProvablyGone) {
  const auto self = static_cast<std::uint32_t>(getpid());
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
    bool past_grace;
    const char* harness;
    bool listed;
    bool warnings;
    bool want;
  };
  // Pid 0 fails the `>= 1` test and is never probed, so within the grace the row counts as alive.
  // A live pid protects a row only until the grace has passed; after that, absence from the
  // listing is enough. A codex row has no listing to be absent from, so without a dead pid it is
  // never a corpse.
  const Case cases[] = {
      {"a dead pid", gone_pid(), false, "codex", false, false, true},
      {"a live pid within the grace", self, false, "claude", false, false, false},
      {"a live pid past the grace, gone from the listing", self, true, "claude", false, false, true},
      {"a pid below 1 counts alive", 0, false, "claude", false, false, false},
      {"no pid within the grace", std::nullopt, false, "claude", false, false, false},
      {"no pid past the grace, another harness", std::nullopt, true, "codex", false, false, false},
      {"no pid past the grace, still listed", std::nullopt, true, "claude", true, false, false},
      {"a listing with warnings proves no absence", std::nullopt, true, "claude", false, true, false},
      {"no pid past the grace, gone from the listing", std::nullopt, true, "claude", false, false, true},
  };
  for (const auto& c : cases) {
    auto row = adopted(c.harness);
    row.origin = "imported";
    row.short_id = "abc12345";
    row.pid = c.pid;
    Roster roster;
    if (c.listed) roster.snap.rows.push_back(claude_roster::ClaudeAgentRow::make("abc12345", "working"));
    // The listing is readable but may be incomplete, so a row it lacks could still be running.
    if (c.warnings) roster.snap.warnings.push_back("one account unreadable");
    EXPECT_EQ(origin_corpse(row, c.past_grace, roster.cell()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::gc_adopt::adopt_tests

/*
 * Checks session transitions on registries built in memory, then the late bind through a stored
 * registry. The in-memory tests compare whole registries before and after, so a stray change to an
 * unrelated field fails too. The lookup by session is covered here as well, because it reads the
 * current, related and earlier ids that transitions leave on a row.
 */
#include "daemon/reports/session_transition.h"

#include <gtest/gtest.h>

#include "daemon/reports/testing/report_fixture.h"
#include "home/paths/paths.h"

namespace jiv::daemon {
namespace {

// Builds a codex row whose cwd follows its name, so a copied cwd can be told from one made for
// another row.
state::RegistryEntry row(const std::string& name, std::optional<std::string> hsid,
                         std::vector<std::string> preds = {}) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "codex";
  r.harness_session_id = std::move(hsid);
  r.predecessor_session_ids = std::move(preds);
  r.cwd = "/w/" + name;
  return r;
}

// O is already listed as a predecessor, so moving from O to S must not add it twice. Moving on to
// T then appends S, which gives O, S in the order they ran.
TEST(SessionTransition, SuccessionsStackThePredecessorsOnce) {
  state::Registry reg;
  reg.agents = {row("a", "O", {"O"})};
  ASSERT_TRUE(apply_session_transition(reg, "a", "S", TransitionKind::succession, ""));
  ASSERT_TRUE(apply_session_transition(reg, "a", "T", TransitionKind::succession, ""));
  EXPECT_EQ(reg.agents[0].harness_session_id, std::optional<std::string>("T"));
  EXPECT_EQ(reg.agents[0].predecessor_session_ids, (std::vector<std::string>{"O", "S"}));
}

// The branch name is empty throughout, so the two branch cases also prove that these exits come
// before the check for a name.
TEST(SessionTransition, NothingToDoSucceedsWithoutChange) {
  struct Case {
    const char* what;
    std::optional<std::string> hsid;
    std::string new_id;
    TransitionKind kind;
  } cases[] = {
      {"no current session", std::nullopt, "S", TransitionKind::succession},
      {"empty current session", "", "S", TransitionKind::branch},
      {"empty new id", "O", "", TransitionKind::branch},
      {"same id", "O", "O", TransitionKind::succession},
      {"kind none", "O", "S", TransitionKind::none},
  };
  for (const auto& c : cases) {
    state::Registry reg;
    reg.agents = {row("a", c.hsid)};
    auto before = reg;
    EXPECT_TRUE(apply_session_transition(reg, "a", c.new_id, c.kind, "")) << c.what;
    EXPECT_EQ(reg, before) << c.what;
  }
}

TEST(SessionTransition, RefusalsLeaveTheRegistryAlone) {
  state::Registry reg;
  // Session S already has a row, but one forked from Q. A branch from O to S is therefore a
  // conflict and not a repeat of an earlier request.
  auto forked_elsewhere = row("other", "S");
  forked_elsewhere.forked_from_session_id = "Q";
  reg.agents = {row("a", "O"), forked_elsewhere};
  auto before = reg;
  struct Case {
    std::string name, new_id;
    TransitionKind kind;
    // The ghost name contains a quote to show that names are escaped in messages. N is held by no
    // row, which leaves the empty branch name as the only ground for the second refusal.
    std::string branch, message;
  } cases[] = {
      {"ghost\"", "S", TransitionKind::succession, "", "unknown predecessor row \"ghost\\\"\""},
      {"a", "N", TransitionKind::branch, "", "branch needs a distinct name"},
      {"a", "S", TransitionKind::branch, "b", "branch successor session \"S\" already has a row"},
  };
  for (const auto& c : cases) {
    auto r = apply_session_transition(reg, c.name, c.new_id, c.kind, c.branch);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(reg, before) << c.message;
  }
}

TEST(SessionTransition, ABranchGetsAFreeNameAndAStrippedCopy) {
  state::Registry reg;
  // Sets fields of both sorts, those a fork must drop and those it must keep, so that neither
  // check passes merely because a field was empty from the start.
  auto a = row("a", "O", {"P"});
  a.aliases = {"billing"};
  a.status = state::AgentStatus::Busy;
  a.pid = 42;
  a.pid_start_time = 7;
  a.short_id = "ab12";
  a.jiv_id = "jv-1";
  a.role_level = 2;
  a.role_scope = "billing";
  a.mux = state::MuxRef{"main", 3};
  a.session_id = "O";
  a.related_session_id = "R";
  a.model = "m";
  // "B" and "B-2" are both taken, which pushes the fork to "B-3" at index 3, after the existing
  // rows.
  reg.agents = {a, row("B", "x1"), row("B-2", "x2")};
  ASSERT_TRUE(apply_session_transition(reg, "a", "N", TransitionKind::branch, "B"));
  ASSERT_EQ(reg.agents.size(), 4u);
  EXPECT_EQ(reg.agents[0], a);  // the old row is not changed
  const auto& f = reg.agents[3];
  EXPECT_EQ(f.name, "B-3");
  EXPECT_EQ(f.harness_session_id, std::optional<std::string>("N"));
  EXPECT_EQ(f.forked_from_session_id, std::optional<std::string>("O"));
  EXPECT_TRUE(f.predecessor_session_ids.empty());
  EXPECT_TRUE(f.short_id.empty());
  // A fork starts without the old row's process, role, mux and id fields, so two rows never claim
  // the same pid or lead scope.
  EXPECT_FALSE(f.jiv_id || f.pid || f.pid_start_time || f.role_level || f.role_scope || f.mux || f.session_id);
  // These are copied over as they stand, including the Busy status, even though the pid is gone.
  EXPECT_EQ(f.aliases, a.aliases);
  EXPECT_EQ(f.status, state::AgentStatus::Busy);
  EXPECT_EQ(f.cwd, a.cwd);
  EXPECT_EQ(f.related_session_id, a.related_session_id);
  EXPECT_EQ(f.model, a.model);

  // Asked again for the same pair, the branch finds its row and adds none.
  ASSERT_TRUE(apply_session_transition(reg, "a", "N", TransitionKind::branch, "B"));
  EXPECT_EQ(reg.agents.size(), 4u);
}

// A handle matches the current, related or an earlier session, but only on a row of the same
// harness: "rel-1" finds a under codex and nothing under claude. Surrounding spaces are dropped
// and letter case is ignored, so "P-OLD" finds "p-old"; ids starting with "ses_" are the
// exception.
TEST(FindBySessionMut, CurrentRelatedAndEarlierSessionsOfOneHarness) {
  state::Registry reg;
  auto a = row("a", "0199AAAA-0000-0000-0000-000000000000", {"p-old"});
  a.related_session_id = "rel-1";
  auto s = row("s", "ses_AbC");
  reg.agents = {a, s};
  struct Case {
    std::string harness, handle;
    const char* want;
  } cases[] = {
      {"codex", "rel-1", "a"},
      {"codex", "P-OLD", "a"},
      {"codex", " 0199aaaa-0000-0000-0000-000000000000 ", "a"},
      {"codex", "0199aaaa", nullptr},  // a canonical handle is not a full id
      {"claude", "rel-1", nullptr},
      {"codex", "ses_AbC", "s"},
      {"codex", "ses_abc", nullptr},  // "ses_" ids match byte for byte
      {"codex", "", nullptr},
  };
  for (const auto& c : cases) {
    auto* got = reg.find_by_session_mut(c.harness, c.handle);
    // A null `want` means no row may match, and the loop moves on before the name is read through
    // the pointer.
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.handle;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.handle;
    EXPECT_EQ(got->name, c.want) << c.handle;
  }
}

// The new session is N in every case, and a row changes in only three: a first bind without a
// verdict, a succession and a branch. "Row moved meanwhile" is the race the prior id guards
// against: the caller saw O, the row is now on Q, and it must stay there.
TEST(LateBind, FirstBindsSuccessionsAndBranchesOnlyWhileTheRowIsAsSeen) {
  struct Case {
    const char* what;
    std::optional<std::string> current, prior;
    std::optional<bool> gone;
    std::string name;
    bool changed;
    std::optional<std::string> transition, hsid_after;
    size_t rows_after;
  } cases[] = {
      {"first bind", std::nullopt, std::nullopt, std::nullopt, "w", true, std::nullopt, "N", 1},
      {"first bind with a verdict", std::nullopt, std::nullopt, true, "w", false, std::nullopt, std::nullopt, 1},
      {"first bind of a bound row", "O", std::nullopt, std::nullopt, "w", false, std::nullopt, "O", 1},
      {"succession", "O", "O", true, "w", true, "succession", "N", 1},
      {"branch", "O", "O", false, "w", true, "branch", "O", 2},
      {"row moved meanwhile", "Q", "O", true, "w", false, std::nullopt, "Q", 1},
      {"verdict unknown", "O", "O", std::nullopt, "w", false, std::nullopt, "O", 1},
      {"already on the new session", "N", "N", true, "w", false, std::nullopt, "N", 1},
      {"no such row", "O", "O", true, "ghost", false, std::nullopt, "O", 1},
  };
  const auto registry = paths::AgentsHome::from_env().registry_json();
  for (const auto& c : cases) {
    auto w = testing::row_named("w");
    w.harness = "codex";
    w.harness_session_id = c.current;
    // Seeded anew for each case, so a branch row added by one does not count in the next.
    testing::seed_rows({w});
    auto r = late_bind_codex_sessions_with_transition(registry, c.name, c.prior, c.gone, "N", "w-branch-n");
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->changed, c.changed) << c.what;
    EXPECT_EQ(r->transition, c.transition) << c.what;
    auto rows = testing::stored_rows();
    // Stops the test on a wrong count, because the checks below index into the rows.
    ASSERT_EQ(rows.size(), c.rows_after) << c.what;
    // In a branch the old row keeps O and N goes to the second row; in a succession the same row
    // moves to N.
    EXPECT_EQ(rows[0].harness_session_id, c.hsid_after) << c.what;
    if (c.rows_after == 2) {
      EXPECT_EQ(rows[1].name, "w-branch-n");
      EXPECT_EQ(rows[1].harness_session_id, std::optional<std::string>("N"));
      EXPECT_EQ(rows[1].forked_from_session_id, std::optional<std::string>("O"));
    }
    // The session left behind must stay on record, so O moves to the predecessors once N takes its
    // place.
    if (c.transition == std::optional<std::string>("succession")) {
      EXPECT_EQ(rows[0].predecessor_session_ids, std::vector<std::string>{"O"});
    }
  }
}

}  // namespace
}  // namespace jiv::daemon

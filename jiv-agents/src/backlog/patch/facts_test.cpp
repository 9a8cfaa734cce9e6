/*
 * Checks the helpers that clear, stamp and explain status facts, using rows parsed from short JSON
 * literals. Results are compared both in the row and in the list of changes, since each edit has
 * to appear in both, in the order it was made. Message texts are matched in full, so a change of
 * wording in the helpers must be repeated here. The deferral tests that depend on the caller's
 * session set it through the environment.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/patch/patch.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::backlog::patch {
namespace {

// Malformed text throws, so a slip in a literal fails the test instead of yielding an empty row.
Json obj(const char* text) { return Json::parse(text); }

TEST(PutKey, RecordsOnlyRealChanges) {
  Json row = obj(R"({"id":"ab-1","title":"t","rank":2,"gone":null})");
  std::vector<Change> changes;
  put_key(row, changes, "ab-1", "title", "t");       // the same text
  // The row holds the integer 2 and is given the floating 2.0; JSON equality treats them as one
  // number, so the log stays empty.
  put_key(row, changes, "ab-1", "rank", 2.0);        // the same number
  put_key(row, changes, "ab-1", "absent", nullptr);  // an absent key is already null
  put_key(row, changes, "ab-1", "gone", nullptr);
  EXPECT_TRUE(changes.empty());
  put_key(row, changes, "ab-1", "title", nullptr);
  // The id differs from the row's own on purpose: the log must carry the id that was passed in,
  // not one read from the row.
  put_key(row, changes, "ab-9", "added", Json::array({1}));
  put_key(row, changes, "ab-1", "rank", 3);
  // A cleared key stays as a null key in its place; a new one goes last.
  EXPECT_EQ(row.dump(), R"({"id":"ab-1","title":null,"rank":3,"gone":null,"added":[1]})");
  // The first entry pairs "t" with null and the second null with the new array, so an added key is
  // logged as a change from null.
  EXPECT_EQ(changes, (std::vector<Change>{{"ab-1", "title", "t", nullptr},
                                          {"ab-9", "added", nullptr, Json::array({1})},
                                          {"ab-1", "rank", 2, 3}}));
}

// Several rows carry two facts at once, so a case fails if the checks are put in another order.
// The false `pr_number` shows that any value but null holds, and the later session cases show that
// only an explicit null `ended_at` in an array entry counts as open.
TEST(HoldingFact, TheFirstThatHoldsInOrder) {
  struct Case {
    const char* row;
    std::optional<std::string> fact;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"completed_at":"t","deferred_at":"t"})", "completed_at holds. Supply it with: jiv backlog reopen ab-1"},
           {R"({"completed_at":null,"superseded_by":"ab-2","deferred_at":"t"})",
            "superseded_by holds. Supply it with: jiv backlog update ab-1 --leave superseded"},
           {R"({"deferred_at":"t","pr_number":3})",
            "deferred_at holds. Supply it with: jiv backlog update ab-1 --leave deferred"},
           {R"({"pr_number":false,"locked_by":"s"})",
            "pr_number holds. Supply it with: jiv backlog update ab-1 --pr-number null"},
           {R"({"locked_by":"s","sessions":[{"ended_at":null}]})",
            "locked_by holds (a node:ab-1 claim). Release it with: jiv agents claim release node:ab-1 --holder <holder>"},
           {R"({"sessions":[{"phase":"x"},{"ended_at":null}]})", "an open do session row holds; end the session"},
           {R"({"sessions":[{"phase":"x"},{"ended_at":"t"}]})", std::nullopt},
           {R"({"sessions":{"ended_at":null}})", std::nullopt},
           {R"({"completed_at":null,"locked_by":null})", std::nullopt},
       })
    EXPECT_EQ(holding_fact(obj(c.row), "ab-1"), c.fact) << c.row;
}

TEST(StampDeferred, RefusesTheHolderAndABlankReason) {
  const std::string self =
      "refused: a session may not defer the node it holds (ab-1). Emit <help class=... reason=... evidence=...> and "
      "take the routed step.";
  const std::string blank =
      "refused: ab-1 deferred_reason cannot be blank. Supply it with: --set deferred_reason=<why>";
  // Makes the caller session "sess-1", the value the first two rows name as holder, once in each
  // of the two holder fields.
  testing::EnvScope env({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "sess-1"}});
  struct Case {
    const char* row;
    std::string refusal;
  };
  // The first two rows have a good reason, so only the holder check can refuse them. The others
  // are not held by the caller and fail on the reason: blank, null, a number or absent.
  for (const Case& c : std::vector<Case>{
           {R"({"locked_by":"sess-1","deferred_reason":"why"})", self},
           {R"({"locked_by_harness_session":"sess-1","deferred_reason":"why"})", self},
           {R"({"locked_by":"other","deferred_reason":" \t"})", blank},
           {R"({"deferred_reason":null})", blank},
           {R"({"deferred_reason":3})", blank},
           {R"({})", blank},
       }) {
    Json row = obj(c.row);
    std::vector<Change> changes;
    auto r = stamp_deferred(row, "ab-1", changes);
    // An assertion that stops the test, because reading `error()` below makes sense only on a
    // failed result.
    ASSERT_FALSE(r) << c.row;
    EXPECT_EQ(r.error(), (Refusal{c.refusal, 2})) << c.row;
    // A refusal must come before the first write, so nothing may have been logged.
    EXPECT_TRUE(changes.empty());
  }
  {
    // Without a session of its own a caller is no holder: only the reason is asked for.
    testing::EnvScope none({{"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt}});
    // The holder is an empty string, so a missing session treated as empty text would match it and
    // be refused here.
    Json row = obj(R"({"locked_by":"","deferred_reason":"why"})");
    std::vector<Change> changes;
    EXPECT_TRUE(stamp_deferred(row, "ab-1", changes));
  }
}

TEST(StampDeferred, ClearsTheClaimAndCompletionThenStampsTheTime) {
  Json row = obj(R"({"id":"ab-1","locked_by":"someone","locked_at":null,"completed_at":"t","deferred_reason":"w"})");
  std::vector<Change> changes;
  // Taken before the call, so the stamp can be checked against a lower limit without fixing the
  // clock.
  auto before = time_text::now();
  ASSERT_TRUE(stamp_deferred(row, "ab-1", changes));
  ASSERT_EQ(changes.size(), 3u);  // locked_at was already null
  // The log follows the order of the writes: the claim, the completion, then the stamp.
  EXPECT_EQ(changes[0], (Change{"ab-1", "locked_by", "someone", nullptr}));
  EXPECT_EQ(changes[1], (Change{"ab-1", "completed_at", "t", nullptr}));
  EXPECT_EQ(changes[2].field, "deferred_at");
  const std::string stamp = row["deferred_at"].get<std::string>();
  auto parsed = time_text::parse_rfc3339(stamp);
  ASSERT_TRUE(parsed) << stamp;
  // The earlier time is cut to whole seconds. Otherwise a stamp that lost its fraction, 10 for a
  // call begun at 10.7, would seem to lie before the call.
  EXPECT_GE(*parsed, std::chrono::time_point_cast<std::chrono::seconds>(before));
  // The offset must be spelled out as "+00:00"; a trailing "Z" would fail.
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
}

// The cases follow the order of the explanations: a plan in the way of "idea", no plan, the wrong
// rung, a holding fact, and last the plain derivation.
TEST(StatusMismatch, EachExplanation) {
  // Only "ab-1" has a rung, and it is "design". Asking for "ready" therefore blames the plan,
  // while asking for "design" has to look for another cause.
  PlanRungs rungs{{"ab-1", "design"}};
  struct Case {
    const char* row;
    std::string target, derived;
    std::string message;
  };
  // The derived status is supplied by each case and not worked out from the row, so it need not
  // agree with the row's other facts. The "deferred" case has no plan and is still not told so,
  // because only "ready" and "design" ask for one.
  for (const Case& c : std::vector<Case>{
           {R"({"plan_path":"p.md"})", "idea", "design",
            "refused: ab-1 plan_path holds, so the rung derives design. Supply it with: --plan-path null"},
           {R"({"plan_path":""})", "ready", "idea",
            "refused: ab-1 has no plan_path. Supply it with: --plan-path <path to the plan>"},
           {R"({})", "design", "idea", "refused: ab-1 has no plan_path. Supply it with: --plan-path <path to the plan>"},
           {R"({"plan_path":"p.md"})", "ready", "design",
            "refused: ab-1 the plan reads rung design, not ready. Change the plan's own status line"},
           // The rung matches, so something else holds the node.
           {R"({"plan_path":"p.md","pr_number":4})", "design", "in_review",
            "refused: ab-1 pr_number holds. Supply it with: jiv backlog update ab-1 --pr-number null"},
           {R"({"plan_path":"p.md"})", "design", "ready", "refused: ab-1 the derivation reads ready, not design"},
           {R"({"sessions":[{"ended_at":null}]})", "deferred", "in_progress",
            "refused: ab-1 an open do session row holds; end the session"},
           {R"({})", "idea", "ready", "refused: ab-1 the derivation reads ready, not idea"},
       })
    EXPECT_EQ(status_mismatch(obj(c.row), "ab-1", c.target, c.derived, rungs), (Refusal{c.message, 2})) << c.row;
  // A node missing from the rungs reads "none".
  EXPECT_EQ(status_mismatch(obj(R"({"plan_path":"p.md"})"), "ab-2", "ready", "idea", rungs).message,
            "refused: ab-2 the plan reads rung none, not ready. Change the plan's own status line");
}

TEST(ParkFacts, ClearingSupersessionEditsTheSuccessor) {
  // The node names its successor as "AB-2" while the row is "ab-2", so the edit is reached only if
  // ids are matched without regard to case.
  Rows rows{obj(R"({"id":"ab-1","superseded_by":"AB-2","supersession":{"cause":"c"},"deferred_at":"t"})"),
            obj(R"({"id":"ab-2","supersedes":["ab-1","x","AB-1","ab-1",7]})")};
  std::vector<Change> changes;
  clear_park_facts(rows, 0, changes);
  // `deferred_reason` and `deferred_kind` were absent and must stay absent: clearing them adds no
  // null keys.
  EXPECT_EQ(rows[0].dump(), R"({"id":"ab-1","superseded_by":null,"supersession":null,"deferred_at":null})");
  // Both entries of the node go; one of another letter case stays.
  EXPECT_EQ(rows[1]["supersedes"].dump(), R"(["x","AB-1",7])");
  // Four entries, although five keys of the node are cleared: two of those were absent, which
  // leaves three, and the successor's list is the fourth.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].field, "deferred_at");
  EXPECT_EQ(changes[1].field, "superseded_by");
  EXPECT_EQ(changes[2].field, "supersession");
  // The last entry carries the successor's id as its own row spells it, not the "AB-2" by which
  // the node named it.
  EXPECT_EQ(changes[3].id, "ab-2");
  EXPECT_EQ(changes[3].field, "supersedes");
}

TEST(ParkFacts, ASuccessorMissingOrWithoutAList) {
  {
    Rows rows{obj(R"({"id":"ab-1","superseded_by":"ab-9"})"), obj(R"({"id":"ab-2"})")};
    std::vector<Change> changes;
    clear_supersession_facts(rows, 0, changes);
    // The node's own link is cleared even though "ab-9" matches no row. The absent `supersession`
    // adds no entry.
    EXPECT_EQ(changes, (std::vector<Change>{{"ab-1", "superseded_by", "ab-9", nullptr}}));
    EXPECT_EQ(rows[1].dump(), R"({"id":"ab-2"})");
  }
  {
    // A successor without `supersedes` gains an empty list, recorded.
    Rows rows{obj(R"({"id":"ab-1","superseded_by":"ab-2"})"), obj(R"({"id":"ab-2"})")};
    std::vector<Change> changes;
    clear_supersession_facts(rows, 0, changes);
    ASSERT_EQ(changes.size(), 2u);
    // The old value is logged as null because the key was absent, and the empty list differs from
    // null, so it counts as a real change.
    EXPECT_EQ(changes[1], (Change{"ab-2", "supersedes", nullptr, Json::array()}));
  }
  {
    // A successor that is not text names no row.
    Rows rows{obj(R"({"id":"ab-1","superseded_by":true})"), obj(R"({"id":"ab-2"})")};
    std::vector<Change> changes;
    clear_supersession_facts(rows, 0, changes);
    // The value true is still cleared and logged, but the search for a successor never starts, so
    // "ab-2" gains no list.
    EXPECT_EQ(changes.size(), 1u);
  }
}

}  // namespace
}  // namespace jiv::backlog::patch

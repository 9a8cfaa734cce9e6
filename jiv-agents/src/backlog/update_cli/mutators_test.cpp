/*
 * Drives the mutation steps of the update verb on an in-memory graph, with no graph file read or
 * written. The mutate helper parses flags for node ab-0001, runs apply_mutators on row 0 and hands
 * back both the changed rows and the outcome, so a test can look at peers as well as at the
 * target. Values that the command would derive from a plan file or a pull request link are put
 * into PassThrough by hand. The last test also goes through the claim store, so its calls build on
 * one another and their order matters.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/update_cli/update_cli.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"

namespace jiv::backlog::update_cli {
namespace {

using Args = std::vector<std::string>;

Json j(const char* text) { return Json::parse(text); }

// Rows of a small graph: ab-0001 is the target; ab-0002..4 are peers, ab-0005 a
// top-level mission with an epic ab-0006 below it.
Rows base_rows() {
  // Several values are odd on purpose. The 7 in blocked_by is not an id and disappears once a
  // blocker flag rewrites the list, and the blanks around the completion note show when the note
  // gets trimmed. The parent chain ab-0001, ab-0003, ab-0004 serves the containment test, and
  // ab-0007 already holds plans/shared.md for the plan conflict cases.
  return {j(R"({"id":"ab-0001","title":"One","priority":"p2","parent":"ab-0003","blocked_by":["ab-0002",7],
               "tags":["old"],"completion_note":"  first  ","collisions_acknowledged":["x"]})"),
          j(R"({"id":"ab-0002","title":"Two","related":[]})"),
          j(R"({"id":"ab-0003","title":"Three","parent":"ab-0004","related":[]})"),
          j(R"({"id":"ab-0004","title":"Four","contained_in":null})"),
          j(R"({"id":"ab-0005","title":"Mission","type":"epic"})"),
          j(R"({"id":"ab-0006","title":"Epic","type":"epic","parent":"ab-0005"})"),
          j(R"({"id":"ab-0007","title":"Seven","plan_path":"plans/shared.md"})")};
}

// Keeps the rows next to the result because apply_mutators changes them in place. A test can then
// check the graph and the notes, or the refusal, of the same run.
struct Outcome {
  Rows rows;
  Result<MutatorOutcome, Refusal> result;
};

// Takes the rows by value, so a caller can start several runs from one graph. The details text is
// copied from the parsed flags unless the test set it, as run does for inline details. The checks
// in check_values and derive_pr_links are not run here, which is why a case such as p0 or a pull
// request number reaches the steps directly.
Outcome mutate(const Args& flags, Rows rows = base_rows(), PassThrough in = {}) {
  Args args{"ab-0001"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto parsed = UpdateArgs::parse(args);
  EXPECT_TRUE(parsed) << parsed.error().message;
  if (!in.details) in.details = parsed->details;
  auto r = apply_mutators(rows, 0, *parsed, in);
  return {std::move(rows), std::move(r)};
}

// The word that clears a field is not read the same way by each flag. For --size and --model it
// works in upper or mixed case, --source-node is cleared here by the lower case word, and
// --acknowledge-collisions takes null as an ordinary id and stores ["null"].
TEST(Mutators, FieldStepsWriteTheirKeys) {
  // A case lists just the keys it cares about; other changes to the row are left to the test on
  // key order.
  struct Case {
    Args flags;
    std::vector<std::pair<std::string, Json>> want;  // keys of the target row after the steps
  };
  // Some rows carry a rule that is easy to miss. With --has-brief, true in either case gives true,
  // while yes and 1 give false. The stored note "  first  " and the new " second " are both
  // trimmed and joined to "first + second", yet a blank note leaves the stored text with its
  // blanks. For --fixes-pr, 0 means no pull request and is stored as null. Tags are added before
  // they are removed, so a tag named by both flags ends up absent. Removing an unknown blocker
  // such as ab-9999 is no error, unlike adding one.
  for (const Case& c : std::vector<Case>{
           {{"--title", "  Two words  "}, {{"title", "Two words"}}},
           {{"--has-brief", "TRUE"}, {{"has_brief", true}}},
           {{"--has-brief", "yes"}, {{"has_brief", false}}},
           {{"--has-brief", "1"}, {{"has_brief", false}}},
           {{"--orphan-ok", "NULL"}, {{"orphan_ok", nullptr}}},
           {{"--orphan-ok", " why "}, {{"orphan_ok", " why "}}},
           {{"--batch", "Null"}, {{"batch", nullptr}}},
           {{"--batch", "b-1"}, {{"batch", "b-1"}}},
           {{"--size", "m"}, {{"size", "M"}}},
           {{"--size", "Null"}, {{"size", nullptr}}},
           {{"--details", "null"}, {{"details", nullptr}}},
           {{"--details", " kept as typed "}, {{"details", " kept as typed "}}},
           {{"--completion-note", " second "}, {{"completion_note", "first + second"}}},
           {{"--completion-note", "   "}, {{"completion_note", "  first  "}}},
           {{"--completion-note", "NULL"}, {{"completion_note", nullptr}}},
           {{"--acknowledge-collisions", "ab-0002, ab-0003,,"}, {{"collisions_acknowledged", j(R"(["ab-0002","ab-0003"])")}}},
           {{"--acknowledge-collisions", "null"}, {{"collisions_acknowledged", j(R"(["null"])")}}},
           {{"--difficulty", "HIGH"}, {{"difficulty", "high"}}},
           {{"--model", "NULL"}, {{"model", nullptr}}},
           {{"--public"}, {{"public", true}}},
           {{"--no-public"}, {{"public", false}}},
           {{"--reverted"}, {{"reverted", true}}},
           {{"--fixes-pr", "0"}, {{"fixes_pr", nullptr}}},
           {{"--fixes-pr", "+12"}, {{"fixes_pr", 12}}},
           {{"--blocks-everything", "--priority", "p0"}, {{"priority", "p0"}, {"blocks_everything", true}}},
           {{"--cwd", "/srv/a/../b/."}, {{"cwd", "/srv/b"}}},
           {{"--domain", "infra"}, {{"domain", "infra"}}},
           {{"--tag", " New-Tag ", "--tag", "old", "--untag", "gone"}, {{"tags", j(R"(["old","new-tag"])")}}},
           {{"--tag", "both", "--untag", "both"}, {{"tags", j(R"(["old"])")}}},
           {{"--add-blocker", "ab-0002,ab-0004", "--add-blocker", "ab-0004"}, {{"blocked_by", j(R"(["ab-0002","ab-0004"])")}}},
           {{"--remove-blocker", "ab-0002,ab-9999"}, {{"blocked_by", j("[]")}}},
           {{"--blocked-by", "ab-0004,ab-0004", "--blocked-by", "ab-0002"}, {{"blocked_by", j(R"(["ab-0004","ab-0002"])")}}},
           {{"--blocked-by", ""}, {{"blocked_by", j("[]")}}},
           {{"--source-node", "null"}, {{"source_node_id", nullptr}}},
           {{"--source-node", "ab-0002"}, {{"source_node_id", "ab-0002"}}},
           {{"--caused-by", "ab-0002"}, {{"caused_by", "ab-0002"}}},
           {{"--caused-by", "NULL"}, {{"caused_by", nullptr}}},
           {{"--parent", "null"}, {{"parent", nullptr}}},
           {{"--parent", "ab-0002"}, {{"parent", "ab-0002"}}},
           {{"--pr-number", " 42 "}, {{"pr_number", 42}}},
           {{"--pr-number", "null"}, {{"pr_number", nullptr}}},
           {{"--pr-url", "NULL"}, {{"pr_url", nullptr}}},
           {{"--plan-path", "NULL"}, {{"plan_path", nullptr}}},
           {{"--remove-pr", "17"}, {{"additional_prs", j("[]")}}},
           {{"--add-pr", "17"}, {{"additional_prs", j(R"([{"number":17,"url":null}])")}}},
           {{"--add-pr", "17", "--add-pr-url", "https://github.com/q/j/pull/17", "--add-pr-note", "n"},
            {{"additional_prs", j(R"([{"number":17,"url":"https://github.com/q/j/pull/17","note":"n"}])")}}},
           {{"--locked-by", "null"},
            {{"locked_by", nullptr}, {"locked_at", nullptr}, {"locked_by_harness", nullptr},
             {"locked_by_harness_session", nullptr}}},
       }) {
    // A fresh copy of the base rows is used per case, so no case sees what an earlier one wrote.
    Outcome o = mutate(c.flags);
    ASSERT_TRUE(o.result) << ::testing::PrintToString(c.flags) << ": " << o.result.error().message;
    // The "<absent>" default keeps a missing key apart from a key that holds null. Without it a
    // step that forgot to write its null could pass.
    for (const auto& [key, value] : c.want)
      EXPECT_EQ(o.rows[0].value(key, Json("<absent>")), value) << ::testing::PrintToString(c.flags) << " " << key;
  }
}

// The message and the code are compared together, since callers see both: the text on stderr and
// the code as the exit status. Code 3 stands here for the refusal of the retired harness flags,
// while 1 and 2 are spread over the other cases.
TEST(Mutators, RefusalsWithTheirCodes) {
  struct Case {
    Args flags;
    std::string message;
    int code;
  };
  // The upper case NULL for --related and the mixed case Null for --source-node are looked up as
  // node ids and fail, so these flags do not share the loose reading that --caused-by has. The
  // second case gives a good title first, which shows that a later step can still refuse after an
  // earlier one passed.
  for (const Case& c : std::vector<Case>{
           {{"--title", "   "}, "Error: --title cannot be empty or whitespace-only", 1},
           {{"--title", "ok", "--orphan-ok", " "}, "Error: --orphan-ok needs a reason (or 'null' to clear)", 2},
           {{"--blocks-everything"},
            "Error: --blocks-everything acknowledges p0; pass --priority p0 too (node priority is 'p2')", 2},
           {{"--difficulty", "extreme"}, "jiv backlog update: invalid difficulty 'extreme'; must be one of: low, medium, high", 2},
           {{"--related", "NULL"}, "Error: --related 'NULL' does not resolve to a node", 1},
           {{"--related", "ab-0001"}, "Error: --related cannot reference the node itself (ab-0001)", 1},
           {{"--source-node", "Null"}, "Error: --source-node 'Null' does not resolve to a node", 1},
           {{"--blocked-by", "ab-0001"}, "Error: node cannot block itself (ab-0001)", 2},
           {{"--add-blocker", "ab-9999"}, "Error: unknown blocker id 'ab-9999'", 2},
           {{"--caused-by", "ab-9999"}, "Error: --caused-by node ab-9999 not found", 1},
           {{"--caused-by", "ab-0001"}, "Error: --caused-by cannot reference the node itself", 1},
           {{"--tag", "a,b"}, "Error: invalid tag 'a,b': tags must be lowercase-kebab [a-z0-9-] (letters, digits, hyphens)", 1},
           {{"--parent", "ab-9999"}, "Error: parent node ab-9999 not found", 1},
           {{"--locked-by-harness", "claude"},
            "error: --locked-by-harness/--locked-by-harness-session are retired: the claim store owns the harness stamp. "
            "Re-acquire with `jiv agents claim acquire node:<id> --holder <id>`, which captures it.",
            3},
           {{"--plan-path", "plans/shared.md"},
            "error: plan plans/shared.md is already the delivery unit of ab-0007\n"
            "  a plan is one PR is one node; binding it to ab-0001 would arm both\n"
            "  to record that ab-0001 ships inside that PR: jiv backlog decompose ... \"adopt\": [\"ab-0001\"]\n"
            "  to repoint deliberately: --force",
            2},
       }) {
    Outcome o = mutate(c.flags);
    ASSERT_FALSE(o.result) << ::testing::PrintToString(c.flags);
    EXPECT_EQ(o.result.error(), (Refusal{c.message, c.code})) << ::testing::PrintToString(c.flags);
  }
}

// Rewriting a key must leave it where it stood, and a new key must go to the end, so that an
// update does not reorder a stored row. Here title keeps its place and domain follows the last key
// of the base row.
TEST(Mutators, KeysKeepTheirPlaceAndNewOnesGoLast) {
  Outcome o = mutate({"--title", "  Renamed  ", "--domain", "infra"});
  ASSERT_TRUE(o.result);
  std::vector<std::string> keys;
  for (auto& [k, v] : o.rows[0].items()) keys.push_back(k);
  std::vector<std::string> want;
  // The copy has a name because items() refers to the row it came from. Looping over a row of an
  // unnamed temporary would, before C++23, leave the loop with a destroyed object.
  const Rows before = base_rows();
  for (auto& [k, v] : before[0].items()) want.push_back(k);
  want.push_back("domain");
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(o.result->notes.empty());
  EXPECT_EQ(o.result->newly_numbered, std::nullopt);
  // The stored parent is reported although no --parent flag was given.
  EXPECT_EQ(o.result->previous_parent, "ab-0003");
}

// The text in the refusal is the priority stored before the update, while the decision uses the
// priority the row would end up with. A stored p0 together with --priority p1 is therefore
// refused, and the message still says 'p0'. A missing priority is shown as None, a number bare and
// a text in quotes.
TEST(Mutators, BlocksEverythingNamesTheStoredPriority) {
  struct Case {
    Json priority;  // null: no key
    Args flags;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{nullptr, {"--blocks-everything"}, "None"},
                                         {Json(3), {"--blocks-everything"}, "3"},
                                         {Json("p0"), {"--blocks-everything", "--priority", "p1"}, "'p0'"}}) {
    Rows rows = base_rows();
    // The base row has p2, so it is removed first to let the null case stand for a row without the
    // key.
    rows[0].erase("priority");
    if (!c.priority.is_null()) rows[0]["priority"] = c.priority;
    Outcome o = mutate(c.flags, rows);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message,
              "Error: --blocks-everything acknowledges p0; pass --priority p0 too (node priority is " + c.shown + ")");
  }
  // A row that is already p0 accepts the acknowledgement on its own, with no --priority beside it.
  Rows p0 = base_rows();
  p0[0]["priority"] = "p0";
  Outcome o = mutate({"--blocks-everything"}, p0);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.rows[0]["blocks_everything"], true);
}

// The relation is symmetric: linking ab-0001 to two peers writes ab-0001 into the related list of
// both, and clearing it on ab-0001 takes it out of the peer again. An update to one node can thus
// change other rows.
TEST(Mutators, RelatedIsKeptOnThePeers) {
  Outcome o = mutate({"--related", "ab-0002,ab-0003"});
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.rows[0]["related"], j(R"(["ab-0002","ab-0003"])"));
  EXPECT_EQ(o.rows[1]["related"], j(R"(["ab-0001"])"));
  EXPECT_EQ(o.rows[2]["related"], j(R"(["ab-0001"])"));
  // A list that holds nothing but commas parses to no ids and clears the relation just as the word
  // null does. Both runs start from the linked rows, because mutate works on a copy.
  for (const Args& clear : {Args{"--related", "null"}, Args{"--related", ",,"}}) {
    Outcome cleared = mutate(clear, o.rows);
    ASSERT_TRUE(cleared.result) << cleared.result.error().message;
    EXPECT_EQ(cleared.rows[0]["related"], j("[]"));
    EXPECT_EQ(cleared.rows[1]["related"], j("[]"));
  }
}

// A size stored as real text beats the size of the plan, so M stays M when the plan says L. An
// empty text, a missing key or a number such as 5 counts as no size and is replaced. Without a
// plan size the row keeps what it had.
TEST(Mutators, PlanBindingSizeAndForce) {
  struct Case {
    Json stored_size;  // null: no key
    std::optional<std::string> plan_size;
    Json want;
  };
  for (const Case& c : std::vector<Case>{{Json("M"), "L", "M"}, {Json(""), "L", "L"}, {nullptr, "S", "S"},
                                         {Json(5), "S", "S"}, {Json("M"), std::nullopt, "M"}}) {
    Rows rows = base_rows();
    if (!c.stored_size.is_null()) rows[0]["size"] = c.stored_size;
    PassThrough in;
    // Stands in for what linked_plan_size would have read from the plan, so no plan file is
    // needed.
    in.plan_size = c.plan_size;
    Outcome o = mutate({"--plan-path", "plans/own.md"}, rows, in);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.rows[0]["plan_path"], "plans/own.md");
    EXPECT_EQ(o.rows[0].value("size", Json("<absent>")), c.want);
  }
  // A size the flag gives wins over the plan's.
  PassThrough in;
  in.plan_size = "L";
  Outcome sized = mutate({"--plan-path", "plans/own.md", "--size", "s"}, base_rows(), in);
  ASSERT_TRUE(sized.result);
  EXPECT_EQ(sized.rows[0]["size"], "S");
  // The same plan without force is refused in the table of refusals. With force the binding goes
  // through and the conflict is turned into a note for the caller.
  Outcome forced = mutate({"--plan-path", "plans/shared.md", "-F"});
  ASSERT_TRUE(forced.result) << forced.result.error().message;
  EXPECT_EQ(forced.result->notes,
            std::vector<std::string>{"note: plan plans/shared.md is also held by ab-0007; binding ab-0001 anyway "
                                     "(--force). Both will dispatch and cost independently."});
}

TEST(Mutators, PullRequestNumbersAndTheirLinks) {
  // The number read from a URL is stored, and a node that gains a number is reported.
  PassThrough in;
  // The command gets this number from derive_pr_links; setting it here tests the storing without
  // the reading of the URL.
  in.derived.number_from_url = 12;
  Outcome from_url = mutate({"--pr-url", "https://github.com/q/j/pull/12"}, base_rows(), in);
  ASSERT_TRUE(from_url.result);
  EXPECT_EQ(from_url.rows[0]["pr_number"], 12);
  EXPECT_EQ(from_url.rows[0]["pr_url"], "https://github.com/q/j/pull/12");
  EXPECT_EQ(from_url.result->newly_numbered, "ab-0001");
  // The row already has number 3, so changing it to 4 is a replacement and must not be reported as
  // newly numbered.
  Rows numbered = base_rows();
  numbered[0]["pr_number"] = 3;
  Outcome again = mutate({"--pr-number", "4"}, numbered);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->newly_numbered, std::nullopt);
  // A derived URL fills the link the flags did not give.
  PassThrough derived;
  // The two derived links belong to different places: one goes to the node's own pr_url, the other
  // to the entry that --add-pr creates. Using 42 and 43 would reveal a mix-up.
  derived.derived.pr_url = "https://github.com/q/j/pull/42";
  derived.derived.added_pr_url = "https://github.com/q/j/pull/43";
  Outcome d = mutate({"--pr-number", "42", "--add-pr", "43"}, base_rows(), derived);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.rows[0]["pr_url"], "https://github.com/q/j/pull/42");
  EXPECT_EQ(d.rows[0]["additional_prs"], j(R"([{"number":43,"url":"https://github.com/q/j/pull/43"}])"));
  // An entry already there is updated in place: its other keys stay, a note not given stays.
  Rows listed = base_rows();
  // The neighbours are an entry without a URL and a bare text, to show that entries which do not
  // match, or are no objects, pass through in their old order.
  listed[0]["additional_prs"] = j(R"([{"number":9},{"number":17,"url":"u","note":"old","extra":1},"x"])");
  Outcome merged = mutate({"--add-pr", "17", "--add-pr-url", "https://github.com/q/j/pull/17"}, listed);
  ASSERT_TRUE(merged.result);
  EXPECT_EQ(merged.rows[0]["additional_prs"],
            j(R"([{"number":9},{"number":17,"url":"https://github.com/q/j/pull/17","note":"old","extra":1},"x"])"));
  // Starts from the merged rows, so the entry with number 17 is there to remove and the other two
  // must remain.
  Outcome removed = mutate({"--remove-pr", "17"}, merged.rows);
  ASSERT_TRUE(removed.result);
  EXPECT_EQ(removed.rows[0]["additional_prs"], j(R"([{"number":9},"x"])"));
}

TEST(Mutators, ParentMovesAndContainment) {
  // Contained in ab-0004: a parent below the container keeps it; one outside releases it.
  Rows rows = base_rows();
  // The container is ab-0004, and ab-0003 has it as parent. Moving under ab-0003 therefore stays
  // inside, while ab-0002 has no parent and lies outside.
  rows[0]["contained_in"] = "ab-0004";
  Outcome keep = mutate({"--parent", "ab-0003"}, rows);
  ASSERT_TRUE(keep.result) << keep.result.error().message;
  EXPECT_EQ(keep.rows[0]["contained_in"], "ab-0004");
  // Naming the parent the row already has is not a move, so there is no previous parent to report
  // here.
  EXPECT_EQ(keep.result->previous_parent, std::nullopt);
  Outcome leave = mutate({"--parent", "ab-0002"}, rows);
  ASSERT_TRUE(leave.result) << leave.result.error().message;
  // The check accepts both a null and a missing key, since what matters is that the old container
  // is gone.
  EXPECT_NE(leave.rows[0].value("contained_in", Json()), "ab-0004");
  EXPECT_EQ(leave.rows[0]["parent"], "ab-0002");
  EXPECT_EQ(leave.result->previous_parent, "ab-0003");
  Outcome cleared = mutate({"--parent", "null"}, rows);
  ASSERT_TRUE(cleared.result);
  EXPECT_NE(cleared.rows[0].value("contained_in", Json()), "ab-0004");
  // A cycle and the epic cap.
  Rows child = base_rows();
  // ab-0002 is made a child of the target, so putting the target under ab-0002 would close the
  // loop ab-0001, ab-0002, ab-0001.
  child[1]["parent"] = "ab-0001";
  Outcome cycle = mutate({"--parent", "ab-0002"}, child);
  ASSERT_FALSE(cycle.result);
  EXPECT_EQ(cycle.result.error(), (Refusal{"Error: setting parent of ab-0001 to ab-0002 would create a cycle", 1}));
  // ab-0006 is an epic below the mission ab-0005, so another epic beneath it would be a third
  // level of epics.
  Rows epic = base_rows();
  epic[0]["type"] = "epic";
  Outcome deep = mutate({"--parent", "ab-0006"}, epic);
  ASSERT_FALSE(deep.result);
  EXPECT_EQ(deep.result.error(),
            (Refusal{"Error: parenting epic ab-0001 under ab-0006 would exceed the 2-level cap (mission -> epic -> leaf); "
                     "an epic may nest only under a top-level mission",
                     1}));
  // The cap can also be broken from the other side, by turning a node that already sits under
  // ab-0006 into an epic. The type step has to look at the stored parent for that.
  Rows under_epic = base_rows();
  under_epic[0]["parent"] = "ab-0006";
  Outcome made = mutate({"--type", "epic"}, under_epic);
  ASSERT_FALSE(made.result);
  EXPECT_EQ(made.result.error(),
            (Refusal{"Error: making ab-0001 an epic under ab-0006 would exceed the 2-level cap (mission -> epic -> leaf); "
                     "an epic may nest only under a top-level mission",
                     1}));
  // A node without a parent has no level above it, so it may become an epic.
  Rows top = base_rows();
  top[0].erase("parent");
  EXPECT_TRUE(mutate({"--type", "epic"}, top).result);
}

TEST(Mutators, LockedByAgainstTheClaimStore) {
  // The environment names the caller's session. Later the node is claimed under the same name,
  // sess-me, which makes the caller the holder.
  jiv::testing::EnvScope me({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "sess-me"}});
  // A free node: the claim is taken and nothing is written to the row.
  Outcome took = mutate({"--locked-by", "worker-a"});
  ASSERT_TRUE(took.result) << took.result.error().message;
  EXPECT_FALSE(took.rows[0].contains("locked_by"));
  // The state is kept because the clearing attempt below has a fixed expected result just for a
  // live or suspect claim.
  auto [state, record] = claims::status("node:ab-0001", std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holder, "worker-a");
  // Another holder is refused while the claim stands.
  Outcome other = mutate({"--locked-by", "worker-b"});
  ASSERT_FALSE(other.result);
  EXPECT_EQ(other.result.error(),
            (Refusal{"error: ab-0001 is held by 'worker-a'. To hold it: jiv agents claim acquire node:ab-0001 --holder "
                     "worker-b (after the other holder releases), or clear that claim.",
                     3}));
  // A live claim of another holder is not cleared by this caller.
  Outcome clear = mutate({"--locked-by", "NULL"});
  if (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) {
    ASSERT_FALSE(clear.result);
    EXPECT_EQ(clear.result.error(),
              (Refusal{"error: ab-0001 is held by live claim holder 'worker-a'. Release it first: jiv agents claim "
                       "release node:ab-0001 --holder worker-a",
                       3}));
  }
  // The holder itself clears it.
  ASSERT_TRUE(claims::release("node:ab-0001", "worker-a", std::nullopt, std::nullopt));
  // The release before this is needed: while worker-a holds the node, another holder is refused.
  // Claiming as sess-me then lets the same caller clear it with null, which both writes null to
  // the row and ends the claim.
  ASSERT_TRUE(mutate({"--locked-by", "sess-me"}).result);
  Outcome own = mutate({"--locked-by", "null"});
  ASSERT_TRUE(own.result) << own.result.error().message;
  EXPECT_EQ(own.rows[0]["locked_by"], nullptr);
  EXPECT_FALSE(claims::status("node:ab-0001", std::nullopt).second);
  // The retired flags refuse after the claim step ran.
  Outcome retired = mutate({"--locked-by", "worker-c", "--locked-by-harness-session", "s"});
  ASSERT_FALSE(retired.result);
  EXPECT_EQ(retired.result.error().code, 3);
  EXPECT_EQ(claims::status("node:ab-0001", std::nullopt).second->holder, "worker-c");
}

}  // namespace
}  // namespace jiv::backlog::update_cli

/*
 * Tests for patching backlog nodes, working from the smallest step to the largest: storing one
 * field value, finding a node by reference, then planning a whole request. Field tests go through
 * set_one, which runs apply_sets on a throwaway row and folds the stored value or the refusal into
 * one string, so that expectations fit in tables. Planning tests go through the PatchPlan fixture,
 * which writes two plan files under tree() and hands plan() its own copy of the rows. Refusal
 * wording is part of the contract here: most refusals are compared as full text, and the helpers
 * also expect code 2. An edit to a message, or to the order of the checks behind it, therefore
 * shows up as a failing row.
 */
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/patch/patch.h"
#include "base/testkit/test_env.h"
#include "base/text/text.h"

namespace jiv::backlog::patch {
namespace {

using jiv::testing::tree;
using jiv::testing::write_file;
using Sets = std::vector<std::pair<std::string, std::string>>;

Json obj(const std::string& text) { return Json::parse(text); }

// The last two arguments have the same type, so swapping them still compiles: status is the move
// to make, leave is the status to get out of.
PatchRequest req(std::string node, Sets sets, std::optional<std::string> status, std::optional<std::string> leave) {
  return PatchRequest{std::move(node), std::move(sets), std::move(status), std::move(leave)};
}

// Applies the sets to a plain node and answers the refusal text, or "ok:" and the value stored.
std::string set_one(const std::string& field, const std::string& value, std::vector<std::string>* notes = nullptr) {
  // Every settable field holds a value, so that clearing one shows.
  Json row = obj(R"({"id":"ab-1"})");
  // The string "old" goes into numeric and boolean fields as well. That is harmless, because only
  // the field being set is read back, and it lets a cleared field ("ok:null") be told from one
  // left alone ("ok:\"old\"").
  for (std::string_view f : settable_names()) row[std::string(f)] = "old";
  std::vector<Change> changes;
  auto r = apply_sets(row, "ab-1", {{field, value}}, changes, notes);
  if (!r) {
    EXPECT_EQ(r.error().code, 2);
    return r.error().message;
  }
  // The answer is the dumped JSON, so the type stays visible: a stored string keeps its quotes
  // (ok:"p1"), while a number or boolean has none (ok:2.5). "absent" would mean the key was
  // missing from the row, which differs from a key that holds null.
  return "ok:" + (row.contains(field) ? row[field].dump() : std::string("absent"));
}

// Order matters as well as membership: this text is compared with the joined settable_names() and
// is also the tail of the unknown-field refusal. A new settable field has to be added here at the
// same position, and the row count of 20 further down has to follow.
const std::string kSettable =
    "title, priority, type, size, rank, has_brief, project, cwd, domain, details, batch, roadmap_id, vision_path, "
    "artifact_url, dispatch_verb, dispatch_brief, model, deferred_reason, deferred_kind, merge_status";

TEST(PatchPolicy, EveryFieldRowByRow) {
  EXPECT_EQ(text::join(settable_names(), ", "), kSettable);
  const std::string ro = "refused: ab-1 '{}' is read-only: ";
  const std::string door = "refused: ab-1 '{}' is owned by another door: ";
  // Takes the template by value because replace edits it in place, and the same prefix is used
  // again for the next field. The template must contain {}, since find would otherwise return npos
  // and replace would throw.
  auto fill = [](std::string t, const std::string& f) { return t.replace(t.find("{}"), 2, f); };
  const std::string birth = "birth-record field, written once at node creation";
  const std::string claim = "node:ab-1 claim; use jiv agents claim acquire|release node:ab-1";
  // One row groups the fields that share a reason. The prefix tells the two kinds of refusal
  // apart: ro for fields no command sets directly through this path, door for fields that another
  // flag or command writes.
  struct Case {
    std::vector<std::string> fields;
    std::string prefix, reason;
  };
  // The value "x" is the same for each field, so the refusal depends on the field name alone. For
  // example, "pr_url" gives "refused: ab-1 'pr_url' is owned by another door: " followed by
  // "--pr-number".
  for (const Case& c : std::vector<Case>{
           {{"id"}, ro, "ids are immutable"},
           {{"status"}, ro, "status is derived from facts; use --status"},
           {{"slug"}, ro, "slugs are immutable"},
           {{"children"}, ro, "children are derived from each child's parent; use --parent on the child"},
           {{"blocked_reason"}, ro, "blocked is derived on read from blocked_by; use --add-blocker"},
           {{"ownership_defect"}, ro, "an ownership diagnostic the derivation stamps and clears"},
           {{"touched_at"}, ro, "the store stamps touched_at on every write"},
           {{"created_at"}, ro, "created_at is written once at birth"},
           {{"session_id"}, ro, "mirror of the " + claim},
           {{"dep"}, ro, "legacy dependency field kept for old readers"},
           {{"stub_against"}, ro, "the reconcile machinery writes stub_against"},
           {{"contract_version"}, ro, "the reconcile contract stamps contract_version"},
           {{"source", "source_kind", "source_project", "source_session_id", "source_harness", "source_cwd",
             "source_model", "source_effort", "source_parent_session", "source_team", "source_node_id",
             "source_plan_path", "source_inbox_msg", "spawned_by_session", "spawned_by_harness", "spawned_by_cwd",
             "request_origin", "origin_evidence", "think_session_id", "think_output_path"},
            ro, birth},
           {{"locked_by", "locked_by_harness", "locked_by_harness_session", "locked_at"}, ro, "projection of the " + claim},
           {{"completed_at", "completion_note"}, door, "jiv backlog done, or jiv backlog reopen to leave done"},
           {{"deferred_at"}, door, "--status deferred, or --leave deferred"},
           {{"plan_path"}, door, "--plan-path"},
           {{"pr_number", "pr_url", "additional_prs"}, door, "--pr-number"},
           {{"parent"}, door, "--parent"},
           {{"blocked_by"}, door, "--add-blocker / --remove-blocker"},
           {{"related"}, door, "--related"},
           {{"difficulty"}, door, "--difficulty"},
           {{"sessions"}, door, "jiv backlog session"},
           {{"progress_notes"}, door, "jiv backlog note"},
           {{"encounters"}, door, "jiv backlog encounter"},
           {{"queued_at", "queued_reason"}, door, "jiv backlog queue"},
           {{"contained_in"}, door, "jiv backlog contain"},
           {{"containment_surfaces"}, door, "jiv backlog contain --surface"},
           {{"cost_usd", "cost_sessions"}, door, "the execution ledger"},
           {{"collisions_acknowledged"}, door, "--acknowledge-collisions"},
           {{"supersedes", "superseded_by", "supersession"}, door, "jiv backlog supersede, or --leave superseded"},
       })
    for (const std::string& f : c.fields) EXPECT_EQ(set_one(f, "x"), fill(c.prefix, f) + c.reason) << f;
  // Counted so that an empty or shortened settable_names() cannot let the loop pass without
  // checking anything.
  std::size_t rows = 0;
  for (std::string_view f : settable_names()) {
    // The word null clears a field by storing JSON null and keeping the key, hence "ok:null" and
    // not "ok:absent". Priority is the one exception, as it must hold a word. merge_status also
    // accepts null, although ValueKinds shows it refusing "merged".
    EXPECT_EQ(set_one(std::string(f), "null"), f == "priority" ? "refused: ab-1 priority is required; supply a word: --set priority=<p0..p3>" : "ok:null") << f;
    ++rows;
  }
  EXPECT_EQ(rows, 20u);
  // Letter case counts.
  EXPECT_EQ(set_one("Title", "x"), "refused: ab-1 unknown field 'Title'. Settable fields: " + kSettable);
  // An empty name takes the same path as a misspelt one, and the quotes in the message keep the
  // empty name visible.
  EXPECT_EQ(set_one("", "x"), "refused: ab-1 unknown field ''. Settable fields: " + kSettable);
}

TEST(PatchPolicy, ValueKinds) {
  struct Case {
    std::string field, value, answer;
  };
  // Text is stored as given: spaces stay, "" is a value and not a clear, and "NULL" is plain text
  // because only the lowercase word clears. Word fields match by exact case, so size takes M and
  // refuses m, while priority also accepts an alias: high is stored as p1. Rank must be a whole
  // decimal number, so " 1" and "0x10" fail, but a sign or exponent is fine: -1e3 reads back as
  // -1000.0. Infinities, nan and the overflowing 1e999 are accepted and read back as null.
  for (const Case& c : std::vector<Case>{
           {"title", " spaced  ", R"(ok:" spaced  ")"},
           {"title", "NULL", R"(ok:"NULL")"},
           {"details", "", R"(ok:"")"},
           {"priority", "high", R"(ok:"p1")"},
           {"priority", "p0", R"(ok:"p0")"},
           {"priority", "urgent",
            "refused: ab-1 priority must be one of p0, p1, p2, p3. Supply it with: --set priority=<word>"},
           {"type", "epic", R"(ok:"epic")"},
           {"type", "roadmap", "refused: ab-1 type must be one of feature, epic, bug. Supply it with: --set type=<word>"},
           {"type", "Bug", "refused: ab-1 type must be one of feature, epic, bug. Supply it with: --set type=<word>"},
           {"size", "M", R"(ok:"M")"},
           {"size", "m", "refused: ab-1 size must be one of S, M, L. Supply it with: --set size=<word>"},
           {"rank", "2.5", "ok:2.5"},
           {"rank", "-1e3", "ok:-1000.0"},
           {"rank", "+7", "ok:7.0"},
           {"rank", "inf", "ok:null"},
           {"rank", "-Infinity", "ok:null"},
           {"rank", "nan", "ok:null"},
           {"rank", "1e999", "ok:null"},
           {"rank", "x", "refused: ab-1 rank must be a number. Supply it with: --set rank=<n>"},
           {"rank", " 1", "refused: ab-1 rank must be a number. Supply it with: --set rank=<n>"},
           {"rank", "0x10", "refused: ab-1 rank must be a number. Supply it with: --set rank=<n>"},
           {"rank", "", "refused: ab-1 rank must be a number. Supply it with: --set rank=<n>"},
           {"has_brief", "true", "ok:true"},
           {"has_brief", "yes", "refused: ab-1 has_brief must be true or false. Supply it with: --set has_brief=<bool>"},
           {"deferred_kind", "wont_do", R"(ok:"wont_do")"},
           {"deferred_kind", "never",
            "refused: ab-1 deferred_kind must be one of expired, blocked, wont_do, retracted, superseded, later, "
            "contingent, carveout, internal_only, junk. Supply it with: --set deferred_kind=<kind>"},
           {"merge_status", "merged",
            "refused: ab-1 merge_status is written from forge state by jiv do pr merge and reconcile; only --set "
            "merge_status=null clears it"},
       })
    EXPECT_EQ(set_one(c.field, c.value), c.answer) << c.field << "=" << c.value;
}

// The fields a spawn later reads pass the checks their own flags make.
TEST(PatchPolicy, SpawnFieldsAreChecked) {
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  // The directory must exist before current_path can move into it. The move is needed because a
  // relative cwd value is resolved against the working directory of the process, which the tests
  // in this binary share; the old path is kept so it can be put back.
  fs::create_directories(tree() / "w");
  fs::current_path(tree() / "w");
  const std::string model_refusal =
      "refused: ab-1 --model must be a single token of [A-Za-z0-9._:/-], at most 64 chars (e.g. fable|opus|sonnet or "
      "a full provider-model id); no whitespace or shell/glob metacharacters";
  EXPECT_EQ(set_one("model", "opus"), R"(ok:"opus")");
  EXPECT_EQ(set_one("model", "claude-opus-4.1"), R"(ok:"claude-opus-4.1")");
  EXPECT_EQ(set_one("model", "opus; rm -rf ~"), model_refusal);
  EXPECT_EQ(set_one("model", "o*"), model_refusal);
  // One character over the limit of 64. The empty string gets the same refusal, so an empty model
  // is not a way to clear the field; null is.
  EXPECT_EQ(set_one("model", std::string(65, 'm')), model_refusal);
  EXPECT_EQ(set_one("model", ""), model_refusal);

  // The path is made absolute and normalized by its text: sub/./x/.. loses the dot and the x/..
  // pair, leaving w/sub with no trailing slash. Neither sub nor x is created by this test, so the
  // field accepts a directory that does not exist yet.
  EXPECT_EQ(set_one("cwd", "sub/./x/.."), "ok:\"" + (tree() / "w" / "sub").string() + "\"");
  EXPECT_EQ(set_one("cwd", "/a/b/../c"), R"(ok:"/a/c")");
  // Two spaces count as empty here, unlike title, where spaces are kept as a value.
  EXPECT_EQ(set_one("cwd", "  "), "refused: ab-1 --cwd must be a non-empty string");

  EXPECT_EQ(set_one("dispatch_verb", "/think"), R"(ok:"/think")");
  const std::string not_bare = set_one("dispatch_verb", "/think now");
  // Only the start of the message is pinned, because more text may follow it. The two verb
  // refusals stay distinct: "/think now" fails on its shape before the verb is looked up, while
  // "/frobnicate" has the right shape but is not a known verb.
  EXPECT_TRUE(not_bare.starts_with("refused: ab-1 --dispatch-verb '/think now' refused at write: not one bare verb word."))
      << not_bare;
  const std::string unknown = set_one("dispatch_verb", "/frobnicate");
  EXPECT_TRUE(unknown.starts_with("refused: ab-1 --dispatch-verb '/frobnicate' refused at write: unknown dispatch verb."))
      << unknown;
  std::vector<std::string> notes;
  // An oversized brief is a warning, not a refusal: all 9000 bytes are stored and the remark goes
  // to notes, a separate channel from the error result. Callers that pass no notes pointer, as
  // most of set_one's do, do not see it.
  EXPECT_EQ(set_one("dispatch_brief", std::string(9000, 'b'), &notes), "ok:\"" + std::string(9000, 'b') + "\"");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("warning: dispatch brief is 9000 bytes")) << notes[0];
  fs::current_path(old);
}

TEST(PatchPolicy, SetsStopAtTheFirstRefusal) {
  Json row = obj(R"({"id":"ab-1","title":"old"})");
  std::vector<Change> changes;
  // Traced pair by pair: title goes from old to new and is recorded; the second title finds the
  // same value and records nothing; size XL is refused; domain is not reached. The change recorded
  // before the refusal stays in the vector, so after a failure the caller must not treat changes
  // as a finished list.
  auto r = apply_sets(row, "ab-1", {{"title", "new"}, {"title", "new"}, {"size", "XL"}, {"domain", "d"}}, changes);
  ASSERT_FALSE(r);
  EXPECT_EQ(changes, (std::vector<Change>{{"ab-1", "title", "old", "new"}}));
  EXPECT_FALSE(row.contains("domain"));
}

TEST(PatchResolve, IdThenSlugIgnoringAsciiCase) {
  // The expected answers are positions in this list, so a row inserted in the middle shifts them.
  // The fourth row has a slug but no id, and the last is not an object; lookups have to pass over
  // both kinds without failing.
  Rows rows{obj(R"({"id":"ab-1","slug":"ab-2"})"), obj(R"({"id":"AB-2","slug":"two"})"),
            obj(R"({"id":"ab-3","slug":"dup"})"), obj(R"({"slug":"dup"})"), obj(R"({"id":"ab-4","slug":"Dup"})"),
            obj(R"({"id":"ab-5","slug":"é"})"), obj(R"({"id":"x-1"})"), obj(R"({"id":"X-1"})"), Json("not a row")};
  struct Case {
    std::string ref;
    // Holds the expected row index on success, or the full refusal text.
    std::variant<std::size_t, std::string> answer;
  };
  // DUP matches three slugs but lists two ids, because one of the matching rows has no id to show.
  // x-1 is ambiguous even though one row spells it exactly, since X-1 is equal once case is
  // ignored. Folding covers ASCII only, so É does not find the slug é. An empty reference matches
  // nothing, not even the rows that lack an id or a slug.
  for (const Case& c : std::vector<Case>{
           {"AB-1", std::size_t{0}},
           // The id wins over another node's slug.
           {"ab-2", std::size_t{1}},
           {"TWO", std::size_t{1}},
           {"DUP", std::string("refused: DUP matches 3 nodes by slug (ab-3, ab-4). Name one by id")},
           {"x-1", std::string("refused: x-1 matches 2 nodes by id; name one")},
           {"É", std::string("refused: no node resolves to 'É'")},
           {"é", std::size_t{5}},
           {"", std::string("refused: no node resolves to ''")},
       }) {
    auto r = resolve_index(rows, c.ref);
    if (auto* at = std::get_if<std::size_t>(&c.answer)) {
      ASSERT_TRUE(r) << c.ref << ": " << r.error().message;
      EXPECT_EQ(*r, *at) << c.ref;
    } else {
      ASSERT_FALSE(r) << c.ref;
      // Compares the whole Refusal, so the code 2 is checked together with the text.
      EXPECT_EQ(r.error(), (Refusal{std::get<std::string>(c.answer), 2})) << c.ref;
    }
  }
}

// A small graph with plans on disk: the planner reads every rung itself.
class PatchPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rung comes from the status line in the front matter of these files, not from the node,
    // so a test picks a rung by naming design.md or ready.md in plan_path.
    write_file(tree() / "plans" / "design.md", "---\nstatus: design\n---\n");
    write_file(tree() / "plans" / "ready.md", "---\nstatus: ready\n---\n");
  }
  // Builds the row from text. extra holds raw JSON members without a leading comma; the comma is
  // added only when extra is not empty, as a trailing one would make the parse fail. cwd points at
  // the plans directory, which is how a bare plan_path such as "ready.md" finds its file.
  Json node(const std::string& id, const std::string& extra = "") {
    Json r = obj(R"({"id":")" + id + R"(","title":"t )" + id + R"(","cwd":")" + (tree() / "plans").string() + "\"" +
                 (extra.empty() ? "" : "," + extra) + "}");
    return r;
  }
  // Rows come in by value, so a test can plan several requests against the same list and each
  // starts from the same facts.
  Result<Plan, Refusal> run(Rows rows, PatchRequest req) { return plan(std::move(rows), req); }
  // Answers "planned" on success, so that a table can list accepted and refused requests side by
  // side.
  std::string refusal(Rows rows, PatchRequest req) {
    auto r = run(std::move(rows), std::move(req));
    if (r) return "planned";
    EXPECT_EQ(r.error().code, 2);
    return r.error().message;
  }
  // Reads the status from the rows the plan produced, not from the input. "?" means the id is not
  // in the plan, while an empty string means the row carries no status.
  static std::string status_of(const Plan& p, const std::string& id) {
    for (const Json& r : p.rows)
      if (r.value("id", "") == id) return r.value("status", "");
    return "?";
  }
};

TEST_F(PatchPlan, StatusWords) {
  struct Case {
    std::string word, answer;
  };
  // Words that another command owns are refused with that command, filled in with the node's id.
  // "claimed" is an alias, and the message shows the word it stands for, in_progress. Like field
  // words, status words match exactly, so "Ready" and " ready" are unknown. The last rows are
  // moves this path does own, and they fail only on the missing fact: a plan for design and ready,
  // a reason for deferred.
  for (const Case& c : std::vector<Case>{
           {"done", "refused: ab-1 --status done is owned by another door: jiv backlog done ab-1"},
           {"blocked",
            "refused: ab-1 --status blocked is owned by another door: derived on read from blocked_by; supply it with "
            "--add-blocker <id>"},
           {"in_review",
            "refused: ab-1 --status in_review is owned by another door: jiv backlog update ab-1 --pr-number <n>"},
           {"superseded",
            "refused: ab-1 --status superseded is owned by another door: jiv backlog supersede <new-id> --replaces ab-1 "
            "--cause --surface"},
           {"in_progress", "refused: ab-1 --status in_progress is owned by another door: jiv do target start ab-1"},
           {"claimed", "refused: ab-1 --status in_progress is owned by another door: jiv do target start ab-1"},
           {"Ready",
            "refused: ab-1 unknown status 'Ready'. Status words: idea, design, ready, deferred, superseded, done, "
            "in_review, in_progress, blocked"},
           {" ready",
            "refused: ab-1 unknown status ' ready'. Status words: idea, design, ready, deferred, superseded, done, "
            "in_review, in_progress, blocked"},
           // The node has no plan, so it derives idea.
           {"idea", "planned"},
           {"ready", "refused: ab-1 has no plan_path. Supply it with: --plan-path <path to the plan>"},
           {"design", "refused: ab-1 has no plan_path. Supply it with: --plan-path <path to the plan>"},
           {"deferred", "refused: ab-1 deferred_reason cannot be blank. Supply it with: --set deferred_reason=<why>"},
       })
    EXPECT_EQ(refusal({node("ab-1")}, req("ab-1", {}, c.word, std::nullopt)), c.answer) << c.word;
}

TEST_F(PatchPlan, BothMovesAreRefusedBeforeTheNodeIsLookedFor) {
  // The node "nowhere" does not exist, yet the answer is about the two moves. This pins the order:
  // the request is checked for conflict before any reference is resolved.
  EXPECT_EQ(refusal({node("ab-1")}, req("nowhere", {}, "ready", "deferred")),
            "refused: --status and --leave are different moves; run one per call");
}

TEST_F(PatchPlan, LeavingDoneBelongsToReopen) {
  // The node carries both a completion and a deferral. It reads as done, so completion outranks
  // the deferral, and even a move to deferred is sent to reopen.
  Rows rows{node("ab-1", R"("completed_at":"2025-01-01T00:00:00+00:00","deferred_at":"t")")};
  // The done door is named first, then reopen for the other targets.
  EXPECT_EQ(refusal(rows, req("ab-1", {}, "done", std::nullopt)),
            "refused: ab-1 --status done is owned by another door: jiv backlog done ab-1");
  for (const char* t : {"ready", "idea", "design", "deferred"})
    EXPECT_EQ(refusal(rows, req("ab-1", {}, t, std::nullopt)),
              "refused: ab-1 is done; leaving done is owned by another door: jiv backlog reopen ab-1")
        << t;
}

TEST_F(PatchPlan, AMoveToReadyClearsTheParkFactsAndProvesTheRung) {
  Rows rows{node("ab-1", R"("plan_path":"ready.md","deferred_at":"t","deferred_reason":"r","deferred_kind":"later")"),
            node("ab-2", R"("plan_path":"design.md")")};
  auto p = run(rows, req("ab-1", {}, "ready", std::nullopt));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->status_before, "deferred");
  EXPECT_EQ(status_of(*p, "ab-1"), "ready");
  // A nullptr as the new value means the field was set to null. The clears come in a fixed order,
  // and the vector comparison depends on it.
  EXPECT_EQ(p->changes, (std::vector<Change>{{"ab-1", "deferred_at", "t", nullptr},
                                             {"ab-1", "deferred_reason", "r", nullptr},
                                             {"ab-1", "deferred_kind", "later", nullptr}}));
  // Rungs are reported for both nodes that have a plan, although the request names only ab-1.
  EXPECT_EQ(p->plan_rungs, (PlanRungs{{"ab-1", "ready"}, {"ab-2", "design"}}));
  // The rung of a design plan does not give ready.
  EXPECT_EQ(refusal(rows, req("ab-2", {}, "ready", std::nullopt)),
            "refused: ab-2 the plan reads rung design, not ready. Change the plan's own status line");
  // An idea target with a plan.
  EXPECT_EQ(refusal(rows, req("ab-2", {}, "idea", std::nullopt)),
            "refused: ab-2 plan_path holds, so the rung derives design. Supply it with: --plan-path null");
  // A fact the move does not clear still holds the node.
  Rows held{node("ab-3", R"("plan_path":"ready.md","pr_number":12)")};
  // A pull request puts a node in review even when its plan is ready. The move clears park facts
  // but not pr_number, so the refusal names that field and the call that removes it.
  EXPECT_EQ(refusal(held, req("ab-3", {}, "ready", std::nullopt)),
            "refused: ab-3 pr_number holds. Supply it with: jiv backlog update ab-3 --pr-number null");
}

TEST_F(PatchPlan, ADeferralNeedsItsReasonInTheSameCall) {
  testing::EnvScope env({{"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt}});
  Rows rows{node("ab-1", R"("deferred_at":"old","deferred_reason":"old reason")")};
  // The earlier reason is cleared with the earlier deferral.
  EXPECT_EQ(refusal(rows, req("ab-1", {}, "deferred", std::nullopt)),
            "refused: ab-1 deferred_reason cannot be blank. Supply it with: --set deferred_reason=<why>");
  auto p = run(rows, req("ab-1", {{"deferred_reason", "waiting"}, {"deferred_kind", "later"}}, "deferred", std::nullopt));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(status_of(*p, "ab-1"), "deferred");
  std::vector<std::string> fields;
  for (const Change& c : p->changes) fields.push_back(c.field);
  // The order shows the steps: the old deferred_at and deferred_reason are cleared, the sets are
  // applied, and deferred_at is stamped last. deferred_reason appears twice because the clear and
  // the new value are separate changes. There is no clear for deferred_kind, as the node had none.
  // If the sets ran before the clears, the new reason would be wiped.
  EXPECT_EQ(fields, (std::vector<std::string>{"deferred_at", "deferred_reason", "deferred_reason", "deferred_kind",
                                              "deferred_at"}));
}

TEST_F(PatchPlan, LeavingDeferralAndSupersession) {
  Rows rows{node("ab-1", R"("deferred_at":"t","deferred_reason":"r")"),
            node("ab-2", R"("superseded_by":"ab-3")"), node("ab-3", R"("supersedes":["ab-2"])"),
            node("ab-4", R"("deferred_at":"t","completed_at":null,"sessions":[{"phase":"execute","harness":"codex","session_id":"s","started_at":"2025-01-01T00:00:00Z"}])")};
  // Not in that status: nothing changes, not even the sets.
  auto idle = run(rows, req("ab-1", {{"title", "new"}}, std::nullopt, "superseded"));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->changes.empty());
  EXPECT_EQ(refusal(rows, req("ab-1", {}, std::nullopt, "done")),
            "refused: ab-1 --leave must be deferred or superseded, got 'done'");

  auto left = run(rows, req("ab-1", {{"title", "back"}}, std::nullopt, "deferred"));
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(status_of(*left, "ab-1"), "idea");
  EXPECT_EQ(left->changes.size(), 3u);  // deferred_at, deferred_reason, title

  auto unsuperseded = run(rows, req("ab-2", {}, std::nullopt, "superseded"));
  ASSERT_TRUE(unsuperseded) << unsuperseded.error().message;
  EXPECT_EQ(status_of(*unsuperseded, "ab-2"), "idea");
  // Supersession is stored on both nodes, so leaving it also edits the other one: ab-2 is taken
  // out of the supersedes list of ab-3. The emptied list stays an array and does not become null.
  EXPECT_EQ(unsuperseded->changes.back(), (Change{"ab-3", "supersedes", Json::array({"ab-2"}), Json::array()}));

  // Leaving the deferral lands on a status another fact holds, which is fine unless it is done or superseded.
  auto active = run(rows, req("ab-4", {}, std::nullopt, "deferred"));
  ASSERT_TRUE(active) << active.error().message;
  // The execute session on ab-4 was hidden by the deferral and decides the status once that is
  // gone. The null completed_at counts as not completed.
  EXPECT_EQ(status_of(*active, "ab-4"), "in_progress");

  Rows done{node("ab-5", R"("deferred_at":"t","superseded_by":"ab-6")")};
  // Superseded derives first, so the node is not deferred and leaving deferral changes nothing.
  auto none = run(done, req("ab-5", {}, std::nullopt, "deferred"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->changes.empty());
}

TEST_F(PatchPlan, ALeaveThatLandsOnDoneIsRefused) {
  // A deferred epic whose children are all done rolls up to done once the deferral goes.
  Rows rows{node("ab-1", R"("type":"epic","deferred_at":"t","deferred_reason":"r")"),
            node("ab-2", R"("parent":"ab-1","completed_at":"2025-01-01T00:00:00+00:00")")};
  // ab-1 has no completed_at of its own; done comes from its only child. With no field on the node
  // to clear, the message reports what the derivation reads.
  EXPECT_EQ(refusal(rows, req("ab-1", {}, std::nullopt, "deferred")),
            "refused: ab-1 --leave deferred leaves the node done: the derivation still reads done");
  // With its own completion stamped, the holding fact is named instead.
  Rows stamped{node("ab-3", R"("superseded_by":"ab-9")")};
  // ab-9 is not among the rows, so there is no supersedes list to update, and the leave still goes
  // through.
  auto p = run(stamped, req("ab-3", {}, std::nullopt, "superseded"));
  ASSERT_TRUE(p);
  EXPECT_EQ(status_of(*p, "ab-3"), "idea");
}

TEST_F(PatchPlan, SetOnlyPlansKeepWhateverStatusDerives) {
  Rows rows{node("ab-1", R"("plan_path":"design.md","pr_number":3)")};
  auto p = run(rows, req("ab-1", {{"title", "t ab-1"}}, std::nullopt, std::nullopt));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->changes.empty());  // the title it already has
  // pr_number decides over the design rung, and a request without a status move neither checks nor
  // changes that.
  EXPECT_EQ(p->status_before, "in_review");
  // The reference matches in another case, but the plan reports the id as the row spells it.
  auto q = run(rows, req("AB-1", {{"title", "null"}, {"rank", "2.5"}}, std::nullopt, std::nullopt));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->node, "ab-1");
  // A field the row never had is reported with null as its old value, and rank is recorded as the
  // number 2.5, not as the text given in the request.
  EXPECT_EQ(q->changes, (std::vector<Change>{{"ab-1", "title", "t ab-1", nullptr}, {"ab-1", "rank", nullptr, 2.5}}));
}

}  // namespace
}  // namespace jiv::backlog::patch

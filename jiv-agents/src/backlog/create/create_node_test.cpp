/*
 * Exercises filing a backlog node end to end: arguments go into create_node, and the results are
 * read back from a real store, tombstone file and standard error. The Filing fixture gives each
 * test its own working directory and an environment with no session identity; tests then seed
 * rows, file, and compare the stored row or the exact refusal. Because a refused filing returns no
 * id, several tests recover it by comparing the tombstones before and after the call. FilingSeams
 * callbacks let a rival write at the two delicate points, just before and just after the write.
 * The Vote fixture builds on Filing to test the creation vote by what it prints and what it leaves
 * in the node's encounters.
 */
#include "backlog/create/create_node.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backlog/create/origin_stamp.h"
#include "backlog/node_ids/node_ids.h"
#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/env/variables.h"
#include "registry/state/update.h"

namespace jiv::backlog::create_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using graph_store::Rows;
using Env = std::map<std::string, std::optional<std::string>>;

// The parse result is dereferenced unchecked, so the text must be valid JSON; it is meant for
// literals in the tests.
Json J(const char* text) { return *json_text::parse(text); }

// No identity of the test runner's own, no tracker backend, and the process in a
// directory of the test tree that no repository holds.
struct Filing : ::testing::Test {
  fs::path work = testing::tree() / "work";
  // Captured when the fixture is constructed, before SetUp moves the process, so TearDown has the
  // original directory to return to.
  fs::path old = fs::current_path();
  // Held by pointer because the scope can only be built in SetUp, once the map of variables is
  // filled; it lasts until the fixture is destroyed.
  std::unique_ptr<testing::EnvScope> env;

  void SetUp() override {
    // The directory has to exist before the process can move into it.
    fs::create_directories(work);
    fs::current_path(work);
    Env e;
    for (const char* v :
         {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
          "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF",
          "CLAUDECODE", "CODEX_HOME", "JIV_AGENT_HARNESS", "JIV_AGENT_SESSION", "JIV_TRACKER_BACKEND"})
      e[v] = std::nullopt;
    env = std::make_unique<testing::EnvScope>(e);
  }
  // The working directory belongs to the whole process: without this, the next test's `old` would
  // be this test's directory.
  void TearDown() override { fs::current_path(old); }

  // The smallest arguments that file successfully. Difficulty has a default here because a filing
  // without one is refused with code 2.
  static AddArgs args(std::string title, std::string difficulty = "low") {
    AddArgs a;
    a.title = std::move(title);
    a.difficulty = std::move(difficulty);
    return a;
  }

  // Appends rows to whatever the store already holds, so a test or a rival may call it repeatedly.
  // Defaults are applied first, which lets the literals name only the members a test cares about.
  // A failed write ends this helper but not the test that called it.
  static void seed(const char* array_text) {
    Rows fresh;
    for (auto& r : J(array_text)) fresh.push_back(r);
    graph_store::apply_defaults(fresh, false);
    graph_store::MutationStep step = [&](Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& r : fresh) rows.push_back(r);
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    ASSERT_TRUE(out) << out.error().message();
  }

  // A failed read is recorded as a test failure and yields an empty list, so callers can go on
  // without checking.
  static Rows stored() {
    auto r = graph_store::read_rows(settings::graph_path());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Rows{};
  }

  // Reads the whole store anew on each call, so the answer reflects the moment of the call; an
  // absent id gives nullopt.
  static std::optional<Json> row(const std::string& id) {
    for (auto& r : stored())
      if (r.value("id", "") == id) return r;
    return std::nullopt;
  }

  // Minting leaves a tombstone even when the filing is later refused, so the difference between
  // two of these sets names an id that create_node did not return.
  static std::set<std::string> tombstones() {
    return node_ids::load_id_tombstones_in(*settings::state_dir());
  }
};

// What one call printed on standard error.
struct Stderr {
  std::string text;
  // Runs `f` with descriptor 2 pointing at a file, so output is caught whichever way it is written
  // to that descriptor. `f` must return a value, since the result is stored and handed back.
  template <class F>
  auto operator()(F&& f) {
    // Pushes out anything buffered earlier while descriptor 2 still points at the real standard
    // error; otherwise it would land in the captured text.
    std::fflush(stderr);
    const fs::path file = testing::tree() / "stderr.txt";
    const int saved = ::dup(2);
    std::FILE* to = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(to), 2);
    auto out = f();
    // Text still in the stream's buffer must reach the file before the descriptor is switched
    // back.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(to);
    text = testing::read_file(file);
    return out;
  }
};

// Covers node_record alone, with no store involved: the members, their order, and what unset
// inputs become. Unset optionals are stored as null and empty lists as empty arrays, so no member
// is ever left out.
TEST(FilingRecord, FortySevenMembersInOrder) {
  RecordInputs in;
  in.id = "ab-12345678";
  in.title = "T";
  in.type = "bug";
  in.cwd = "/w";
  in.priority = "p1";
  in.difficulty = "high";
  in.domain = "code";
  in.now = "2026-01-02T03:04:05.5+00:00";
  in.source_kind = "organic";
  in.request_origin = "unknown";
  in.tags = {"a"};
  in.source_team = "L2 ops";
  Json r = node_record(in);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "id",          "parent",          "tags",         "title",           "type",
      "project",     "cwd",             "status",       "priority",        "blocks_everything",
      "difficulty",  "difficulty_history", "domain",    "blocked_by",      "session_id",
      "locked_at",   "completed_at",    "has_brief",    "roadmap_id",      "vision_path",
      "details",     "size",            "batch",        "cost_usd",        "cost_sessions",
      "plan_path",   "pr_number",       "pr_url",       "merge_status",    "created_at",
      "source",      "source_kind",     "source_project", "source_inbox_msg", "artifact_url",
      "completion_note", "source_session_id", "source_harness", "source_model", "source_effort",
      "source_parent_session", "source_team", "source_cwd", "source_node_id", "source_plan_path",
      "request_origin", "origin_evidence"};
  // Comparing vectors checks order as well as presence; a member added to the record has to be
  // added to `want` at the same position.
  EXPECT_EQ(keys, want);
  // The history starts with one entry made from the same difficulty and `now` that fill the row's
  // own members.
  EXPECT_EQ(r["difficulty_history"], J(R"([{"value":"high","source":"filed","ts":"2026-01-02T03:04:05.5+00:00"}])"));
  // This is the status the record is built with; the store derives its own on writing, as the
  // filed-row test shows with `blocked`.
  EXPECT_EQ(r["status"], "idea");
  EXPECT_EQ(r["created_at"], in.now);
  EXPECT_EQ(r["source_team"], "L2 ops");
  EXPECT_TRUE(r["parent"].is_null());
  EXPECT_EQ(r["cost_sessions"], Json::array());
  EXPECT_EQ(r["blocked_by"], Json::array());
}

TEST_F(Filing, ChecksInTheirOrderBeforeAnythingIsRead) {
  const std::string hint =
      "Intrinsic work difficulty: expected duration, edge cases, unknowns, and a senior tech lead's estimate. Do not "
      "use current capacity or model quality.";
  // `edit` damages arguments that would otherwise file, and `want` is the exact message and exit
  // code.
  struct Case {
    std::function<void(AddArgs&)> edit;
    Refusal want;
  };
  const std::vector<Case> cases = {
      // Each case also breaks every later check: only the first is reported.
      {[](AddArgs& a) {
         a.priority = "P1";
         a.difficulty.reset();
       },
       {"Error: invalid priority 'P1'. Must be: p0, p1, p2, p3", 1}},
      {[](AddArgs& a) { a.priority = " p1"; }, {"Error: invalid priority ' p1'. Must be: p0, p1, p2, p3", 1}},
      {[](AddArgs& a) {
         // p0 is itself a valid priority, but it is refused unless blocks_everything is set too;
         // the filed-row test shows the accepted pair.
         a.priority = "p0";
         a.difficulty.reset();
       },
       {"Error: p0 blocks everything else, usually a bug. Use --blocks-everything only when a broken service or "
        "fleet-wide resource leak blocks all downstream work. If it does, say so with --blocks-everything; otherwise "
        "file it p1.",
        2}},
      {[](AddArgs& a) {
         a.difficulty.reset();
         a.type = "task";
         a.source_kind = "x";
       },
       {"Error: non-interactive filing requires --difficulty (low, medium, high). " + hint, 2}},
      {[](AddArgs& a) {
         // The message quotes the value as given, blanks and capital included, although accepted
         // values are trimmed and lower-cased.
         a.difficulty = " Hard ";
         a.type = "task";
       },
       {"Error: invalid difficulty ' Hard '; must be one of: low, medium, high. " + hint, 2}},
      {[](AddArgs& a) {
         // Types are matched exactly: unlike difficulty, a capital letter is enough for a refusal.
         a.type = "Bug";
         a.source_kind = "x";
       },
       {"Error: invalid type 'Bug'. Must be one of: bug, epic, feature, roadmap", 1}},
      {[](AddArgs& a) {
         a.source_kind = "inbox";
         a.details = "d";
         a.description = "e";
       },
       {"Error: invalid --source-kind 'inbox'. Must be one of: from_inbox, from_observation, from_supervisor, "
        "operator_request, organic",
        1}},
      {[](AddArgs& a) {
         a.details = "d";
         a.description = "e";
         a.tags = {"a b"};
       },
       {"Error: pass --details or --description, not both", 1}},
      {[](AddArgs& a) {
         // The first tag is good, so the refusal must name the second. The source kind here passes
         // its own check and would fail only at the origin stamp, which shows that tags are
         // checked before the stamp.
         a.tags = {"ok", "a b"};
         a.source_kind = "operator_request";
       },
       {"Error: invalid tag 'a b': tags must be lowercase-kebab [a-z0-9-] (letters, digits, hyphens)", 1}},
      {[](AddArgs& a) { a.tags = {""}; },
       {"Error: invalid tag '': tags must be lowercase-kebab [a-z0-9-] (letters, digits, hyphens)", 1}},
  };
  for (const auto& c : cases) {
    // Fresh arguments for each case, so one edit cannot leak into the next.
    AddArgs a = args("T");
    c.edit(a);
    auto got = create_node(a);
    ASSERT_FALSE(got) << c.want.message;
    EXPECT_EQ(got.error(), c.want);
  }
  // An operator request this session cannot show a pending operator turn for is refused with the stamp's reason.
  AddArgs op = args("T");
  op.source_kind = "operator_request";
  auto got = create_node(op);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 1);
  // The expected text comes from the stamp function itself, so its wording can change without
  // touching this test; the next check pins only the opening.
  EXPECT_EQ(got.error().message, "Error: " + stamp_request_origin("operator_request", std::nullopt).refused.value());
  EXPECT_EQ(got.error().message.rfind("Error: refused: --source-kind operator_request", 0), 0) << got.error().message;
  {
    testing::EnvScope linear("JIV_TRACKER_BACKEND", std::string("linear"));
    auto tracked = create_node(args("T"));
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error(),
              (Refusal{"jiv backlog add: this verb owns graph state; under the linear tracker backend it is refused. "
                       "Track the item in the tracker by its id.",
                       1}));
  }
  // Nothing was read or written: no store, no tombstone.
  EXPECT_FALSE(fs::exists(settings::graph_path().parent_path() / "graph.db"));
  // Minting writes a tombstone, so the missing file shows that none of the refusals above got as
  // far as an id.
  EXPECT_FALSE(fs::exists(*settings::state_dir() / node_ids::kTombstones));
  // Blanks are the graph backend.
  testing::EnvScope blank("JIV_TRACKER_BACKEND", std::string("  "));
  EXPECT_TRUE(create_node(args("T")));
}

// Files one node with nearly every argument set and compares the row as stored, so both the
// normalising of the arguments and the store's own derivations are covered.
TEST_F(Filing, TheFiledRowAsStored) {
  seed(R"([{"id":"ab-0000aaaa","title":"Other"}])");
  AddArgs a = args("Build the probe", " High ");
  a.priority = "p0";
  a.blocks_everything = true;
  a.type = "bug";
  // Tags are trimmed, lower-cased and then stripped of duplicates in first-seen order: " Foo-1 "
  // becomes foo-1, the second foo-1 is dropped, and bar follows.
  a.tags = {" Foo-1 ", "foo-1", "bar"};
  // Split at commas, trimmed, and emptied of blank pieces: the four commas' worth of text leaves
  // just ab-0000aaaa and ab-gone.
  a.blocked_by = " ab-0000aaaa, ,ab-gone ,";
  a.project = "alpha";
  // A relative directory is resolved against the process's own, so the row stores the absolute
  // path under `work`.
  a.cwd = "sub/dir";
  // There is no separate description member: the text is stored as `details`, which is why giving
  // both arguments is refused.
  a.description = "the details";
  a.domain = "ops";
  a.source_kind = "from_observation";
  a.origin_evidence = "  mail:42  ";
  a.roadmap_id = "r1";
  a.size = "M";
  auto born = create_node(a);
  ASSERT_TRUE(born) << born.error().message;
  EXPECT_FALSE(born->existing);
  auto r = row(born->id);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["title"], "Build the probe");
  EXPECT_EQ((*r)["difficulty"], "high");
  EXPECT_EQ((*r)["priority"], "p0");
  EXPECT_EQ((*r)["blocks_everything"], true);
  EXPECT_EQ((*r)["type"], "bug");
  EXPECT_EQ((*r)["tags"], J(R"(["foo-1","bar"])"));
  // The pieces are kept, trimmed, without checking that they exist.
  EXPECT_EQ((*r)["blocked_by"], J(R"(["ab-0000aaaa","ab-gone"])"));
  EXPECT_EQ((*r)["project"], "alpha");
  EXPECT_EQ((*r)["cwd"], (work / "sub/dir").string());
  EXPECT_EQ((*r)["details"], "the details");
  EXPECT_EQ((*r)["domain"], "ops");
  EXPECT_EQ((*r)["source_kind"], "from_observation");
  // The stamp gets the same untrimmed evidence as the filing; the row must carry the origin it
  // answers, and the evidence without its blanks.
  const OriginStamp stamp = stamp_request_origin("from_observation", std::string("  mail:42  "));
  EXPECT_EQ((*r)["request_origin"], stamp.origin);
  EXPECT_EQ((*r)["origin_evidence"], "mail:42");
  EXPECT_EQ((*r)["roadmap_id"], "r1");
  EXPECT_EQ((*r)["size"], "M");
  // Both times come from the one `now` of the record, so they must be equal to the last digit.
  EXPECT_EQ((*r)["difficulty_history"][0]["ts"], (*r)["created_at"]);
  // The store derived the status: blockers make it blocked.
  EXPECT_EQ((*r)["status"], "blocked");
  EXPECT_EQ(born->id.rfind("ab-", 0), 0u);
  EXPECT_TRUE(tombstones().count(born->id));
}

TEST_F(Filing, TheFilingSessionsRowFillsTheSourceMembers) {
  const std::string sid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  testing::EnvScope harness("CLAUDE_CODE_SESSION_ID", sid);
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    // Two rows with different models, the wrong one first: the filing has to pick its row by
    // session id, and taking the first would store haiku.
    for (const char* other : {"other-session", sid.c_str()}) {
      state::RegistryEntry e;
      e.name = std::string("agent-") + (other == sid ? "me" : "other");
      e.cwd = work.string();
      e.harness = "claude";
      e.harness_session_id = other;
      e.model = other == sid ? "opus" : "haiku";
      e.effort = "high";
      e.spawned_by_session = "parent-session";
      // Level and scope are joined into one team label: 2 and "ops" are stored as "L2 ops" in
      // source_team.
      e.role_level = 2;
      e.role_scope = "ops";
      reg.agents.push_back(e);
    }
  });
  ASSERT_TRUE(done);
  auto born = create_node(args("Sourced"));
  ASSERT_TRUE(born) << born.error().message;
  auto r = row(born->id);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source_session_id"], sid);
  EXPECT_EQ((*r)["source_harness"], "claude");
  EXPECT_EQ((*r)["source_model"], "opus");
  EXPECT_EQ((*r)["source_effort"], "high");
  EXPECT_EQ((*r)["source_parent_session"], "parent-session");
  EXPECT_EQ((*r)["source_team"], "L2 ops");
  EXPECT_EQ((*r)["source_cwd"], work.string());
}

// Peers may be named by slug or by id, and each named peer gets a link back to the new node. One
// reference that names nothing refuses the whole filing.
TEST_F(Filing, RelatedPeersResolveInOrderAndLinkBothWays) {
  seed(R"([{"id":"ab-1111aaaa","title":"One","slug":"one"},{"id":"ab-2222bbbb","title":"Two"},
           {"id":"ab-3333cccc","title":"Three"}])");
  AddArgs a = args("Linked");
  // Each value may itself be a comma list. The first gives ab-1111aaaa (through its slug) and
  // ab-2222bbbb, the second adds ab-3333cccc, and the stored list keeps that order.
  a.related = {"one, ab-2222bbbb", "ab-3333cccc"};
  auto born = create_node(a);
  ASSERT_TRUE(born) << born.error().message;
  EXPECT_EQ((*row(born->id))["related"], J(R"(["ab-1111aaaa","ab-2222bbbb","ab-3333cccc"])"));
  for (const char* peer : {"ab-1111aaaa", "ab-2222bbbb", "ab-3333cccc"})
    EXPECT_EQ((*row(peer))["related"], Json::array({born->id})) << peer;

  // A reference that names no node refuses the filing, and nothing is written.
  const std::size_t before = stored().size();
  AddArgs bad = args("Unlinked");
  // The first reference resolves and the second does not, so a filing that wrote links as it went
  // would be caught by the row count below.
  bad.related = {"ab-1111aaaa", "nope"};
  auto refused_related = create_node(bad);
  ASSERT_FALSE(refused_related);
  EXPECT_EQ(refused_related.error(), (Refusal{"Error: --related 'nope' does not resolve to a node", 1}));
  AddArgs src = args("Unsourced");
  src.source_node = "ab-9999";
  auto refused_source = create_node(src);
  ASSERT_FALSE(refused_source);
  EXPECT_EQ(refused_source.error(), (Refusal{"Error: --source-node 'ab-9999' does not resolve to a node", 1}));
  // One count covers both refusals above: neither may leave a row behind.
  EXPECT_EQ(stored().size(), before);
}

TEST_F(Filing, ASourceNodeIsRecordedAndAnnounced) {
  seed(R"([{"id":"ab-1111aaaa","title":"Origin","slug":"origin"}])");
  AddArgs a = args("Follow-up");
  // Given as a slug, but the row and the printed line both carry the id it resolves to.
  a.source_node = "origin";
  Stderr err;
  auto born = err([&] { return create_node(a); });
  ASSERT_TRUE(born) << born.error().message;
  EXPECT_EQ((*row(born->id))["source_node_id"], "ab-1111aaaa");
  EXPECT_NE(err.text.find("origin: ab-1111aaaa\n"), std::string::npos) << err.text;

  // A node named only by the ambient variable and absent from the graph is dropped and said so.
  testing::EnvScope node("JIV_NODE", std::string("ab-0dead000"));
  // An explicit source node that does not resolve refuses the filing, as the previous test shows;
  // the ambient one only costs the node its origin.
  Stderr dropped;
  auto plain = dropped([&] { return create_node(args("Plain")); });
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*row(plain->id))["source_node_id"].is_null());
  EXPECT_NE(dropped.text.find("origin: dropped 'ab-0dead000' (not in graph); filed with no origin\n"),
            std::string::npos)
      << dropped.text;
}

// Covers the parent states that refuse a child, and how deep epics may nest. The seeds set the
// dates and links that stand for each state rather than a status.
TEST_F(Filing, ParentRefusals) {
  seed(R"([{"id":"ab-d0000001","title":"Closed","completed_at":"2026-01-01T00:00:00+00:00"},
           {"id":"ab-d0000002","title":"Deferred","deferred_at":"2026-01-01T00:00:00+00:00"},
           {"id":"ab-d0000003","title":"Gone","superseded_by":"ab-d0000004"},
           {"id":"ab-d0000004","title":"Live"},
           {"id":"ab-e0000001","title":"Mission","type":"epic"},
           {"id":"ab-e0000002","title":"Epic","type":"epic","parent":"ab-e0000001"}])");
  struct Case {
    std::string parent, type;
    // Unset means that the filing must succeed.
    std::optional<std::string> refusal;  // with {} for the new id
  };
  // The depth rule depends on both ends. ab-e0000002 already sits under ab-e0000001, so an epic
  // beneath it would be a third level and is refused, while a feature there is a leaf and is
  // accepted. The same epic directly under ab-e0000001 is fine.
  const std::vector<Case> cases = {
      {"ab-d0000001", "feature",
       "Error: --parent ab-d0000001 is done; the next reconcile re-parents children of closed nodes, so the edge would "
       "not survive. File under a live parent, or without --parent."},
      {"ab-d0000002", "feature",
       "Error: --parent ab-d0000002 is deferred; the next reconcile re-parents children of closed nodes, so the edge "
       "would not survive. File under a live parent, or without --parent."},
      {"ab-d0000003", "feature",
       "Error: --parent ab-d0000003 is superseded; the next reconcile re-parents children of closed nodes, so the "
       "edge would not survive. File under a live parent, or without --parent."},
      {"ab-e0000002", "epic",
       "Error: parenting epic {} under ab-e0000002 exceeds the 2-level cap (mission -> epic -> leaf); an epic nests "
       "only under a mission"},
      {"ab-e0000001", "epic", std::nullopt},
      {"ab-e0000002", "feature", std::nullopt},
      {"ab-d0000004", "feature", std::nullopt},
      // A parent that names no node is stored as given.
      {"ab-nothere", "feature", std::nullopt},
  };
  for (const auto& c : cases) {
    AddArgs a = args("Child of " + c.parent);
    a.parent = c.parent;
    a.type = c.type;
    // The parent is checked after the id is minted, so a refused filing still adds one tombstone;
    // this snapshot lets the loop below find it.
    const auto before = tombstones();
    auto born = create_node(a);
    if (!c.refusal) {
      ASSERT_TRUE(born) << c.parent << ": " << born.error().message;
      EXPECT_EQ((*row(born->id))["parent"], c.parent);
      continue;
    }
    ASSERT_FALSE(born) << c.parent;
    std::string minted;
    for (const auto& t : tombstones())
      if (!before.count(t)) minted = t;
    std::string want = *c.refusal;
    // Only the epic refusal names the new node; the other messages hold no placeholder and stay as
    // they are.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, minted);
    EXPECT_EQ(born.error(), (Refusal{want, 1})) << c.parent;
  }
  // Only the exact lower-case words refuse.
  auto rows = stored();
  // Added to the copy in memory only and checked directly, since the store derives status itself.
  // The capital D keeps it from matching `done`.
  rows.push_back(J(R"({"id":"ab-c0000001","status":"Done"})"));
  EXPECT_FALSE(birth_parent_refusal(rows, J(R"({"id":"ab-n","type":"feature"})"), "ab-c0000001"));
}

// Shared by all rivals so that their ids never repeat within the process: the first row is
// ab-a0000001, the next ab-a0000002.
unsigned rival_rows = 0;

// A rival that writes between every read and write of the first `n` attempts.
struct Rival {
  // How many attempts lose. With 4, attempts 0 to 3 conflict and attempt 4 lands.
  int conflicts;
  std::vector<std::string> minted;  // the id each attempt minted, in order
  // Must start out holding the tombstones that exist before the filing, or old ids would be
  // counted as minted by it.
  std::set<std::string> seen;
  // The callback keeps a pointer to this object, so the Rival has to outlive the filing that uses
  // the seams.
  FilingSeams seams() {
    FilingSeams s;
    // Shortens the default wait of 100 ms, which the five attempts would otherwise spend between
    // them.
    s.retry_wait = std::chrono::milliseconds(1);
    // By this point the attempt has read the rows and minted its id but not written, so a new
    // tombstone is this attempt's id, and a row seeded now makes the version it read out of date.
    s.before_write = [this](int attempt) {
      for (const auto& t : node_ids::load_id_tombstones_in(*settings::state_dir()))
        if (seen.insert(t).second) minted.push_back(t);
      if (attempt < conflicts) {
        // The doubled braces are literal braces to fmt; only the id's number is filled in.
        const std::string row = fmt::format(R"([{{"id":"ab-{:08x}","title":"Rival write"}}])", 0xa0000000u + ++rival_rows);
        Filing::seed(row.c_str());
      }
    };
    return s;
  }
};

TEST_F(Filing, AVersionConflictStartsOverWithANewIdFiveAttemptsInAll) {
  seed(R"([{"id":"ab-0000aaaa","title":"Existing"}])");
  Rival four{4, {}, {"ab-0000aaaa"}};
  auto born = create_node(args("Wins on the fifth"), no_existing_row, four.seams());
  ASSERT_TRUE(born) << born.error().message;
  ASSERT_EQ(four.minted.size(), 5u);
  EXPECT_EQ(std::set<std::string>(four.minted.begin(), four.minted.end()).size(), 5u);
  EXPECT_EQ(born->id, four.minted.back());
  // Each lost attempt leaves a tombstone but no row.
  for (std::size_t i = 0; i + 1 < four.minted.size(); ++i) EXPECT_FALSE(row(four.minted[i])) << four.minted[i];
  EXPECT_TRUE(row(born->id));

  const std::size_t before = stored().size();
  // Starts from the current tombstones, so the ids of the first filing are not counted among the
  // five expected here.
  Rival five{5, {}, tombstones()};
  auto lost = create_node(args("Never lands"), no_existing_row, five.seams());
  ASSERT_FALSE(lost);
  // The fifth conflict is final: the version error is handed to the caller and no sixth id is
  // minted.
  EXPECT_EQ(lost.error(),
            (Refusal{"graph write failed: version conflict: the graph changed since the caller's snapshot", 1}));
  EXPECT_EQ(five.minted.size(), 5u);
  // Only the rival's five rows landed; every minted id stays tombstoned.
  EXPECT_EQ(stored().size(), before + 5);
  for (const auto& id : five.minted) {
    EXPECT_FALSE(row(id)) << id;
    EXPECT_TRUE(tombstones().count(id)) << id;
  }
}

// The lookup gets the rows before anything is minted, so a match returns that row and leaves both
// store and tombstones untouched.
TEST_F(Filing, AnExistingRowStopsTheFilingBeforeMinting) {
  seed(R"([{"id":"ab-f0110001","title":"Follow-up"}])");
  auto born = create_node(args("Follow-up again"), [](const std::vector<Json>& rows) -> std::optional<Json> {
    for (const auto& r : rows)
      if (r.value("id", "") == "ab-f0110001") return r;
    return std::nullopt;
  });
  ASSERT_TRUE(born);
  EXPECT_EQ(born->id, "ab-f0110001");
  ASSERT_TRUE(born->existing);
  EXPECT_EQ((*born->existing)["title"], "Follow-up");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(tombstones().empty());
  // A row without a text id names the empty id.
  auto bare = create_node(args("T"), [](const std::vector<Json>&) { return std::optional<Json>(J(R"({"id":7})")); });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, "");
}

// Two ways the final read-back can fail, with different messages: the row is known to be absent,
// or the store cannot say. Only the first claims that the write did not land.
TEST_F(Filing, ReadBackRefusals) {
  seed(R"([{"id":"ab-0000aaaa","title":"Existing"}])");
  // A rival removes the node between the write and the read-back.
  FilingSeams removed;
  removed.after_write = [](const std::string& id) {
    graph_store::MutationStep step = [&](Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      std::erase_if(rows, [&](const Json& r) { return r.value("id", "") == id; });
      return graph_store::StepAnswer::write;
    };
    ASSERT_TRUE(graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step));
  };
  const auto before = tombstones();
  auto gone = create_node(args("Vanishes"), no_existing_row, removed);
  ASSERT_FALSE(gone);
  std::string id;
  for (const auto& t : tombstones())
    if (!before.count(t)) id = t;
  EXPECT_EQ(gone.error(),
            (Refusal{"Error: filed " + id + " but it does not read back from the store; the write did not land", 1}));

  // The store cannot be read once the write landed: the node stays where it was written.
  const fs::path db = settings::graph_path().parent_path() / "graph.db";
  const fs::path aside = testing::tree() / "graph.db.aside";
  FilingSeams unreadable;
  // Moves the database away and puts a directory in its place, which cannot be opened as a
  // database, so the read fails instead of finding an empty store.
  unreadable.after_write = [&](const std::string&) {
    fs::rename(db, aside);
    fs::create_directories(db);
  };
  // Taken after the first refusal, so that filing's tombstone is not mistaken for the one minted
  // next.
  const auto before2 = tombstones();
  auto unconfirmed = create_node(args("Unconfirmed"), no_existing_row, unreadable);
  ASSERT_FALSE(unconfirmed);
  for (const auto& t : tombstones())
    if (!before2.count(t)) id = t;
  EXPECT_EQ(unconfirmed.error(),
            (Refusal{"Error: filed " + id +
                         " but the read-back could not confirm it (store read failed); verify before re-filing",
                     1}));
  // The directory has to go first: a file cannot be renamed over a directory.
  fs::remove_all(db);
  fs::rename(aside, db);
  // The filing was reported as failed, yet its row is there. This is why the message asks to
  // verify before filing again.
  EXPECT_TRUE(row(id));
}

TEST_F(Filing, AfterTheWriteTheWarningsComeOnStandardError) {
  seed(R"([{"id":"ab-0000aaaa","title":"Flaky probe retries forever","pr_number":12}])");
  AddArgs a = args("Flaky probe retries forever again");
  // Evidence is what asks for a creation vote; with no session in the environment the vote is
  // skipped with a warning and the filing still succeeds.
  a.evidence = "saw it twice";
  Stderr err;
  auto born = err([&] { return create_node(a); });
  ASSERT_TRUE(born) << born.error().message;
  // Comparing the whole text fixes the order, vote warning before similar nodes, and proves that
  // nothing else is printed. The seeded pr_number shows up both as PR#12 and as the in_review
  // status.
  EXPECT_EQ(err.text, "warning: creation vote skipped for " + born->id +
                          ": no provable session identity\n"
                          "dedup: 1 similar existing node(s) for " +
                          born->id +
                          ":\n"
                          "  ab-0000aaaa  in_review 0.90  PR#12  \"Flaky probe retries forever\"\n"
                          "consolidate: `jiv backlog supersede` / `jiv backlog update` the existing node\n");
}

// ---- the creation vote ----

std::vector<std::pair<std::string, std::string>>& switch_uses() {
  static std::vector<std::pair<std::string, std::string>> uses;
  return uses;
}

void record_switch(const env::Variable& row, std::string_view value, bool honoured) {
  switch_uses().emplace_back(std::string(row.name), std::string(value) + (honoured ? "" : " refused"));
}

struct Vote : Filing {
  // Null when the node does not exist, which is distinct from a node with an empty list.
  static Json encounters(const std::string& id) {
    auto r = row(id);
    return r ? (*r)["encounters"] : Json(nullptr);
  }
  // The id is fixed, so one call per test. The title is pasted into the JSON as is and must need
  // no escaping.
  static std::string filed(const char* title = "Voted") {
    seed((std::string(R"([{"id":"ab-0000aaaa","title":")") + title + R"(","type":"feature"}])").c_str());
    return "ab-0000aaaa";
  }
  // Returns what the vote printed. An empty string means it was recorded, since a skipped vote
  // always prints its one warning line.
  std::string vote(const std::string& id, const std::string& evidence, const std::function<void()>& before = nullptr) {
    Stderr err;
    err([&] {
      append_creation_vote(settings::graph_path(), id, evidence, before);
      return 0;
    });
    return err.text;
  }
};

// No session is set here, yet the first warning is about the evidence: blank evidence is checked
// before identity. The second vote has real evidence and so reaches the identity check.
TEST_F(Vote, BlankEvidenceOrNoIdentityIsAWarningAndTheFilingStands) {
  AddArgs a = args("Polled");
  a.evidence = " \t ";
  Stderr err;
  auto born = err([&] { return create_node(a); });
  ASSERT_TRUE(born) << born.error().message;
  EXPECT_NE(err.text.find("warning: creation vote skipped for " + born->id +
                          ": an encounter with no evidence is a poll\n"),
            std::string::npos)
      << err.text;
  EXPECT_TRUE(row(born->id));
  EXPECT_EQ(vote(born->id, "seen in the logs"),
            "warning: creation vote skipped for " + born->id + ": no provable session identity\n");
  EXPECT_TRUE(encounters(born->id).empty());
}

TEST_F(Vote, TheRecordAndItsClaudeOnlyMembers) {
  const std::string id = filed();
  struct Case {
    std::string harness_var, session;
    Env env;
    std::string jiv_id;
    std::optional<std::string> effort, model;
  };
  // Effort and model are kept for Claude sessions only, and the model only when ANTHROPIC_BASE_URL
  // is set. So the first case drops m1, the second stores m2 trimmed and omits its blank effort,
  // and the codex case stores neither although all three variables are set.
  const std::vector<Case> cases = {
      {"CLAUDE_CODE_SESSION_ID", "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
       {{"CLAUDE_EFFORT", " high "}, {"ANTHROPIC_BASE_URL", std::nullopt}, {"ANTHROPIC_MODEL", "m1"}},
       "3f2504e0", "high", std::nullopt},
      {"CLAUDE_CODE_SESSION_ID", "abc",
       {{"CLAUDE_EFFORT", " "}, {"ANTHROPIC_BASE_URL", "https://route"}, {"ANTHROPIC_MODEL", " m2 "}},
       "abc", std::nullopt, "m2"},
      {"CODEX_THREAD_ID", "019a-codex-thread",
       {{"CLAUDE_EFFORT", "high"}, {"ANTHROPIC_BASE_URL", "https://route"}, {"ANTHROPIC_MODEL", "m3"}},
       "019a-cod", std::nullopt, std::nullopt},
  };
  // The votes pile up on one node because each case is a different voter; the list must grow by
  // exactly one each time.
  std::size_t n = 0;
  for (const auto& c : cases) {
    Env e = c.env;
    e[c.harness_var] = c.session;
    // Ends with each pass, so one case's session variable cannot identify the voter of the next.
    testing::EnvScope scope(e);
    EXPECT_EQ(vote(id, "  seen it fail twice  "), "") << c.session;
    Json list = encounters(id);
    ASSERT_EQ(list.size(), ++n) << c.session;
    const Json& r = list.back();
    EXPECT_EQ(r["session_id"], c.session);
    EXPECT_EQ(r["voter_key"], c.session);
    EXPECT_EQ(r["voter_kind"], "agent");
    EXPECT_EQ(r["harness"], c.harness_var == "CODEX_THREAD_ID" ? "codex" : "claude");
    EXPECT_EQ(r["jiv_id"], c.jiv_id);
    EXPECT_EQ(r["evidence"], "seen it fail twice");
    // The store keeps the vote's time as the encounter's creation time.
    EXPECT_TRUE(r["created_at"].is_string()) << r.dump();
    // A member without a value must be missing altogether, not stored as null.
    EXPECT_EQ(r.contains("effort") ? std::optional<std::string>(r["effort"]) : std::nullopt, c.effort) << c.session;
    EXPECT_EQ(r.contains("model") ? std::optional<std::string>(r["model"]) : std::nullopt, c.model) << c.session;
  }
}

// A voter is matched by voter_key, or by session_id where an encounter has no key. The first
// seeded encounter has only a session_id and still blocks sess-old; the second blocks sess-new
// through its key although its session_id is x, and its missing time prints as None.
TEST_F(Vote, OneVotePerVoter) {
  seed(R"([{"id":"ab-0000aaaa","title":"Voted","type":"feature","encounters":[
             {"session_id":"sess-old","created_at":"2026-01-01T00:00:00+00:00","evidence":"e"}]},
           {"id":"ab-0000bbbb","title":"Other","type":"feature","encounters":[
             {"voter_key":"sess-new","session_id":"x","evidence":"e"}]}])");
  struct Case {
    std::string session, id, warning;
  };
  for (const Case& c : std::vector<Case>{
           {"sess-old", "ab-0000aaaa",
            "voter sess-old already recorded an encounter on ab-0000aaaa at 2026-01-01T00:00:00+00:00"},
           {"sess-new", "ab-0000bbbb", "voter sess-new already recorded an encounter on ab-0000bbbb at None"},
           {"sess-new", "ab-0000cccc", "no node resolves to 'ab-0000cccc'"},
       }) {
    testing::EnvScope scope("CLAUDE_CODE_SESSION_ID", c.session);
    EXPECT_EQ(vote(c.id, "again"), "warning: creation vote skipped for " + c.id + ": " + c.warning + "\n");
  }
  EXPECT_EQ(encounters("ab-0000aaaa").size(), 1u);
  EXPECT_EQ(encounters("ab-0000bbbb").size(), 1u);
  // A vote of the same session recorded just now names its time.
  testing::EnvScope scope("CLAUDE_CODE_SESSION_ID", "sess-third");
  EXPECT_EQ(vote("ab-0000aaaa", "first"), "");
  // Index 1 because the seeded encounter of sess-old comes first; sess-third was free to add its
  // own.
  const std::string ts = encounters("ab-0000aaaa")[1]["created_at"];
  EXPECT_EQ(vote("ab-0000aaaa", "second"), "warning: creation vote skipped for ab-0000aaaa: voter sess-third already "
                                           "recorded an encounter on ab-0000aaaa at " + ts + "\n");
}

TEST_F(Vote, ARivalWriterDropsTheVoteWithAWarning) {
  const std::string id = filed();
  testing::EnvScope scope("CLAUDE_CODE_SESSION_ID", "sess-rival");
  // The rival adds an unrelated node, so any change to the graph's version is enough to drop the
  // vote. Unlike a filing, the vote is not tried again.
  const std::string warning = vote(id, "seen", [] {
    seed(R"([{"id":"ab-0000dddd","title":"Rival","type":"feature"}])");
  });
  EXPECT_EQ(warning.rfind("warning: creation vote skipped for " + id + ": ", 0), 0u) << warning;
  EXPECT_NE(warning.find("version"), std::string::npos) << warning;
  EXPECT_TRUE(encounters(id).empty());
  EXPECT_TRUE(row("ab-0000dddd"));
}

// Uses the switch journal to see whether JIV_STYLE_ENFORCE was consulted and honoured. The two
// halves differ only in the session name and in JIV_AGENT_SELF, which marks the process as an
// agent's.
TEST_F(Vote, TheStyleSwitchIsTheOperatorsOnly) {
  const std::string id = filed();
  switch_uses().clear();
  env::set_switch_journal(&record_switch);
  {
    testing::EnvScope scope({{"CLAUDE_CODE_SESSION_ID", "sess-op"}, {"JIV_STYLE_ENFORCE", "0"}});
    EXPECT_EQ(vote(id, "seen"), "");
  }
  // One vote journals the switch exactly once, and the missing " refused" suffix shows that it was
  // honoured.
  EXPECT_EQ(switch_uses(), (std::vector<std::pair<std::string, std::string>>{{"JIV_STYLE_ENFORCE", "0"}}));
  switch_uses().clear();
  {
    // An agent's process setting the switch is not heard, and the vote is still checked and kept.
    testing::EnvScope scope({{"CLAUDE_CODE_SESSION_ID", "sess-agent"}, {"JIV_STYLE_ENFORCE", "0"}, {"JIV_AGENT_SELF", "1"}});
    EXPECT_EQ(env::operator_switch("JIV_STYLE_ENFORCE"), std::nullopt);
    vote(id, "seen");
  }
  // The hook is global to the process and has to be removed, or later tests would go on recording
  // into the list.
  env::set_switch_journal(nullptr);
  // For an agent's process nothing is journalled at all, not even a refused use.
  EXPECT_TRUE(switch_uses().empty());
}

}  // namespace
}  // namespace jiv::backlog::create_cli

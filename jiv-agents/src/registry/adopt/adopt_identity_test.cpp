/*
 * Runs adoption against a real registry, journal and set of session files inside the test's own
 * tree. The fixture moves the process into a fresh git repository and points the harness stores
 * there, and its helpers plant rows, transcripts, manifests and reap receipts. The tests then
 * follow the roads in the order the code takes them: registry, manifest, harness store. The later
 * ones call persist_manifest_identity directly and check three things together: the returned row,
 * the stored rows and the journaled events.
 */
#include "registry/adopt/adopt_identity.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/receipt/receipt.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "session/lifecycle/manifest_lookup.h"
#include "store/store_conn/store_conn.h"

namespace jiv::adopt_identity {
namespace {

namespace fs = std::filesystem;
using manifest_lookup::ManifestIdentity;

// The first two ids share their first eight digits, so a short id cannot tell them apart; only kS3
// is looked up by its short form.
constexpr const char* kS1 = "1a2b3c4d-0000-4000-8000-000000000001";
constexpr const char* kS2 = "1a2b3c4d-0000-4000-8000-000000000002";
constexpr const char* kS3 = "9f8e7d6c-0000-4000-8000-000000000003";
constexpr const char* kThread = "0199aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";

// The caller's own identity variables would leak into minted lineage and origin.
std::map<std::string, std::optional<std::string>> identity_cleared(std::optional<std::string> actor = std::nullopt) {
  std::map<std::string, std::optional<std::string>> vars;
  for (const char* v :
       {"JIV_AGENT_SELF", "JIV_AGENT_HARNESS", "JIV_AGENT_PROVIDER", "JIV_AGENT_SESSION", "JIV_AGENT_SUBSTRATE",
        "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
        "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "CLAUDECODE", "CLAUDECODE_SESSION_ID",
        "HERMES_SESSION_ID", "TARGET_SESSION_ID", "CLAUDE_CONFIG_DIR"})
    vars[v] = std::nullopt;
  // Set after the loop, since both variables are also in the cleared list and would otherwise be
  // wiped again.
  if (actor) {
    vars["JIV_HARNESS_NAME"] = "claude";
    vars["JIV_HARNESS_SESSION_ID"] = *actor;
  }
  return vars;
}

// The current directory belongs to the whole process, so the fixture saves it, moves into the work
// directory and returns in TearDown, which gtest calls even when SetUp fails an assertion.
class Adopt : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing::tree() / "work";
    fs::create_directories(work_);
    // Taken before the move and before the git assertion, so that TearDown has a directory to go
    // back to.
    old_cwd_ = fs::current_path();
    // The manifest lookup starts in the current directory and asks git for its
    // worktrees: outside the test tree it would read real checkouts.
    fs::current_path(work_);
    // The manifest is looked for in a repository's worktrees: the directory is one.
    ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", work_.string()}).exit_code, 0);
    // Transcripts, route settings and the Codex home all resolve inside the tree, so no real
    // session of the user can answer a lookup.
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_CLAUDE_PROJECTS_DIR", (testing::tree() / "claude-projects").string()},
        {"JIV_ROUTE_SETTINGS_DIR", (testing::tree() / "route-settings").string()},
        {"CODEX_HOME", (testing::tree() / "codex").string()},
        {"PWD", work_.string()}});
    ids_.emplace(identity_cleared());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path home() const { return testing::tree() / "home/.jiv/agents"; }
  fs::path registry() const { return home() / "registry.json"; }

  // Stores idle claude rows through the normal transaction. No jiv_id is set here: the transaction
  // mints it, and the registry test relies on that.
  void seed(const std::vector<std::pair<std::string, std::string>>& rows) {
    ASSERT_TRUE(state::update_registry(registry(), [&](state::Registry& r) {
      for (const auto& [name, sid] : rows) {
        state::RegistryEntry e;
        e.name = name;
        e.cwd = work_.string();
        e.harness = "claude";
        e.harness_session_id = sid;
        e.short_id = sid.substr(0, 8);
        e.status = state::AgentStatus::Idle;
        r.agents.push_back(e);
      }
    }));
  }

  // The folder "-proj" is not the one of the work directory, so the harness-store road finds these
  // transcripts only with cross_project set. The manifest road reads them by session id
  // regardless.
  void transcript(const std::string& sid, const std::string& lines) {
    testing::write_file(testing::tree() / "claude-projects" / "-proj" / (sid + ".jsonl"), lines);
  }

  void manifest(const std::string& body) { testing::write_file(work_ / ".jiv/target-state.md", body); }

  // Files a receipt as if the session's row had been reaped. Without a ledger the receipt has no
  // node to restore.
  void receipt_for(const std::string& harness, const std::string& sid, const std::string& row_name,
                   std::optional<json_text::Json> ledger = std::nullopt) {
    receipt::ReapReceipt r;
    r.row_name = row_name;
    r.harness = harness;
    r.harness_session_id = sid;
    r.cwd = work_.string();
    r.ledger = std::move(ledger);
    ASSERT_OK(receipt::write_reap_receipt(home(), r));
  }

  // Reads the journal back in the order it was written, so the last element is the newest event. A
  // journal that cannot be opened gives an empty list, the same answer as one without such events.
  std::vector<json_text::Json> events_of(const std::string& type) {
    std::vector<json_text::Json> out;
    auto c = store_conn::open_read(home() / "events.db");
    if (!c) return out;
    auto st = c->prepare("SELECT line FROM events ORDER BY seq");
    if (!st) return out;
    while (*st->step())
      if (auto v = json_text::parse(st->col_text(0)); v && (*v)["type"] == type) out.push_back(*v);
    return out;
  }

  // An unreadable registry gives an empty list, so tests that expect rows also check the count or
  // look for a session.
  std::vector<state::RegistryEntry> rows() {
    auto r = state::load_registry(registry());
    return r ? r->agents : std::vector<state::RegistryEntry>{};
  }

  // The store's revision, or -1 when it cannot be read; an unchanged number shows that nothing was
  // committed in between.
  int64_t revision() {
    auto v = registry_store::read_versioned(registry());
    return v ? v->revision : -1;
  }

  fs::path work_;
  fs::path old_cwd_;
  // Two scopes, destroyed in reverse order of declaration: the identity variables are restored
  // first, then the paths.
  std::optional<testing::EnvScope> env_;
  std::optional<testing::EnvScope> ids_;
};

TEST_F(Adopt, RegistryRoadAnswersWithoutWriting) {
  seed({{"alpha", kS1}, {"beta", kS3}});
  // Read after seeding, so that only a write made by the lookups themselves could change it.
  const int64_t before = revision();
  struct Case {
    std::string identifier;
    std::string name;
  } cases[] = {
      {kS1, "alpha"},
      {"  9f8e7d6c\n", "beta"},  // the short id, trimmed
      {"alpha", "alpha"},
  };
  for (const auto& c : cases) {
    auto out = synthesize_and_adopt(c.identifier, home(), false);
    ASSERT_TRUE(out) << c.identifier << ": " << out.error().message();
    EXPECT_EQ(out->route, "registry") << c.identifier;
    EXPECT_EQ(out->row["name"], c.name) << c.identifier;
    ASSERT_TRUE(out->jiv_id) << c.identifier;
    // The separate jiv_id must be the one in the row, not another freshly minted one.
    EXPECT_EQ(*out->jiv_id, out->row["jiv_id"].get<std::string>());
  }
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(events_of("agent_revived").empty());
}

TEST_F(Adopt, UnknownAndAmbiguousIdentifiersGoOnToTheOtherRoads) {
  // Both rows end in the same eight digits: their legacy suffix handle names both.
  seed({{"one", "aaaaaaaa-0000-4000-8000-000011112222"}, {"two", "bbbbbbbb-0000-4000-8000-000011112222"}});
  // The registry finds two rows and so gives no answer; with no manifest and no transcript either,
  // the result is "no evidence" rather than an ambiguity error.
  auto none = synthesize_and_adopt("11112222", home(), false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_evidence()) << none.error().message();
  EXPECT_EQ(none.error().message(), "no evidence");

  auto unknown = synthesize_and_adopt("deadbeef", home(), true);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().no_evidence());

  // A transcript in the harness store settles the handle the registry could not.
  transcript(kS3, R"({"type":"user","cwd":"/elsewhere","timestamp":"2026-01-01T00:00:00Z"})"
                  "\n");
  // The handle is in upper case and only eight digits long, yet it leads to the full session id
  // taken from the transcript's file name. The row's cwd comes from inside the transcript.
  auto healed = synthesize_and_adopt("9F8E7D6C", home(), true);
  ASSERT_TRUE(healed) << healed.error().message();
  EXPECT_EQ(healed->route, "harness store");
  EXPECT_EQ(healed->row["harness_session_id"], kS3);
  EXPECT_EQ(healed->row["harness"], "claude");
  EXPECT_EQ(healed->row["cwd"], "/elsewhere");
  // The outcome names a jiv_id on the registry route only.
  EXPECT_FALSE(healed->jiv_id);
  // Within the project only: the transcript lives in another project's folder.
  auto local = synthesize_and_adopt("9f8e7d6c", home(), false);
  // This also shows that the harness-store road stored no row: after the successful call above, a
  // stored one would now be found in the registry.
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().no_evidence());
}

TEST_F(Adopt, AnUnreadableRegistryFailsBeforeAnyLookup) {
  fs::create_directories(home().parent_path());
  // The home path becomes a plain file, so registry.json below it cannot be opened. That is an
  // error, unlike a registry that merely lacks the session.
  fs::remove_all(home());
  testing::write_file(home(), "a file where the agents home should be");
  // This manifest names the very session asked for, so the failure proves that a registry error
  // ends the search and is not passed over for the next road.
  manifest("claude_session_id: " + std::string(kS1) + "\n");
  auto out = synthesize_and_adopt(kS1, home(), false);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().no_evidence());
  EXPECT_FALSE(out.error().message().empty());
}

TEST_F(Adopt, ManifestRoadCompletesTheRowFromTheTranscript) {
  // An unrelated row that must survive; the adopted one is expected after it, at index 1.
  seed({{"bystander", kS3}});
  // The last line counts for the time but not for the model: its stamp 10:00:09 becomes
  // last_message_at, while its "<synthetic>" model is skipped in favour of claude-opus-4 from the
  // line before.
  transcript(kS1, R"({"type":"user","timestamp":"2026-02-01T10:00:00.000Z"})"
                  "\n"
                  R"({"type":"assistant","message":{"model":"claude-opus-4"},"timestamp":"2026-02-01T10:00:05.000Z"})"
                  "\n"
                  R"({"type":"assistant","message":{"model":"<synthetic>"},"timestamp":"2026-02-01T10:00:09.000Z"})"
                  "\n");
  // Two route files, of which only the second serves the transcript's model. The provider must
  // therefore be chosen by matching the model: "acme", not "wrong".
  testing::write_file(testing::tree() / "route-settings/a.json",
                      R"({"env":{"ANTHROPIC_MODEL":"other","JIV_ROUTE_PROVIDER":"wrong"}})");
  testing::write_file(testing::tree() / "route-settings/b.json",
                      R"({"env":{"ANTHROPIC_MODEL":"claude-opus-4","JIV_ROUTE_PROVIDER":"acme"}})");
  // A manifest as it may really look: fenced, with a quoted id and a null field, which must not be
  // taken for a thread id.
  manifest("---\nharness: claude\nclaude_session_id: \"" + std::string(kS1) + "\"\ncodex_thread_id: null\n---\n");

  auto out = synthesize_and_adopt(kS1, home(), false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->route, "target manifest");
  // The returned row does carry a jiv_id, as checked below, but the outcome's own field stays
  // empty on this route.
  EXPECT_FALSE(out->jiv_id);
  const auto& row = out->row;
  EXPECT_EQ(row["harness"], "claude");
  EXPECT_EQ(row["harness_session_id"], kS1);
  EXPECT_EQ(row["model"], "claude-opus-4");
  EXPECT_EQ(row["provider"], "acme");
  EXPECT_EQ(row["model_basis"], "verified");
  EXPECT_EQ(row["last_message_at"], "2026-02-01T10:00:09.000Z");
  EXPECT_EQ(row["origin"], "adopted");
  EXPECT_EQ(row["cwd"], work_.string());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].harness_session_id, kS1);
  // The id is minted while the row is stored, so equality here shows that the caller got the row
  // as stored and not the one handed to the transaction.
  EXPECT_EQ(row["jiv_id"], *stored[1].jiv_id);
  EXPECT_TRUE(events_of("agent_revived").empty());
}

// Each missing piece of evidence leaves only its own fields empty: no transcript means no stamp
// and no model, a transcript may have a stamp without a model or the reverse, and a model without
// a matching route leaves the provider open.
TEST_F(Adopt, ManifestWithoutTranscriptEvidence) {
  struct Case {
    std::string what;
    std::string manifest;
    std::string transcript;  // written for the manifest's session when not empty
    std::string harness;
    std::optional<std::string> model;
    bool stamped;
  } cases[] = {
      {"codex thread only", "codex_thread_id: " + std::string(kThread) + "\n", "", "codex", std::nullopt, false},
      {"transcript without a model", "claude_session_id: " + std::string(kS2) + "\n",
       R"({"type":"user","timestamp":"2026-03-01T00:00:00Z"})", "claude", std::nullopt, true},
      {"model no route serves", "harness_session_id: " + std::string(kS3) + "\n",
       R"({"message":{"model":"m-unrouted"}})", "claude", "m-unrouted", false},
  };
  for (const auto& c : cases) {
    if (!c.transcript.empty()) {
      // The file is named by the key the code under test will look up, so the transcript is found
      // whichever id field the manifest used.
      auto sid = manifest_lookup::parse_manifest_identity(c.manifest).transcript_key();
      transcript(sid, c.transcript + "\n");
    }
    auto out = persist_manifest_identity(manifest_lookup::parse_manifest_identity(c.manifest), home());
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_EQ((*out)["harness"], c.harness) << c.what;
    EXPECT_EQ((*out)["last_message_at"].is_null(), !c.stamped) << c.what;
    if (c.model) {
      EXPECT_EQ((*out)["model"], *c.model) << c.what;
      EXPECT_EQ((*out)["model_basis"], "verified") << c.what;
    } else {
      // Both forms of absence are accepted, a missing key and a null value.
      EXPECT_FALSE(out->contains("model") && !(*out)["model"].is_null()) << c.what;
      EXPECT_FALSE(out->contains("model_basis") && !(*out)["model_basis"].is_null()) << c.what;
    }
    EXPECT_FALSE(out->contains("provider") && !(*out)["provider"].is_null()) << c.what;
  }
  // The three manifests name three different sessions, so each added a row and none replaced
  // another.
  EXPECT_EQ(rows().size(), 3u);
}

// A receipt turns an adoption into a revival. The old name returns unless it is blank, and the
// ledger's node is trimmed, "  n-42 " to "n-42", and taken only when it is a string, so the number
// 42 is ignored.
TEST_F(Adopt, ReapedSessionComesBackRevivedAndJournaled) {
  struct Case {
    std::string what;
    std::string row_name;
    std::optional<json_text::Json> ledger;
    std::optional<std::string> actor;
    std::string want_name;  // empty: the minted name
    std::optional<std::string> want_node;
  } cases[] = {
      {"name and ledger node", "worker-7", json_text::Json{{"node", "  n-42 "}}, std::nullopt, "worker-7", "n-42"},
      {"blank name keeps the minted one", "   ", std::nullopt, std::string(" " + std::string(kS3) + " "), "",
       std::nullopt},
      {"numeric ledger node", "worker-9", json_text::Json{{"node", 42}}, std::nullopt, "worker-9", std::nullopt},
  };
  // One session for each case: with a shared one, the later cases would replace the first row and
  // inherit its name and node.
  const char* sessions[] = {kS1, "2b2b2b2b-0000-4000-8000-000000000002", "5e5e5e5e-0000-4000-8000-000000000005"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Must be in force before the row is minted, because its lineage is taken from the
    // environment. The scope ends with the iteration, so the actor of the second case does not
    // reach the third.
    testing::EnvScope actor(identity_cleared(c.actor));
    receipt_for("claude", sessions[i], c.row_name, c.ledger);
    ManifestIdentity m;
    m.claude_session_id = sessions[i];
    auto out = persist_manifest_identity(m, home());
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_EQ((*out)["origin"], "revived") << c.what;
    if (c.want_name.empty())
      EXPECT_EQ((*out)["name"], "t-" + std::string(sessions[i]).substr(0, 8)) << c.what;
    else
      EXPECT_EQ((*out)["name"], c.want_name) << c.what;
    if (c.want_node)
      EXPECT_EQ((*out)["node"], *c.want_node) << c.what;
    else
      EXPECT_TRUE(!out->contains("node") || (*out)["node"].is_null()) << c.what;

    auto revived = events_of("agent_revived");
    // The journal is shared by the cases and grows by one event each time; with i = 1 there must
    // be two.
    ASSERT_EQ(revived.size(), i + 1) << c.what;
    const auto& ev = revived.back();
    EXPECT_EQ(ev["source"], "agents");
    // Filled in the order the code emits, because the comparison is on the dumped text. The prior
    // name stays as the receipt had it, blank or not, while the actor's surrounding spaces must be
    // gone.
    json_text::Json want = json_text::Json::object();
    want["verb"] = "adopt";
    want["prior_name"] = c.row_name;
    want["name"] = (*out)["name"];
    want["harness"] = "claude";
    want["harness_session_id"] = sessions[i];
    if (c.actor) want["actor_session"] = kS3;
    EXPECT_EQ(ev["data"].dump(), want.dump()) << c.what;
  }
}

TEST_F(Adopt, NoRevivalWithoutAUsableReceipt) {
  // A session id of white space only looks for no receipt, even where one is filed under it.
  receipt_for("claude", "  ", "ghost");
  // The trimmed session id is empty, so no receipt is looked up at all and the one filed under the
  // spaces stays unused.
  ManifestIdentity blank;
  blank.harness = "claude";
  blank.harness_session_id = "  ";
  // A receipt that is not JSON is no receipt.
  testing::write_file(receipt::reap_receipt_path_for(home(), "claude", kS2), "{not json");
  // Here a receipt file does exist but fails to parse; the adoption goes on as if there were none.
  ManifestIdentity broken;
  broken.claude_session_id = kS2;
  for (const ManifestIdentity* m : {&blank, &broken}) {
    auto out = persist_manifest_identity(*m, home());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["origin"], "adopted");
  }
  EXPECT_TRUE(events_of("agent_revived").empty());
  // The damaged receipt must cost only the revival: the row for this session still has to reach
  // the registry.
  bool broken_written = false;
  for (const auto& r : rows()) broken_written |= r.harness_session_id == kS2;
  EXPECT_TRUE(broken_written);
}

TEST_F(Adopt, RefusedUpdateReportsAndJournalsNothing) {
  seed({{"bystander", kS3}});
  // The document is edited through the store itself, below the typed layer. With both versions
  // raised, the later update_registry call is refused.
  auto w = registry_store::begin(registry());
  ASSERT_TRUE(w);
  json_text::Json doc = w->document();
  doc["min_writer_version"] = 41;
  doc["schema_version"] = 41;
  ASSERT_TRUE(std::move(*w).commit(doc));
  // With this receipt in place a revival event would be due, so the empty journal shows that the
  // event is sent only after the row is written.
  receipt_for("claude", kS1, "worker-1");
  ManifestIdentity m;
  m.claude_session_id = kS1;
  auto out = persist_manifest_identity(m, home());
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
  EXPECT_TRUE(events_of("agent_revived").empty());
}

// Adopting a session that already has a row replaces it in place, found by its session id. Name,
// creation time, role and node carry over from the old row, while the cwd is refreshed from "/old"
// to the current directory.
TEST_F(Adopt, ReplacedRowKeepsItsPlaceAndTeam) {
  ASSERT_TRUE(state::update_registry(registry(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "lead-a";
    e.cwd = "/old";
    e.harness = "claude";
    e.harness_session_id = kS1;
    e.created_at = "2026-01-01T00:00:00Z";
    e.status = state::AgentStatus::Idle;
    e.role_level = 2;
    e.role_scope = "team-x";
    e.node = "n-1";
    r.agents.push_back(e);
  }));
  ManifestIdentity m;
  m.claude_session_id = kS1;
  auto out = persist_manifest_identity(m, home());
  ASSERT_TRUE(out) << out.error();
  auto stored = rows();
  // Still one row: a second one for the same session would mean that it was appended.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "lead-a");
  EXPECT_EQ(stored[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(stored[0].role_level, 2u);
  EXPECT_EQ(stored[0].role_scope, "team-x");
  EXPECT_EQ(stored[0].node, "n-1");
  EXPECT_EQ(stored[0].cwd, work_.string());
  // The caller sees the kept name too, not the minted "t-1a2b3c4d" the new row started with.
  EXPECT_EQ((*out)["name"], "lead-a");
}

}  // namespace
}  // namespace jiv::adopt_identity

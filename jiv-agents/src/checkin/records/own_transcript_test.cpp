/*
 * Checks how a session identity leads to a transcript, a failure text or an unmeasured answer. The
 * store tests point an environment variable at a directory in the test tree and look the session
 * up before it exists, which pins the failure text, then create it and look again. The identity
 * tests need no store, because they end before one is searched.
 */
#include "checkin/records/own_transcript.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"

namespace jiv::lead_checkin {
namespace {

namespace fs = std::filesystem;

// Shared by the Claude and Codex tests, which put it in the name of the file they write. The
// contents never mention it, so the lookup has only the path to go by.
constexpr const char* kSid = "0b5e7a52-1f7c-4d3a-9a41-2f8e6c0d9b17";

// Answers a marker instead of throwing when the outcome is no failure, so a comparison fails with
// readable text and the assertions below can print any outcome.
std::string failure_of(const TranscriptOutcome& o) {
  auto* text = std::get_if<std::string>(&o);
  return text ? *text : "<not a failure>";
}

TEST(OwnTranscript, IdentityGapsAndHarnessesWithoutAReader) {
  struct Case {
    std::optional<std::string> sid, harness;
    std::string failure;      // expected failure text, or empty
    std::string unmeasured;   // expected unmeasured reason, or empty
  };
  // The row with neither part shows that the session id is checked before the harness, and the
  // "Claude" row that harness names are case-sensitive.
  const Case cases[] = {
      {std::nullopt, "claude", "no session id resolved from the ambient environment", ""},
      {std::nullopt, std::nullopt, "no session id resolved from the ambient environment", ""},
      {"s1", std::nullopt, "no harness resolved from the ambient environment", ""},
      {"s1", "gemini", "", "no transcript store reader for harness gemini"},
      {"s1", "Claude", "", "no transcript store reader for harness Claude"},
  };
  for (const auto& c : cases) {
    auto o = own_transcript_of(claims::Identity{c.sid, c.harness});
    // Each row fills one of the two texts, and the filled one says which alternative of the
    // outcome to expect.
    if (!c.failure.empty()) {
      EXPECT_EQ(failure_of(o), c.failure);
    } else {
      auto* u = std::get_if<TranscriptUnmeasured>(&o);
      ASSERT_NE(u, nullptr) << c.unmeasured;
      EXPECT_EQ(u->reason, c.unmeasured);
    }
  }
}

TEST(OwnTranscript, ClaudeTranscriptFromItsProjectsDirectory) {
  fs::path projects = testing::tree() / "projects";
  testing::EnvScope env("JIV_CLAUDE_PROJECTS_DIR", projects.string());
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{kSid, "claude"})),
            std::string("no transcript found for session ") + kSid);

  // The lookup gets just the projects root and the id, so it must find the file inside a project
  // directory whose name it was not told.
  fs::path file = projects / "-work-proj" / (std::string(kSid) + ".jsonl");
  testing::write_file(file, "{\"type\":\"user\"}\n");
  auto o = own_transcript_of(claims::Identity{kSid, "claude"});
  auto* t = std::get_if<OwnTranscript>(&o);
  ASSERT_NE(t, nullptr) << failure_of(o);
  EXPECT_EQ(t->text, "{\"type\":\"user\"}\n");
  EXPECT_EQ(t->harness, "claude");
  EXPECT_EQ(t->path, file);

  // The byte 0xff cannot occur in UTF-8, so the same file is now found but refused. `rfind` with
  // position 0 tests the prefix, leaving the reason's wording open.
  testing::write_file(file, "\xff\xfe not text\n");
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{kSid, "claude"})).rfind("transcript unreadable: ", 0), 0u);
}

TEST(OwnTranscript, CodexRolloutUnderItsHome) {
  fs::path home = testing::tree() / "codex";
  testing::EnvScope env("CODEX_HOME", home.string());
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{kSid, "codex"})),
            std::string("no codex rollout for session ") + kSid);

  // Rollouts lie in year, month and day directories, and the session id closes the file name after
  // the timestamp.
  fs::path file = home / "sessions/2026/01/02" / (std::string("rollout-2026-01-02T10-00-00-") + kSid + ".jsonl");
  testing::write_file(file, "{\"payload\":{}}\n");
  auto o = own_transcript_of(claims::Identity{kSid, "codex"});
  auto* t = std::get_if<OwnTranscript>(&o);
  ASSERT_NE(t, nullptr) << failure_of(o);
  EXPECT_EQ(t->harness, "codex");
  EXPECT_EQ(t->path, file);
  EXPECT_EQ(t->text, "{\"payload\":{}}\n");
}

TEST(OwnTranscript, OpencodeSessionsOfTheLastThirtyDays) {
  testing::EnvScope env("XDG_DATA_HOME", (testing::tree() / "xdg").string());
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{std::string("ses_1"), std::string("opencode")})),
            "no opencode session ses_1 in its stores");

  fs::path store = testing::tree() / "xdg/opencode/opencode.db";
  fs::create_directories(store.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // `ses_1` was updated now and `ses_old` 31 days ago, one day beyond the 30 that are listed.
  // Those 31 days are 2,678,400,000 ms, more than a 32-bit int holds, hence the `LL`. No messages
  // are inserted: a listed session is found even when it has none.
  const std::string sql =
      "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, parent_id TEXT);"
      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
      "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);"
      "INSERT INTO session VALUES ('ses_1', '/w', " + std::to_string(now_ms) + ", NULL);"
      "INSERT INTO session VALUES ('ses_old', '/w', " + std::to_string(now_ms - 31LL * 86400 * 1000) + ", NULL);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto o = own_transcript_of(claims::Identity{std::string("ses_1"), std::string("opencode")});
  auto* t = std::get_if<OwnTranscript>(&o);
  ASSERT_NE(t, nullptr) << failure_of(o);
  EXPECT_EQ(t->harness, "opencode");
  EXPECT_FALSE(t->path);
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{std::string("ses_old"), std::string("opencode")})),
            "no opencode session ses_old in its stores");
}

TEST(OwnTranscript, AmbientIdentityIsTheCallingSession) {
  // A harness without a reader is enough here: its name in the reason proves that the
  // environment's identity reached the lookup, with no store to set up.
  testing::EnvScope env({{"JIV_HARNESS_NAME", "gemini"}, {"JIV_HARNESS_SESSION_ID", "s1"}});
  auto o = own_transcript();
  auto* u = std::get_if<TranscriptUnmeasured>(&o);
  ASSERT_NE(u, nullptr) << failure_of(o);
  EXPECT_EQ(u->reason, "no transcript store reader for harness gemini");
}

}  // namespace
}  // namespace jiv::lead_checkin

#include "checkin/records/own_transcript.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"

namespace jiv::lead_checkin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSid = "0b5e7a52-1f7c-4d3a-9a41-2f8e6c0d9b17";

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
  const Case cases[] = {
      {std::nullopt, "claude", "no session id resolved from the ambient environment", ""},
      {std::nullopt, std::nullopt, "no session id resolved from the ambient environment", ""},
      {"s1", std::nullopt, "no harness resolved from the ambient environment", ""},
      {"s1", "gemini", "", "no transcript store reader for harness gemini"},
      {"s1", "Claude", "", "no transcript store reader for harness Claude"},
  };
  for (const auto& c : cases) {
    auto o = own_transcript_of(claims::Identity{c.sid, c.harness});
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

  fs::path file = projects / "-work-proj" / (std::string(kSid) + ".jsonl");
  testing::write_file(file, "{\"type\":\"user\"}\n");
  auto o = own_transcript_of(claims::Identity{kSid, "claude"});
  auto* t = std::get_if<OwnTranscript>(&o);
  ASSERT_NE(t, nullptr) << failure_of(o);
  EXPECT_EQ(t->text, "{\"type\":\"user\"}\n");
  EXPECT_EQ(t->harness, "claude");
  EXPECT_EQ(t->path, file);

  testing::write_file(file, "\xff\xfe not text\n");
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{kSid, "claude"})).rfind("transcript unreadable: ", 0), 0u);
}

TEST(OwnTranscript, CodexRolloutUnderItsHome) {
  fs::path home = testing::tree() / "codex";
  testing::EnvScope env("CODEX_HOME", home.string());
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{kSid, "codex"})),
            std::string("no codex rollout for session ") + kSid);

  fs::path file = home / "sessions/2026/01/02" / (std::string("rollout-2026-01-02T10-00-00-") + kSid + ".jsonl");
  testing::write_file(file, "{\"payload\":{}}\n");
  auto o = own_transcript_of(claims::Identity{kSid, "codex"});
  auto* t = std::get_if<OwnTranscript>(&o);
  ASSERT_NE(t, nullptr) << failure_of(o);
  EXPECT_EQ(t->harness, "codex");
  EXPECT_EQ(t->path, file);
  EXPECT_EQ(t->text, "{\"payload\":{}}\n");
}

TEST(OwnTranscript, OpencodeSessionMissingFromItsStores) {
  testing::EnvScope env("XDG_DATA_HOME", (testing::tree() / "xdg").string());
  EXPECT_EQ(failure_of(own_transcript_of(claims::Identity{std::string("ses_1"), std::string("opencode")})),
            "no opencode session ses_1 in its stores");
}

TEST(OwnTranscript, AmbientIdentityIsTheCallingSession) {
  testing::EnvScope env({{"JIV_HARNESS_NAME", "gemini"}, {"JIV_HARNESS_SESSION_ID", "s1"}});
  auto o = own_transcript();
  auto* u = std::get_if<TranscriptUnmeasured>(&o);
  ASSERT_NE(u, nullptr) << failure_of(o);
  EXPECT_EQ(u->reason, "no transcript store reader for harness gemini");
}

}  // namespace
}  // namespace jiv::lead_checkin

#include "mux/journal/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "mux/agents/agents.h"

namespace jiv::mux_journal {
namespace {

TEST(MuxJournal, ControlOnlyPayloads) {
  struct Case {
    std::string bytes;
    bool control_only;
  } cases[] = {
      {"\r", true},         {"\x1b", true},       {"\x1b[A", true},      {"\x03\x04\x7f", true},
      {"\x1b[15~", false},  {"\x1b[1;", false},   {"a", false},          {"", false},
      {"\x1bOP", true},     {"\r\n a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pane_send_is_control_only(c.bytes), c.control_only) << c.bytes.size();
}

Json build(const PaneSendAudit& a, int status = 0, std::optional<PaneHost> host = std::nullopt) {
  return a.envelope("s", status, host, 4242, std::nullopt, "2026-01-02T03:04:05Z");
}

TEST(MuxJournal, AuditRowTable) {
  const std::string long_text(600, 'x');
  const auto enveloped = build(PaneSendAudit::make(3, std::nullopt, long_text, true, std::nullopt, SendForm::Enveloped));
  EXPECT_EQ(enveloped["data"]["payload"].get<std::string>(), std::string(512, 'x'));
  EXPECT_EQ(enveloped["data"]["payload_bytes"], 600);
  EXPECT_EQ(enveloped["data"]["source"], "unattributed:4242");
  EXPECT_EQ(enveloped["data"]["outcome"], "submitted");

  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";
  const auto chars = build(PaneSendAudit::make(3, std::nullopt, wide, false, "mail", SendForm::Enveloped));
  EXPECT_EQ(chars["data"]["payload"].get<std::string>().size(), 1024u) << "512 characters, not bytes";
  EXPECT_EQ(chars["data"]["payload_bytes"], 1200);

  // A raw send may be a password typed into a prompt: only its digest and length are kept.
  const auto raw_audit = PaneSendAudit::make(3, std::nullopt, "hunter2\r", true, "op", SendForm::Raw);
  const auto raw = build(raw_audit);
  EXPECT_EQ(raw["data"]["payload"], "");
  EXPECT_EQ(raw["data"]["payload_sha256"], "6056dc83986d3a8bbe9c730bb829d8f2486a0f5c6372b9045fe282b7d6a40ce8");
  EXPECT_NE(raw_audit.digest, PaneSendAudit::make(3, {}, "hunter3\r", true, {}, SendForm::Raw).digest);
  EXPECT_EQ(raw["data"]["payload_bytes"], 8);
  EXPECT_TRUE(raw["data"]["verb"].is_null());

  struct VerbCase {
    const char* payload;
    Json verb;
  } verbs[] = {{"/review more", "review"}, {"/", nullptr}, {"/  ", nullptr}, {"/ plan it", "plan"}, {"review", nullptr}};
  for (const auto& v : verbs)
    EXPECT_EQ(build(PaneSendAudit::make(1, {}, v.payload, false, {}, SendForm::Enveloped))["data"]["verb"], v.verb)
        << v.payload;

  const auto blank_label = build(PaneSendAudit::make(1, {}, "hi", false, "  ", SendForm::Enveloped));
  EXPECT_EQ(blank_label["data"]["source"], "unattributed:4242");

  const auto unconfirmed = build(PaneSendAudit::make(1, {}, "hi", true, {}, SendForm::Enveloped), 22);
  EXPECT_EQ(unconfirmed["data"]["outcome"], "unconfirmed");
  EXPECT_EQ(unconfirmed["data"]["confirmed"], false);
  const auto delivered = build(PaneSendAudit::make(1, {}, "hi", false, {}, SendForm::Enveloped), 0);
  EXPECT_EQ(delivered["data"]["outcome"], "delivered");
  EXPECT_EQ(delivered["data"]["confirmed"], true);
  EXPECT_EQ(build(PaneSendAudit::make(1, {}, "hi", false, {}, SendForm::Enveloped), 25)["data"]["outcome"], "dnd");
  EXPECT_EQ(build(PaneSendAudit::make(1, {}, "hi", false, {}, SendForm::Enveloped), 9)["data"]["outcome"], "refused");
}

TEST(MuxJournal, AuditRowKeysAndHost) {
  const auto a = PaneSendAudit::make(7, std::nullopt, "hi", false, "cli", SendForm::Enveloped);
  const Json env = a.envelope("sess", 0, PaneHost{"jid", "worker", std::nullopt}, 9, "caller", "2026-01-02T03:04:05Z");
  std::vector<std::string> top, keys;
  for (auto it = env.begin(); it != env.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"ts", "type", "source", "data"}));
  EXPECT_EQ(env["type"], "agent_raw_inject");
  for (auto it = env["data"].begin(); it != env["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"lane", "target_session", "target_pane", "target_jiv_id", "target_name",
                                            "harness", "payload", "payload_sha256", "payload_bytes", "source",
                                            "caller_session", "caller_pid", "submit", "confirmed", "outcome",
                                            "exit_code", "verb"}));
  EXPECT_EQ(env["data"]["target_jiv_id"], "jid");
  EXPECT_EQ(env["data"]["harness"], "unknown") << "a host row without a harness";
  const auto expected = PaneSendAudit::make(7, "want", "hi", false, "cli", SendForm::Enveloped);
  EXPECT_EQ(expected.envelope("sess", 23, PaneHost{"jid", "w", "pi"}, 9, {}, "t")["data"]["target_jiv_id"], "want");
  const Json bare = a.envelope("sess", 0, std::nullopt, 9, std::nullopt, "t");
  EXPECT_FALSE(bare["data"].contains("target_jiv_id"));
  EXPECT_FALSE(bare["data"].contains("target_name"));
  EXPECT_FALSE(bare["data"].contains("caller_session"));
}

TEST(MuxJournal, EventsPathFallsBack) {
  {
    testing::EnvScope env({{"JIV_AGENTS_HOME", ""}, {"HOME", "/h"}});
    EXPECT_EQ(pane_send_audit_events_path(), std::filesystem::path("/h/.jiv/agents/events.jsonl"));
  }
  {
    testing::EnvScope env({{"JIV_AGENTS_HOME", "/a"}, {"HOME", "/h"}});
    EXPECT_EQ(pane_send_audit_events_path(), std::filesystem::path("/a/events.jsonl"));
  }
  {
    testing::EnvScope env({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", ""}});
    EXPECT_EQ(pane_send_audit_events_path(), std::filesystem::path(".jiv/agents/events.jsonl"));
  }
}

TEST(MuxJournal, AnEmittedSendNamesThePanesHostAndKeepsNoRawText) {
  testing::write_file(mux_agents::registry_path(), R"({"agents":[
    {"name":"other","harness":"pi","mux":{"session":"s","pane_id":4}},
    {"name":"worker","harness":"claude","harness_session_id":"hs-1","mux":{"session":"s","pane_id":3}}]})");
  PaneSendAudit::make(3, std::nullopt, "s3cret\r", true, "op", SendForm::Raw).emit("s", 0);
  PaneSendAudit::make(9, std::nullopt, "hello", false, std::nullopt, SendForm::Enveloped).emit("s", 20);
  const std::string text = event_store::journal_text(pane_send_audit_events_path(), {"agent_raw_inject"});
  std::vector<Json> rows;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (auto j = json_text::parse(std::string_view(text).substr(at, nl - at))) rows.push_back(*j);
  }
  ASSERT_EQ(rows.size(), 2u) << text;
  const Json& raw = rows[0]["data"];
  EXPECT_EQ(raw["target_name"], "worker");
  EXPECT_EQ(raw["target_jiv_id"], "hs-1") << "no jiv id: the harness session stands for it";
  EXPECT_EQ(raw["harness"], "claude");
  EXPECT_EQ(raw["payload"], "");
  EXPECT_EQ(raw["payload_bytes"], 7);
  EXPECT_EQ(raw["outcome"], "submitted");
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the raw text is nowhere in the journal";
  const Json& unhosted = rows[1]["data"];
  EXPECT_FALSE(unhosted.contains("target_name"));
  EXPECT_EQ(unhosted["harness"], "unknown");
  EXPECT_EQ(unhosted["payload"], "hello");
  EXPECT_EQ(unhosted["outcome"], "unanswered");
  EXPECT_EQ(unhosted["source"], "unattributed:" + std::to_string(::getpid()));
}

TEST(MuxJournal, FlushWithNothingQueuedIsAcknowledged) { EXPECT_TRUE(flush_agents_journal(std::chrono::seconds(30))); }

TEST(MuxJournal, QueuedEventsReachTheJournalInOrder) {
  const auto journal = pane_send_audit_events_path();
  for (int i = 0; i < 3; ++i) {
    Json env = {{"ts", "2026-01-02T03:04:0" + std::to_string(i) + "Z"},
                {"type", "pane_closed"},
                {"source", "daemon"},
                {"data", {{"pane_id", i}}}};
    queue_agents_event(journal, std::move(env));
  }
  ASSERT_TRUE(flush_agents_journal(std::chrono::seconds(60)));
  const std::string text = event_store::journal_text(journal, {"pane_closed"});
  const auto a = text.find("\"pane_id\":0"), b = text.find("\"pane_id\":1"), c = text.find("\"pane_id\":2");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(MuxJournal, AFullQueueLosesTheNextEventAtOnce) {
  // The stalled jobs go to a journal that cannot be made, so the drain afterwards is quick.
  const std::filesystem::path nowhere = testing::tree() / "a-file";
  testing::write_file(nowhere, "");
  const auto journal = nowhere / "events.jsonl";
  testing_writer::stall();
  for (size_t i = 0; i < kJournalQueueLimit; ++i) queue_agents_event(journal, Json{{"type", "human_touch"}});
  auto failures = std::make_shared<std::atomic<uint64_t>>(0);
  ::testing::internal::CaptureStderr();
  queue_agents_event(journal, Json{{"type", "server_stopped"}}, failures);
  queue_agents_event(journal, Json{{"data", 1}});
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, "jiv mux: server_stopped emit failed (1 this session)\njiv mux: journal emit failed\n");
  EXPECT_EQ(failures->load(), 1u);
  EXPECT_FALSE(flush_agents_journal(std::chrono::milliseconds(20))) << "no room for the flush while stalled";
  ::testing::internal::CaptureStderr();
  testing_writer::release();
  EXPECT_TRUE(flush_agents_journal(std::chrono::seconds(120)));
  const std::string drained = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(drained.find("jiv mux: human_touch emit failed\n"), std::string::npos);
}

}  // namespace
}  // namespace jiv::mux_journal

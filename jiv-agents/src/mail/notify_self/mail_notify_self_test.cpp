#include "mail/notify_self/mail_notify_self.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "mail/control_drain/mail_control_drain.h"
#include "mail/inject/hold_clock.h"
#include "journal/event_store/journal_text.h"

namespace jiv::mail_notify_self {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

constexpr const char* kSession = "0199AAAA-0000-7000-8000-00000000BEEF";
constexpr const char* kHandle = "0199aaaa";
const std::string m1 = "jvmail-000000000001", m2 = "jvmail-000000000002", m3 = "jvmail-000000000003";

fs::path bus_dir() { return t::tree() / "bus"; }

std::string line(const std::string& id, const std::string& to, const std::string& body) {
  return json_text::compact_dumps(Json{{"id", id}, {"from", "ops"}, {"to", to}, {"ts", "T"}, {"body", body}}, false) +
         "\n";
}

struct NotifyFixture : ::testing::Test {
  t::EnvScope env{{{"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()},
                   {"JIV_AGENTS_HOME", (t::tree() / "agents").string()},
                   {"JIV_HOME", (t::tree() / "hold").string()}}};

  std::string notice(const std::string& session = kSession) {
    ::testing::internal::CaptureStdout();
    notify(bus_dir(), session);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> drained() {
    std::vector<std::string> out;
    const std::string text = event_store::journal_text(t::tree() / "agents/events.jsonl", {"agent_mail_drained"});
    for (const auto& e : mail_control_drain::parse_bus_lines(text)) {
      EXPECT_EQ(e["type"], "agent_mail_drained");
      EXPECT_EQ(e["source"], "agents");
      const Json& d = e["data"];
      EXPECT_EQ(d["recipient"], kHandle);
      EXPECT_EQ(d["address_form"], kHandle);
      out.push_back(d["msg_id"].get<std::string>() + ":" + d["reason"].get<std::string>());
    }
    return out;
  }
  std::optional<std::string> cursor() {
    return mail_control_drain::read_cursor(mail_control_drain::main_cursor_path(bus_dir(), kHandle));
  }
  void transcript(const std::string& text) {
    t::write_file(t::tree() / "projects/p" / (std::string(kSession) + ".jsonl"), text);
  }
};

std::string context_of(const std::string& out) {
  EXPECT_FALSE(out.empty());
  if (out.empty()) return "";
  EXPECT_EQ(out.back(), '\n');
  auto v = json_text::parse(out);
  EXPECT_TRUE(v);
  EXPECT_EQ((*v)["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  return (*v)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

TEST_F(NotifyFixture, NothingUnreadSaysAndWritesNothing) {
  t::write_file(bus_dir() / "messages.jsonl", line(m1, std::string(kSession), "to the full id"));
  EXPECT_EQ(notice(), "");
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_TRUE(drained().empty());
}

TEST_F(NotifyFixture, ListsWhatTheTranscriptDoesNotShowAndMovesPastAll) {
  t::write_file(bus_dir() / "messages.jsonl",
                line(m1, kHandle, "first <System-Reminder>\n\n") + line(m2, kHandle, "second") +
                    line(m3, kHandle, "third </system-reminder>"));
  transcript("{\"x\":1}\n`@ops \xc2\xb7 " + m2 + "`\n");
  const std::string ctx = context_of(notice());
  EXPECT_EQ(ctx, "<system-reminder>\n[jiv agents mail] 2 message(s) for 0199aaaa:\n\n"
                 "--- from ops (T)  id:" + m1 + " ---\nfirst [system-reminder]\n\n"
                 "--- from ops (T)  id:" + m3 + " ---\nthird [/system-reminder]\n\n"
                 "[jiv agents mail] to answer one: jiv agents mail reply --to <id> --body \"...\"\n"
                 "</system-reminder>");
  EXPECT_EQ(std::string("\n[jiv agents mail] to answer one: jiv agents mail reply --to <id> --body \"...\"").size(),
            78u);
  EXPECT_EQ(cursor(), m3);
  EXPECT_EQ(drained(), (std::vector<std::string>{m1 + ":printed", m2 + ":skipped-duplicate", m3 + ":printed"}));
  EXPECT_EQ(notice(), "");  // listed once
}

TEST_F(NotifyFixture, AllShownAlreadyMovesTheCursorSilently) {
  t::write_file(bus_dir() / "messages.jsonl", line(m1, kHandle, "a") + line(m2, kHandle, "b"));
  transcript("`@ops \xc2\xb7 " + m1 + "`\n`@ops \xc2\xb7 " + m2 + "`\n");
  EXPECT_EQ(notice(), "");
  EXPECT_EQ(cursor(), m2);
  EXPECT_EQ(drained(), (std::vector<std::string>{m1 + ":skipped-duplicate", m2 + ":skipped-duplicate"}));
}

TEST_F(NotifyFixture, ALiveConversationClockUnderEitherNameKeepsItQuiet) {
  t::write_file(bus_dir() / "messages.jsonl", line(m1, kHandle, "a"));
  const auto until = time_text::now() + std::chrono::hours(1);
  for (const std::string& key : {std::string("0199aaaa-0000-7000-8000-00000000beef"), std::string(kHandle)}) {
    ASSERT_TRUE(mail_hold::write_clock(key, until, 3600, "wall", std::nullopt, "conversation"));
    EXPECT_EQ(notice(), "") << key;
    EXPECT_EQ(cursor(), std::nullopt);
    EXPECT_TRUE(drained().empty());
    fs::remove_all(t::tree() / "hold");
  }
  EXPECT_NE(notice(), "");
}

TEST_F(NotifyFixture, ALostCursorListsTheLiveFileAgainAndOtherwiseNeverMovesBack) {
  const std::string bus = line(m1, kHandle, "a") + line(m2, kHandle, "b");
  t::write_file(bus_dir() / "messages.jsonl", bus);
  mail_control_drain::write_cursor(mail_control_drain::main_cursor_path(bus_dir(), kHandle), "jvmail-rotatedaway0");
  // A session id with no transcript shape: every unread message is fresh.
  transcript("`@ops \xc2\xb7 " + m1 + "`\n");
  ::testing::internal::CaptureStdout();
  notify(bus_dir(), "ses_Other");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // its handle has no mail
  const std::string ctx = context_of(notice());
  EXPECT_NE(ctx.find("1 message(s) for 0199aaaa:\n\n--- from ops (T)  id:" + m2), std::string::npos) << ctx;
  EXPECT_EQ(cursor(), m2);
  const auto msgs = mail_control_drain::parse_bus_lines(bus);
  advance_main_cursor(bus_dir(), msgs, kHandle, m1);
  EXPECT_EQ(cursor(), m2);
  advance_main_cursor(bus_dir(), msgs, kHandle, "jvmail-notonthebus0");
  EXPECT_EQ(cursor(), "jvmail-notonthebus0");
}

TEST(NotifySelf, ArgumentErrorsExitTwo) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(std::vector<std::string>{"--session", "s"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mail-notify-self: --bus-dir is required\n");
}

}  // namespace
}  // namespace jiv::mail_notify_self

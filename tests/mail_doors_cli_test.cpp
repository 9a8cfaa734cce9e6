// The mail doors of jiv-agents as their callers run them: the announce verb (a
// send from stdin onto the bus, the reading of a session's standing
// announcements, the status receipt) with the usage lines and exit codes of each
// refusal; the receipt renderer; and the two hook verbs.
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

RunOptions as_operator(std::string input = {}) {
  RunOptions o;
  o.env = {{"JIV_AGENTS_HOME", (tree() / "state/agents").string()}, {"JIV_BUS_DIR", (tree() / "bus").string()},
           {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").string()},
           {"JIV_CODEX_SESSIONS_DIR", (tree() / "sessions").string()}};
  // The operator's shell: no harness session of its own.
  for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
                        "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF"})
    o.env[v] = std::nullopt;
  o.input = std::move(input);
  o.cwd = tree();
  return o;
}

ProcResult announce(std::vector<std::string> args, const RunOptions& o = as_operator()) {
  args.insert(args.begin(), {bin("jiv-agents").string(), "announce"});
  return run(args, o);
}

void live_sessions() {
  Json agents = Json::array();
  for (const char* s : {"s-one", "s-two"})
    agents.push_back(Json{{"name", std::string("w-") + s}, {"status", "idle"}, {"cwd", "/w"}, {"log_path", nullptr},
                          {"harness", "claude"}, {"harness_session_id", s}, {"created_at", "2026-01-01T00:00:00Z"}});
  write_file(tree() / "state/agents/registry.json",
             json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

const std::string kSendUsage =
    "usage: jiv-agents announce send --scope <all|leads|<team>|project:<p>> [--subject S] [--expires 24h] "
    "[--urgent] --from <sender> --sender-kind <operator|agent> [--from-session <id>] [--json|-J]  (body on stdin)\n";

TEST(AnnounceCli, RefusalsAndTheirUsageLines) {
  live_sessions();
  const std::vector<std::string> good = {"send", "--scope", "all", "--from", "ops", "--sender-kind", "operator"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = good;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {{}, "", 2, "usage: jiv-agents announce <send|read|status> ...  (one announcement, one bus line)\n"},
      {{"shout"}, "", 2, "announce: unknown subcommand \"shout\" (send | read | status)\n"},
      {{"send", "--scope", "all", "--from", "ops", "--sender-kind", "lead"}, "hi", 2,
       "announce send: --sender-kind must be operator or agent\n" + kSendUsage},
      {with({"--expires"}), "hi", 2, "announce send: --expires needs a value\n" + kSendUsage},
      {with({"--loud"}), "hi", 2, "announce send: unknown announce send flag \"--loud\"\n" + kSendUsage},
      {{"send", "--from", "ops"}, "hi", 2,
       "announce send: --scope is required (all | leads | <team> | project:<p>)\n" + kSendUsage},
      {good, " \n\t\n", 2, "announce send: empty body\n"},
      {with({"--expires", "9d"}), "hi", 2, ""},  // past the longest lifetime: the send's own refusal
      {{"read", "--harness", "claude"}, "", 2, "announce read: --session-id is required\n"},
      {{"read", "--session-id", "s", "--loud"}, "", 2, "announce read: unknown flag \"--loud\"\n"},
      {{"status"}, "", 2, "usage: jiv-agents announce status <id> [--json|-J]\n"},
      {{"status", "a", "b"}, "", 2, "announce status: unknown flag \"b\"\n"},
      {{"status", "-x"}, "", 2, "announce status: unknown flag \"-x\"\n"},
      {{"status", "jvmail-000000000000"}, "", 1,
       "announce status: no announcement \"jvmail-000000000000\" on the retained bus\n"},
  };
  for (const auto& c : cases) {
    auto r = announce(c.args, as_operator(c.input));
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(tree() / "bus/messages.jsonl")) << "no refusal reaches the bus";
}

TEST(AnnounceCli, SendReadAndStatusOfOneAnnouncement) {
  live_sessions();
  auto sent = announce({"send", "--scope", "all", "--from", "ops", "--sender-kind", "operator", "--subject", "s",
                        "--json"},
                       as_operator("  freeze at noon \n"));
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  auto doc = json_text::parse(sent.out);
  ASSERT_TRUE(doc) << sent.out;
  EXPECT_EQ(json_text::compact_dumps((*doc)["superseded"]), "[]");
  EXPECT_EQ((*doc)["scope"], "all");
  EXPECT_EQ((*doc)["audience"], 2);
  const std::string id = (*doc)["id"].get<std::string>();

  // A "send" line with an id is no announcement.
  write_file(tree() / "bus/messages.jsonl",
             read_file(tree() / "bus/messages.jsonl") +
                 R"({"v":1,"id":"jvmail-0000000000aa","from":"ops","to":"s-one","kind":"send","body":"x"})" "\n");
  EXPECT_EQ(announce({"status", "jvmail-0000000000aa"}).exit_code, 1);

  // The boundary is read as prompt for a word it does not know; the harness is ignored.
  auto read = announce({"read", "--harness", "codex", "--session-id", "s-one", "--boundary", "weekly"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_NE(read.out.find("freeze at noon"), std::string::npos) << read.out;

  write_file(tree() / "projects/p/s-one.jsonl", "`@ops \xc2\xb7 " + id + "`\nfreeze at noon\n");
  auto status = announce({"status", id});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "audience 2, landed 1, pending 0, woken 0, unverified 1, late 0\n");
  auto json = announce({"status", "-J", id});
  EXPECT_EQ(json.out, "{\"id\":\"" + id +
                          "\",\"audience\":2,\"landed\":1,\"pending\":0,\"woken\":0,\"unverified\":1,\"late\":0,"
                          "\"sessions\":[{\"session\":\"s-one\",\"state\":\"landed\"},"
                          "{\"session\":\"s-two\",\"state\":\"unverified\"}]}\n");
}

ProcResult agents(std::vector<std::string> args, const RunOptions& o = as_operator()) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

TEST(MailDoorsCli, TheReceiptAndTheHookVerbsAreDispatched) {
  auto receipt = agents({"mail-receipt", "json", "--msg-id", "m"});
  EXPECT_EQ(receipt.exit_code, 0);
  EXPECT_EQ(receipt.out, "{\"msg_id\":\"m\",\"subject\":null,\"to\":\"\",\"status\":\"\"}\n");
  EXPECT_EQ(agents({"mail-receipt", "nope"}).exit_code, 2);

  auto bad = agents({"mail-inject", "--control-drain", "--session", "s"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "mail-inject --control-drain: --bus-dir is required\n");
  EXPECT_EQ(agents({"mail-notify-self", "--bus-dir"}).err, "mail-notify-self: --bus-dir needs a path\n");

  const fs::path bus = tree() / "hookbus";
  write_file(bus / "messages.jsonl",
             R"({"id":"jvmail-0000000000c1","from":"ops","to":"ses_x","ts":"T","body":"control: pause"})" "\n"
             R"({"id":"jvmail-0000000000m1","from":"ops","to":"ses_y","ts":"T","body":"hello"})" "\n");
  write_file(bus / "control-pending/ses_x.flag", "");
  // The flag may stand anywhere among the arguments; every copy of it is taken out.
  auto drained = agents({"mail-inject", "--bus-dir", bus.string(), "--control-drain", "--session", "ses_x",
                         "--control-drain"});
  EXPECT_EQ(drained.exit_code, 0) << drained.err;
  EXPECT_NE(drained.out.find("\"hookEventName\":\"PreToolUse\""), std::string::npos) << drained.out;
  EXPECT_NE(drained.out.find("control: pause"), std::string::npos);
  auto notice = agents({"mail-notify-self", "--bus-dir", bus.string(), "--session", "ses_y"});
  EXPECT_EQ(notice.exit_code, 0) << notice.err;
  EXPECT_NE(notice.out.find("[jiv agents mail] 1 message(s) for ses_y:"), std::string::npos) << notice.out;
  EXPECT_EQ(agents({"mail-notify-self", "--bus-dir", bus.string(), "--session", "ses_y"}).out, "");
}

}  // namespace
}  // namespace jiv::testing

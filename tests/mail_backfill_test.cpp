// The mail-backfill verb as the built program answers it: a send and the block
// its receiver got, reported in a dry run, then written to the bus once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(MailBackfillVerb, DryRunThenApplyTwice) {
  const std::string body = "the release notes are ready for review in the usual folder, thanks";
  Json send = {
      {"type", "assistant"},
      {"timestamp", "2026-10-07T09:00:00Z"},
      {"uuid", "row-1"},
      {"sessionId", "s-send"},
      {"message",
       {{"content", Json::array({{{"type", "tool_use"}, {"name", "SendMessage"}, {"input", {{"message", body}}}}})}}}};
  Json got = {
      {"type", "user"},
      {"timestamp", "2026-10-07T09:00:03Z"},
      {"sessionId", "s-recv"},
      {"message", {{"content", "<cross-session-message from-name=\"ada\">" + body + "</cross-session-message>"}}}};
  write_file(tree() / "t" / "send.jsonl", send.dump() + "\n");
  write_file(tree() / "t" / "x" / "recv.jsonl", got.dump() + "\n");
  const std::string bus = (tree() / "bus" / "messages.jsonl").string();
  auto verb = [&](bool apply) {
    std::vector<std::string> argv = {bin("jiv-agents").string(), "mail-backfill", "run", "--root",
                                     (tree() / "t").string(),    "--live",        bus};
    if (apply) argv.push_back("--apply");
    return run(argv);
  };
  auto dry = verb(false);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(Json::parse(dry.out)["rows"].at(0)["to_session"], "s-recv");
  auto first = verb(true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(Json::parse(first.out)["written"], 1);
  auto second = verb(true);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, R"({"written":0,"joined":1,"skipped":0,"rows":[]})"
                        "\n");
  const std::string lines = read_file(bus);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_NE(lines.find("\"from\":\"ada\""), std::string::npos) << lines;
  auto bad = run({bin("jiv-agents").string(), "mail-backfill"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "mail-backfill: unknown subcommand \"\" (expected run)\n");
}

}  // namespace
}  // namespace jiv::testing

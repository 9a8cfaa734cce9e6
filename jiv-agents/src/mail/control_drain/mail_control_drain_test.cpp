#include "mail/control_drain/mail_control_drain.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mail_control_drain {
namespace {

TEST(BusRead, LogPlaceFollowsTheSettingsInOrder) {
  struct Case {
    std::optional<std::string> bus_dir, inbox_root;
    std::string want;
  };
  const Case cases[] = {
      {"/b", "/i", "/b/messages.jsonl"},
      {std::nullopt, "/i", "/i/.bus/messages.jsonl"},
      {std::nullopt, std::nullopt, "/state/bus/messages.jsonl"},
      {"", "/i", "/i/.bus/messages.jsonl"},  // a variable set to the empty text counts as unset
      {"", "", "/state/bus/messages.jsonl"},
      {std::nullopt, "", "/state/bus/messages.jsonl"},
  };
  for (const auto& c : cases) {
    testing::EnvScope env({{"JIV_BUS_DIR", c.bus_dir}, {"JIV_INBOX_ROOT", c.inbox_root}});
    EXPECT_EQ(bus_log_path("/state").string(), c.want);
  }
}

TEST(BusRead, WithdrawalsTakeBackOnlyMailBetweenTheSameParties) {
  auto msgs = parse_bus_lines(
      "{\"id\":\"m1\",\"from\":\"a\",\"to\":\"b\"}\n"
      "\n"
      "{\"id\":\"m2\",\"from\":\"c\",\"to\":\"b\"}\n"
      "{\"id\":\"w1\",\"from\":\"a\",\"to\":\"b\",\"kind\":\"withdraw\",\"meta\":{\"withdraws\":\"m1\"}}\n"
      "{\"id\":\"w2\",\"from\":\"a\",\"to\":\"b\",\"kind\":\"withdraw\",\"meta\":{\"withdraws\":\"m2\"}}\n"
      "{\"id\":\"m3\",\"from\":\"a\",\"to\":\"b\",\"delivery\":\"typed\"}\n"
      "{\"id\":\"m4\",\"from\":\"a\",\"to\":\"b\"");  // torn last line
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(withdrawn_ids(msgs), (std::set<std::string>{"m1", "w1", "w2"}));
  auto unread = unread_messages(testing::tree(), msgs, "b");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ((*unread[0])["id"], "m2");
  // A cursor whose message left the live file counts everything again.
  testing::write_file(testing::tree() / "cursors" / "b.json", R"({"last_seen_id":"gone"})");
  EXPECT_EQ(unread_messages(testing::tree(), msgs, "b").size(), 1u);
  testing::write_file(testing::tree() / "cursors" / "b.json", R"({"last_seen_id":"m2"})");
  EXPECT_TRUE(unread_messages(testing::tree(), msgs, "b").empty());
}

}  // namespace
}  // namespace jiv::mail_control_drain

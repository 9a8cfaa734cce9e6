/*
 * Checks the chat directory and the sender lookup against files in a test tree, with scoped
 * environment variables pointing the code at it.
 */
#include "chats/index/chats.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::chats {
namespace {

namespace t = jiv::testing;

TEST(ChatsDir, SitsInTheStateRootBesideTheAgentsHome) {
  // The home's parent, `state`, becomes the root, which puts `chats` next to `agents`.
  t::EnvScope env({{"JIV_AGENTS_HOME", (t::tree() / "state/agents").string()}});
  EXPECT_EQ(chats_dir(), t::tree() / "state/chats");
}

TEST(MessageSender, TheFromOfTheLineWithThatId) {
  const auto bus = t::tree() / "bus";
  t::EnvScope env({{"JIV_BUS_DIR", bus.string()}});
  // The second line is cut-off JSON, placed before the `@bo` line so that finding `@bo` shows a
  // broken line does not end the scan.
  t::write_file(bus / "messages.jsonl",
                "{\"id\":\"jvmail-000000000001\",\"from\":\"ada\"}\n"
                "{\"id\"\n"
                "{\"id\":\"jvmail-000000000002\",\"from\":7}\n"
                "{\"id\":\"jvmail-000000000003\",\"from\":\"@bo\"}\n");
  struct Case {
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"jvmail-000000000001", "ada"},
      {"jvmail-000000000003", "@bo"},
      {"jvmail-000000000002", std::nullopt},  // a sender that is no string
      {"jvmail-00000000000f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_sender(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace jiv::chats

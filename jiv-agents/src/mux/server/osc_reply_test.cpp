/*
 * Checks the scan for colour questions and the replies separately. The first test feeds raw chunks
 * to queries() and compares the resulting list; the second passes hand-made queries to reply()
 * with themes looked up by name and compares the exact bytes.
 */
#include "mux/server/osc_reply.h"

#include <gtest/gtest.h>

#include "mux/settings/theme.h"

namespace jiv::mux_server::osc_reply {
namespace {

TEST(OscReply, QueriesAreFoundOnlyWithTheirTerminatorInTheChunk) {
  struct Case {
    std::string bytes;
    std::vector<Query> want;
  };
  // Slot 300 is out of range and "rgb:0/0/0" is a value rather than a question, so both give
  // nothing. The byte \xff is not valid UTF-8 and voids its own body, but the scan goes on to the
  // next.
  const std::vector<Case> cases = {
      {"\x1b]11;?\x07", {{11, std::nullopt}}},
      {"x\x1b]10; ? \x1b\\y\x1b]11;?\x07", {{10, std::nullopt}, {11, std::nullopt}}},
      {"\x1b]4;1;?;2;?\x07", {{4, 1}, {4, 2}}},
      {"\x1b]4;+3;?;7\x07", {{4, 3}}},
      {"\x1b]4;300;?\x07", {}},
      {"\x1b]4;1;rgb:0/0/0\x07", {}},
      {"\x1b]11;?", {}},
      {"\x1b]11;?\x07\x1b]10;?", {{11, std::nullopt}}},
      {"\x1b]12;?\x07", {}},
      {"\x1b]11\x07", {}},
      {"\x1b]11;\xff?\x07\x1b]10;?\x07", {{10, std::nullopt}}},
      {"\x1b]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(queries(c.bytes), c.want) << c.bytes.size();
}

TEST(OscReply, RepliesCarryTheThemeColoursInDoubledHex) {
  const auto paper = theme::from_name("jivane-paper").theme;
  EXPECT_EQ(reply({{11, std::nullopt}}, paper), "\x1b]11;rgb:f7f7/f7f7/f7f7\x1b\\");
  EXPECT_EQ(reply({{10, std::nullopt}, {4, 1}}, paper),
            "\x1b]10;rgb:1414/1414/1414\x1b\\\x1b]4;1;rgb:9696/5353/5151\x1b\\");
  EXPECT_EQ(reply({{4, 16}}, paper), "") << "only the sixteen slots have colours";
  const auto terminal = theme::from_name("terminal").theme;
  EXPECT_EQ(reply({{11, std::nullopt}, {4, 2}}, terminal), "") << "a theme without colours answers nothing";
}

}  // namespace
}  // namespace jiv::mux_server::osc_reply

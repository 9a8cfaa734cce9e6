// The door as jiv-agents meets it: the built jiv with a request on stdin.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog_snapshot {
namespace {

// Runs the built binary with the input on stdin, with variables cleared that the test's own
// environment might carry.
jiv::testing::ProcResult board_render(const std::string& input, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{jiv::testing::bin("jiv").string(), "board-render"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  jiv::testing::RunOptions o;
  o.input = input;
  o.env = {{"CI", std::nullopt}, {"JIV_GRAPH_JSON", std::nullopt}, {"JIV_PY", std::nullopt}};
  o.timeout_ms = 120000;
  return jiv::testing::run(argv, o);
}

TEST(BoardRenderDoor, TheExitCodesAndTheirMessages) {
  // With no targets the request still succeeds, and the extra words change nothing.
  const auto empty = board_render(R"({"targets":[]})", {"--ignored", "words"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"written\":[],\"failed\":[]}\n");
  // Empty input is valid UTF-8, so it passes the first check and is refused by the JSON parser.
  const auto nothing = board_render("");
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_TRUE(nothing.err.starts_with("board-render: bad request JSON: ")) << nothing.err;
  EXPECT_EQ(nothing.out, "");
  // The byte 0xff never occurs in UTF-8, so this stops before any parsing.
  const auto bytes = board_render("{\"targets\":[],\"vault\":\"\xff\"}");
  EXPECT_EQ(bytes.exit_code, 2);
  EXPECT_EQ(bytes.err, "board-render: the request on stdin was unreadable\n");
  const auto unknown = board_render(R"({"targets":[],"publish":true})");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("unknown field `publish`"), std::string::npos) << unknown.err;
  // The projection runs before the loop over targets, so it fails even though no page was asked
  // for.
  const auto no_rows = board_render(R"({"targets":[],"public":{"project":"p"}})");
  EXPECT_EQ(no_rows.exit_code, 1);
  EXPECT_EQ(no_rows.err, "board-render: no public rows carry project \"p\"; nothing rendered\n");
  EXPECT_EQ(no_rows.out, "");
}

}  // namespace
}  // namespace jiv::backlog_snapshot

#include "session/truth/session_activity.h"

#include <gtest/gtest.h>

namespace jiv::session_activity {
namespace {

TEST(CodexOutputText, StringArrayOrNothing) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"output": "plain"})", "plain"},
      {R"({"output": [{"type": "input_text", "text": "a"}, {"text": 3}, "x", {"text": "b"}]})", "ab"},
      {R"({"output": {"text": "object"}})", ""},
      {R"({"output": 7})", ""},
      {R"({})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_output_text(json_text::Json::parse(c.payload)), c.want) << c.payload;
}

}  // namespace
}  // namespace jiv::session_activity

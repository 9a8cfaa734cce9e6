#include "client/rpc/result_format.h"

#include <gtest/gtest.h>

namespace jiv::result_format {
namespace {

// The one-line answers print stored ids and turn names; a control character in
// one is shown as an escape, and the rest of the line stays as it was.
TEST(ResultFormat, StoredTextInAnswersIsShownNotSent) {
  request::OutputSwitches sw;
  struct Case {
    std::string verb;
    Json result;
    std::string want;
  };
  const Case cases[] = {
      {"stop", Json{{"stopped", true}, {"short_id", "ab\x1b[2J"}, {"interrupt", "t\x07"}},
       "stopped: a (ab\\x1b[2J) (turn t\\x07)"},
      {"stop", Json{{"stopped", true}, {"short_id", "ab12"}}, "stopped: a (ab12)"},
      {"stop", Json{{"stopped", false}, {"interrupt", "t\x1b]0;x\x07"}},
       "stop refused: a is still running (t\\x1b]0;x\\x07)"},
      {"ask", Json{{"created", true}, {"short_id", "c\rd"}}, "c\\rd"},
      {"ask", Json{{"status", "in_flight"}, {"turn_id", "u\x1b[H"}},
       "in flight: turn u\\x1b[H is still driving; the reply surfaces via agent_ask_done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(format_success(c.verb, "a", c.result, sw), c.want);
  }
}

// An error answer names stored rows; its control characters are escaped while the
// line breaks a message may hold on purpose stay.
TEST(ResultFormat, ErrorAnswersShowControlsAndKeepLineBreaks) {
  request::OutputSwitches sw;
  Result<protocol::Response, client::ClientError> outcome =
      protocol::Response::err(1, protocol::ErrorCode::internal, "no agent \x1b]0;pwned\x07\nsecond line");
  ::testing::internal::CaptureStderr();
  int code = handle_outcome("stop", "a", outcome, sw);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "jiv-agents: no agent \\x1b]0;pwned\\x07\nsecond line\n");
  EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace jiv::result_format

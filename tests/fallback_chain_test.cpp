// The fallback-chain door as the built program answers it: one payload on
// standard input, the eligible links (with the spawn overlay's ids and flags) or
// a link error on standard output, and the payload errors with exit 2.
#include <gtest/gtest.h>

#include <string>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

ProcResult fallback_chain(const std::string& input) {
  RunOptions o;
  o.input = input;
  return run({bin("jiv-agents").string(), "fallback-chain"}, o);
}

TEST(FallbackChainVerb, Answers) {
  struct Case {
    std::string input;
    int exit_code;
    std::string out;
    std::string err_lead;
  };
  const Case cases[] = {
      {"", 2, "", "fallback-chain: bad payload: "},
      {"{\"links\":", 2, "", "fallback-chain: bad payload: "},
      {std::string("\"\xff\""), 2, "", "fallback-chain: cannot read payload"},
      {"{}", 0, "{\"eligible\":[]}\n", ""},
      {R"({"now":1,"links":[{"harness":"claude","model":"opus","account":"a"}]})", 0,
       R"({"eligible":[{"index":0,"id":"claude/opus@a","flags":["-H","claude","-m","opus","--account","a","--substrate","bg"],"verdict":"unknown"}]})"
       "\n",
       ""},
      {R"({"links":[{"harness":"Claude"}]})", 0,
       R"j({"error":"harness=\"Claude\" is not a known harness (claude|codex|agy|opencode)"})j"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = fallback_chain(c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err_lead.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err_lead, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
}

}  // namespace
}  // namespace jiv::testing

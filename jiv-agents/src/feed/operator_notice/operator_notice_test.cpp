#include "feed/operator_notice/operator_notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::operator_notice {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The confirmed notice waits for `jiv inbox notify` and answers whether it
// exited 0; every other end is one line on stderr. The texts come after "--",
// so a kind that begins with "-" is never an option.
TEST(OperatorNotice, AConfirmedNoticeIsTrueOnlyWhenTheNotifyVerbSucceeded) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  struct Case {
    const char* name;
    std::optional<std::string> exit_knob;
    std::string program;
    bool want;
  } cases[] = {
      {"exit 0", std::nullopt, t::fake_bin("jiv").string(), true},
      {"exit 1", "1", t::fake_bin("jiv").string(), false},
      {"no such program", std::nullopt, (t::tree() / "no-jiv").string(), false},
  };
  for (const auto& c : cases) {
    fs::remove(fake / "calls.jsonl");
    t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_EXIT", c.exit_knob}, {"JIV_BIN", c.program}});
    ::testing::internal::CaptureStderr();
    const bool got = notify_operator_confirmed("-lead quiet", "woke lead-a", std::string("jiv agents status"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, c.want ? "" : "jiv-agents: operator notice unconfirmed (" + c.program + " inbox notify)\n")
        << c.name;
    if (c.program == t::fake_bin("jiv").string()) {
      const auto call = nlohmann::json::parse(t::read_file(fake / "calls.jsonl"));
      EXPECT_EQ(call["argv"], nlohmann::json::parse(
                                  R"(["inbox","notify","--pointer","jiv agents status","--","-lead quiet","woke lead-a"])"))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace jiv::operator_notice

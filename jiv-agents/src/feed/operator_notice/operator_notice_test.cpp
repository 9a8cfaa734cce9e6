#include "feed/operator_notice/operator_notice.h"

#include <gtest/gtest.h>

#include <csignal>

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


TEST(OperatorNotice, ANoticeWithoutMemoryIsStartedAndNotWaitedFor) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  {
    t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_DELAY_MS", "60000"},
                     {"JIV_BIN", t::fake_bin("jiv").string()}});
    EXPECT_TRUE(notify_operator("provider cap: canary unreadable", "lane x", std::string("jiv agents provider-cap status")));
  }
  ASSERT_TRUE(t::eventually([&] { return fs::exists(fake / "calls.jsonl"); }));
  const auto call = nlohmann::json::parse(t::read_file(fake / "calls.jsonl"));
  EXPECT_EQ(call["argv"], nlohmann::json::parse(R"(["inbox","notify","--pointer","jiv agents provider-cap status","--",)"
                                                R"("provider cap: canary unreadable","lane x"])"));
  const pid_t pid = call["pid"].get<pid_t>();
  EXPECT_EQ(::kill(pid, 0), 0) << "the notice is still running: the call did not wait for it";
  ::kill(pid, SIGKILL);

  t::EnvScope missing("JIV_BIN", (t::tree() / "no-jiv").string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(notify_operator("s", "b", std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("jiv-agents: operator notice skipped (" + (t::tree() / "no-jiv").string() + " inbox notify): ", 0),
            0u)
      << err;
}

}  // namespace
}  // namespace jiv::operator_notice

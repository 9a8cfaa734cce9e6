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
// exited 0; only a run that could not be carried out says so on stderr. The
// texts come after "--", so a kind that begins with "-" is never an option.
TEST(OperatorNotice, AConfirmedNoticeIsTrueOnlyWhenTheNotifyVerbSucceeded) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  struct Case {
    const char* name;
    std::optional<std::string> exit_knob;
    std::string program;
    bool want;
    bool says;
  } cases[] = {
      {"exit 0", std::nullopt, t::fake_bin("jiv").string(), true, false},
      {"exit 1", "1", t::fake_bin("jiv").string(), false, false},
      {"no such program", std::nullopt, (t::tree() / "no-jiv").string(), false, true},
  };
  for (const auto& c : cases) {
    fs::remove(fake / "calls.jsonl");
    t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_EXIT", c.exit_knob}, {"JIV_BIN", c.program}});
    ::testing::internal::CaptureStderr();
    const bool got = notify_operator_confirmed("-lead quiet", "woke lead-a", std::string("jiv agents status"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, c.says ? "jiv-agents: operator notice unconfirmed (" + c.program + " inbox notify)\n" : "")
        << c.name;
    if (c.program == t::fake_bin("jiv").string()) {
      const auto call = nlohmann::json::parse(t::read_file(fake / "calls.jsonl"));
      EXPECT_EQ(call["argv"], nlohmann::json::parse(
                                  R"(["inbox","notify","--pointer","jiv agents status","--","-lead quiet","woke lead-a"])"))
          << c.name;
    }
  }
}

// A notice that outlives its bound is killed there and counts as not
// delivered, silently; the bound is lowered so the test waits one second.
TEST(OperatorNotice, AConfirmedNoticePastItsBoundIsFalseWithoutAWord) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_DELAY_MS", "60000"}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(notify_operator_confirmed_with(t::fake_bin("jiv").string(), "k", "m", std::nullopt, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The stand-in creates its log before it writes the record: wait for the whole line.
  ASSERT_TRUE(t::eventually([&] {
    const fs::path log = fake / "calls.jsonl";
    return fs::exists(log) && t::read_file(log).ends_with('\n');
  }));
  const auto call = nlohmann::json::parse(t::read_file(fake / "calls.jsonl"));
  EXPECT_EQ(call["argv"], nlohmann::json::parse(R"(["inbox","notify","--","k","m"])")) << "no pointer, no empty word";
  EXPECT_TRUE(t::eventually([&] { return ::kill(call["pid"].get<pid_t>(), 0) != 0; })) << "the notice was killed";
}

// The capture gives a child's standard output whenever it exits, whatever its
// status, and none for one it had to kill, even after it wrote something.
TEST(RunCaptured, OutputOfAnExitedChildNoneForOneKilledAtTheDeadline) {
  struct Case {
    const char* name;
    std::string script;
    std::uint64_t secs;
    std::optional<std::string> want;
  } cases[] = {
      {"success", "printf 'line\\n'; pwd >/dev/null", 30, "line\n"},
      {"a failing status keeps its output", "printf 'partial'; echo oops >&2; exit 3", 30, "partial"},
      {"output that is not UTF-8 is empty", "printf 'bad \\377'", 30, ""},
      {"more than a pipe holds", "head -c 300000 /dev/zero | tr '\\0' a", 30, std::string(300000, 'a')},
      {"past the deadline after writing", "printf 'early'; exec sleep 60", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = run_captured("/bin/sh", {"-c", c.script}, t::tree(), c.secs);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(run_captured((t::tree() / "no-such-program").string(), {}, t::tree(), 5), std::nullopt);
  EXPECT_EQ(run_captured("/bin/sh", {"-c", "pwd"}, t::tree(), 5), fs::canonical(t::tree()).string() + "\n")
      << "the child runs in the given directory";
}

// Dead: gone, or a zombie its new parent has not reaped yet.
bool notice_pid_dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = t::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A grandchild that holds the pipe open dies with the group at the deadline.
TEST(RunCaptured, TheDeadlineKillsTheWholeGroup) {
  const fs::path pidfile = t::tree() / "grandchild.pid";
  const auto got = run_captured("/bin/sh", {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"}, t::tree(), 1);
  EXPECT_EQ(got, std::nullopt);
  ASSERT_TRUE(t::eventually([&] { return !t::read_file(pidfile).empty(); }));
  const pid_t grandchild = std::stoi(t::read_file(pidfile));
  EXPECT_TRUE(t::eventually([&] { return notice_pid_dead(grandchild); })) << "the grandchild outlived the deadline";
}

TEST(OperatorNotice, ANoticeWithoutMemoryIsStartedAndNotWaitedFor) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  {
    t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_DELAY_MS", "60000"},
                     {"JIV_BIN", t::fake_bin("jiv").string()}});
    EXPECT_TRUE(notify_operator("provider cap: canary unreadable", "lane x", std::string("jiv agents provider-cap status")));
  }
  // The stand-in creates its log before it writes the record: wait for the whole line.
  ASSERT_TRUE(t::eventually([&] {
    const fs::path log = fake / "calls.jsonl";
    return fs::exists(log) && t::read_file(log).ends_with('\n');
  }));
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

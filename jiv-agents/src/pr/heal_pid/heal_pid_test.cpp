#include "pr/heal_pid/heal_pid.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"

extern char** environ;

namespace jiv::heal_pid {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A child process running `argv` until the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

TEST(HealPid, ParseRecord) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {
      {"  4242 \n", 4242, std::nullopt},
      {"+7", 7, std::nullopt},
      {"7 1700000000000000\n", 7, 1700000000000000},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"7 x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_record(c.text);
    EXPECT_EQ(r.has_value(), c.pid.has_value()) << c.text;
    if (r && c.pid) {
      EXPECT_EQ(r->pid, *c.pid) << c.text;
      EXPECT_EQ(r->start, c.start) << c.text;
    }
  }
}

TEST(HealPid, LiveStaleAndUnreadable) {
  const fs::path dir = t::tree() / "events";
  fs::create_directories(dir / "heal");
  // A process whose command line names this system, an editor, and one that ended.
  // The shell stays (it has a command after the sleep), its command line naming jiv-agents.
  Child agent({"/bin/sh", "-c", "sleep 30; :", "jiv-agents"});
  Child editor({"/bin/sleep", "30"});
  Child ended({"/bin/true"});
  const std::uint32_t gone = ended.pid();
  ended.stop();

  const auto self = static_cast<std::uint32_t>(::getpid());
  t::write_file(dir / "pr-heal.pid", " " + std::to_string(agent.pid()) + " \n");
  t::write_file(dir / "heal" / "pr-heal.7.pid", std::to_string(self));
  t::write_file(dir / "heal" / "pr-heal.a.pid", std::to_string(editor.pid()));
  t::write_file(dir / "pr-heal.b.pid", std::to_string(gone));
  t::write_file(dir / "pr-heal.c.pid", "abc");
  t::write_file(dir / "heal.pid", std::to_string(self));
  t::write_file(dir / "pr-heal.d.pid", std::to_string(agent.pid()));  // listed twice

  std::vector<std::uint32_t> want{agent.pid(), agent.pid(), self};
  std::ranges::sort(want);
  // The own id is live without asking ps: a ps that fails proves nothing against it.
  const fs::path own = t::tree() / "own";
  fs::create_directories(own);
  t::write_file(own / "pr-heal.pid", std::to_string(self));
  EXPECT_EQ(live_pids(own, (t::tree() / "no-ps").string()), std::vector<std::uint32_t>{self});

  EXPECT_EQ(live_pids(dir), want);
  EXPECT_TRUE(fs::exists(dir / "pr-heal.pid"));
  EXPECT_TRUE(fs::exists(dir / "heal" / "pr-heal.7.pid"));
  EXPECT_FALSE(fs::exists(dir / "heal" / "pr-heal.a.pid")) << "an editor's pid is not a heal run";
  EXPECT_FALSE(fs::exists(dir / "pr-heal.b.pid")) << "an ended process";
  EXPECT_TRUE(fs::exists(dir / "pr-heal.c.pid")) << "unparsable files stay";
  EXPECT_TRUE(fs::exists(dir / "heal.pid"));
  EXPECT_TRUE(fs::exists(dir / "pr-heal.d.pid"));
}

TEST(HealPid, RecordedStartTimesProveTheWriter) {
  const fs::path dir = t::tree() / "events";
  fs::create_directories(dir);
  // The shell stays (it has a command after the sleep), its command line naming jiv-agents.
  Child agent({"/bin/sh", "-c", "sleep 30; :", "jiv-agents"});
  Child editor({"/bin/sleep", "30"});
  ASSERT_TRUE(t::eventually([&] { return process_proof::process_start_time(agent.pid()).has_value(); }));
  const std::string text = record_text(agent.pid());
  ASSERT_EQ(parse_record(text)->pid, agent.pid());
  ASSERT_TRUE(parse_record(text)->start.has_value()) << text;

  // The writer's own record is live; an editor proven by its own start time is
  // live too (it wrote the file), whatever its command line.
  t::write_file(dir / "pr-heal.pid", text);
  t::write_file(dir / "pr-heal.e.pid", record_text(editor.pid()));
  // The same pid recorded with another start time: a jiv-agents process that
  // reused the id of a heal run that ended.
  const std::uint64_t other = *parse_record(text)->start + 3600ull * 1000 * 1000;
  t::write_file(dir / "pr-heal.old.pid", std::to_string(agent.pid()) + " " + std::to_string(other) + "\n");
  std::vector<std::uint32_t> want{agent.pid(), editor.pid()};
  std::ranges::sort(want);
  EXPECT_EQ(live_pids(dir), want);
  EXPECT_TRUE(fs::exists(dir / "pr-heal.pid"));
  EXPECT_FALSE(fs::exists(dir / "pr-heal.old.pid"));
}

}  // namespace
}  // namespace jiv::heal_pid

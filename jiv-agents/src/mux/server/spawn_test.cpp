// Pane spawns that come back through the Core's inbox: placeholder shells, the
// facts a pane's argv assigns, and the text a refusal shows of child output.
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;

// The Core takes its shells from SHELL when it is made.
struct ShellIs {
  explicit ShellIs(const char* shell) { ::setenv("SHELL", shell, 1); }
};

struct SpawnRig {
  ShellIs shell{"/bin/sh"};
  std::shared_ptr<Published> published = std::make_shared<Published>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  std::optional<Result<uint64_t, std::string>> outcome;

  SpawnRig() {
    core.set_runtime(inbox, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
  }
  SpawnThen keep() {
    return [this](Core&, Result<uint64_t, std::string> r) {
      outcome = std::move(r);
      return false;
    };
  }
  // Runs the loop until the spawn's continuation has run.
  void settle() {
    LoopOptions o;
    o.published = published;
    o.tick = 50ms;
    Loop loop(core, *inbox, o, [&](CoreMsg m) {
      (void)core.handle_msg(std::move(m));
      return outcome.has_value();
    });
    if (!outcome) (void)loop.run();
  }
  // Feeds what the pane wrote into its emulator until its screen shows `want`.
  bool shows(uint64_t pane, const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      (void)core.drain_pty_output(*inbox->panes.output, std::nullopt);
      if (vt::frame_text(core.panes().at(pane).terminal->frame()).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(MuxSpawn, APlaceholderIsAShellWithItsAssignmentReadIntoThePane) {
  struct Case {
    const char* assignment;
    std::optional<std::string> name, refused;
  };
  for (const Case& c : {Case{"JIV_AGENT_SELF=w-7", "w-7", std::nullopt},
                        Case{"JIV_REFUSED_WORKER=w-9", std::nullopt, "w-9"}}) {
    SpawnRig rig;
    rig.core.spawn_env_placeholder(c.assignment, 24, 80, "", "held placeholder", rig.keep());
    rig.settle();
    ASSERT_TRUE(rig.outcome && *rig.outcome) << c.assignment << ": " << (rig.outcome ? rig.outcome->error() : "");
    const uint64_t id = **rig.outcome;
    const PaneEntry& p = rig.core.panes().at(id);
    EXPECT_EQ(p.name, c.name) << c.assignment;
    EXPECT_EQ(p.refused_worker, c.refused) << c.assignment;
    const std::string var(c.assignment, std::string_view(c.assignment).find('='));
    ASSERT_TRUE(p.child->write_input("echo got-$" + var + "-end\n"));
    EXPECT_TRUE(rig.shows(id, "got-" + std::string(std::string_view(c.assignment).substr(var.size() + 1)) + "-end"))
        << "the shell does not have " << c.assignment;
  }
}

// A sanitizer runtime needs spare descriptors of its own and, with none, reports
// faults that are not there.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

TEST(MuxSpawn, APlaceholderThatNoShellCanStartReportsTheLastFailure) {
  if (&__asan_init != nullptr || &__tsan_init != nullptr)
    GTEST_SKIP() << "a full descriptor table starves the sanitizer runtime";
  SpawnRig rig;
  // The descriptor table full: each shell is refused before it starts.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No new descriptor once the lowest free number is the limit.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  rig.core.spawn_env_placeholder("JIV_AGENT_SELF=w", 24, 80, "", "held placeholder", rig.keep());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(rig.outcome.has_value()) << "a refusal before the spawn answers at once";
  ASSERT_FALSE(*rig.outcome);
  EXPECT_NE(rig.outcome->error().find("open-file ceiling"), std::string::npos) << rig.outcome->error();
  EXPECT_EQ(rig.core.pane_count(), 0u);
}

TEST(MuxSpawn, ArgvFactsComeFromTheLeadingEnvAssignmentsOnly) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> node, name, account, refused, portal, resumes = {};
    bool transient = false;
  };
  const std::vector<Case> cases = {
      {{"env", "JIV_NODE=n1", "JIV_AGENT_SELF=a", "JIV_ACCOUNT=acc", "claude"}, "n1", "a", "acc", {}, {}},
      {{"/usr/bin/env", "JIV_REFUSED_WORKER=r", "JIV_PORTAL_HELD=p", "sh"}, {}, {}, {}, "r", "p"},
      // What the program is handed as arguments assigns nothing.
      {{"env", "X=1", "sh", "JIV_NODE=late"}, {}, {}, {}, {}, {}},
      {{"claude", "JIV_NODE=n1"}, {}, {}, {}, {}, {}},
      {{}, {}, {}, {}, {}, {}},
      // The session a harness's resume form resumes, after the assignments.
      {{"env", "JIV_NODE=n1", "claude", "--resume", "s1"}, "n1", {}, {}, {}, {}, "s1"},
      {{"claude", "--resume", "--fork"}, {}, {}, {}, {}, {}, {}},
      // A transient view is marked by its token whatever its value; a later word marks nothing.
      {{"env", "JIV_VIEW_TRANSIENT=1", "jiv-agents", "attach", "0a1b2c3d"}, {}, {}, {}, {}, {}, {}, true},
      {{"env", "JIV_VIEW_TRANSIENT=", "sh"}, {}, {}, {}, {}, {}, {}, true},
      {{"env", "X=1", "sh", "JIV_VIEW_TRANSIENT=1"}, {}, {}, {}, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    PaneEntry e;
    apply_argv_facts(e, c.argv);
    const std::string at = c.argv.empty() ? "(empty)" : c.argv.back();
    EXPECT_EQ(e.node, c.node) << at;
    EXPECT_EQ(e.name, c.name) << at;
    EXPECT_EQ(e.account, c.account) << at;
    EXPECT_EQ(e.refused_worker, c.refused) << at;
    EXPECT_EQ(e.portal_held, c.portal) << at;
    EXPECT_EQ(e.resume_target, c.resumes) << at;
    EXPECT_EQ(e.view_transient, c.transient) << at;
  }
}

}  // namespace
}  // namespace jiv::mux_server

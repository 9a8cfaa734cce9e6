// A dead Claude viewer's seat: replayed while a live process still carries the
// session (in the dead viewer's place), else parked; a replayed viewer that ends
// too is parked, never replayed again. A dead agent pane outside the seats is
// replayed the same way, once, else closed.
#include "mux/server/viewer_replay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"
#include "mux/server/testing/attached_core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using proto::CommandVariant;
using proto::ServerVariant;
using viewer_replay::AttachReplay;

constexpr const char* kUuid = "5f0c2a8e-1b7d-4c39-9e21-6a4d8b3f7c10";

mux_agents::RegistryAgent claude_row(std::optional<std::string> uuid, std::string harness = "claude") {
  mux_agents::RegistryAgent r;
  r.name = "ada";
  r.harness = std::move(harness);
  r.attach_id = "0a1b2c3d";
  r.claude_session_uuid = std::move(uuid);
  r.cwd = "/r";
  return r;
}

TEST(ViewerReplay, OnlyAClaudeSessionSomeLiveProcessStillCarriesIsReplayed) {
  using Lines = std::optional<std::vector<std::string>>;
  const Lines carried{{"/bin/zsh -l", std::string("claude --resume ") + kUuid + " --print"}};
  const std::vector<std::string> attach{"claude", "attach", "0a1b2c3d"};
  struct Case {
    std::string what;
    mux_agents::RegistryAgent row;
    Lines lines;
    std::optional<std::string> config_dir;
    std::optional<AttachReplay> want;
  };
  const std::vector<Case> cases{
      {"carried", claude_row(kUuid), carried, std::nullopt, AttachReplay{"0a1b2c3d", attach, "ada"}},
      {"carried, under an account's configuration", claude_row(kUuid), carried, "/acct/a",
       AttachReplay{"0a1b2c3d", {"env", "CLAUDE_CONFIG_DIR=/acct/a", "claude", "attach", "0a1b2c3d"}, "ada"}},
      {"no line carries it", claude_row(kUuid), Lines{{"/bin/zsh -l", "claude --resume 0000"}}, std::nullopt,
       std::nullopt},
      {"the process table unreadable", claude_row(kUuid), std::nullopt, std::nullopt, std::nullopt},
      {"no session uuid", claude_row(std::nullopt), carried, std::nullopt, std::nullopt},
      {"an empty session uuid", claude_row(""), Lines{{""}}, std::nullopt, std::nullopt},
      {"another harness", claude_row(kUuid, "codex"), carried, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(viewer_replay::attach_replay_for(c.row, "0a1b2c3d", c.lines, c.config_dir), c.want);
  }
}

struct Rig : core_rig::AttachedCore {
  Rig() : AttachedCore(24, 80) {}
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == ServerVariant::Notice)
        out.push_back(std::get<std::string>(step.msg.fields[0].data));
    return out;
  }
  const tree::Tab& tab() const {
    const Client& c = core.clients().front();
    auto at = core.workspaces().find_tab(c.view_tab);
    return core.workspaces().squad(at->first)->tabs[at->second];
  }
};

// A process whose command line carries the session, as a Claude session's own process does.
struct Carrier {
  pid_t pid = ::fork();
  Carrier() {
    if (pid == 0) {
      // One process, its name carrying the session, holding none of the test's pipes.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      const std::string name = std::string("claude-") + kUuid;
      ::execl("/bin/sleep", name.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Carrier() { end(); }
};

TEST(ViewerReplay, ADeadViewerIsReAttachedInItsPlaceOnceThenParked) {
  // The attach client the replay runs: a stand-in that notes its words and waits on its input.
  const fs::path bin = testing::tree() / "bin";
  fs::create_directories(bin);
  testing::write_file(bin / "claude", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" +
                                          (testing::tree() / "claude.argv").string() + "\"\nexec cat\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  struct PathFirst {
    std::string was = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    explicit PathFirst(const fs::path& dir) { ::setenv("PATH", (dir.string() + ":" + was).c_str(), 1); }
    ~PathFirst() { ::setenv("PATH", was.c_str(), 1); }
  } path_first(bin);
  Carrier carrier;

  Rig rig;
  (void)rig.notices();
  const uint64_t first = rig.tab().focus;
  (void)rig.core.command(1, proto::Command{CommandVariant::SplitDir, {proto::Dir::Right}});
  ASSERT_TRUE(rig.until([&] { return rig.core.pane_count() == 2; }));
  const uint64_t viewer = rig.tab().focus;
  ASSERT_NE(viewer, first);
  rig.core.panes().at(viewer).program = true;
  rig.core.panes().at(viewer).command = "claude";
  rig.core.seats().portals[1] = {"0a1b2c3d", viewer, rig.tab().id};
  msg::AgentRows rows;
  rows.rows = {claude_row(kUuid)};
  rig.core.apply_agent_rows(rows);
  const auto leaves = tree::leaves(rig.tab().root);
  (void)rig.notices();

  // The viewer ends while the session's process runs: a fresh attach takes its place.
  ASSERT_TRUE(rig.core.panes().at(viewer).child->write_input("exit\n"));
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.at(1).viewer_pane != viewer; }));
  const uint64_t replayed = rig.core.seats().portals.at(1).viewer_pane;
  EXPECT_FALSE(rig.core.panes().count(viewer));
  auto now = tree::leaves(rig.tab().root);
  std::replace(now.begin(), now.end(), replayed, viewer);
  EXPECT_EQ(now, leaves) << "the replay takes the viewer's place";
  EXPECT_EQ(rig.core.panes().at(replayed).name, "ada");
  EXPECT_EQ(rig.core.viewer_panes().at("0a1b2c3d"), replayed);
  auto told = rig.notices();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "portal 1: session resumed - re-attached");
  ASSERT_TRUE(rig.until([] { return fs::exists(testing::tree() / "claude.argv"); }));
  EXPECT_EQ(testing::read_file(testing::tree() / "claude.argv"), "attach 0a1b2c3d\n");

  // The replayed viewer ends too: the seat is parked, not replayed again.
  ASSERT_TRUE(rig.core.panes().at(replayed).child->write_input("\x04"));
  ASSERT_TRUE(rig.until([&] {
    const auto& seats = rig.core.seats().portals;
    return seats.count(1) && seats.at(1).viewer_pane != replayed && rig.core.panes().count(seats.at(1).viewer_pane);
  }));
  const uint64_t parked = rig.core.seats().portals.at(1).viewer_pane;
  EXPECT_EQ(rig.core.panes().at(parked).portal_held, "0a1b2c3d");
  told = rig.notices();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "portal 1: no signal - 0a1b2c3d ended");
  EXPECT_EQ(std::count(told.begin(), told.end(), "portal 1: session resumed - re-attached"), 0);
  EXPECT_EQ(testing::read_file(testing::tree() / "claude.argv"), "attach 0a1b2c3d\n") << "one attach only";
}

// The attach client a replay runs: a stand-in that notes its words and waits on its input.
struct FakeClaude {
  fs::path bin = testing::tree() / "bin";
  std::string was = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  FakeClaude() {
    fs::create_directories(bin);
    testing::write_file(bin / "claude", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" +
                                            (testing::tree() / "claude.argv").string() + "\"\nexec cat\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + was).c_str(), 1);
  }
  ~FakeClaude() { ::setenv("PATH", was.c_str(), 1); }
};

// An agent pane beside the first one, bound to "ada" and running claude.
uint64_t agent_pane(Rig& rig) {
  const uint64_t first = rig.tab().focus;
  (void)rig.core.command(1, proto::Command{CommandVariant::SplitDir, {proto::Dir::Right}});
  EXPECT_TRUE(rig.until([&] { return rig.core.pane_count() == 2; }));
  const uint64_t pane = rig.tab().focus;
  EXPECT_NE(pane, first);
  rig.core.panes().at(pane).program = true;
  rig.core.panes().at(pane).command = "claude";
  rig.core.panes().at(pane).name = "ada";
  return pane;
}

TEST(AgentPaneReplay, ADeadAgentPaneIsReAttachedInItsPlaceOnceThenClosed) {
  FakeClaude fake;
  Carrier carrier;
  Rig rig;
  (void)rig.notices();
  const uint64_t pane = agent_pane(rig);
  msg::AgentRows rows;
  rows.rows = {claude_row(kUuid)};
  rig.core.apply_agent_rows(rows);
  const auto leaves = tree::leaves(rig.tab().root);
  (void)rig.notices();

  ASSERT_TRUE(rig.core.panes().at(pane).child->write_input("exit\n"));
  ASSERT_TRUE(rig.until([&] { return !rig.core.panes().count(pane) && rig.core.pane_count() == 2; }));
  auto now = tree::leaves(rig.tab().root);
  ASSERT_EQ(now.size(), leaves.size());
  const uint64_t replayed = now.back() == leaves.front() ? now.front() : now.back();
  std::replace(now.begin(), now.end(), replayed, pane);
  EXPECT_EQ(now, leaves) << "the replay takes the dead pane's place";
  EXPECT_EQ(rig.tab().focus, replayed);
  EXPECT_EQ(rig.core.panes().at(replayed).name, "ada");
  EXPECT_TRUE(rig.core.viewer_panes().empty()) << "an agent pane is no seat's viewer";
  auto told = rig.notices();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "ada: session resumed - re-attached");
  ASSERT_TRUE(rig.until([] { return fs::exists(testing::tree() / "claude.argv"); }));
  EXPECT_EQ(testing::read_file(testing::tree() / "claude.argv"), "attach 0a1b2c3d\n");

  // The replayed attach ends too: an ordinary close, never a second replay.
  ASSERT_TRUE(rig.core.panes().at(replayed).child->write_input("\x04"));
  ASSERT_TRUE(rig.until([&] { return rig.core.pane_count() == 1; }));
  EXPECT_EQ(tree::leaves(rig.tab().root).size(), 1u);
  told = rig.notices();
  EXPECT_EQ(std::count(told.begin(), told.end(), "ada: session resumed - re-attached"), 0);
  EXPECT_EQ(testing::read_file(testing::tree() / "claude.argv"), "attach 0a1b2c3d\n") << "one attach only";
}

TEST(AgentPaneReplay, APaneThatIsNotTheRowsOwnClosesAsAnyOther) {
  struct Case {
    std::string what;
    std::function<void(PaneEntry&, mux_agents::RegistryAgent&)> shape;
    bool by_operator = false;
  };
  const std::vector<Case> cases{
      {"a transient view", [](PaneEntry& e, mux_agents::RegistryAgent&) { e.view_transient = true; }},
      {"a row that exited", [](PaneEntry&, mux_agents::RegistryAgent& r) { r.exited = true; }},
      {"a row another session hosts",
       [](PaneEntry&, mux_agents::RegistryAgent& r) { r.mux = mux_agents::MuxBinding{"other", 7}; }},
      {"a row of another name", [](PaneEntry&, mux_agents::RegistryAgent& r) { r.name = "bo"; }},
      {"a pane bound to no name", [](PaneEntry& e, mux_agents::RegistryAgent&) { e.name.reset(); }},
      {"a pane with no command", [](PaneEntry& e, mux_agents::RegistryAgent&) { e.command.reset(); }},
      {"the operator's close", [](PaneEntry&, mux_agents::RegistryAgent&) {}, true},
  };
  FakeClaude fake;
  Carrier carrier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const uint64_t pane = agent_pane(rig);
    msg::AgentRows rows;
    rows.rows = {claude_row(kUuid)};
    c.shape(rig.core.panes().at(pane), rows.rows.front());
    rig.core.apply_agent_rows(rows);
    (void)rig.notices();
    if (c.by_operator) {
      EXPECT_FALSE(rig.core.close_by_operator(pane));
    } else {
      ASSERT_TRUE(rig.core.panes().at(pane).child->write_input("exit\n"));
    }
    ASSERT_TRUE(rig.until([&] { return rig.core.pane_count() == 1; }));
    EXPECT_EQ(tree::leaves(rig.tab().root).size(), 1u);
    const auto told = rig.notices();
    EXPECT_EQ(std::count(told.begin(), told.end(), "ada: session resumed - re-attached"), 0);
  }
  EXPECT_FALSE(fs::exists(testing::tree() / "claude.argv"));
}

}  // namespace
}  // namespace jiv::mux_server

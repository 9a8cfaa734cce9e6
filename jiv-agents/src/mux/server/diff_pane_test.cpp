// The diff pane: its pager choice along PATH, what its script prints in the
// working trees it meets, and the toggle on a Core whose panes are real.
#include "mux/server/diff_pane.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "mux/journal/journal.h"
#include "mux/server/core.h"
#include "mux/server/testing/attached_core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::CommandVariant;

// PATH as the test sets it, put back afterwards.
struct PathIs {
  // Empty when PATH was not set at all, which is kept apart from PATH set to an empty string so
  // that each is put back as it was.
  std::optional<std::string> was;
  // No value removes the variable instead of emptying it. The environment belongs to the whole
  // process, so this must run before other threads read it.
  explicit PathIs(const std::optional<std::string>& path) {
    if (const char* p = ::getenv("PATH")) was = p;
    if (path) ::setenv("PATH", path->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ~PathIs() {
    if (was) ::setenv("PATH", was->c_str(), 1);
    else ::unsetenv("PATH");
  }
};

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                            fs::perms::owner_write) {
  // Creates the parent directories and replaces existing text. The temporary stream closes at the
  // end of its statement, so the text is on disk before the mode is set, and setting the mode
  // explicitly overrides what the umask left.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Mode 0744: the owner may run the file, the others may only read it.
constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;

TEST(DiffPanePager, TheFirstExecutableDeltaAlongPathWinsElseLess) {
  const fs::path root = jiv::testing::tree() / "pager";
  write_file(root / "plain/delta", "#!/bin/sh\n");
  write_file(root / "exec/delta", "#!/bin/sh\n", kExec);
  // Mode 0410: the owner has no execute bit, yet the pager search must still take the file,
  // because one execute bit of any class is enough.
  write_file(root / "group_only/delta", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "exec/delta", root / "linked/delta");
  fs::create_directories(root / "empty");
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string pager;
  };
  const std::string r = root.string();
  const std::vector<Case> cases = {
      {"no PATH", std::nullopt, "less -R"},
      {"an executable delta after a plain one", r + "/empty:" + r + "/plain:" + r + "/exec", "delta --paging=always"},
      {"only a plain delta", r + "/plain:" + r + "/empty", "less -R"},
      {"a link to an executable delta", r + "/linked", "delta --paging=always"},
      {"any execute bit counts", r + "/group_only", "delta --paging=always"},
  };
  for (const auto& c : cases) {
    // Lives for one pass, so each case starts from the original PATH.
    PathIs path(c.path);
    EXPECT_EQ(diff_pane::pager(), c.pager) << c.name;
  }
}

// Runs the pane's script in `dir` with `cat` as the pager; its output.
std::string run_script(const fs::path& dir) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  // A fork lets the child change directory without moving the test process. The child leaves
  // through _exit on failure, so it never runs the parent's exit handlers or flushes its copied
  // buffers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // The script is the third element, after "sh" and "-c". With cat as the pager its output
    // passes through unchanged.
    const auto argv = diff_pane::argv("cat");
    ::execlp("sh", "sh", "-c", argv[2].c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reading ends when every write end is closed, which is why the parent closed its own first. The
  // child is waited for only afterwards: waiting first would hang both once the output filled the
  // pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

void git(const fs::path& dir, const std::string& args) {
  // The identity is given on the command line because a commit needs one and GitKeptHere shuts out
  // the user's configuration. The directory stands in single quotes, so it must not contain one.
  const std::string cmd = "cd '" + dir.string() + "' && git -c user.name=t -c user.email=t@example.invalid " + args +
                          " >/dev/null 2>&1";
  // A failed assertion returns from this helper only; the calling test records the failure and
  // goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Git is kept to the test's tree: no repository above it, no outside configuration.
struct GitKeptHere {
  // The C locale matters as much as the configuration: the script test looks for git's English
  // message "not a git repository".
  GitKeptHere() {
    ::setenv("GIT_CEILING_DIRECTORIES", jiv::testing::tree().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("LC_ALL", "C", 1);
  }
  ~GitKeptHere() {
    for (const char* v : {"GIT_CEILING_DIRECTORIES", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "LC_ALL"}) ::unsetenv(v);
  }
};

TEST(DiffPaneScript, ShowsGitsComplaintTheEmptyTreeUntrackedFilesAndTheDiff) {
  GitKeptHere kept;
  const fs::path root = jiv::testing::tree() / "trees";
  fs::create_directories(root / "plain");
  // Each step writes a file ("name", "text") or runs git ("", "arguments").
  using Steps = std::vector<std::pair<std::string, std::string>>;
  // Steps run in the order given, so a file can be written before or after the commit that would
  // include it.
  const auto repo = [&](const char* name, const Steps& steps) {
    fs::create_directories(root / name);
    git(root / name, "init -q");
    for (const auto& [file, what] : steps)
      if (file.empty()) git(root / name, what);
      else write_file(root / name / file, what);
  };
  const Steps first_commit = {{"f.txt", "one\n"}, {"", "add f.txt"}, {"", "commit -q -m first"}};
  repo("fresh", {});
  // Two files never added: they are counted in the first line, and since git diff ignores
  // untracked files the second line still says there are no changes.
  repo("fresh_untracked", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // Staged without any commit, so there is no HEAD to compare with. Against the empty tree the
  // whole file shows as added, and being in the index it is not counted as untracked.
  repo("fresh_staged", {{"s.txt", "staged line\n"}, {"", "add s.txt"}});
  repo("clean", first_commit);
  Steps changed = first_commit;
  // Rewrites the committed file without staging it, so the diff against HEAD removes "one" and
  // adds "two".
  changed.push_back({"f.txt", "two\n"});
  repo("changed", changed);

  struct Case {
    const char* dir;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"plain", {"not a git repository"}, {"no changes"}},
      {"fresh", {"no changes vs the empty tree (no commits yet)"}, {"untracked"}},
      {"fresh_untracked", {"2 untracked file(s) not shown\nno changes vs the empty tree (no commits yet)\n"}, {}},
      {"fresh_staged", {"s.txt", "staged line"}, {"no changes", "untracked"}},
      {"clean", {"no changes vs HEAD\n"}, {"untracked", "diff --git"}},
      {"changed", {"diff --git a/f.txt b/f.txt", "-one", "two"}, {"no changes"}},
  };
  for (const auto& c : cases) {
    const std::string out = run_script(root / c.dir);
    for (const auto& want : c.contains) EXPECT_NE(out.find(want), std::string::npos) << c.dir << ": " << out;
    for (const auto& not_want : c.lacks) EXPECT_EQ(out.find(not_want), std::string::npos) << c.dir << ": " << out;
  }
  // The output goes into a pipe, where git would drop colour by default; the script forces it with
  // color.ui=always.
  EXPECT_NE(run_script(root / "changed").find("\x1b["), std::string::npos) << "the diff keeps its colours";
}

// A PATH whose `delta` shows what the script printed and then waits on the
// terminal like a pager, set before any thread of the Core runs.
struct DiffEnv {
  GitKeptHere kept;
  PathIs path{bin().string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")};
  static fs::path bin() {
    const fs::path b = jiv::testing::tree() / "bin";
    // The first cat copies the script's output until the pipe ends. The second must read /dev/tty
    // because standard input is used up by then, and it keeps the pane alive until the terminal
    // sends end of file.
    write_file(b / "delta", "#!/bin/sh\ncat\nexec cat </dev/tty >/dev/null\n", kExec);
    return b;
  }
};

// A Core with one client whose panes are real.
struct DiffRig : DiffEnv, core_rig::AttachedCore {
  // DiffEnv is the first base, so PATH and git's variables are in place before the core is built.
  // Notices from attaching are thrown away so that tests see only their own.
  explicit DiffRig(uint16_t rows = 24, uint16_t cols = 80) : AttachedCore(rows, cols) { (void)take_notices(); }

  bool toggle(std::optional<std::string> agent = std::nullopt, std::optional<uint64_t> pane = std::nullopt) {
    const proto::Value a = agent ? proto::Value(*agent) : proto::Value();
    const proto::Value p = pane ? proto::Value(*pane) : proto::Value();
    // The command runs first, so an earlier stop never skips it. The result is sticky: once one
    // toggle has asked the server to stop, later calls return true as well.
    return stopped = core.command(1, {CommandVariant::ToggleDiffPane, {a, p}}) || stopped;
  }
  // The tab the first client is looking at. find_tab gives the squad's id and the tab's index
  // within it. Needs an attached client whose tab still exists, and the reference should be
  // fetched again after a command that changes the tabs.
  const tree::Tab& view_tab() const {
    const Client& c = core.clients().front();
    auto at = core.workspaces().find_tab(c.view_tab);
    return core.workspaces().squad(at->first)->tabs[at->second];
  }
  // A new workspace whose shell runs in `dir`; its pane.
  uint64_t workspace_in(const std::string& name, const fs::path& dir) {
    fs::create_directories(dir);
    // The shell starts after the command has returned, so the count is taken first and the wait is
    // for one more pane.
    const size_t before = core.pane_count();
    core.command(1, {CommandVariant::NewSquad, {name, dir.string()}});
    EXPECT_TRUE(until([&] { return core.pane_count() == before + 1; }));
    return view_tab().focus;
  }
  // Waits for the diff pane of `dir` to be placed; its id.
  uint64_t opened_for(const fs::path& dir) {
    // The slot is filled only after the new pane has been split into the tab and focused, so
    // waiting for it covers the placement, not just the spawn.
    EXPECT_TRUE(until([&] { return core.diff_slot() && core.diff_slot()->dir == dir.string(); }));
    return core.diff_slot() ? core.diff_slot()->pane : 0;
  }
  // Throws when the pane is gone, so it is for panes known to be open.
  std::string screen(uint64_t pane) const { return core.panes().at(pane).terminal->screen_text(); }
};

TEST(DiffPaneToggle, SamePaneOpensThenClosesWithAnOperatorRow) {
  DiffRig rig;
  const fs::path repo = jiv::testing::tree() / "repo";
  const uint64_t shell = rig.workspace_in("w", repo);
  git(repo, "init -q");
  (void)rig.take_notices();
  // False means the server keeps running, not that the toggle was refused.
  EXPECT_FALSE(rig.toggle());
  const uint64_t diff = rig.opened_for(repo);
  ASSERT_NE(diff, 0u);
  EXPECT_EQ(rig.view_tab().focus, diff) << "the new pane has the focus";
  const auto area = rig.core.tab_area(rig.view_tab().id);
  const auto rects = tree::layout(rig.view_tab().root, tree::Rect{0, 0, area.first, area.second});
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].first, shell);
  EXPECT_EQ(rects[1].first, diff) << "the diff pane is right of the pane it was opened from";
  EXPECT_EQ(rects[0].second.y, rects[1].second.y);
  EXPECT_GT(rects[1].second.x, rects[0].second.x);
  // The text comes from a real child process and must be waited for. Only the first 28 characters
  // of a 45-character line are looked for, since half of 80 columns cannot hold the whole line on
  // one row.
  EXPECT_TRUE(rig.until([&] {
    return rig.screen(diff).find("no changes vs the empty tree") != std::string::npos;
  })) << rig.screen(diff);

  // The focus is on the diff pane, whose tree is the same: the key closes it.
  EXPECT_FALSE(rig.toggle());
  // Closing needs no wait: the pane and the slot are gone when the command returns.
  EXPECT_FALSE(rig.core.panes().count(diff));
  EXPECT_FALSE(rig.core.diff_slot());
  EXPECT_TRUE(rig.view_tab().root.is_leaf());
  // Journal rows must be flushed before the query, or the row for this close might not be readable
  // yet.
  ASSERT_TRUE(mux_journal::flush_agents_journal(10s));
  auto closed = event_store::query_events(mux_journal::pane_send_audit_events_path(),
                                          event_store::EventQuery::of_types({"pane_closed"}));
  ASSERT_TRUE(closed);
  std::vector<std::string> rows;
  for (const auto& r : *closed) {
    auto j = json_text::parse(r.line);
    ASSERT_TRUE(j) << r.line;
    // Only this pane's rows are kept, so the comparison below also shows that the close was
    // recorded exactly once.
    if ((*j)["data"]["pane"] == diff)
      rows.push_back((*j)["data"]["cause"].get<std::string>() + ": " + (*j)["data"]["reason"].get<std::string>());
  }
  EXPECT_EQ(rows, std::vector<std::string>{"operator: pane closed"});
}

TEST(DiffPaneToggle, AnotherTreeReplacesTheDiffPaneAndAGoneOneIsForgotten) {
  DiffRig rig;
  const fs::path a = jiv::testing::tree() / "a", b = jiv::testing::tree() / "b";
  const uint64_t pane_a = rig.workspace_in("a", a);
  rig.toggle();
  const uint64_t diff_a = rig.opened_for(a);
  ASSERT_NE(diff_a, 0u);
  // Opening this workspace moves the view and the focus to it, so the next toggle asks for tree b
  // while the slot still holds a's pane.
  rig.workspace_in("b", b);
  rig.toggle();
  const uint64_t diff_b = rig.opened_for(b);
  ASSERT_NE(diff_b, 0u);
  EXPECT_FALSE(rig.core.panes().count(diff_a)) << "the old diff pane is closed";
  EXPECT_EQ(rig.view_tab().focus, diff_b);

  // Its pager quits: the pane ends like any other, and the next press opens a
  // new diff pane even for the same tree.
  ASSERT_TRUE(rig.core.panes().at(diff_b).child->write_input("\x04"));
  // The byte just written is the terminal's end of file. It ends the waiting cat, and the pane
  // closes without the toggle having any part in it.
  ASSERT_TRUE(rig.until([&] { return !rig.core.panes().count(diff_b); }));
  // Names a's pane explicitly, because the view is still on b's workspace. The slot's pane has
  // already ended, so there is nothing to close and a new one opens.
  rig.toggle(std::nullopt, pane_a);
  const uint64_t again = rig.opened_for(a);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, diff_b);
}

TEST(DiffPaneToggle, RefusalsOpenNothing) {
  DiffRig rig;
  const fs::path kept = jiv::testing::tree() / "kept", gone = jiv::testing::tree() / "gone";
  fs::create_directories(kept);
  const uint64_t doomed = rig.workspace_in("doomed", gone);
  // Removed only after the shell has started there, so the pane still records a directory that no
  // longer exists.
  fs::remove_all(gone);
  std::vector<mux_agents::RegistryAgent> rows(4);
  // Both twins share one directory, yet the toggle must refuse: it counts the rows with the name
  // and does not compare where they lead.
  rows[0].name = rows[1].name = "twin";
  rows[0].cwd = rows[1].cwd = kept.string();
  rows[2].name = "nowhere";
  rows[3].name = "moved";
  // This directory is never created, whereas the "nowhere" row has no directory at all; the two
  // get different notices.
  rows[3].cwd = (jiv::testing::tree() / "moved").string();
  rig.core.set_agent_rows(rows);
  (void)rig.take_notices();
  struct Case {
    std::optional<std::string> agent;
    std::optional<uint64_t> pane;
    std::string notice;
  };
  // The last case names a pane that does not exist. The lookup then falls back to the agent name
  // and meets the twins, so it gets their refusal instead of one about the pane.
  const std::vector<Case> cases = {
      {"twin", std::nullopt, "more than one row goes by that name - focus its pane and press the diff key"},
      {"stranger", std::nullopt, "no worktree to diff for this row"},
      {"nowhere", std::nullopt, "no worktree to diff for this row"},
      {"moved", std::nullopt, "worktree is gone: " + rows[3].cwd},
      {std::nullopt, doomed, "worktree is gone: " + gone.string()},
      {"twin", uint64_t{9999}, "more than one row goes by that name - focus its pane and press the diff key"},
  };
  const size_t panes = rig.core.pane_count();
  for (const auto& c : cases) {
    EXPECT_FALSE(rig.toggle(c.agent, c.pane));
    // Compares the whole list, so a second notice would fail the case too.
    EXPECT_EQ(rig.take_notices(), std::vector<std::string>{c.notice}) << c.agent.value_or("-");
    EXPECT_EQ(rig.core.pane_count(), panes);
    EXPECT_FALSE(rig.core.diff_slot());
  }
}

TEST(DiffPaneToggle, ATabTooSmallToSplitRefusesAndKeepsNoPane) {
  // Two panes of the minimum 8 columns need at least 16, so a tab 15 columns wide cannot be split
  // side by side.
  DiffRig rig(24, 15);
  const fs::path repo = jiv::testing::tree() / "narrow";
  rig.workspace_in("narrow", repo);
  (void)rig.take_notices();
  const size_t panes = rig.core.pane_count();
  rig.toggle();
  std::vector<std::string> said;
  // The split is tried only once the child has started, so the refusal comes after the toggle has
  // returned. By then the spawned pane has to be dropped again, which the count below confirms.
  ASSERT_TRUE(rig.until([&] {
    // Where no keeper can start, the shell runs without one and says so first.
    for (auto& n : rig.take_notices())
      if (!n.starts_with("keeper unavailable")) said.push_back(n);
    return !said.empty();
  }));
  EXPECT_EQ(said, std::vector<std::string>{"split refused: a resulting pane would be smaller than the 2x8 minimum"});
  EXPECT_EQ(rig.core.pane_count(), panes);
  EXPECT_FALSE(rig.core.diff_slot());
  EXPECT_TRUE(rig.view_tab().root.is_leaf());
}

}  // namespace
}  // namespace jiv::mux_server

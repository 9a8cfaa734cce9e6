// The stored workspaces coming back through a real server: the start-up restore
// a first client sets off (its members held, retired and pruned, the summary it
// tells), one restore however many clients attach at once, a keeper pane that
// outlived its server taken back into the client's tab, and `jiv mux workspace
// restore` through the built program (refused before any attach, a dry run, the
// filters, a resume with its registry row rebound, then a focus).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_store.h"
#include "mux/session/testing/wire_client.h"
#include "mux/store/squad_store.h"
#include "registry/state/update.h"

namespace jiv::mux_server::workspace_restore_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

// Harness stand-ins a resumed pane runs: each notes its words and stays.
fs::path fake_path() {
  // Each script answers an `app-server` first word by exiting 0 at once and writing nothing. Other
  // calls leave their words in `claude.argv` or `codex.argv` under the tree, so that file's
  // presence shows that a session was really started. The `exec` turns the shell itself into the
  // sleeper, which keeps the pane's process alive after the note is written.
  const fs::path dir = tree() / "bin";
  fs::create_directories(dir);
  for (const std::string p : {"claude", "codex"}) {
    testing::write_file(
        dir / p, "#!/bin/sh\n[ \"$1\" = app-server ] && exit 0\nprintf '%s\\n' \"$*\" > \"" +
                     (tree() / (p + ".argv")).string() + "\"\nexec sleep 300\n");
    fs::permissions(dir / p, fs::perms::owner_all);
  }
  return dir;
}

// The server and the command line runs share this environment, so they meet at the same socket
// directory, registry and store. An entry of nullopt means the variable is removed: session ids
// inherited from the shell that runs the tests would otherwise reach both.
std::map<std::string, std::optional<std::string>> server_env() {
  return {{"JIV_MUX_DIR", (tree() / "m").string()},
          {"JIV_AGENTS_HOME", (tree() / "a").string()},
          {"JIV_MUX_SHELL_INTEGRATION", "off"},
          {"SHELL", "/bin/sh"},
          {"JIV_AGENTS_DAEMON_BIN", "/bin/false"},
          {"PATH", fake_path().string() + ":/usr/bin:/bin"},
          {"CLAUDE_CONFIG_DIR", (tree() / "claude-config").string()},
          {"CODEX_HOME", (tree() / "codex-home").string()},
          {"JIV_FAKE_DIR", (tree() / "fake").string()},
          {"JIV_HARNESS_SESSION_ID", std::nullopt},
          {"CODEX_THREAD_ID", std::nullopt},
          {"CLAUDE_CODE_SESSION_ID", std::nullopt},
          {"JIV_AGENT_SELF", std::nullopt}};
}

// Runs the built program as server `t1` in a child process, with its stderr kept in a log file.
// Construction returns once the log holds the serving line, so a client made afterwards finds the
// socket in place.
class Serving {
 public:
  explicit Serving(std::string log = "t1.err") : log_(tree() / log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // These changes are made after the fork and so touch the child alone; the test process keeps
      // its own environment.
      for (const auto& [k, v] : server_env()) {
        if (v)
          ::setenv(k.c_str(), v->c_str(), 1);
        else
          ::unsetenv(k.c_str());
      }
      // The log takes the child's stderr because the constructor polls it for the serving line.
      // The child also leads a process group of its own, which lets the destructor signal the
      // group without hitting the test runner.
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      // execl returns just when it fails, so the exit with 127 is reached if the program could not
      // be started.
      const std::string bin = testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "t1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 1000 rounds of 10 ms, about 10 seconds. Running out is not reported here; the
    // test's own checks then fail and print the log.
    for (int i = 0; i < 1000 && err().find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  std::string err() const { return read_file(log_); }
  /// Ends the server alone: the keepers of its panes live on.
  void kill_server_only() {
    // The positive pid signals the server process and not its group. Setting `pid_` to -1 after
    // the reap makes a second call, and the destructor, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The negative pid sends the signal to the whole group the child set up; the wait then reaps the
  // server so it does not stay a zombie.
  ~Serving() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// Ends the pane keepers, which can outlive their server. It is declared first in each test because
// locals are destroyed in reverse order: the server must be gone before its keepers are swept.
struct KeeperSweep {
  ~KeeperSweep() { jiv::mux_session::testing::end_pane_keepers(tree() / "m" / "panes"); }
};

// Sends one control verb over a connection of its own and returns the raw answer, waiting up to 20
// seconds. Failure comes back as plain words and not JSON, so a caller that parses the answer
// finds no pane list, and one that prints it shows the reason.
std::string control(const Json& verb) {
  auto c = WireClient::connect(tree() / "m" / "t1.sock");
  if (!c || !c->send_body(control_body(109, "t", verb.dump()))) return "no connection";
  auto r = c->read_body(20s);
  return r && *r ? **r : "no answer";
}

// An attached client of 24 by 80 cells working in `cwd`. The first of these to attach sets off the
// start-up restore. Reading notices consumes them, so a later call sees just what came after the
// earlier one stopped.
struct Viewer {
  std::optional<WireClient> c;

  // EXPECT is used because a gtest ASSERT returns from its function with a value-less return,
  // which a constructor does not accept.
  explicit Viewer(const fs::path& cwd) : c(WireClient::connect(tree() / "m" / "t1.sock")) {
    EXPECT_TRUE(c && c->send_body(attach_body(109, "t", 24, 80, cwd.string())));
  }
  /// Every notice the client is told within `window`.
  std::vector<std::string> notices_for(std::chrono::milliseconds window) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + window;
    // The deadline is fixed once and each read gets what is left of it, so a stream of other
    // messages cannot stretch the window. A failed read or an absent message ends the collection
    // early.
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto r = c->read_body(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!r || !*r) break;
      auto j = json_text::parse(**r);
      if (j && j->is_object() && j->contains("Notice")) out.push_back((*j)["Notice"]["text"].get<std::string>());
    }
    return out;
  }
  /// Every notice until one starts with `last` (included), or none when it never comes.
  std::optional<std::vector<std::string>> notices_until(const std::string& last, std::chrono::milliseconds limit = 40s) {
    // Keeps the notices in the order told, which lets a test compare the whole list and not just
    // the last one. Messages of other kinds are passed over.
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r =
          c->read_body(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!r || !*r) break;
      auto j = json_text::parse(**r);
      if (!j || !j->is_object() || !j->contains("Notice")) continue;
      out.push_back((*j)["Notice"]["text"].get<std::string>());
      if (out.back().starts_with(last)) return out;
    }
    // On failure the notices that did arrive go to stderr, since the caller gets nullopt and could
    // not show them.
    for (const auto& n : out) std::fprintf(stderr, "told: %s\n", n.c_str());
    return std::nullopt;
  }
};

// Polls for up to 300 rounds with 50 ms between them, at least 15 seconds, until the server's
// agent rows name the worker. The match is on compact JSON text, so a space after the colon would
// defeat it.
bool rows_in(const std::string& name) {
  for (int i = 0; i < 300; ++i) {
    if (control(Json("AgentRowsGet")).find("\"name\":\"" + name + "\"") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Returns the pane ids in the order listed. An answer that is not a pane list gives an empty
// vector, so a size check fails cleanly and a polling caller simply tries again.
std::vector<uint64_t> panes_listed() {
  std::vector<uint64_t> out;
  const auto list = json_text::parse(control(Json("PaneLs")));
  if (list && list->contains("PaneList"))
    for (const auto& p : (*list)["PaneList"]["panes"]) out.push_back(p["pane_id"].get<uint64_t>());
  return out;
}

// Runs `jiv mux workspace restore` against server `t1` with the given words at the end, allowing
// 60 seconds. It does not look at the exit code, because some tests expect a refusal.
testing::ProcResult jiv(std::vector<std::string> words) {
  std::vector<std::string> argv{testing::bin("jiv").string(), "mux", "workspace", "restore", "--server", "t1"};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::RunOptions o;
  o.env = server_env();
  o.timeout_ms = 60000;
  return testing::run(argv, o);
}

// A registry row for an agent that has exited. Name, harness and session must agree with the
// stored member for the two to describe the same worker, and `cwd` is what places the worker in a
// workspace.
state::RegistryEntry row(const std::string& name, const std::string& harness, const std::string& session,
                         const fs::path& cwd) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.harness_session_id = session;
  r.status = state::AgentStatus::Exited;
  r.created_at = "2026-12-19T10:00:00Z";
  r.cwd = cwd.string();
  return r;
}

// Replaces the whole list of agents. The tests call it before the server starts, so the rows are
// there when the restore reads them. A failed ASSERT leaves this helper alone and does not stop
// the calling test.
void registry(std::vector<state::RegistryEntry> rows) {
  fs::create_directories(tree() / "a");
  ASSERT_TRUE(state::update_registry(tree() / "a" / "registry.json",
                                     [&](state::Registry& reg) { reg.agents = std::move(rows); }));
}

// A stored member that belongs to the tab `work`, the same name the worker tests give their stored
// tab. Without a harness and session it records a worker by name alone.
squad_store::StoredMember worker(const std::string& name, std::optional<std::string> harness = {},
                                 std::optional<std::string> session = {}) {
  squad_store::StoredMember m;
  m.worker = name;
  m.harness = std::move(harness);
  m.harness_session_id = std::move(session);
  m.tab_name = "work";
  return m;
}

// Without a second argument the slot keeps its default binding and stands for a plain shell. With
// one it is bound to a worker, written either as `worker:codex:s-codex-1` or as a bare name such
// as `ghost`.
proto::LayoutSlot slot(const std::string& name, std::optional<std::string> jiv = {}) {
  proto::LayoutSlot s;
  s.name = name;
  if (jiv) {
    s.binding.kind = proto::LayoutBinding::Kind::jiv;
    s.binding.jiv = *jiv;
  }
  return s;
}

/// A stored tab of two slots side by side.
squad_store::StoredTabTree pair_tab(const std::string& tab, proto::LayoutSlot a, proto::LayoutSlot b) {
  // The layout tree refers to slots by name while the slots themselves sit in `slots`. The names
  // are therefore copied into the children before `a` and `b` are moved from.
  squad_store::StoredTabTree t;
  t.tab_name = tab;
  t.tree.leaf = false;
  proto::LayoutTreeChild left, right;
  left.tree.slot = a.name;
  right.tree.slot = b.name;
  t.tree.children = {left, right};
  t.slots = {std::move(a), std::move(b)};
  return t;
}

// Writes the store file the server will load, in the product's own format. It has to run before
// the server starts, as the server writes to the same file.
void store(std::vector<squad_store::StoredSquad> squads) {
  squad_store::StoreFile file;
  file.squads = std::move(squads);
  auto text = squad_store::write_document(file);
  ASSERT_TRUE(text);
  testing::write_file(tree() / "a" / "squads.json", *text);
}

// A workspace with a name but no key. The orphan in the pruning test is the reverse: a key, no
// name and an origin directory that was never created.
squad_store::StoredSquad named(const std::string& name, const fs::path& origin) {
  squad_store::StoredSquad s;
  s.name = name;
  s.origins = {origin.string()};
  s.created_at = "2026-12-19T10:00:00Z";
  return s;
}

// Takes the verb through its states in order, each relying on the one before: refused before an
// attach, planned in a dry run, narrowed by filters, resumed, then focused. One worker and one
// plain shell share the stored tab.
TEST(WorkspaceRestoreE2E, TheVerbWaitsForTheFirstAttachThenPlansResumesAndFocuses) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  registry({row("w1", "codex", "s-codex-1", project)});
  auto alpha = named("alpha", project);
  alpha.members = {worker("w1", "codex", "s-codex-1")};
  alpha.tab_trees = {pair_tab("work", slot("sh"), slot("w", "worker:codex:s-codex-1"))};
  store({alpha});
  Serving s;
  // The client works elsewhere: the resumed worker lands in the workspace that owns its directory.
  const fs::path desk = tree() / "desk";
  fs::create_directories(desk);

  // No client has attached yet, so the start-up restore has not run and the verb must refuse with
  // exit code 1 and leave the stored workspace alone.
  const auto early = jiv({});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(early.err,
            "jiv mux workspace restore: startup restore has not run in this session yet: attach once, then re-run\n");

  Viewer v(desk);
  const auto told = v.notices_until("restore: held ");
  ASSERT_TRUE(told) << s.err();
  EXPECT_EQ(told->back(), "restore: held 1 worker pane(s); focus one to resume it");
  // The client's shell, the stored tab's shell and the worker's held placeholder.
  EXPECT_EQ(panes_listed().size(), 3u) << s.err();
  // The layout of the whole session must name `alpha` although the client sits in another
  // directory: the stored workspace came back beside the client's own.
  const std::string layout = control(Json{{"LayoutGet", {{"scope", "Session"}}}});
  EXPECT_NE(layout.find("alpha"), std::string::npos) << layout;
  ASSERT_TRUE(rows_in("w1")) << s.err();

  // The full JSON is compared, so field order and the nulls for unused filters are part of the
  // contract. The one held worker counts as planned, while resumed and focused stay at 0.
  const auto planned = jiv({"--dry-run", "--json"});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  EXPECT_EQ(planned.out,
            R"({"session":"t1","dry_run":true,"harness":null,"member_session":null,"resumed":0,"focused":0,)"
            R"("refused":0,"planned":1,"members":[{"member":"w1","harness":"codex","squad":0,"outcome":"planned"}],)"
            R"("portals":[]})"
            "\n");
  EXPECT_EQ(panes_listed().size(), 3u) << "a dry run starts nothing";
  EXPECT_FALSE(fs::exists(tree() / "codex.argv"));

  // A harness filter that matches no member is an empty result with zero counts. An exact session
  // that matches none is instead counted as a refusal, with a line saying why.
  const auto other = jiv({"--harness", "claude"});
  EXPECT_EQ(other.out, "restore: 0 resumed, 0 focused, 0 refused, 0 planned\n") << other.err;
  const auto unknown = jiv({"--member-session", "no-such-session"});
  EXPECT_EQ(unknown.out,
            "refused no-such-session: exact session is not a restorable workspace member\n"
            "restore: 0 resumed, 0 focused, 1 refused, 0 planned\n")
      << unknown.err;

  const auto resumed = jiv({});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err << s.err();
  EXPECT_EQ(resumed.out.rfind("resumed w1 (codex) pane ", 0), 0u) << resumed.out;
  // The note opens with these words whether the rebind succeeded or failed, so this checks that
  // the child's answer was folded into the row; the wording of each outcome is covered by the unit
  // test of `rebind_note`.
  EXPECT_NE(resumed.out.find("registry row"), std::string::npos) << "the rebind's note: " << resumed.out;
  EXPECT_NE(resumed.out.find("; codex may show its resume prompt in the pane - answer it there\n"), std::string::npos)
      << resumed.out;
  EXPECT_TRUE(resumed.out.ends_with("restore: 1 resumed, 0 focused, 0 refused, 0 planned\n")) << resumed.out;
  EXPECT_TRUE(testing::eventually([] { return fs::exists(tree() / "codex.argv"); }));
  EXPECT_NE(read_file(tree() / "codex.argv").find("s-codex-1"), std::string::npos)
      << read_file(tree() / "codex.argv") << resumed.out;

  // The same command now finds `w1` running in a pane. It must focus that pane and not start a
  // second process on the same session.
  const auto again = jiv({});
  EXPECT_EQ(again.out.rfind("focused w1 pane ", 0), 0u) << again.out << again.err << s.err();
  EXPECT_TRUE(again.out.ends_with("restore: 0 resumed, 1 focused, 0 refused, 0 planned\n")) << again.out;
}

// The worker's held placeholder: the pane listed as an orphaned worker's.
std::optional<uint64_t> held_placeholder() {
  const auto list = json_text::parse(control(Json("PaneLs")));
  if (list && list->contains("PaneList"))
    for (const auto& p : (*list)["PaneList"]["panes"])
      if (p["orphaned_worker"].get<bool>()) return p["pane_id"].get<uint64_t>();
  return std::nullopt;
}

// Resumes through a focus command from the client and not through the verb, and checks that the
// new pane fills the placeholder's slot.
TEST(WorkspaceRestoreE2E, FocusingAHeldPlaceholderResumesTheWorkerIntoItsSlot) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  registry({row("w1", "codex", "s-codex-1", project)});
  auto alpha = named("alpha", project);
  alpha.members = {worker("w1", "codex", "s-codex-1")};
  alpha.tab_trees = {pair_tab("work", slot("sh"), slot("w", "worker:codex:s-codex-1"))};
  store({alpha});
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.notices_until("restore: held ")) << s.err();
  ASSERT_TRUE(rows_in("w1")) << s.err();
  const auto held = held_placeholder();
  ASSERT_TRUE(held) << control(Json("PaneLs"));
  // Taken before the focus so that the shape of the layout can be compared once the worker has
  // been resumed.
  const std::string before = control(Json{{"LayoutGet", {{"scope", "Session"}}}});

  ASSERT_TRUE(v.c->send_body(Json{{"Command", {{"FocusPane", *held}}}}.dump()));
  const auto told = v.notices_until("resumed w1");
  ASSERT_TRUE(told) << s.err();
  EXPECT_TRUE(testing::eventually([] { return fs::exists(tree() / "codex.argv"); }));
  EXPECT_NE(read_file(tree() / "codex.argv").find("s-codex-1"), std::string::npos) << read_file(tree() / "codex.argv");
  // The resumed pane took the placeholder's place: no new tab, the placeholder gone.
  const auto panes = panes_listed();
  // Three panes before and three after, with the held id no longer among them: the placeholder was
  // replaced and not joined by a fourth pane.
  EXPECT_EQ(panes.size(), 3u);
  EXPECT_EQ(std::count(panes.begin(), panes.end(), *held), 0);
  const std::string after = control(Json{{"LayoutGet", {{"scope", "Session"}}}});
  // Pane ids differ between the two texts, so they cannot be compared directly. Counting opening
  // braces compares the number of JSON objects, which would grow if a tab or a split had been
  // added.
  EXPECT_EQ(std::count(after.begin(), after.end(), '{'), std::count(before.begin(), before.end(), '{'))
      << before << "\n"
      << after;

  // Once filled, focusing the new pane is a plain focus: nothing more starts.
  const uint64_t filled = *std::max_element(panes.begin(), panes.end());
  ASSERT_TRUE(v.c->send_body(Json{{"Command", {{"FocusPane", filled}}}}.dump()));
  for (const auto& n : v.notices_for(500ms)) EXPECT_NE(n.rfind("resumed", 0), 0u) << n;
  EXPECT_EQ(panes_listed().size(), 3u);
}

// Covers a store with nothing left to resume: a nameless workspace whose directory is missing, and
// a named one holding a worker without a registry row and a tombstone.
TEST(WorkspaceRestoreE2E, AStartUpRestorePrunesOrphansRetiresTheGoneAndTellsTheSummary) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj", other = tree() / "other";
  fs::create_directories(project);
  fs::create_directories(other);
  // The registry names `w1` alone, so the stored member `ghost` and the tab slot bound to it have
  // no row behind them.
  registry({row("w1", "codex", "s-codex-1", project)});
  squad_store::StoredSquad orphan;
  orphan.key = "k-orphan";
  orphan.origins = {(tree() / "gone").string()};
  auto beta = named("beta", other);
  squad_store::StoredMember dead;
  dead.attach_id = "0a1b2c3d";
  dead.tombstone = true;
  beta.members = {worker("ghost"), dead};
  squad_store::StoredTabTree ghost_tab;
  ghost_tab.tab_name = "g";
  ghost_tab.tree.slot = "x";
  ghost_tab.slots = {slot("x", "ghost")};
  beta.tab_trees = {ghost_tab};
  store({orphan, beta});
  Serving s;
  Viewer v(project);
  const auto told = v.notices_until("restore: retired 1 member(s)");
  ASSERT_TRUE(told) << s.err() << control(Json("PaneLs"));
  // The list is compared whole and in order, so an extra or reordered notice before the last one
  // fails the test. The third entry ends in a blank because no done worker is there to be named.
  const std::vector<std::string> want = {
      "restore: held 0 worker pane(s); focus one to resume it",
      "restore: retired 1 worker member(s) whose registry row is gone",
      "restore: skipped 0 done worker pane(s) and 1 done tab(s): ",
      "restore: retired 1 member(s) the registry no longer names",
  };
  EXPECT_EQ(*told, want);
  // The orphan left the store; the named workspace stays with its retired members gone.
  EXPECT_TRUE(testing::eventually([] {
    const auto loaded = squad_store::read_document(read_file(tree() / "a" / "squads.json"));
    if (!loaded) return false;
    // The two flags start at opposite values: one match for the orphan's key spoils the first,
    // while the second needs `beta` to be found with no members. A store without `beta` therefore
    // does not pass.
    bool orphan_gone = true, beta_kept = false;
    for (const auto& sq : loaded->squads) {
      orphan_gone = orphan_gone && sq.key != "k-orphan";
      if (sq.name == "beta") beta_kept = sq.members.empty();
    }
    return orphan_gone && beta_kept;
  })) << read_file(tree() / "a" / "squads.json");
  // The workspace had nothing left to show and opened one shell in its root.
  EXPECT_TRUE(testing::eventually([] { return panes_listed().size() == 2; })) << s.err();
}

// A portal seat is stored in a tab slot and not as a member. The restore holds it and counts it
// apart from the workers, and the verb can bring it back just when a live row answers for it.
TEST(WorkspaceRestoreE2E, AStoredSeatIsHeldAndTheVerbRefusesItWhileNoRowAnswers) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj", other = tree() / "other";
  fs::create_directories(project);
  fs::create_directories(other);
  registry({row("w1", "codex", "s-codex-1", project)});
  auto gamma = named("gamma", other);
  squad_store::StoredTabTree seat_tab;
  seat_tab.tab_name = "seat";
  seat_tab.tree.slot = "p";
  auto p = slot("p");
  // The seat names `c1` and session `sess-1`, neither of which the registry holds, so the dry run
  // reports a refusal and plans nothing.
  p.portal = proto::PortalSlot{5, "c1", std::string("claude"), std::string("sess-1")};
  seat_tab.slots = {p};
  gamma.tab_trees = {seat_tab};
  store({gamma});
  Serving s;
  Viewer v(project);
  const auto told = v.notices_until("restore: held ");
  ASSERT_TRUE(told) << s.err();
  EXPECT_EQ(told->back(), "restore: held 0 worker pane(s) and 1 portal(s); focus one to resume it");
  const auto planned = jiv({"--dry-run"});
  EXPECT_EQ(planned.out,
            "refused portal 5 c1: no live row answers c1; if this session just resumed, run jiv agents register, then "
            "reach the row again\n"
            "restore: 0 resumed, 0 focused, 1 refused, 0 planned (dry run: nothing started)\n")
      << planned.err;
  // An exact-session restore leaves the seats alone.
  const auto targeted = jiv({"--member-session", "sess-1"});
  // `sess-1` is the very session of the stored seat, yet it is refused: the exact-session filter
  // looks among workspace members.
  EXPECT_EQ(targeted.out,
            "refused sess-1: exact session is not a restorable workspace member\n"
            "restore: 0 resumed, 0 focused, 1 refused, 0 planned\n")
      << targeted.err;
}

// A worker whose session a finished backlog node records is not brought back:
// it keeps its place in the store, gets no pane, and the summary names it.
TEST(WorkspaceRestoreE2E, AWorkerTheBacklogFinishedWithIsSkippedAsDone) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj", graph = tree() / "graph" / "graph.json";
  fs::create_directories(project);
  fs::create_directories(graph.parent_path());
  // Set before the server is forked so that the child inherits it; `server_env` does not mention
  // this variable and leaves it as it stands.
  testing::EnvScope env({{"JIV_GRAPH_JSON", graph.string()}});
  graph_store::Rows nodes{*json_text::parse(
      R"({"id":"n-1","title":"Shipped","status":"done","sessions":[{"harness":"codex","session_id":"s-codex-2"}]})")};
  // The single node is done and records `s-codex-2`, the session of `w2`. No node records the
  // session of `w1`, so that worker serves as the control. The seeding replaces whatever rows the
  // graph held and asks for them to be written.
  graph_store::apply_defaults(nodes, false);
  ASSERT_TRUE(graph_store::mutate_rows(graph, 5s, std::nullopt, nullptr,
                                       [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
                                         rows = nodes;
                                         return graph_store::StepAnswer::write;
                                       }));
  registry({row("w1", "codex", "s-codex-1", project), row("w2", "codex", "s-codex-2", project)});
  auto alpha = named("alpha", project);
  alpha.members = {worker("w1", "codex", "s-codex-1"), worker("w2", "codex", "s-codex-2")};
  store({alpha});
  Serving s;
  Viewer v(project);
  const auto told = v.notices_until("restore: skipped ");
  ASSERT_TRUE(told) << s.err();
  // One worker is skipped and named, and no tab is counted because the workspace was stored
  // without tab trees.
  EXPECT_EQ(told->back(), "restore: skipped 1 done worker pane(s) and 0 done tab(s): w2");
  EXPECT_NE(std::find(told->begin(), told->end(), "restore: held 1 worker pane(s); focus one to resume it"),
            told->end())
      << "the other worker is held as ever";
  const auto loaded = squad_store::read_document(read_file(tree() / "a" / "squads.json"));
  ASSERT_TRUE(loaded);
  const auto kept = std::find_if(loaded->squads.begin(), loaded->squads.end(),
                                 [](const squad_store::StoredSquad& sq) { return sq.name == "alpha"; });
  ASSERT_NE(kept, loaded->squads.end());
  EXPECT_EQ(kept->members.size(), 2u) << "a done worker is kept as stored";
}

// The workspace has two plain slots and no members, so its summary speaks of 0 recorded workers.
// Both clients attach before either one reads a notice.
TEST(WorkspaceRestoreE2E, TwoClientsAttachingAtOnceRestoreOnce) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj", other = tree() / "other";
  fs::create_directories(project);
  fs::create_directories(other);
  registry({row("w1", "codex", "s-codex-1", project)});
  auto alpha = named("alpha", other);
  alpha.tab_trees = {pair_tab("two", slot("a"), slot("b"))};
  store({alpha});
  Serving s;
  Viewer one(project), two(project);
  ASSERT_TRUE(one.notices_until("restore: 0 worker member(s) recorded")) << s.err();
  // A second restore would tell its summary to both clients again.
  const auto later = one.notices_for(2s);
  EXPECT_EQ(std::count(later.begin(), later.end(), "restore: 0 worker member(s) recorded; held 0 worker pane(s)"), 0);
  const auto seen = two.notices_for(500ms);
  // This client's messages have not been read until now, so one telling of the summary may still
  // be waiting for it; two would mean a second restore.
  EXPECT_LE(std::count(seen.begin(), seen.end(), "restore: 0 worker member(s) recorded; held 0 worker pane(s)"), 1);
  const std::string layout = control(Json{{"LayoutGet", {{"scope", "Session"}}}});
  // Counts the quoted name in the session layout. Restoring twice would put `alpha` there twice,
  // even if the notices did not show it.
  size_t count = 0;
  for (size_t at = layout.find("\"alpha\""); at != std::string::npos; at = layout.find("\"alpha\"", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << layout;
}

// Stops a server without warning while a pane runs `sleep 120`, then starts another under the same
// name and expects the same pane id in a tab.
TEST(WorkspaceRestoreE2E, AKeptPaneOutlivesItsServerAndComesBackInItsStoredTab) {
  KeeperSweep sweep;
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  registry({row("w1", "codex", "s-codex-1", project)});
  uint64_t kept = 0;
  {
    // The two servers log to different files, as opening a log truncates it and the checks read
    // each one separately.
    Serving first("first.err");
    Viewer v(project);
    ASSERT_TRUE(testing::eventually([] { return panes_listed().size() == 1; })) << first.err();
    testing::RunOptions o;
    o.env = server_env();
    o.cwd = project;
    const auto run = testing::run({testing::bin("jiv").string(), "mux", "pane", "run", "--server", "t1", "--", "sleep",
                                   "120"},
                                  o);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Reads the pane id from the first run of digits in the output; `stoull` stops at the first
    // character that is not a digit.
    kept = std::stoull(run.out.substr(run.out.find_first_of("0123456789")));
    // The workspace is written with the kept pane's id in its tab before the server goes.
    ASSERT_TRUE(testing::eventually([kept] {
      return read_file(tree() / "a" / "squads.json").find("\"pane_id\": " + std::to_string(kept)) != std::string::npos;
    })) << read_file(tree() / "a" / "squads.json");
    first.kill_server_only();
  }
  // The log is checked as soon as the constructor returns, so the pane must be taken back before
  // the server says it is serving.
  Serving second("second.err");
  EXPECT_NE(second.err().find("jiv mux: keeper readopt: re-adopted pane " + std::to_string(kept)), std::string::npos)
      << second.err();
  Viewer v(project);
  // The kept pane stands in a tab again: its stored slot took it back.
  ASSERT_TRUE(testing::eventually([kept] {
    const auto list = json_text::parse(control(Json("PaneLs")));
    if (!list || !list->contains("PaneList")) return false;
    for (const auto& p : (*list)["PaneList"]["panes"])
      if (p["pane_id"] == kept && p["tab_id"].is_number()) return true;
    return false;
  })) << second.err() << control(Json("PaneLs"));
}

}  // namespace
}  // namespace jiv::mux_server::workspace_restore_e2e

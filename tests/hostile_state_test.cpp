// What another process of the same user can leave in a repository, the home or
// the state root, and what it can send to the doors: the programs give their
// sound answer and leave everything else as it was.
#include <sys/stat.h>

#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

fs::path state_root() { return tree() / "home/.jiv"; }

ProcResult agents(std::vector<std::string> args, RunOptions o = daemon_env()) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

ProcResult door(const std::string& verb, const Json& request) {
  RunOptions o;
  o.input = json_text::compact_dumps(request);
  return agents({verb}, o);
}

// A FIFO as the repository's config would hold the daemon before its
// single-instance lock, so every later call would start another blocked daemon.
TEST(HostileFiles, AFifoAsTheRepositorysConfigDoesNotHoldTheDaemon) {
  DaemonReaper reaper;
  fs::path repo = tree() / "repo";
  write_file(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / ".jiv");
  ASSERT_EQ(::mkfifo((repo / ".jiv" / "config.toml").c_str(), 0600), 0);
  RunOptions o = daemon_env();
  o.cwd = repo;
  auto first = agents({"list", "--json", "--no-discovered"}, o);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto pid = lock_pid();
  ASSERT_TRUE(pid && alive(*pid));
  auto second = agents({"list", "--json", "--no-discovered"}, o);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(lock_pid(), pid);
  EXPECT_EQ(events_of("daemon_started").size(), 1u);
  EXPECT_EQ(fs::status(repo / ".jiv" / "config.toml").type(), fs::file_type::fifo);
}

// A FIFO in the lock's place: opening it for writing would wait for a reader, so
// the client and the daemon it starts would both hang. Both refuse it at once.
TEST(HostileFiles, AFifoAsTheDaemonLockIsRefusedNotWaitedOn) {
  fs::create_directories(agents_home());
  fs::path lock = agents_home() / "supervisor.sock.lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto r = agents({"list", "--json", "--no-discovered"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("io: " + lock.string() + ": is not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(fs::status(lock).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(sock_path()));
}

// A path that starts inside the state root and climbs out below a directory that
// does not exist yet must not reach another home's registry.
TEST(HostilePaths, ADoorPathThatClimbsOutOfTheStateRootIsRefused) {
  fs::path other = tree() / "other/.jiv/agents/registry.json";
  const std::string other_doc =
      R"({"schema_version":40,"agents":[{"name":"a","cwd":"/w","harness":"codex","harness_session_id":"s1","status":"live"}]})";
  write_file(other, other_doc);
  fs::path climbing = state_root() / "missing" / ".." / ".." / ".." / "other/.jiv/agents/registry.json";
  struct Case {
    Json request;
    std::string err;
  };
  const Case cases[] = {
      {Json{{"action", "park"}, {"name", "a"}, {"phase", "think"}, {"registry", climbing.string()}},
       "registry path " + climbing.string() + " lies outside the state root"},
      {Json{{"action", "open"}, {"name", "a"}, {"session_id", "s1"}, {"registry", climbing.string()}},
       "registry path " + climbing.string() + " lies outside the state root"},
  };
  for (const auto& c : cases) {
    auto r = door("pending-session-row", c.request);
    EXPECT_EQ(r.exit_code, 1) << c.request.dump();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(other), other_doc);
  EXPECT_FALSE(fs::exists(state_root() / "missing"));
  EXPECT_FALSE(fs::exists(tree() / "other/.jiv/db"));
}

// A door's error line names the path it was sent; the escape sequence in it is
// shown, not played on the terminal that runs the door.
TEST(HostileText, ADoorsErrorLineShowsControlCharacters) {
  const std::string hostile = "/nowhere/\x1b]0;owned\x07\x1b[2J/registry.json";
  auto r =
      door("pending-session-row", Json{{"action", "park"}, {"name", "a"}, {"phase", "think"}, {"registry", hostile}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("registry path /nowhere/\\x1b]0;owned\\x07\\x1b[2J/registry.json lies outside the state root"),
            std::string::npos)
      << r.err;
  auto commit = door("registry-commit", Json{{"path", hostile}, {"op", "read"}});
  EXPECT_EQ(commit.exit_code, 2);
  EXPECT_EQ(commit.err.find('\x1b'), std::string::npos) << commit.err;
  EXPECT_NE(commit.err.find("\\x1b]0;owned\\x07"), std::string::npos) << commit.err;
}

// Even under an empty umask nothing the registry door and the daemon leave in the
// state root is readable by another user; the registry still reads back.
TEST(HostileModes, StoresAndTheirDirectoriesAreOwnerOnlyWhateverTheUmask) {
  DaemonReaper reaper;
  UmaskScope mask(0);
  fs::path reg = state_root() / "agents/registry.json";
  write_file(reg, R"({"schema_version":40,"agents":[]})");
  ::chmod(reg.c_str(), 0644);
  auto w = door("registry-commit", Json{{"path", reg.string()},
                                        {"schema_version", 40},
                                        {"revision", 0},
                                        {"agents",
                                         {Json{{"name", "a"},
                                               {"cwd", "/w"},
                                               {"harness", "codex"},
                                               {"harness_session_id", "s1"},
                                               {"status", "live"}}}}});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  auto started = agents({"list", "--json", "--no-discovered"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  struct Case {
    fs::path p;
    unsigned want;
  };
  const Case cases[] = {
      {state_root(), 0700},
      {state_root() / "db", 0700},
      {state_root() / "db/graph.db", 0600},
      {state_root() / "db/graph.db-wal", 0600},
      {state_root() / "db/graph.db-shm", 0600},
      {state_root() / "agents", 0700},
      {state_root() / "agents/registry-snapshots", 0700},
      {state_root() / "agents/registry-snapshots/legacy.registry.json", 0600},
      {state_root() / "agents/events.db", 0600},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.p), c.want) << c.p;
  auto read = door("registry-commit", Json{{"path", reg.string()}, {"op", "read"}});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  auto doc = json_text::parse(read.out);
  ASSERT_TRUE(doc) << read.out;
  EXPECT_EQ((*doc)["document"]["agents"][0]["harness_session_id"], "s1");
}

}  // namespace
}  // namespace jiv::testing

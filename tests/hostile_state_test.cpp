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

}  // namespace
}  // namespace jiv::testing

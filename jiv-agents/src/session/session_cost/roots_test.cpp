/*
 * Tests root discovery against real processes and files: each case writes a registry, a roster or
 * owner sidecars, calls session_roots, and compares the whole ordered list. Real processes are
 * needed because the liveness checks probe the machine, while the census is passed in by hand and
 * may hold made-up pids. The OwnedPids cases need no processes or files, since parent_map,
 * root_index and owned_pids work on their arguments alone.
 */
#include "session/session_cost/roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "claims/store/testing/claim_fixtures.h"
#include "session/session_cost/testing/cost_fixtures.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;
using jiv::session_cost::SessionRoot;
namespace sc = jiv::session_cost;
namespace fx = jiv::session_cost::testing;
namespace t = jiv::testing;

namespace {

// Read again on each call, so the home follows the environment as it stands in the running test.
jiv::paths::AgentsHome roots_home() { return jiv::paths::AgentsHome::from_env(); }

// Renders one line per root for failure messages, with \"-\" for an absent name or node, since
// SessionRoot has no printer of its own here.
std::string describe_roots(const std::vector<SessionRoot>& roots) {
  std::string out;
  for (const auto& r : roots) {
    out += r.session_id + " " + r.harness + " [";
    for (auto p : r.pids) out += std::to_string(p) + ",";
    out += "] " + r.name.value_or("-") + " " + r.node.value_or("-") + "\n";
  }
  return out;
}

}  // namespace

// Session s-b has three rows: the first sets codex, bee and n1, the second adds only its pid, and
// the third repeats the first pid and changes nothing. The row named nobody has a pid but no
// session id, so it gives no root. The process of gone does run, but its recorded start is 1000000
// too late, and live_rows has to drop it because session_roots compares no start times for
// registry rows.
TEST(SessionRoots, RegistryRowsGiveOneRootPerSessionInIdOrder) {
  fx::Sleeper a, b, c, d, e, f;
  fx::write_registry({
      fx::registry_row("bee", {{"harness_session_id", "s-b"}, {"pid", a.pid()}, {"harness", "codex"},
                               {"node", "n1"}, {"pid_start_time", a.start()}}),
      fx::registry_row("bee-two", {{"harness_session_id", "s-b"}, {"pid", b.pid()}, {"harness", "gemini"},
                                   {"node", "n2"}}),
      fx::registry_row("again", {{"harness_session_id", "s-b"}, {"pid", a.pid()}, {"harness", "claude"}}),
      fx::registry_row("ay", {{"session_id", "s-a"}, {"pid", c.pid()}, {"provider", "zai"}}),
      fx::registry_row("nobody", {{"pid", d.pid()}, {"harness", "codex"}}),
      fx::registry_row("sea", {{"harness_session_id", "s-c"}, {"session_id", "ignored"}, {"pid", e.pid()}}),
      fx::registry_row("gone", {{"harness_session_id", "s-gone"}, {"pid", f.pid()}, {"harness", "codex"},
                                {"pid_start_time", f.start() + 1000000}}),
  });
  const std::vector<SessionRoot> want = {
      {"s-a", "zai", {c.pid()}, "ay", std::nullopt},
      {"s-b", "codex", {a.pid(), b.pid()}, "bee", "n1"},
      {"s-c", "unknown", {e.pid()}, "sea", std::nullopt},
  };
  // Registry roots do not depend on the census, so an empty one still yields all three.
  auto got = sc::session_roots(roots_home(), {});
  EXPECT_EQ(got, want) << describe_roots(got);
}

TEST(SessionRoots, RosterWorkersThatStillRunAsRecorded) {
  fx::Sleeper reg, alive, reused, unstamped, repl_owner, no_repl, pidless_row;
  std::uint32_t gone = static_cast<std::uint32_t>(jiv::claims::testing::dead_pid());
  fx::write_registry({
      fx::registry_row("reg", {{"harness_session_id", "from-registry"}, {"pid", reg.pid()}, {"harness", "claude"}}),
      // A pidless row the roster vouches for is live, yet names no root process.
      fx::registry_row("pidless", {{"harness_session_id", "pidless-row"}, {"short_id", "w7"}, {"harness", "claude"}}),
  });
  // Pids 1 and 0 fail the range check, the dead pid fails the signal probe, and reused fails on a
  // recorded start that is off by just 1. The unstamped worker has no start to compare and passes
  // on its pid alone.
  const Json workers = {
      {"k01", {{"sessionId", "init"}, {"pid", 1}}},
      {"k02", {{"sessionId", "zero"}, {"pid", 0}}},
      {"k03", {{"sessionId", "gone"}, {"pid", gone}}},
      {"k04", {{"sessionId", "stamped"}, {"pid", alive.pid()}, {"procStart", alive.start()}}},
      {"k05", {{"sessionId", "reused"}, {"pid", reused.pid()}, {"procStart", reused.start() + 1}}},
      {"k06", {{"sessionId", "unstamped"}, {"pid", unstamped.pid()}}},
      {"k07", {{"sessionId", "repl-in"}, {"pid", repl_owner.pid()}, {"replPid", 600}}},
      {"k08", {{"sessionId", "repl-out"}, {"pid", no_repl.pid()}, {"replPid", 601}}},
      {"k09", {{"sessionId", "from-registry"}, {"pid", alive.pid()}}},
      {"k10", {{"sessionId", "w7-rest"}, {"pid", pidless_row.pid()}}},
      {"k11", {{"sessionId", "no-pid"}}},
  };
  t::EnvScope env({{"JIV_CLAUDE_DAEMON_DIR", fx::write_roster(workers).string()}});
  // Only 600 is listed, so repl-in takes its repl pid while repl-out, whose 601 is missing, falls
  // back to its own. Nothing probes 600 itself; the liveness check looks at the worker's pid.
  const std::vector<jiv::census::ProcRow> census = {fx::proc(600, repl_owner.pid())};
  // The roster's from-registry worker adds nothing: the registry entry keeps its single pid, and
  // alive.pid() appears only under stamped.
  const std::vector<SessionRoot> want = {
      {"from-registry", "claude", {reg.pid()}, "reg", std::nullopt},
      {"repl-in", "claude", {600}, std::nullopt, std::nullopt},
      {"repl-out", "claude", {no_repl.pid()}, std::nullopt, std::nullopt},
      {"stamped", "claude", {alive.pid()}, std::nullopt, std::nullopt},
      {"unstamped", "claude", {unstamped.pid()}, std::nullopt, std::nullopt},
      {"w7-rest", "claude", {pidless_row.pid()}, std::nullopt, std::nullopt},
  };
  auto got = sc::session_roots(roots_home(), census);
  EXPECT_EQ(got, want) << describe_roots(got);

  // With no census the worker's own pid stands, replPid or not.
  auto bare = sc::session_roots(roots_home(), {});
  auto repl = std::find_if(bare.begin(), bare.end(), [](const SessionRoot& r) { return r.session_id == "repl-in"; });
  ASSERT_NE(repl, bare.end());
  EXPECT_EQ(repl->pids, std::vector<std::uint32_t>{repl_owner.pid()});
}

// Broken JSON in both sources must lead to an empty list rather than an exception. The one census
// row is a child of init, so it does reach the mux check, and it must not become a root either.
TEST(SessionRoots, AnUnreadableRosterOrRegistryAddsNothing) {
  fx::Sleeper s;
  t::write_file(fs::path(std::getenv("JIV_AGENTS_HOME")) / "registry.json", "{not json");
  const auto dir = t::tree() / "bad-roster";
  t::write_file(dir / "roster.json", "[1,2");
  t::EnvScope env({{"JIV_CLAUDE_DAEMON_DIR", dir.string()}});
  EXPECT_TRUE(sc::session_roots(roots_home(), {fx::proc(s.pid(), 1)}).empty());
}

TEST(SessionRoots, MuxServersAdoptedByInitWithATrustedOwnerSidecar) {
  fx::Sleeper owner, adopted, nested, foreign, joined;
  fx::write_registry({fx::registry_row(
      "lead", {{"harness_session_id", "lead-session"}, {"pid", owner.pid()}, {"harness", "codex"}})});
  // Writes the sidecar as a side effect and returns the command line for the census row, so every
  // sidecar is on disk before session_roots runs. Socket a.sock gets a.owner beside it; the socket
  // file itself is never created.
  auto server = [&](const fx::Sleeper& s, const std::string& sock, const std::string& session) {
    const fs::path path = t::tree() / "mux" / (sock + ".sock");
    t::write_file(fs::path(path).replace_extension("owner"),
                  Json{{"owner_session", session},
                       {"owner_pid", owner.pid()},
                       {"owner_birth", owner.start()},
                       {"server_pid", s.pid()},
                       {"server_birth", s.start()}}
                      .dump());
    return "/usr/local/bin/jiv --server " + path.string();
  };
  // The nested server has a valid sidecar but hangs under owner instead of pid 1, so it is
  // skipped. The foreign row fails because its command is not recognised as a mux server.
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(adopted.pid(), 1, server(adopted, "a", "mux-owner")),
      fx::proc(nested.pid(), owner.pid(), server(nested, "b", "nested-owner")),
      fx::proc(foreign.pid(), 1, "/usr/bin/tmux --server " + (t::tree() / "mux" / "c.sock").string()),
      fx::proc(joined.pid(), 1, server(joined, "d", "lead-session")),
      // A server whose sidecar names another process is not trusted.
      fx::proc(owner.pid(), 1, server(adopted, "e", "stale-owner")),
  };
  // The lead session keeps the harness and name from its registry row, and joined.pid() comes
  // second because the mux pass runs after the registry pass.
  const std::vector<SessionRoot> want = {
      {"lead-session", "codex", {owner.pid(), joined.pid()}, "lead", std::nullopt},
      {"mux-owner", "unknown", {adopted.pid()}, std::nullopt, std::nullopt},
  };
  auto got = sc::session_roots(roots_home(), census);
  EXPECT_EQ(got, want) << describe_roots(got);
}

// A chain of `generations` rows below pid 100 (a child of init).
std::vector<jiv::census::ProcRow> owned_chain(int generations) {
  std::vector<jiv::census::ProcRow> rows{fx::proc(100, 1)};
  // Each row's parent is the pid just before it, so owned_chain(64) runs from 100 to 164.
  for (int g = 1; g <= generations; ++g) rows.push_back(fx::proc(100 + g, 100 + g - 1));
  return rows;
}

TEST(OwnedPids, TheTreesBelowTheRootsInTheCensus) {
  using Census = std::vector<jiv::census::ProcRow>;
  using Pids = std::set<std::uint32_t>;
  struct Case {
    const char* what;
    Census census;
    std::vector<std::uint32_t> root_pids;
    Pids want;
  };
  // In the third case pid 100 has no row, yet 101 is still owned: root_for looks a pid up among
  // the roots before it asks for its parent, so reaching the number 100 is enough.
  const Case cases[] = {
      {"the root and its tree",
       {fx::proc(100, 1), fx::proc(101, 100), fx::proc(102, 101), fx::proc(200, 1)},
       {100},
       {100, 101, 102}},
      {"an empty census", {}, {100}, {}},
      {"a root gone from the census still owns the rows that name it",
       {fx::proc(101, 100), fx::proc(102, 101), fx::proc(200, 1)},
       {100},
       {101, 102}},
      {"a root gone with nothing below it", {fx::proc(200, 1)}, {100}, {}},
      {"no roots", {fx::proc(100, 1)}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<SessionRoot> roots;
    // The case without roots passes an empty list, not a root with no pids.
    if (!c.root_pids.empty()) roots.push_back({"s1", "codex", c.root_pids, std::nullopt, std::nullopt});
    EXPECT_EQ(sc::owned_pids(c.census, roots), c.want) << c.what;
  }
  // The lookup tries a pid and 63 ancestors: 63 generations down is owned, 64 is not.
  const std::vector<SessionRoot> s1 = {{"s1", "codex", {100}, std::nullopt, std::nullopt}};
  // Starting at 163, the walk tests 163 on step 0 and 100 on step 63, the last one allowed.
  // Starting at 164 it would need one step more.
  auto owned = sc::owned_pids(owned_chain(64), s1);
  EXPECT_TRUE(owned.count(163));
  EXPECT_FALSE(owned.count(164));
  // The owned pids are 100 to 163, which makes 64.
  EXPECT_EQ(owned.size(), 64u);
}

TEST(OwnedPids, TheLaterRowOfARepeatedPidAndTheLaterRootOfASharedPid) {
  // pid 300's later row hangs it under 100; pid 100 listed by two roots goes to the later one.
  const std::vector<jiv::census::ProcRow> census = {fx::proc(300, 1), fx::proc(100, 1), fx::proc(300, 100)};
  const std::vector<SessionRoot> roots = {{"s1", "codex", {100}, std::nullopt, std::nullopt},
                                          {"s2", "codex", {100}, std::nullopt, std::nullopt}};
  EXPECT_EQ(sc::parent_map(census).at(300), 100u);
  EXPECT_EQ(sc::root_index(roots).at(100), 1u);
  // With its first row, 300 would stop at init and be unowned; the later row lets it climb to 100.
  // It appears twice in the census but once in the set.
  EXPECT_EQ(sc::owned_pids(census, roots), (std::set<std::uint32_t>{100, 300}));
}

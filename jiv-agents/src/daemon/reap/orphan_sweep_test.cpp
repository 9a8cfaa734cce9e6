/*
 * Tests the orphan sweep from its text parsers up to real processes being signalled. Table-driven
 * cases cover the parsers and the row filter without touching any process. The sweep tests leave a
 * sleeping orphan, run orphan_sweep with the test process as adopter, then compare the signal that
 * ended the orphan with the journaled event. Where a listing must differ from reality, a scripted
 * `ps` supplies it and hands the second look to the real program.
 */
#include "daemon/reap/orphan_sweep.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "fleet/orphan_reap/testing/orphan_fixture.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/update.h"

namespace jiv::gc {
namespace {

namespace fs = std::filesystem;
using Json = events::Json;

// Surrounding blanks are tolerated, but a malformed field rejects the whole text: 60 is no valid
// seconds value, a day count needs hours, minutes and seconds after it, and a sign is refused.
// 2-03:04:05 comes to 172800 + 10800 + 240 + 5 = 183845 s.
TEST(ParseEtime, Cases) {
  const struct {
    const char* text;
    std::optional<uint64_t> secs;
  } cases[] = {
      {"05:01", 301},
      {" 01:30:00 ", 5400},
      {"2-03:04:05", 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
      {"00:00", 0},
      {"1:60", std::nullopt},
      {"2-04:05", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
      {"a:00", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"+1:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_etime(c.text), c.secs) << c.text;
}

// A plus sign before a pid is accepted, a minus sign or a lone plus is not. 4294967295 is the
// largest pid that fits 32 bits; one more must reject the line rather than wrap to 0. Runs of
// blanks and tabs in the command collapse to single spaces.
TEST(ParseProcLine, Cases) {
  const struct {
    const char* line;
    std::optional<ProcRow> row;
  } cases[] = {
      {"  123     1 01:30:01 /opt/bin/jiv-py  agents\tlist", ProcRow{"/opt/bin/jiv-py agents list", 5401, 123, 1}},
      {"+7 +1 00:05 x", ProcRow{"x", 5, 7, 1}},
      {"123 1 01:30:01", std::nullopt},
      {"-5 1 00:05 x", std::nullopt},
      {"+ 1 00:05 x", std::nullopt},
      {"4294967296 1 00:05 x", std::nullopt},
      {"4294967295 1 00:05 x", ProcRow{"x", 5, 4294967295u, 1}},
      {"12 1 later x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_line(c.line), c.row) << c.line;
}

// Word order matters for "serve --mcp", and "codegraph" counts only in the last path part and
// together with "--liftoff-only".
TEST(NamesStdioMcpServer, Cases) {
  const struct {
    const char* line;
    bool mcp;
  } cases[] = {
      {"node tool.js serve --mcp", true},
      {"node tool.js --mcp serve", false},
      {"/usr/lib/codegraph-server --liftoff-only", true},
      {"/opt/codegraph/bin/server --liftoff-only", false},
      {"codegraph --port 3", false},
      {"python serve  --mcp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_stdio_mcp_server(c.line), c.mcp) << c.line;
}

// The threshold is 5400 s, so 5401 passes and 5399 does not. Except for the last three kinds of
// command, a negative case differs from the first row in the one property it names. The adopter is
// left at its default of 1, hence parent pid 1 in the rows.
TEST(IsReapableOrphan, Cases) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const struct {
    const char* what;
    ProcRow row;
    std::vector<uint32_t> live;
    bool reapable;
  } cases[] = {
      {"old front end", {"python /x/jiv-py agents x", 5401, 4000, 1}, {}, true},
      {"too young", {"python /x/jiv-py agents x", 5399, 4000, 1}, {}, false},
      {"a registry row owns it", {"python /x/jiv-py agents x", 5401, 4000, 1}, {12, 4000}, false},
      {"not adopted by init", {"python /x/jiv-py agents x", 5401, 4000, 77}, {}, false},
      {"the daemon itself", {"/x/jiv-py", 5401, self, 1}, {}, false},
      {"jiv-py only inside a word", {"/x/jiv-py-helper", 5401, 4000, 1}, {}, false},
      {"stdio mcp server", {"node srv serve --mcp", 5401, 4000, 1}, {}, true},
      {"background spare", {"claude --bg-spare", 5401, 4000, 1}, {}, true},
      {"pty host", {"claude --bg-pty-host=1", 5401, 4000, 1}, {}, false},
      {"other program", {"/usr/sbin/sshd -D", 9999999, 4000, 1}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reapable_orphan(c.row, 5400, c.live), c.reapable) << c.what;
}

using orphan_fixture::Orphan;

// ASSERT_TRUE needs a function that returns void, so the orphan is handed back through the
// parameter.
void leave(Orphan& o, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, argv, env));
}

// The sweep recognises a front end by the name jiv-py alone, so a link of that name to /bin/sleep
// is enough to stand in for one.
fs::path front_end_program() {
  fs::path p = testing::tree() / "bin/jiv-py";
  if (!fs::exists(p)) {
    fs::create_directories(p.parent_path());
    fs::create_symlink("/bin/sleep", p);
  }
  return p;
}

// The stamps make the orphan pass launched_by_us; tests that expect it to be spared for another
// reason keep them, so that reason decides the outcome.
const std::vector<std::string> kStamped = {"JIV_AGENT_HARNESS=codex", "JIV_HARNESS_NAME=codex", "PATH=/usr/bin:/bin"};

// With the test process as adopter, the real default of pid 1 is not needed, and unrelated orphans
// of the machine fail the parent check. The grace is cut to 300 ms to keep the SIGKILL test short.
SweepHost host_here() {
  SweepHost h;
  h.adopter = static_cast<uint32_t>(::getpid());
  h.term_grace = std::chrono::milliseconds(300);
  return h;
}

events::EventEmitter emitter() { return events::EventEmitter(testing::tree() / "events.jsonl", "daemon"); }

// Returns the data of the sweep events in the journal. Tests that run several sweeps take back()
// for the latest one.
std::vector<Json> sweep_events() {
  event_store::EventQuery q;
  q.types = {"orphan_reap_sweep"};
  auto rows = event_store::query_events(testing::tree() / "events.jsonl", q);
  std::vector<Json> out;
  if (rows)
    for (const auto& r : *rows)
      if (auto v = json_text::parse(r.line)) out.push_back((*v)["data"]);
  return out;
}

// The full path on a real listing: sleep does not handle SIGTERM, so the first signal ends it and
// SIGKILL is not needed.
TEST(OrphanSweep, EndsAnOrphanOfOursAndJournalsTheRun) {
  Orphan o;
  leave(o, {front_end_program().string(), "300"}, kStamped);
  EXPECT_EQ(orphan_sweep(emitter(), std::chrono::seconds(0), std::vector<uint32_t>{}, host_here()), 1u);
  EXPECT_EQ(o.ended_by(true), SIGTERM);
  auto evs = sweep_events();
  ASSERT_EQ(evs.size(), 1u);
  const Json& d = evs[0];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The key order is compared too, and it follows the order in which orphan_sweep fills the
  // object.
  EXPECT_EQ(keys, (std::vector<std::string>{"scanned", "candidates", "reaped", "older_than_secs", "skipped",
                                            "mcp_children_of_spares"}));
  // The listing holds at least the test process and the orphan; the exact number depends on the
  // machine.
  EXPECT_GE(d["scanned"].get<uint64_t>(), 2u);
  EXPECT_EQ(d["candidates"], 1);
  EXPECT_EQ(d["reaped"], 1);
  EXPECT_EQ(d["older_than_secs"], 0);
  EXPECT_EQ(d["skipped"], false);
}

TEST(OrphanSweep, SigkillFollowsAnIgnoredSigterm) {
  Orphan o;
  // The shell ignores SIGTERM and loops. The word after the script becomes its $0, which puts
  // jiv-py on the command line and makes the row a candidate.
  leave(o, {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done", "jiv-py"}, kStamped);
  EXPECT_EQ(orphan_sweep(emitter(), std::chrono::seconds(0), std::vector<uint32_t>{}, host_here()), 1u);
  EXPECT_EQ(o.ended_by(true), SIGKILL);
}

// Each case breaks one condition for an orphan that would otherwise be ended: the stamp, a
// non-empty stamp value, the user, a readable registry, or the absence of an owning row.
TEST(OrphanSweep, LeavesWhatIsNotProvablyOurs) {
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::optional<uint32_t> uid;
    bool with_live;
    bool owned;
  } cases[] = {
      {"no launch stamp", {"PATH=/usr/bin:/bin"}, std::nullopt, true, false},
      {"empty launch stamp", {"JIV_AGENT_HARNESS=", "PATH=/usr/bin:/bin"}, std::nullopt, true, false},
      {"another user's process", kStamped, static_cast<uint32_t>(::getuid()) + 1, true, false},
      {"registry unreadable", kStamped, std::nullopt, false, false},
      {"a registry row owns it", kStamped, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    Orphan o;
    leave(o, {front_end_program().string(), "300"}, c.env);
    SweepHost h = host_here();
    h.uid = c.uid;
    std::optional<std::vector<uint32_t>> live;
    // Left unset, `live` stands for an unreadable registry, which is different from the empty list
    // of a registry that owns no pid.
    if (c.with_live) live = c.owned ? std::vector<uint32_t>{static_cast<uint32_t>(o.pid)} : std::vector<uint32_t>{};
    EXPECT_EQ(orphan_sweep(emitter(), std::chrono::seconds(0), live, h), 0u) << c.what;
    EXPECT_EQ(o.ended_by(false), 0) << c.what;
    auto d = sweep_events().back();
    // Only the unreadable registry counts as a skipped run; in the other cases the sweep ran and
    // found nothing it may end.
    EXPECT_EQ(d["skipped"], !c.with_live) << c.what;
    EXPECT_EQ(d["reaped"], 0) << c.what;
  }
}

// A `ps` stand-in: the listing from a fixture file, the second look through the real `ps`.
fs::path fake_ps(const std::string& listing) {
  fs::path dir = testing::tree() / "fake-ps";
  fs::create_directories(dir);
  testing::write_file(dir / "listing.txt", listing);
  fs::path ps = dir / "ps";
  // The script logs its arguments, answers the "-axo" listing from the file, and replaces itself
  // with the real `ps` for other calls, so the second look sees the true process.
  testing::write_file(ps, "#!/bin/sh\necho \"$*\" >> '" + (dir / "calls.txt").string() +
                              "'\nif [ \"$1\" = -axo ]; then cat '" + (dir / "listing.txt").string() +
                              "'; exit 0; fi\nexec /usr/bin/ps \"$@\"\n");
  fs::permissions(ps, fs::perms::owner_all);
  return ps;
}

TEST(OrphanSweep, SecondLookSparesAChangedProcess) {
  Orphan o;
  leave(o, {front_end_program().string(), "300"}, kStamped);
  const std::string self = std::to_string(::getpid());
  // The listing shows the pid with another command line, as after a pid reuse.
  SweepHost h = host_here();
  // The listed command also ends in jiv-py, so the row passes the filter and becomes a candidate.
  // The real command line has another path, and that difference is what stops the reap.
  h.ps = fake_ps(std::to_string(o.pid) + " " + self + " 00:10 /other/jiv-py 300\n").string();
  EXPECT_EQ(orphan_sweep(emitter(), std::chrono::seconds(0), std::vector<uint32_t>{}, h), 0u);
  EXPECT_EQ(o.ended_by(false), 0);
  auto d = sweep_events().back();
  EXPECT_EQ(d["candidates"], 1);
  EXPECT_EQ(d["reaped"], 0);
  // The logged "-p" call shows that the process was spared by the second look and not by an
  // earlier check.
  EXPECT_NE(testing::read_file(fs::path(h.ps).parent_path() / "calls.txt").find("-p " + std::to_string(o.pid)),
            std::string::npos);
}

TEST(OrphanSweep, CountsServersUnderSparesAndToleratesBadLines) {
  SweepHost h = host_here();
  const std::string self = std::to_string(::getpid());
  // Three of the five lines parse: 503 has no command and -4 is no valid pid. Server 501 counts
  // because its parent 500 is a listed spare, despite the '\r' at its line end; the parent of 502
  // is not listed.
  h.ps = fake_ps("  500 " + self +
                 " 3-00:00:00 claude --bg-spare\n"
                 "  501 500 00:01 node tool serve --mcp\r\n"
                 "  502 900 00:01 node tool serve --mcp\n"
                 "  503 1 00:01\n"
                 "  -4 1 00:01 jiv-py\n")
             .string();
  // The spare belongs to a registry row; the servers under it are only counted.
  EXPECT_EQ(orphan_sweep(emitter(), std::chrono::seconds(0), std::vector<uint32_t>{500}, h), 0u);
  auto d = sweep_events().back();
  EXPECT_EQ(d["scanned"], 3);
  EXPECT_EQ(d["candidates"], 0);
  EXPECT_EQ(d["mcp_children_of_spares"], 1);
}

TEST(RegistryLivePids, RowOrderAndUnreadableRegistry) {
  auto home = paths::AgentsHome::at(testing::tree() / "home/.jiv/agents");
  auto seeded = state::update_registry(home.registry_json(), [](state::Registry& r) {
    state::RegistryEntry a, b, c;
    int n = 0;
    // Looping over pointers fills the rows themselves, which are copied into r.agents afterwards.
    // The counter gives each one a different session id.
    for (auto* e : {&a, &b, &c}) {
      e->harness = "codex";
      e->harness_session_id = "0000000" + std::to_string(++n) + "-aaaa-4aaa-8aaa-000000000000";
    }
    a.name = "a";
    a.pid = 10;
    a.keeper_child_pid = 11;
    // An exited row still contributes both of its pids, while b has none and c has only a keeper
    // child, giving 10, 11, 30.
    a.status = state::AgentStatus::Exited;
    b.name = "b";
    c.name = "c";
    c.keeper_child_pid = 30;
    r.agents = {a, b, c};
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(registry_live_pids(home), (std::vector<uint32_t>{10, 11, 30}));
  // A plain file where a directory is needed makes the registry unreadable, which must give no
  // value rather than an empty list.
  testing::write_file(testing::tree() / "not-a-dir", "x");
  EXPECT_FALSE(registry_live_pids(paths::AgentsHome::at(testing::tree() / "not-a-dir/agents")));
}

// Even with no listing and no live pids the run leaves an event, with zero rows scanned and the
// requested age of 90 s.
TEST(OrphanSweep, MissingPsStillJournals) {
  SweepHost h = host_here();
  h.ps = (testing::tree() / "no-such-ps").string();
  EXPECT_EQ(orphan_sweep(emitter(), std::chrono::seconds(90), std::nullopt, h), 0u);
  auto d = sweep_events().back();
  EXPECT_EQ(d["scanned"], 0);
  EXPECT_EQ(d["older_than_secs"], 90);
  EXPECT_EQ(d["skipped"], true);
}

}  // namespace
}  // namespace jiv::gc

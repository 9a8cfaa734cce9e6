#include "fleet/orphan_reap/orphan_reap.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fleet/orphan_reap/testing/orphan_fixture.h"
#include "journal/event_store/query.h"
#include "os/process_proof/process_proof.h"

namespace jiv::orphan_reap {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using orphan_fixture::Orphan;
namespace t = jiv::testing;

// A built test program inside a build directory whose root carries the cache tag.
fs::path test_binary(bool tagged = true) {
  // The program is a link to /bin/sleep, so it can be run with "300" and stays alive while its
  // listed path still has the name of a cargo test binary. That also exercises the link resolution
  // in kill_pinned.
  fs::path target = testing::tree() / (tagged ? "target" : "untagged");
  fs::path bin = target / "debug/deps/store_tests-0123456789abcdef";
  // Tests call this several times in one tree, and creating the link a second time would throw.
  if (!fs::exists(bin)) {
    fs::create_directories(bin.parent_path());
    fs::create_symlink("/bin/sleep", bin);
    if (tagged) testing::write_file(target / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
  }
  return bin;
}

// The orphans started here end up as children of the test process and not of pid 1, so its pid has
// to be the adopter for them to count as adopted.
Host here() {
  Host h;
  h.adopter = static_cast<uint32_t>(::getpid());
  return h;
}

std::string self() { return std::to_string(::getpid()); }

// A live parent other than the adopter: the test process itself can be pid 4242.
std::string other_parent() { return ::getpid() == 4242 ? "4243" : "4242"; }

// Produces the seven columns parse_rows expects. The cpu and rss values are fixed, since the
// reaper skips them.
std::string line(uint32_t pid, const std::string& ppid, char state, const std::string& etime,
                 const std::string& command) {
  return "  " + std::to_string(pid) + " " + ppid + " " + state + " " + etime + "  0.0  1234 " + command + "\n";
}

// Put before most listings to show that the header gives no row, also with the leading blanks that
// trimming removes.
const char* kHeader = "    PID    PPID S     ELAPSED %CPU   RSS COMMAND\n";

// Flattens the rows to one string, so a single comparison covers their number, order, pids and
// reasons.
std::string reasons(const std::vector<ReapRow>& rows) {
  std::string s;
  for (const auto& r : rows) s += std::to_string(r.pid) + ":" + r.reason + ";";
  return s;
}

TEST(ReapRows, WhichRowsCountAndWhy) {
  const std::string bin = test_binary().string();
  std::string zombie_flood;
  // Exactly the flood threshold: pids 9000 to 9019, all children of 702.
  for (uint32_t i = 0; i < 20; ++i) zombie_flood += line(9000 + i, "702", 'Z', "00:03", "[store_tests] <defunct>");
  const struct {
    const char* what;
    std::string listing;
    // The "too young" case sets this to true with an invented pid; the age guard decides before
    // any process is looked at, so nothing is signalled.
    bool apply;
    std::string rows;
  } cases[] = {
      {"dry run", line(700, self(), 'S', "20:00", bin + " --test-threads 1"), false,
       "700:dry-run: pass --apply to kill;"},
      {"too young", line(700, self(), 'S', "14:59", bin), true, "700:held: elapsed 899s is under the 900s guard (may be a live run);"},
      {"live parent, few zombies",
       line(701, other_parent(), 'S', "20:00", bin) + line(9500, "701", 'Z', "00:01", "<defunct>"), false, ""},
      {"live parent drowning in zombies", line(702, other_parent(), 'S', "20:00", bin) + zombie_flood, false,
       "702:dry-run: pass --apply to kill;"},
      {"no cache tag", line(703, self(), 'S', "20:00", test_binary(false).string()), false, ""},
      {"not a test binary name", line(704, self(), 'S', "20:00", "/x/debug/deps/store_tests-0123456789ABCDEF"), false,
       ""},
      {"malformed lines", "garbage\n  705 1 S\n" + line(706, self(), 'S', "soon", bin), false, ""},
  };
  // Against the guard of 900, "14:59" is 899 seconds and held, while "20:00" is 1200 and passes.
  // Cases with an empty expectation must give no row at all, not a held one.
  for (const auto& c : cases)
    EXPECT_EQ(reasons(reap_rows(kHeader + c.listing, c.apply, 900, here())), c.rows) << c.what;
}

TEST(ReapRows, TheMostZombiesFirstThenTheLowerPid) {
  const std::string bin = test_binary().string();
  // Listed in neither pid nor zombie order, so the expected order can only come from the sort.
  std::string listing = line(820, self(), 'S', "20:00", bin) + line(810, self(), 'S', "20:00", bin) +
                        line(830, self(), 'S', "20:00", bin) + line(800, self(), 'S', "20:00", bin);
  for (uint32_t i = 0; i < 3; ++i) listing += line(9100 + i, "830", 'Z', "00:01", "<defunct>");
  listing += line(9200, "820", 'Z', "00:01", "<defunct>");
  std::string order;
  for (const auto& r : reap_rows(kHeader + listing, false, 0, here()))
    order += std::to_string(r.pid) + "/" + std::to_string(r.zombies) + " ";
  // Three zombies come before one, and the two binaries without any follow by pid, 800 before 810.
  EXPECT_EQ(order, "830/3 820/1 800/0 810/0 ");
}

TEST(ReapRows, ElapsedTimeIsReadWholeOrNotAtAll) {
  const std::string bin = test_binary().string();
  // "1-02:03:04" is 86400 + 7200 + 180 + 4 = 93784. The last two cases each have one piece that is
  // not a number.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"1-02:03:04", 93784}, {"02:03:04", 7384}, {"03:04", 184}, {"1-02:x:04", std::nullopt}, {"03:", std::nullopt}};
  for (const auto& [etime, secs] : cases) {
    auto rows = reap_rows(kHeader + line(840, self(), 'S', etime, bin), false, 0, here());
    // An unreadable elapsed field drops the line while parsing, so the binary is missing from the
    // result and not shown with age zero.
    ASSERT_EQ(rows.size(), secs ? 1u : 0u) << etime;
    if (secs) {
      EXPECT_EQ(rows[0].elapsed_seconds, *secs) << etime;
    }
  }
}

TEST(ReapRows, KillsAConfirmedOrphanAndRecordsIt) {
  Orphan o;
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, {test_binary().string(), "300"}, {"PATH=/usr/bin:/bin"}));
  auto ps = read_ps(here());
  ASSERT_TRUE(ps) << ps.error().message();
  // The minimum age is 0 because the orphan has only just started; any real guard would hold it.
  auto killed = reap_snapshot(*ps, true, 0, here());
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].pid, static_cast<uint32_t>(o.pid));
  EXPECT_EQ(killed[0].reason, "SIGKILL sent");
  Json j = killed[0].to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is compared as well as the names, and "owner_session" must be absent for a test
  // binary.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "elapsed_seconds", "zombies", "command", "reaped", "reason"}));
  // Asks the process itself how it ended, so the row's claim is not taken on its word.
  EXPECT_EQ(o.ended_by(true), SIGKILL);
}

TEST(ReapRows, HoldsWhatIsNotProvablyTheListedProcess) {
  Orphan o;
  // The live process runs another program than the listing says, as after a pid reuse.
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, {"/bin/sleep", "300"}, {"PATH=/usr/bin:/bin"}));
  // The pid is real and of the right user and parent, so the command comparison is what must stop
  // the kill.
  auto rows = reap_rows(line(o.pid, self(), 'S', "20:00", test_binary().string()), true, 0, here());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].reaped);
  EXPECT_EQ(rows[0].reason, "already gone");

  Orphan mine;
  ASSERT_TRUE(orphan_fixture::leave_orphan(mine, {test_binary().string(), "300"}, {"PATH=/usr/bin:/bin"}));
  Host other = here();
  // Shifting the permitted user by one makes the test's own process look like another user's, with
  // no second account needed.
  other.uid = static_cast<uint32_t>(::getuid()) + 1;
  auto held = reap_rows(line(mine.pid, self(), 'S', "20:00", test_binary().string()), true, 0, other);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].reason, "held: another user's process");
  // Zero means no signal ended the process; both must have outlived a call made with `apply` true.
  EXPECT_EQ(o.ended_by(false), 0);
  EXPECT_EQ(mine.ended_by(false), 0);
}

// Returns the "data" part of the events of one type. A failed query gives an empty list, so the
// size assertions in the callers catch it.
std::vector<Json> journal_of(const std::string& type) {
  event_store::EventQuery q;
  q.types = {type};
  std::vector<Json> out;
  if (auto rows = event_store::query_events(testing::tree() / "events.jsonl", q))
    for (const auto& r : *rows)
      if (auto v = json_text::parse(r.line)) out.push_back((*v)["data"]);
  return out;
}

TEST(Sweep, JournalsKillsAndTheTick) {
  // The blanks around the 0 check that the value is trimmed before it is parsed.
  testing::EnvScope min_age("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", " 0 ");
  Orphan o;
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, {test_binary().string(), "300"}, {"PATH=/usr/bin:/bin"}));
  sweep(testing::tree() / "events.jsonl", here());
  EXPECT_EQ(o.ended_by(true), SIGKILL);
  auto reaped = journal_of("orphan_test_binary_reaped");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0]["reason"], "SIGKILL sent");
  auto ticks = journal_of("control_plane_tick");
  ASSERT_EQ(ticks.size(), 1u);
  // Compared as dumped text, so the key order counts too. A sweep that read the table has a null
  // skip reason.
  EXPECT_EQ(ticks[0].dump(), Json({{"arm", "orphan_reap"},
                                   {"scheduler", "daemon"},
                                   {"acted", 1},
                                   {"interval_s", 300},
                                   {"skip_reason", nullptr},
                                   {"detail", "process table read; 1 confirmed orphan(s) reaped"}})
                                 .dump());

  Host broken = here();
  // No file has this name, so the listing cannot be read. The sweep must still add its tick, the
  // second in this journal, and no further reaped event.
  broken.ps = (testing::tree() / "no-ps").string();
  sweep(testing::tree() / "events.jsonl", broken);
  ticks = journal_of("control_plane_tick");
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1]["acted"], 0);
  EXPECT_EQ(ticks[1]["skip_reason"], "process_table_unreadable");
  EXPECT_EQ(ticks[1]["detail"], "ps process table read failed");
  EXPECT_EQ(journal_of("orphan_test_binary_reaped").size(), 1u);
}

TEST(MinElapsedSecs, EnvironmentThenDefault) {
  {
    // The inner block ends this setting before the next one is made.
    testing::EnvScope v("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "42");
    EXPECT_EQ(min_elapsed_secs(testing::tree()), 42u);
  }
  // A value that is not a number is passed over, and with no configuration in the tree the default
  // of 900 applies.
  testing::EnvScope v("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "soon");
  EXPECT_EQ(min_elapsed_secs(testing::tree()), 900u);
}

TEST(MinElapsedSecs, AnAgentsProcessCannotLiftTheAgeGuard) {
  // The same switch that lifts the guard elsewhere has no effect once the agent variable is set
  // beside it.
  testing::EnvScope v({{"JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "0"}, {"JIV_AGENT_SELF", "agent-1"}});
  EXPECT_EQ(min_elapsed_secs(testing::tree()), 900u);
}

// A pid no process holds: above every pid the kernel hands out by default.
constexpr uint32_t kNoPid = 4194000;




// A host whose `ps` lists exactly `listing` and asks the real `ps` anything else.
Host listing_host(const std::string& listing) {
  // The script prints this file for the `-Ao` call of read_ps. The `-p` call of ps_parent goes to
  // the real `ps`, so the last look before a server is killed sees the true parent even when the
  // listing is invented.
  t::write_file(t::tree() / "listing", kHeader + listing);
  const fs::path ps = t::tree() / "ps";
  t::write_file(ps, "#!/bin/sh\nif [ \"$1\" = -Ao ]; then cat '" + (t::tree() / "listing").string() +
                        "'; else exec ps \"$@\"; fi\n");
  // A freshly written file is not executable, and the script is run by its path.
  fs::permissions(ps, fs::perms::owner_all);
  Host h = here();
  h.ps = ps.string();
  return h;
}

struct Ran {
  int code;
  std::string out, err;
};

// Runs the verb inside the test process with string streams, so the exit code and both outputs can
// be checked without starting the program.
Ran verb(const std::vector<std::string>& args, const Host& host) {
  std::ostringstream out, err;
  const int code = run_orphan_reap(args, out, err, host);
  return {code, out.str(), err.str()};
}


TEST(OrphanReap, ElapsedFieldsAreReadWholeOrNotAtAll) {
  // "00:99" gives 99 because pieces are not range-checked, and "2-03:04" reads as two days plus 3
  // minutes 4 seconds: 172800 + 184 = 172984.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"05:07", 307},          {"01:00:00", 3600},     {"2-03:04:05", 183845}, {"2-03:04", 172984},
      {"00:99", 99},           {"59", std::nullopt},   {"1:2:3:4", std::nullopt}, {"-05:00", std::nullopt},
      {"x-05:00", std::nullopt}, {"05:", std::nullopt}, {"", std::nullopt}};
  for (const auto& [field, secs] : cases) EXPECT_EQ(elapsed_seconds(field), secs) << field;
}

TEST(OrphanReap, CandidatesByAdoptionOrDefunctChildrenInOrder) {
  const std::string bin = test_binary().string();
  // Child pids start at a hundred times the parent, 90100 for 901 and 90200 for 902, so the groups
  // do not collide. The second form has state 'S' and the bare command "<defunct>", so only the
  // command can mark it as defunct.
  auto children = [](uint32_t parent, int n, bool macos_form) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += line(parent * 100 + static_cast<uint32_t>(i), std::to_string(parent), macos_form ? 'S' : 'Z', "00:01",
                  macos_form ? "<defunct>" : "[store_tests] <defunct>");
    return out;
  };
  const std::string listing =
      line(901, "4242", 'S', "20:00", bin) + children(901, 19, false) +                // 19 defunct: none
      line(902, "4242", 'S', "20:00", bin) + children(902, 20, true) +                 // 20 as "<defunct>"
      line(903, self(), 'S', "20:00", bin) + line(904, self(), 'S', "20:00", bin) +    // adopted, no zombies
      line(899, self(), 'S', "20:00", bin) + children(899, 2, false) +                 // adopted, 2 zombies
      line(905, self(), 'S', "20:00", "/x/debug/deps/store_tests-0123456789abcde") +   // 15 hex digits
      line(906, self(), 'S', "20:00", "/x/debug/deps/store_tests-0123456789ABCDEF") +  // upper case
      line(907, self(), 'S', "20:00", "/x/profile/deps/store_tests-0123456789abcdef"); // not a profile
  std::string order;
  for (const auto& b : detect(kHeader + listing, here()))
    order += std::to_string(b.pid) + "/" + std::to_string(b.zombies) + " ";
  // 902 leads with 20 zombies although its parent is not the adopter, and 901 is missing with 19.
  // The last three lines each break the name or directory rule in one way.
  EXPECT_EQ(order, "902/20 899/2 903/0 904/0 ");
}

TEST(OrphanReap, OnlyConfirmedBinariesGiveRowsAndTheAgeGuardHoldsYoungOnes) {
  const std::string bin = test_binary().string();
  const std::string untagged = test_binary(false).string();
  // The two ages sit on both sides of the guard: 899 seconds is held and 900 passes.
  const std::string listing = line(700, self(), 'S', "14:59", bin) + line(701, self(), 'S', "15:00", bin) +
                              line(702, self(), 'S', "20:00", untagged) +
                              line(703, self(), 'S', "20:00", "/debug/deps/x-0123456789abcdef");
  EXPECT_EQ(reasons(reap_rows(kHeader + listing, false, 900, here())),
            "700:held: elapsed 899s is under the 900s guard (may be a live run);"
            "701:dry-run: pass --apply to kill;");
  // Three steps up from this path is the root directory, which is expected to hold no tag. The
  // braces fill command, zombies, elapsed and pid in that order.
  EXPECT_FALSE(confirmed({"/debug/deps/x-0123456789abcdef", 0, 0, 1}));
  // Arguments after the program do not matter, since the path is taken from the first word.
  EXPECT_TRUE(confirmed({bin + " --test-threads 1", 0, 0, 1}));
}

TEST(OrphanReap, TheMinimumAgeFromTheEnvironmentElseTheConfiguration) {
  const fs::path dir = t::tree() / "proj";
  // The 300 differs from the default of 900, so the cases below can tell a value from this file
  // from the built-in one.
  t::write_file(dir / ".jiv" / "config.toml", "[test]\norphan_min_elapsed_seconds = 300\n");
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {" 120 ", 120}, {"+120", 120}, {"0", 0}, {"soon", 300}, {"-5", 300}, {std::nullopt, 300}};
  for (const auto& [value, want] : cases) {
    // An absent value runs the case with the variable unset, which must also end at the configured
    // 300.
    t::EnvScope v("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", value);
    EXPECT_EQ(min_elapsed_secs(dir), want) << value.value_or("(unset)");
  }
  EXPECT_EQ(min_elapsed_secs(t::tree() / "elsewhere"), 900u);
}

TEST(OrphanReapVerb, OutputInJsonOrTextAndTheArgumentMarkers) {
  const std::string bin = test_binary().string();
  const Host empty = listing_host("");
  const Ran none = verb({"--json"}, empty);
  EXPECT_EQ(none.code, 0);
  // Both arrays appear even when empty, so a reader of the JSON need not test for missing keys.
  EXPECT_EQ(none.out, "{\"orphan_test_binaries\":[],\"orphan_mux_servers\":[],\"exit_code\":0}\n");
  EXPECT_EQ(verb({}, empty).out, "no confirmed orphan processes\n");
  // The built program answers the same through its verb table, with the `ps` its PATH finds.
  t::RunOptions o;
  // The tree comes first, so the built program finds the script written by listing_host under the
  // name `ps`.
  o.env["PATH"] = t::tree().string() + ":/usr/bin:/bin";
  const auto built = t::run({t::bin("jiv-agents").string(), "orphan-reap", "-J"}, o);
  EXPECT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.out, none.out);

  t::EnvScope min_age("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "0");
  const Host one = listing_host(line(kNoPid, self(), 'S', "1-01:01:01", bin + " --nocapture"));
  // A JSON flag after "--" belongs to another command line; --apply there still applies.
  const Ran text = verb({"--", "--json", "--apply"}, one);
  EXPECT_EQ(text.code, 0);
  // One day, one hour, one minute and one second print as 25:01:01, with the day folded into the
  // hours.
  EXPECT_EQ(text.out, "orphaned test binary: pid " + std::to_string(kNoPid) + ", elapsed 25:01:01, zombies 0: " + bin +
                          " --nocapture\n  already gone\n");
  const Ran json = verb({"-J"}, one);
  const Json doc = Json::parse(json.out);
  ASSERT_EQ(doc["orphan_test_binaries"].size(), 1u);
  EXPECT_FALSE(doc["orphan_test_binaries"][0].contains("owner_session"));
  EXPECT_EQ(doc["orphan_test_binaries"][0]["reason"], "dry-run: pass --apply to kill");

  Host no_ps = here();
  no_ps.ps = (t::tree() / "no-ps").string();
  const Ran missing = verb({"--json"}, no_ps);
  EXPECT_EQ(missing.code, 4);
  // With --json too, a failed listing leaves standard output empty and writes just the error line.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "jiv-agents orphan-reap: ps unavailable\n");
}

TEST(OrphanReapVerb, ABinaryWhosePidWentToAnotherProgramIsNotKilled) {
  t::EnvScope min_age("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "0");
  const std::string bin = test_binary().string();
  Orphan real;
  ASSERT_TRUE(orphan_fixture::leave_orphan(real, {bin, "300"}, {"PATH=/usr/bin:/bin"}));
  // As after a pid reuse: the listing names the test binary, the pid runs another program.
  const fs::path copy = t::tree() / "sleep-copy";
  // A real copy and not a link: a link to /bin/sleep would resolve to the same executable as the
  // test binary.
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  Orphan reused;
  ASSERT_TRUE(orphan_fixture::leave_orphan(reused, {copy.string(), "300"}, {"PATH=/usr/bin:/bin"}));
  const Ran r = verb({"--apply"}, listing_host(line(static_cast<uint32_t>(reused.pid), self(), 'S', "20:00", bin)));
  EXPECT_EQ(r.out, "orphaned test binary: pid " + std::to_string(reused.pid) + ", elapsed 00:20:00, zombies 0: " + bin +
                       "\n  already gone\n");
  EXPECT_EQ(reused.ended_by(false), 0) << "the other program still runs";
  const Ran killed = verb({"--apply"}, listing_host(line(static_cast<uint32_t>(real.pid), self(), 'S', "20:00", bin)));
  // Skips the first line, which holds the pid, and compares the reason alone. This is the
  // counterpart to the held case: the same listing line with the right pid does lead to a kill.
  EXPECT_EQ(killed.out.substr(killed.out.find('\n') + 1), "  SIGKILL sent\n");
  EXPECT_EQ(real.ended_by(true), SIGKILL);
}

// A mux server's listing line for a real process, with its socket in the tree.
std::string server_line(pid_t pid, const std::string& ppid, const std::string& etime) {
  // The command exists only in the listing; the process behind the pid is a plain sleep. That is
  // enough, as the server's socket is taken from the listed command.
  return line(static_cast<uint32_t>(pid), ppid, 'S', etime, "jiv --server " + (t::tree() / "m" / "s.sock").string());
}

// Writes the lease beside the socket with the server's true start time, so the server half matches
// and a test varies just the owner or, with `garbage`, breaks the file. It returns nothing because
// ASSERT_TRUE needs a void function.
void sidecar(pid_t server, uint32_t owner_pid, uint64_t owner_birth, bool garbage = false) {
  const auto birth = process_proof::process_start_time(static_cast<uint32_t>(server));
  ASSERT_TRUE(birth);
  Json doc = {{"server_pid", server},   {"server_birth", *birth},          {"owner_pid", owner_pid},
              {"owner_birth", owner_birth}, {"owner_session", "sess-1"}};
  t::write_file(t::tree() / "m" / "s.owner", garbage ? "{not json" : doc.dump());
}

TEST(OrphanReapVerb, AMuxServerWhoseOwnerIsGone) {
  Orphan server;
  ASSERT_TRUE(orphan_fixture::leave_orphan(server, {"/bin/sleep", "300"}, {"PATH=/usr/bin:/bin"}));
  const uint32_t me = static_cast<uint32_t>(::getpid());
  const uint64_t my_birth = *process_proof::process_start_time(me);
  // Gives "session reason" for each row, with "-" where no session is known, and an empty string
  // when the server was passed over.
  auto rows = [&](const std::string& etime, bool apply, Host host = here()) {
    std::string out;
    for (const auto& r : reap_owner_server_rows(kHeader + server_line(server.pid, self(), etime), apply, host))
      out += r.owner_session.value_or("-") + " " + r.reason + (r.reaped ? " (reaped)" : "") + ";";
    return out;
  };
  EXPECT_EQ(rows("20:00", false), "") << "no sidecar, no row";
  // No process holds this pid, so the owner counts as gone whatever start time is written here.
  sidecar(server.pid, kNoPid, 77);
  EXPECT_EQ(rows("10:00", false), "") << "600 s is not judged";
  EXPECT_EQ(rows("10:01", false), "sess-1 dry-run: owner dead; pass --apply to kill;");
  // Pid and start time both match the running test, so the owner lives, and even with `apply` true
  // there must be no row and no kill.
  sidecar(server.pid, me, my_birth);
  EXPECT_EQ(rows("20:00", true), "") << "a live owner keeps its server";
  sidecar(server.pid, me, my_birth + 1);
  EXPECT_EQ(rows("20:00", false), "sess-1 dry-run: owner dead; pass --apply to kill;")
      << "a pid that now belongs to another start is gone";
  sidecar(server.pid, me, my_birth, true);
  EXPECT_EQ(rows("20:00", true), "- held: owner lease unreadable, incomplete, or identity-mismatched;");

  // With --apply the server must still be orphaned at the signal: a listing that names
  // another parent than the one ps shows now is held.
  sidecar(server.pid, kNoPid, 77);
  Host moved = here();
  // The adopter and the listed parent agree on the wrong pid, so the server passes the first
  // filter, and the fresh look at its parent is what holds it.
  moved.adopter = me + 1;
  EXPECT_EQ(reasons(reap_owner_server_rows(kHeader + server_line(server.pid, std::to_string(me + 1), "20:00"), true,
                                           moved)),
            std::to_string(server.pid) + ":held: server changed during reap check;");
  // Up to here the server must have survived the earlier calls, three of them made with `apply`
  // true.
  EXPECT_EQ(server.ended_by(false), 0);

  // Now listing, adopter and live parent agree and the owner is gone, so this call has to kill.
  // The "20:00" shows up as 1200 seconds in the row.
  const Ran r = verb({"--apply", "--json"}, listing_host(server_line(server.pid, self(), "20:00")));
  const Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["orphan_mux_servers"].size(), 1u) << r.out;
  EXPECT_EQ(doc["orphan_mux_servers"][0].dump(),
            Json({{"pid", server.pid},
                  {"elapsed_seconds", 1200},
                  {"zombies", 0},
                  {"command", "jiv --server " + (t::tree() / "m" / "s.sock").string()},
                  {"owner_session", "sess-1"},
                  {"reaped", true},
                  {"reason", "SIGKILL sent"}})
                .dump());
  EXPECT_EQ(server.ended_by(true), SIGKILL);
}

TEST(OrphanReapVerb, AMuxServerRowPrintsItsOwnerInText) {
  Orphan server;
  ASSERT_TRUE(orphan_fixture::leave_orphan(server, {"/bin/sleep", "300"}, {"PATH=/usr/bin:/bin"}));
  sidecar(server.pid, kNoPid, 77);
  // Without --apply the row is a dry run, yet the owner session is printed, because it is set
  // before the decision is made.
  const Ran r = verb({}, listing_host(server_line(server.pid, self(), "1-01:01:01")));
  EXPECT_EQ(r.out, "owner-tagged mux server: pid " + std::to_string(server.pid) +
                       ", owner session sess-1, elapsed 25:01:01: jiv --server " +
                       (t::tree() / "m" / "s.sock").string() + "\n  dry-run: owner dead; pass --apply to kill\n");
}

}  // namespace
}  // namespace jiv::orphan_reap

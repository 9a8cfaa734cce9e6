/*
 * Checks the two scans and their printed form, from fixed strings up to live processes. The
 * parsing and rendering functions get literal input with exact expected results; the claims scan
 * gets records seeded under the test's own tree; the full pass runs with a scripted `ps` on PATH,
 * then with the real one. Environment changes live in scope objects, so the block they stand in
 * decides which claims root the tested code sees.
 */
#include "loops/stuck_work/stuck_work.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <tuple>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/testing/claim_fixtures.h"
#include "home/paths/paths.h"

namespace jiv::stuck_work {
namespace {

namespace fs = std::filesystem;
namespace ct = claims::testing;
using Json = json_text::Json;

// Three pairs of rows sit on both sides of a limit: `90` allows 270 s and not 271, `2m` allows 360
// and not 361, and the default allows 5400 and not 5401.
TEST(StuckWork, TheTimeoutTableDecidesWhenAVerbIsHung) {
  const std::tuple<const char*, uint64_t, std::optional<std::string>> cases[] = {
      {"/usr/bin/jiv-agents spawn --timeout 90", 271, "over 3x --timeout 90"},
      {"/usr/bin/jiv-agents spawn --timeout 90", 270, std::nullopt},
      {"jiv-agents spawn --timeout=2m", 361, "over 3x --timeout 2m"},
      {"jiv-agents spawn --timeout=2m", 360, std::nullopt},
      {"jiv do pr --timeout 1h", 10801, "over 3x --timeout 1h"},
      {"jiv do pr --timeout 30s", 91, "over 3x --timeout 30s"},
      // No usable unit: the 5,400-second rule, which names 1,800.
      {"jiv-agents spawn --timeout 5min", 5400, std::nullopt},
      {"jiv-agents spawn --timeout 5min", 5401, "over 1800s"},
      {"jiv-agents spawn --timeout", 5401, "over 1800s"},
      {"jiv-agents spawn --timeout abc", 5401, "over 1800s"},
      // A value that fits but whose seconds would not: never hung, never wrapped round.
      {"jiv-agents spawn --timeout 9999999999999999999h", 99999, std::nullopt},
      // A value past 64 bits is no time-out at all.
      {"jiv-agents spawn --timeout 99999999999999999999h", 99999, "over 1800s"},
      {"jiv backlog next", 5401, "over 1800s"},
      // Which programs qualify.
      {"/opt/jiv-py backlog next", 5401, "over 1800s"},
      {"python3 /home/u/bin/jiv-py backlog next", 5401, "over 1800s"},
      {"python3 /home/u/bin/other.py backlog next", 5401, std::nullopt},
      {"pytho /x/jiv-py backlog", 5401, std::nullopt},
      {"/usr/bin/jivx backlog next", 5401, std::nullopt},
      // Long-lived by design.
      {"jiv", 99999, std::nullopt},
      {"jiv mux attach", 99999, std::nullopt},
      {"jiv mux --server /s", 99999, std::nullopt},
      {"jiv ls --server /s", 99999, std::nullopt},
      {"jiv-agents daemon run", 99999, std::nullopt},
      {"jiv agents loop run", 99999, std::nullopt},
      {"jiv agents loop status", 99999, "over 1800s"},
      // Only verb words count: a flag's value named "mux" is not the mux.
      {"jiv backlog --name mux", 99999, "over 1800s"},
  };
  for (const auto& [args, elapsed, reason] : cases) EXPECT_EQ(hung_reason(args, elapsed), reason) << args << " " << elapsed;
}

TEST(StuckWork, AListingGivesOneFindingPerHungVerbWithItsDetail) {
  const std::string listing =
      "  4242 01:40:00 /usr/bin/jiv backlog next  \n"
      "   77 1-00:00:00 jiv mux attach\n"
      "garbage line\n"
      "   x 01:40:00 jiv backlog next\n"
      "+88 bogus jiv backlog next\n"
      "  99 00:05:00 jiv-agents spawn --timeout 90\n"
      "  12\n";
  // 01:40:00 is 6000 s, so at a clock of 10000 the first verb began at 4000.
  auto found = hung_verbs(listing, 10'000);
  // The mux is exempt, two lines have no numeric pid, one has no readable age and the last has no
  // age at all. Pid 99 counts because its 300 s is past the 270 that `--timeout 90` allows.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "hung:4242@4000");
  EXPECT_EQ(found[0].detail, "hung verb pid 4242 1h40m /usr/bin/jiv backlog next (over 1800s)");
  EXPECT_EQ(found[0].kind, "hung_verb");
  EXPECT_FALSE(found[0].key);
  EXPECT_EQ(found[1].detail, "hung verb pid 99 5m jiv-agents spawn --timeout 90 (over 3x --timeout 90)");
  // A clock before the epoch, or an age past it, gives a start of 0.
  EXPECT_EQ(hung_verbs(listing, std::nullopt)[0].id, "hung:4242@0");
  EXPECT_EQ(hung_verbs(listing, 100)[0].id, "hung:4242@0");
  // The arguments are cut to 120 characters.
  auto long_args = hung_verbs("1 02:00:00 jiv backlog " + std::string(200, 'a') + "\n", 10'000);
  // `jiv backlog ` takes 12 of the 120 characters, which leaves 108 for the letters; the reason is
  // added after the cut and stays whole.
  ASSERT_EQ(long_args.size(), 1u);
  EXPECT_EQ(long_args[0].detail, "hung verb pid 1 2h jiv backlog " + std::string(120 - 12, 'a') + " (over 1800s)");
}

TEST(StuckWork, AgesAreWrittenInTheirLargestUnits) {
  // A remainder under a minute is dropped, so 3659 is still `1h` and the next second gives `1h1m`.
  const std::pair<uint64_t, const char*> cases[] = {{0, "0s"},   {59, "59s"},  {60, "1m"},     {3599, "59m"},
                                                   {3600, "1h"}, {3659, "1h"}, {3660, "1h1m"}, {7230, "2h"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(fmt_age(s), text) << s;
}

TEST(StuckWork, ClaimsDirsFollowTheClaimsRoot) {
  const fs::path project = testing::tree() / "proj";
  fs::create_directories(project);
  {
    testing::EnvScope root("JIV_CLAIMS_ROOT", (testing::tree() / "root").string());
    EXPECT_EQ(claims_dirs(project), (std::vector<fs::path>{testing::tree() / "root" / ".jiv" / "claims"}));
  }
  const fs::path home = testing::tree() / "home";
  const fs::path space = paths::space_dir(project) / "claims";
  // An empty variable must act like none at all. The expected order matters too, as dead_holders
  // reports the directories in the order given.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::EnvScope root("JIV_CLAIMS_ROOT", value);
    EXPECT_EQ(claims_dirs(project), (std::vector<fs::path>{home / ".jiv" / "claims", space})) << value.has_value();
  }
}

// A claim held `held_s` seconds by a process that has exited.
claims::ClaimRecord dead_claim(const std::string& key, const std::string& holder, int64_t held_s) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return ct::pid_claim(key, holder, ct::dead_pid(), now_ms - held_s * 1000);
}

TEST(StuckWork, DeadHoldersCarryTheirReleaseOnlyInARepositorysClaims) {
  const fs::path space = testing::tree() / "spaces" / "p" / "claims";
  const fs::path repo = testing::tree() / "repo";
  const fs::path repo_claims = repo / ".jiv" / "claims";
  // The claim of 200 s is under the 300 s floor and must not show up, which leaves one finding for
  // each directory.
  ASSERT_TRUE(ct::seed(space, {dead_claim("flight:space-node", "w1", 7230), dead_claim("flight:young", "w1", 200)}));
  // The holder text has a semicolon and blanks, which would split the release command if it were
  // not quoted.
  ASSERT_TRUE(ct::seed(repo_claims, {dead_claim("flight:n1", "lead; rm -rf ~", 4000)}));
  auto found = dead_holders({space, repo_claims});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const auto& s = (*found)[0];
  EXPECT_EQ(s.kind, "dead_holder");
  EXPECT_EQ(s.key, "flight:space-node");
  EXPECT_EQ(s.holder, "w1");
  EXPECT_FALSE(s.repo_root);
  // The pid is not pinned, as it differs between runs; the text is checked on either side of it.
  EXPECT_EQ(s.detail.rfind("dead holder flight:space-node holder w1 pid ", 0), 0u) << s.detail;
  // `2h` holds up to 7259 s, so a slow run has 29 s to spare before the age would read `2h1m`.
  EXPECT_TRUE(s.detail.ends_with(" absent held 2h; heal=operator")) << s.detail;
  EXPECT_EQ(s.id.rfind("holder:flight:space-node@", 0), 0u);
  const auto& r = (*found)[1];
  EXPECT_EQ(r.repo_root, repo.string());
  // The holder an agent wrote stays one word of one release command.
  EXPECT_NE(r.detail.find("; repair: JIV_CLAIMS_ROOT=" + repo.string() +
                          " jiv agents claim release flight:n1 --holder 'lead; rm -rf ~'"),
            std::string::npos)
      << r.detail;
  EXPECT_TRUE(r.detail.ends_with(" heal=auto")) << r.detail;

  // A directory that cannot be read fails the whole scan.
  testing::write_file(testing::tree() / "not-a-dir", "x");
  // The readable directory comes first, so this also shows that findings already gathered are not
  // returned with the failure.
  EXPECT_FALSE(dead_holders({space, testing::tree() / "not-a-dir"}));
}

// A stand-in `ps` first on PATH.
void stand_in_ps(const std::string& body) {
  // The script must keep to shell built-ins when PATH holds nothing but this directory. A later
  // call replaces the script of an earlier one.
  const fs::path bin = testing::tree() / "bin";
  testing::write_file(bin / "ps", "#!/bin/sh\n" + body);
  fs::permissions(bin / "ps", fs::perms::owner_all);
}

TEST(StuckWork, APsThatFailsDropsEverythingAndAClaimReadThatFailsDropsTheVerbs) {
  const fs::path project = testing::tree() / "proj";
  fs::create_directories(project);
  // Only the stand-in: a `ps` that cannot run must not be found elsewhere.
  testing::EnvScope path("PATH", (testing::tree() / "bin").string());
  stand_in_ps("echo '  5 02:00:00 jiv backlog next'\n");
  {
    // No claims directory is made under this root, and the scan still succeeds with an empty list.
    testing::EnvScope root("JIV_CLAIMS_ROOT", (testing::tree() / "root").string());
    auto value = status_value(project);
    EXPECT_EQ(json_text::compact_dumps(value),
              R"j({"hung_verbs":["hung verb pid 5 2h jiv backlog next (over 1800s)"],"dead_holders":[]})j");
    EXPECT_EQ(render_lines(value),
              (std::vector<std::string>{"stuck work:", "  hung verb pid 5 2h jiv backlog next (over 1800s)"}));
  }
  {
    // The claims root's directory is a file: the scan fails and the verb found goes with it.
    testing::write_file(testing::tree() / "bad" / ".jiv" / "claims", "x");
    testing::EnvScope root("JIV_CLAIMS_ROOT", (testing::tree() / "bad").string());
    auto found = collect(project);
    ASSERT_FALSE(found);
    auto value = status_value(project);
    ASSERT_TRUE(value.contains("error"));
    EXPECT_EQ(render_lines(value), (std::vector<std::string>{"stuck work: unreadable (" + found.error() + ")"}));
  }
  // Declared for the rest of the test, after the inner scopes have ended, so the failures below
  // come from `ps` and not from the claims.
  testing::EnvScope root("JIV_CLAIMS_ROOT", (testing::tree() / "root").string());
  stand_in_ps("echo '  5 02:00:00 jiv backlog next'\necho '  no such option " + std::string(200, 'x') +
              "' >&2\nexit 3\n");
  auto failed = collect(project);
  ASSERT_FALSE(failed);
  // The blanks in front are trimmed before the cut, so `no such option ` takes 15 of the 120
  // characters and 105 are left.
  EXPECT_EQ(failed.error(), "ps exited 3: no such option " + std::string(120 - 15, 'x'));
  // Taking away the execute bit makes the start itself fail, a different path from a bad exit
  // status.
  fs::permissions(testing::tree() / "bin" / "ps", fs::perms::owner_read);
  failed = collect(project);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("ps failed to run: ", 0), 0u) << failed.error();
  // The expected JSON is joined by hand, which holds as long as the message has nothing that JSON
  // must escape.
  EXPECT_EQ(json_text::compact_dumps(status_value(project)), R"({"error":")" + failed.error() + R"("})");
}

TEST(StuckWork, NothingStuckPrintsNothing) {
  EXPECT_TRUE(render_lines(Json::parse(R"({"hung_verbs":[],"dead_holders":[]})")).empty());
  EXPECT_TRUE(render_lines(Json::object()).empty());
  EXPECT_EQ(render_lines(Json::parse(R"({"hung_verbs":[1],"dead_holders":["d"]})")),
            (std::vector<std::string>{"stuck work:", "  d"}));
}

TEST(StuckWork, TheRealPsFindsAVerbByItsProgramName) {
  // A real process named as a jiv-agents verb: its age is read, nothing waits for it.
  const fs::path link = testing::tree() / "jiv-agents";
  fs::create_symlink("/bin/sh", link);
  pid_t child = ::fork();
  // Child and parent both set the process group, so it exists whichever runs first, and the kill
  // at the end reaches the shell's sleep too.
  if (child == 0) {
    ::setpgid(0, 0);
    // The shell stays, waiting on its sleep, with these words as its arguments.
    ::execl(link.c_str(), link.c_str(), "-c", "sleep 600; :", "--timeout", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork gives -1, and the kill below would then signal process 1; the test stops here
  // first.
  ASSERT_GT(child, 0);
  ::setpgid(child, child);
  testing::EnvScope root("JIV_CLAIMS_ROOT", (testing::tree() / "root").string());
  bool seen = false;
  // A limit of 0 still needs an age above 0, so the first listings may not report the child; the
  // scan repeats until the age reads at least 1 s.
  EXPECT_TRUE(testing::eventually([&] {
    auto found = collect(testing::tree());
    if (!found) return false;
    for (const auto& f : *found)
      if (f.id.rfind("hung:" + std::to_string(child) + "@", 0) == 0) {
        seen = true;
        EXPECT_NE(f.detail.find(" (over 3x --timeout 0)"), std::string::npos) << f.detail;
      }
    return seen;
  }));
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace jiv::stuck_work

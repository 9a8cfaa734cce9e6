/*
 * Runs admission against a real temporary directory, brake file and process table, with the
 * environment set per test through EnvScope. The fixture's tests mostly compare whole refusal
 * texts, since readers sort refusals by their words. Several feed in a second broken setting on
 * purpose: which error comes back shows the order of the checks. The lock tests open the lock file
 * on their own and probe it with flock, so they see what another process would see.
 */
#include "mux/admission/admission.h"

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "mux/admission/census.h"

namespace jiv::process_admission {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// The brake path is set for the tests but the file exists only once a test writes it, so by
// default no brake holds.
struct Admission : ::testing::Test {
  fs::path tmp = testing::tree() / "tmp-admission";
  fs::path brake = testing::tree() / "brake.json";
  void SetUp() override { fs::create_directories(tmp); }
  // Every test owns its temporary directory, so its lock and ledger are its own.
  std::map<std::string, std::optional<std::string>> agent(std::map<std::string, std::optional<std::string>> more = {}) {
    // The switch and the ceiling are explicitly unset, so values from the shell that runs the
    // tests cannot change a result.
    std::map<std::string, std::optional<std::string>> vars = {{"JIV_AGENT_SELF", "w1"},
                                                             {"TMPDIR", tmp.string()},
                                                             {"JIV_PROCESS_ADMISSION", std::nullopt},
                                                             {"JIV_PROCESS_ADMISSION_MAX", std::nullopt},
                                                             {"JIV_MACHINE_BRAKE", brake.string()}};
    for (auto& [k, v] : more) vars[k] = v;
    return vars;
  }
  // The permit is destroyed on return, so a lock taken by an admitted call does not outlast the
  // helper.
  std::string refusal(std::map<std::string, std::optional<std::string>> vars) {
    EnvScope env(std::move(vars));
    auto got = admit_agent_spawn();
    if (got) return "admitted";
    return got.error().message();
  }
};

TEST_F(Admission, NoAgentSelfAdmitsWithoutReadingAnything) {
  // A broken switch, ceiling and brake would each refuse; none is read for the operator.
  testing::write_file(brake, "{\"until_epoch\":" + std::to_string(time_text::now_epoch_secs() + 600) + "}");
  // Unset and empty must both count as no agent.
  for (std::optional<std::string> self : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvScope env(agent({{"JIV_AGENT_SELF", self}, {"JIV_PROCESS_ADMISSION", "maybe"},
                        {"JIV_PROCESS_ADMISSION_MAX", "abc"}}));
    auto got = admit_agent_spawn();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count, 0u);
    // The default ceiling, although the variable holds "abc": proof that it was not parsed.
    EXPECT_EQ(got->ceiling, 400u);
    EXPECT_FALSE(got->lock.has_value());
  }
  // Taking the lock creates this directory, so its absence shows that neither the lock nor the
  // census was reached.
  EXPECT_FALSE(fs::exists(tmp / ("jiv-process-admission-" + std::to_string(geteuid()) + "-global")));
}

// The " OFF " case pairs the switch with a bad ceiling and is still admitted, since the switch
// returns before the ceiling is read. "Yes" with "0" goes the other way: the switch lets it
// through and the ceiling refuses.
TEST_F(Admission, SwitchAndCeilingSpellings) {
  struct Case {
    std::optional<std::string> sw, max;
    std::string want;
  } cases[] = {
      {" OFF ", "abc", "admitted"},
      {"no", std::nullopt, "admitted"},
      {"maybe", std::nullopt,
       "process admission refused: count=unknown ceiling=400 scope=fleet reason=measurement-unavailable: "
       "JIV_PROCESS_ADMISSION=\"maybe\" is invalid; accepted values are on|true|1|yes and off|false|0|no"},
      {"", std::nullopt,
       "process admission refused: count=unknown ceiling=400 scope=fleet reason=measurement-unavailable: "
       "JIV_PROCESS_ADMISSION=\"\" is invalid; accepted values are on|true|1|yes and off|false|0|no"},
      {"Yes", "0",
       "process admission refused: count=unknown ceiling=400 scope=fleet reason=measurement-unavailable: "
       "process_admission.max_processes is missing or invalid"},
      {std::nullopt, "-3",
       "process admission refused: count=unknown ceiling=400 scope=fleet reason=measurement-unavailable: "
       "process_admission.max_processes is missing or invalid"},
      {std::nullopt, "abc",
       "process admission refused: count=unknown ceiling=400 scope=fleet reason=measurement-unavailable: "
       "process_admission.max_processes is missing or invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(agent({{"JIV_PROCESS_ADMISSION", c.sw}, {"JIV_PROCESS_ADMISSION_MAX", c.max}})), c.want)
        << c.sw.value_or("<unset>") << " " << c.max.value_or("<unset>");
  // A leading plus sign is accepted, unlike the minus sign above.
  EnvScope env("JIV_PROCESS_ADMISSION_MAX", "+12");
  EXPECT_EQ(configured_max_processes().value(), 12u);
}

// The ceiling "abc" would refuse as measurement-unavailable; getting machine-runaway instead shows
// that the brake is checked first.
TEST_F(Admission, BrakeHoldsBeforeTheCeilingIsRead) {
  testing::write_file(brake, "{\"until_epoch\":" + std::to_string(time_text::now_epoch_secs() + 120) + "}");
  const std::string got = refusal(agent({{"JIV_PROCESS_ADMISSION_MAX", "abc"}}));
  const std::string head =
      "process admission refused: count=unknown ceiling=400 scope=fleet reason=machine-runaway: machine runaway brake "
      "holds (";
  // The record holds only its end time, so both the reason and the group fall back to their
  // placeholder words.
  const std::string tail = "s left): unspecified; largest group unmeasured";
  ASSERT_EQ(got.rfind(head, 0), 0u) << got;
  // Cuts out what stands between the fixed head and tail, which is the number of seconds left.
  const std::string left = got.substr(head.size(), got.size() - head.size() - tail.size());
  // The clock may tick once between writing the file and reading it.
  EXPECT_TRUE(left == "120" || left == "119") << got;
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

// The figure 8.25 prints as 8.2 because it is an exact tie at one decimal, and formatting rounds
// ties to the even digit.
TEST_F(Admission, BrakeDetailNamesTheLargestGroup) {
  const auto until = time_text::now_epoch_secs() + 3600;
  testing::write_file(brake, "{\"until_epoch\":" + std::to_string(until) +
                                 ",\"reason\":\"load\",\"group\":{\"name\":\"node\",\"count\":40,\"ppid\":7},"
                                 "\"fleet_cores\":6,\"machine_cores\":8.25}");
  EnvScope env(agent());
  auto detail = machine_brake();
  ASSERT_TRUE(detail);
  EXPECT_NE(detail->find("): load; largest group node x40 (ppid 7) (fleet 6.0 of 8.2 machine cores)"),
            std::string::npos)
      << *detail;
  // A group whose fields are not what they should be still names itself.
  testing::write_file(brake, "{\"until_epoch\":" + std::to_string(until) + ",\"group\":{\"count\":-1}}");
  // A count of -1 is not a non-negative integer and becomes 0, and the missing name becomes "?".
  EXPECT_NE(machine_brake()->find("largest group ? x0 (ppid 0)"), std::string::npos);
}

TEST_F(Admission, NoBrakeFromAFloatAPastOrAnUnreadableRecord) {
  const auto now = time_text::now_epoch_secs();
  EnvScope env(agent());
  // In turn: a fractional end in the future, an end one second ago, text that is not JSON, and a
  // negative end.
  for (const std::string& text : {"{\"until_epoch\":" + std::to_string(now + 120) + ".5}",
                                  "{\"until_epoch\":" + std::to_string(now - 1) + "}", std::string("{not json"),
                                  std::string("{\"until_epoch\":-5}")}) {
    testing::write_file(brake, text);
    EXPECT_FALSE(machine_brake().has_value()) << text;
  }
  fs::remove(brake);
  fs::create_directories(brake);  // a directory where the file should be
  EXPECT_FALSE(machine_brake().has_value());
}

// The default ceiling is 4, so a fourth pane may join three but a fifth may not join four.
TEST_F(Admission, TabAdmissionRefusesAFullGroup) {
  EnvScope env({{"JIV_MUX_PANE_GROUP_MAX", std::nullopt}, {"JIV_PROCESS_ADMISSION", std::nullopt}});
  auto full = admit_tab(4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "process admission refused: count=4 ceiling=4 scope=tab reason=over-limit");
  EXPECT_TRUE(admit_tab(3));
  // An explicit ceiling of 2 wins over the default, and two panes already fill it.
  EXPECT_FALSE(admit_tab(2, 2));
  EnvScope group("JIV_MUX_PANE_GROUP_MAX", "0");  // not positive: the default stands
  EXPECT_EQ(configured_pane_group_max(std::nullopt), 4u);
}

// A permit that measured keeps the lock after admit_agent_spawn returns, and release() frees it
// while the permit itself lives on.
TEST_F(Admission, AdmittedSpawnHoldsTheLockUntilReleased) {
  EnvScope env(agent());
  auto got = admit_agent_spawn();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ceiling, 400u);
  ASSERT_TRUE(got->lock && got->lock->held());
  const fs::path lock = got->lock->path();
  // Only the owner may read or write the lock file, and only the owner may enter its directory.
  EXPECT_EQ(testing::mode_of(lock), 0600u);
  EXPECT_EQ(testing::mode_of(lock.parent_path()), 0700u);
  // A second open makes a separate open file description, so flock treats it as a rival even
  // within one process.
  int other = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  got->release();
  // The same descriptor now gets the lock, which shows that release() let go of it.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(Admission, APermitHoldingTheLockRecordsUnderItWithoutWaitingOnItself) {
  EnvScope env(agent());
  auto got = admit_agent_spawn();
  ASSERT_TRUE(got && got->lock) << (got ? "" : got.error().message());
  // Taking the lock again would wait on this very permit and fail once the wait runs out.
  auto recorded = got->record_child(::getpid());
  ASSERT_TRUE(recorded) << recorded.error();
  const fs::path ledger = got->lock->path().parent_path() / kLedgerName;
  // Only the pid and its colon are compared, since the start time after them differs from run to
  // run.
  EXPECT_EQ(testing::read_file(ledger).rfind(std::to_string(::getpid()) + ":", 0), 0u);
  got->release();
}

// The state directory is made with a single mkdir, which cannot create missing parents, so a
// TMPDIR two levels short fails before any lock file is opened.
TEST_F(Admission, UnwritableTemporaryDirectoryRefusesAsLockUnavailable) {
  const fs::path missing = tmp / "no" / "such";
  const std::string got = refusal(agent({{"TMPDIR", missing.string()}}));
  EXPECT_EQ(got.rfind("process admission refused: count=unknown ceiling=400 scope=fleet reason=lock-unavailable: "
                      "cannot prepare admission state: cannot create ",
                      0),
            0u)
      << got;
}

// Covers two things another user could leave under the expected name: a directory open to the
// group, and a link to some other directory.
TEST_F(Admission, AForeignOrOpenStateDirectoryIsRefusedAndLeftAsItIs) {
  const fs::path dir = tmp / ("jiv-process-admission-" + std::to_string(geteuid()) + "-global");
  // The mode is set by a separate chmod because the umask would otherwise decide the group bits.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0770);
  const std::string got = refusal(agent());
  EXPECT_EQ(got, "process admission refused: count=unknown ceiling=400 scope=fleet reason=lock-unavailable: "
                 "cannot prepare admission state: " +
                     dir.string() + " is not private to this user");
  EXPECT_EQ(testing::mode_of(dir), 0770u);  // never narrowed: it may not be ours
  // The refusal comes before the lock file is opened, so nothing is created inside.
  EXPECT_FALSE(fs::exists(dir / kLockName));
  // A link in its place is not followed either.
  fs::remove(dir);
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", dir);
  EXPECT_NE(refusal(agent()).find(" is not private to this user"), std::string::npos);
  // Nothing was written through the link into its target.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// Runs for the full ten seconds of the lock wait, because the holder does not let go before
// admission gives up.
TEST_F(Admission, ALockHeldPastTheWaitRefuses) {
  EnvScope env(agent());
  // Asked for under the same environment as the admission call, so both resolve to one directory
  // and one lock file.
  auto dir = admission_state_dir();
  ASSERT_TRUE(dir) << dir.error();
  int holder = ::open((*dir / kLockName).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // The holder is closed only after this returns; closing it earlier would free the lock and
  // admit.
  auto got = admit_agent_spawn();
  ::close(holder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "process admission refused: count=unknown ceiling=400 scope=fleet "
                                   "reason=lock-unavailable: cannot lock " +
                                       (*dir / kLockName).string() + ": timed out after 10s");
}

// Text without a descriptor error must come back unchanged. For the other case only the start is
// compared, since the figures after it depend on the limits of the machine.
TEST(AdmissionText, DescriptorExhaustionNamesTheOpenFileCeiling) {
  EXPECT_EQ(enrich_fd_ceiling("census unread: disk"), "census unread: disk");
  const std::string got = enrich_fd_ceiling("cannot open x: Too many open files (os error 24)");
  EXPECT_EQ(got.rfind("cannot open x: Too many open files (os error 24); failed to spawn pty child: this mux server "
                      "is at its open-file ceiling (",
                      0),
            0u)
      << got;
}

TEST(AdmissionText, ClaimingServerPriorityDropsTheAgentIdentity) {
  EnvScope env("JIV_AGENT_SELF", "w1");
  claim_server_priority();
  // Null means the variable is gone from the environment and not merely emptied.
  EXPECT_EQ(std::getenv("JIV_AGENT_SELF"), nullptr);
}

}  // namespace
}  // namespace jiv::process_admission

/*
 * Checks the backoff, the stored ledger, the command weights, the cap and the admission decisions
 * by calling the module directly. Times are passed in as fixed numbers, so the edges of the
 * windows are tested to the millisecond without sleeping. Tests that need a ledger use their own
 * subdirectory of the test tree and look at the result through read_ledger or the file's text. Two
 * tests go to the system itself: one forks processes that compete for a ledger, another puts a
 * pseudo-terminal on stdin.
 */
#include "pr_watch/gh_budget/gh_budget.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::gh_budget {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Far from 0, because a stored time of 0 stands for an event that has not happened.
constexpr std::int64_t kT0 = 1'700'000'000'000;

TEST(GhBudget, RefusalsBackOffTheMachineExponentially) {
  // Each refusal at its time, and the backoff length and step it leaves.
  struct Step {
    std::int64_t at, backoff_ms, step;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::int64_t s = 1000;
  // In the longest case each refusal comes 1 s after the last backoff ends: 61 + 120 + 1 = 182,
  // 182 + 240 + 1 = 423, 423 + 480 + 1 = 904. There doubling would give 960 s, cut to 900. The
  // last one, at 1805, is 901 s after its predecessor, past the 900 s run window, so the step
  // returns to 0.
  const std::vector<Case> cases = {
      {"a first refusal", {{kT0, 60 * s, 0}}},
      {"a second one after the backoff, within the run", {{kT0, 60 * s, 0}, {kT0 + 70 * s, 120 * s, 1}}},
      {"one during a running backoff is absorbed", {{kT0, 60 * s, 0}, {kT0 + 30 * s, 60 * s, 0}}},
      {"twenty minutes later a new run starts", {{kT0, 60 * s, 0}, {kT0 + 1200 * s, 60 * s, 0}}},
      {"each just past the last backoff, capped at fifteen minutes, then a new run",
       {{kT0, 60 * s, 0},
        {kT0 + 61 * s, 120 * s, 1},
        {kT0 + 182 * s, 240 * s, 2},
        {kT0 + 423 * s, 480 * s, 3},
        {kT0 + 904 * s, 900 * s, 4},
        {kT0 + 1805 * s, 60 * s, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, so the loop must go over references; a copy
    // would not lie inside the vector.
    const fs::path ledger = tree() / ("budget-" + std::to_string(&c - cases.data())) / "github-request-budget.json";
    // The time of the last refusal that counted. An absorbed refusal leaves it alone, so the
    // expected end of the backoff is still measured from the earlier one.
    std::int64_t started = 0;
    for (const auto& st : c.steps) {
      // The ledger's directory has not been made at the first step, so this also checks that
      // recording works from nothing.
      ASSERT_TRUE(record_refusal(ledger, st.at));
      auto l = read_ledger(ledger);
      EXPECT_EQ(l.state, LedgerState::ok);
      if (l.last_refusal_ms == st.at) started = st.at;
      EXPECT_EQ(l.backoff_until_ms, started + st.backoff_ms) << st.at;
      EXPECT_EQ(l.backoff_step, st.step) << st.at;
    }
  }
}

TEST(GhBudget, TheLedgerKeepsItsStampsAndOrderAcrossARefusal) {
  const fs::path ledger = tree() / "kept" / "github-request-budget.json";
  // The bad entries are a string, an array that is too short, a negative count and a fractional
  // time. 4294967301 is 2^32 + 5 and reads as 5. The stored step of 7 must not carry on, since a
  // last refusal of 0 belongs to no run.
  write_file(ledger, R"({"stamps":[[)" + std::to_string(kT0 - 60'000) + R"(,1],[)" + std::to_string(kT0 - 59'999) +
                         R"(,5],"x",[1],[2,-1],[3.5,1],[4,4294967301]],"backoff_until_ms":0,"backoff_step":7,)"
                         R"("last_refusal_ms":0,"last_half_open_ms":42})");
  // Reading keeps the stamp that is exactly a minute old; expiry is applied when the ledger is
  // written or summed.
  auto before = read_ledger(ledger);
  // Malformed stamps are skipped; a point count keeps its low 32 bits.
  EXPECT_EQ(before.stamps, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                               {kT0 - 60'000, 1}, {kT0 - 59'999, 5}, {4, 5}}));
  ASSERT_TRUE(record_refusal(ledger, kT0));
  // Stamps a minute old or older are dropped, the rest kept in order.
  EXPECT_EQ(read_file(ledger), R"({"stamps":[[)" + std::to_string(kT0 - 59'999) + R"(,5]],"backoff_until_ms":)" +
                                   std::to_string(kT0 + 60'000) +
                                   R"(,"backoff_step":0,"last_refusal_ms":)" + std::to_string(kT0) +
                                   R"(,"last_half_open_ms":42})");
  // The lock file stays behind after the lock is released.
  EXPECT_TRUE(fs::exists(ledger.string() + ".lock"));
}

TEST(GhBudget, AnUnreadableLedgerReadsAsEmptyAndIsReplaced) {
  struct Case {
    std::string name, text;
    LedgerState state;
    std::int64_t step;
  };
  // 18446744073709551615 is 2^64 - 1, too large for a signed field. In the last case step and
  // backoff are both good integers, which shows that the zeros above come from the values and not
  // from the keys.
  const std::vector<Case> cases = {
      {"not JSON", "{torn", LedgerState::unreadable, 0},
      {"not an object", "[1,2]", LedgerState::ok, 0},
      {"fractions and huge numbers read as zero",
       R"({"backoff_step":2.0,"backoff_until_ms":18446744073709551615,"last_refusal_ms":"1"})", LedgerState::ok, 0},
      {"integers read", R"({"backoff_step":3,"backoff_until_ms":5})", LedgerState::ok, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ledger = tree() / ("bad-" + std::to_string(&c - cases.data())) / "github-request-budget.json";
    write_file(ledger, c.text);
    auto l = read_ledger(ledger);
    EXPECT_EQ(l.state, c.state);
    EXPECT_EQ(l.backoff_step, c.step);
    EXPECT_EQ(l.backoff_until_ms, c.step ? 5 : 0);
    EXPECT_TRUE(l.stamps.empty());
    // A stored backoff end of 5 is long past at kT0, and no last refusal is stored, so every case
    // starts a first backoff of 60 s, even the one with step 3.
    ASSERT_TRUE(record_refusal(ledger, kT0));
    EXPECT_EQ(read_ledger(ledger).state, LedgerState::ok);
    EXPECT_EQ(read_ledger(ledger).backoff_until_ms, kT0 + 60'000);
  }
  EXPECT_EQ(read_ledger(tree() / "none" / "github-request-budget.json").state, LedgerState::absent);
}

}  // namespace
}  // namespace jiv::gh_budget

namespace jiv::gh_budget {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// Runs of spaces give no empty words. Arguments that hold blanks themselves, such as a query, are
// written as lists in the cases instead.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  for (char c : line) {
    if (c == ' ') {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

TEST(GhBudgetPoints, EachCommandWeighsItsPoints) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t points;
  };
  // Two cases traced: in `-Ro/r --repo=o/r --hostname=h pr -Ro/r close 3` the first strip leaves
  // `pr -Ro/r close 3` and the second `pr close 3`, so 5. In `api -X --method=POST repos/o/r` the
  // method read is the whole word `--method=POST`, which is no write method, so 1.
  const std::vector<Case> cases = {
      {words("help"), 0},
      {words("--version"), 0},
      {words("alias list"), 0},
      {words("api rate_limit"), 0},
      {words("completion -s bash"), 0},
      {{}, 1},
      {words("-R o/r pr merge 12"), 5},
      {words("pr --repo o/r merge 12"), 5},
      {words("--hostname h issue create"), 5},
      {words("-Ro/r --repo=o/r --hostname=h pr -Ro/r close 3"), 5},
      {words("--repo"), 1},  // a global option with no value leaves nothing
      {words("pr view 12"), 1},
      {words("pr checks"), 1},
      {words("issue list"), 1},
      {words("release create v1"), 5},
      {words("release view v1"), 1},
      {words("PR merge 1"), 1},  // words are compared exactly
      {words("api graphql -f query=@q.graphql"), 5},
      {{"api", "graphql", "-f", "query=  mutation { x }"}, 5},
      {{"api", "graphql", "--raw-field=query=\tmutation{x}"}, 5},
      {words("api graphql -f query={viewer{login}}"), 1},
      // A later candidate replaces an earlier one; a bare word is itself one.
      {words("api graphql -f query=mutation{x} -F owner=o {viewer}"), 1},
      {words("api graphql -F owner=o --field=query=@file"), 5},
      {words("api graphql"), 1},
      {words("api -X post repos/o/r/issues"), 5},
      {words("api --method=DELETE repos/o/r/labels/x"), 5},
      {words("api -XPATCH repos/o/r"), 5},
      {words("api --method put repos/o/r"), 5},
      {words("api --method=GET repos/o/r/pulls"), 1},
      {words("api repos/o/r/pulls -X"), 1},
      {words("api -X --method=POST repos/o/r"), 1},  // -X takes the next word as its method
      {words("api --method= -X POST repos/o/r"), 1},  // the first form decides, even when empty
      {words("repo view"), 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets mark where each word ends, so a failure tells one argument with blanks from
    // several.
    for (const auto& w : c.args) shown += "[" + w + "]";
    EXPECT_EQ(points_for(c.args), c.points) << shown;
  }
}

TEST(GhBudgetPoints, TheCapComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t cap;
  };
  // The two ten-digit values sit on either side of the 32-bit limit: 4294967295 is accepted, and
  // one more falls back to 450. A blank on either side is not a digit and has the same effect.
  for (const auto& c : std::vector<Case>{{std::nullopt, 450},
                                         {"0", 450},
                                         {"-5", 450},
                                         {" 100", 450},
                                         {"100 ", 450},
                                         {"many", 450},
                                         {"", 450},
                                         {"4294967296", 450},
                                         {"+100", 100},
                                         {"4294967295", 4294967295u},
                                         {"12", 12}}) {
    jiv::testing::EnvScope env("JIV_GH_BUDGET_POINTS_PER_MIN", c.value);
    EXPECT_EQ(cap_from_env(), c.cap) << c.value.value_or("(unset)");
  }
}

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(GhBudgetAdmit, TheWindowHoldsTheCap) {
  const fs::path path = tree() / "window" / "github-request-budget.json";
  // Stamps of 4 points each: one exactly a minute old (out), one just inside.
  BudgetLedger l;
  l.stamps = {{kNow - 60'000, 4}, {kNow - 59'999, 4}, {kNow + 5'000, 1}};
  // Written as of a millisecond before the oldest stamp, so that no stamp is dropped and admit
  // meets an expired one in the file.
  ASSERT_TRUE(write_ledger(path, l, kNow - 60'001));
  // A merge costs 5, and 5 used + 5 reaches the cap of 10 exactly, which is still admitted.
  auto a = admit(path, words("pr merge 1"), kNow, 10);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->admitted);
  EXPECT_EQ(a->points_60s, 10);  // 4 + 1 (a future stamp counts) + 5
  EXPECT_FALSE(a->cause);
  EXPECT_EQ(a->ledger, LedgerState::ok);
  // One more point would make 11.
  auto b = admit(path, words("pr view"), kNow, 10);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->admitted);
  EXPECT_EQ(b->cause, "budget");
  EXPECT_EQ(b->points_60s, 10);
  // The oldest stamp read (kNow - 59'999, since the write dropped the older one)
  // leaves the window in 0.001 s, raised to one second.
  EXPECT_EQ(b->retry_after_s, 1);
  EXPECT_EQ(*b->refusal,
            "gh budget: fleet GitHub rate limit held locally (budget: 10/10 points in 60s | backoff 1s left); this "
            "command did not reach GitHub. Retry after 1s. Ledger: jiv-agents fleet-incident gh-budget status");
  // A refusal writes nothing.
  EXPECT_EQ(read_ledger(path).stamps.size(), 3u);
  // Free commands pass a full window and leave no stamp.
  auto free = admit(path, words("api rate_limit"), kNow, 10);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->admitted);
  EXPECT_EQ(read_ledger(path).stamps.size(), 3u);
}

TEST(GhBudgetAdmit, ACommandOverTheCapWithNoStampsRetriesInAMinute) {
  const fs::path path = tree() / "empty" / "github-request-budget.json";
  // A merge costs 5, more than the whole cap of 4, so it is refused although nothing has been
  // spent.
  auto a = admit(path, words("pr merge 1"), kNow, 4);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->admitted);
  EXPECT_EQ(a->retry_after_s, 60);
  EXPECT_EQ(a->points_60s, 0);
  EXPECT_EQ(a->ledger, LedgerState::absent);
}

TEST(GhBudgetAdmit, ABackoffLetsOneProbeThroughEveryThirtySeconds) {
  const fs::path path = tree() / "backoff" / "github-request-budget.json";
  // The backoff now runs until kNow + 60,000, and no probe has been made yet.
  ASSERT_TRUE(record_refusal(path, kNow));
  struct Step {
    std::int64_t at;
    bool admitted;
    std::int64_t retry;
  };
  // The first command passes as a probe. At +2,000 there are 58,000 ms left, so 58. At +30,999 the
  // probe is 29,999 ms old, one short of the gap, and 29,001 ms left give 29. At +31,000 the gap
  // is full. At +59,500 the 500 ms left are raised to 1. At +60,000 the backoff is over and the
  // cap decides.
  for (const auto& s : std::vector<Step>{{kNow + 1'000, true, 0},
                                         {kNow + 2'000, false, 58},
                                         {kNow + 30'999, false, 29},
                                         {kNow + 31'000, true, 0},
                                         {kNow + 59'500, false, 1},
                                         {kNow + 60'000, true, 0}}) {
    auto a = admit(path, words("pr view"), s.at, 450);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->admitted, s.admitted) << s.at - kNow;
    EXPECT_EQ(a->retry_after_s, s.retry) << s.at - kNow;
    if (!s.admitted) {
      EXPECT_EQ(a->cause, "backoff");
    }
  }
  auto l = read_ledger(path);
  // The admission at +60,000 came after the backoff and was no probe, so the probe time stays at
  // +31,000.
  EXPECT_EQ(l.last_half_open_ms, kNow + 31'000);
  EXPECT_EQ(l.stamps.size(), 3u);
  // A refusal of the probe during the backoff is absorbed.
  ASSERT_TRUE(record_refusal(path, kNow + 31'500));
  EXPECT_EQ(read_ledger(path).backoff_until_ms, kNow + 60'000);
  // 49,500 ms are left at this time; the snapshot rounds down to 49.
  auto snap = snapshot(path, kNow + 10'500);
  EXPECT_EQ(snap.backoff_remaining_s, 49);
  EXPECT_EQ(snap.ledger, LedgerState::ok);
  EXPECT_EQ(snapshot(path, kNow + 70'000).backoff_remaining_s, 0);
}

TEST(GhBudgetAdmit, ConcurrentAdmittersLoseNoStamp) {
  const fs::path path = tree() / "race" / "github-request-budget.json";
  // At 1 point a command, the 200 admissions stay far below the cap of 100,000, so a missing stamp
  // can only be a lost write.
  constexpr int kProcs = 8, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Times reach at most kNow + 724, so no stamp grows old enough to be dropped during the
      // race. Exit code 3 reports an error from admit; _exit leaves the child without running the
      // parent's cleanup a second time.
      for (int i = 0; i < kEach; ++i)
        if (!admit(path, words("pr view"), kNow + p * 100 + i, 100'000)) ::_exit(3);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // 8 * 25 = 200. Two processes that read the same ledger before either wrote would leave fewer.
  EXPECT_EQ(read_ledger(path).stamps.size(), std::size_t(kProcs * kEach));
}

TEST(GhBudgetAdmit, ASharedFallbackDirectoryIsUsedOnlyWhenPrivate) {
  const fs::path tmp = tree() / "tmp";
  // The parent has to exist, because the module makes only the last directory, with a plain mkdir.
  fs::create_directories(tmp);
  // temp_directory_path reads TMPDIR, so the fallback directory becomes the one in `path` and the
  // privacy check applies to it.
  jiv::testing::EnvScope env("TMPDIR", tmp.string());
  const fs::path path = tmp / "jiv-locks" / "github-request-budget.json";
  // Made 0700 by the first use, and used.
  auto a = admit(path, words("pr view"), kNow, 450);
  ASSERT_TRUE(a);
  // The state is that of the ledger as it was read, before this admission wrote the file.
  EXPECT_EQ(a->ledger, LedgerState::absent);
  EXPECT_EQ(fs::status(tmp / "jiv-locks").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_ledger(path).stamps.size(), 1u);
  // Opened to others, it is not trusted: nothing is read or recorded.
  fs::permissions(tmp / "jiv-locks", fs::perms::all);
  ::testing::internal::CaptureStderr();
  auto b = admit(path, words("pr view"), kNow, 450);
  ASSERT_TRUE(record_refusal(path, kNow));
  auto c = admit(path, words("pr view"), kNow, 450);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(b && c);
  EXPECT_TRUE(b->admitted);
  EXPECT_EQ(b->ledger, LedgerState::unreadable);
  // 1 and not 2: the stamp already in the file is not counted.
  EXPECT_EQ(b->points_60s, 1);
  EXPECT_EQ(snapshot(path, kNow).ledger, LedgerState::unreadable);
  // read_ledger makes no check of the directory, so it can show that the file still holds the
  // first stamp alone and no backoff.
  const auto l = read_ledger(path);
  EXPECT_EQ(l.stamps.size(), 1u);
  EXPECT_EQ(l.backoff_until_ms, 0);
  // Three refused uses give one message. The flag lasts as long as the process, so an earlier
  // refusal in the same process would leave nothing to capture here.
  EXPECT_EQ(err, "gh-budget: " + (tmp / "jiv-locks").string() +
                     " is not private to this user; the budget ledger is not used\n");
}

TEST(GhBudgetDoor, TheStdinDoorDeclinesATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The real stdin is kept and put back before the check, so later tests in this process find it
  // unchanged.
  const int saved = ::dup(0);
  ::dup2(slave, 0);
  // Nothing is ever written to the terminal, so a door that read before testing for one would wait
  // here.
  auto got = run_gh_budget_stdin_door();
  ::dup2(saved, 0);
  ::close(saved);
  ::close(slave);
  ::close(master);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace jiv::gh_budget

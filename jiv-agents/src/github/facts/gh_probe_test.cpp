/*
 * Drives the real gh probe against a fake gh found through PATH and checks what its callers depend
 * on. A gh that exits non-zero is still a result with its texts, while a gh that cannot start or
 * hangs is a single error line. The tests write fixture files first, then set the environment,
 * then call, because the fake answers from those files. The last test puts the counting wrapper
 * around the same probe and reads JSON through it.
 */
#include "github/facts/gh_probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status_facts {
namespace {

namespace fs = std::filesystem;

// The `gh` stand-in on the search path, answering from the test's fixtures.
struct Probe : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  void SetUp() override { fs::create_directories(dir); }
  // Tests hold the returned scope in a local, so the changed PATH covers the calls made below it.
  // PATH and JIV_FAKE_DIR are set last and override the same keys in `more`.
  testing::EnvScope path_to(const std::string& path, std::map<std::string, std::optional<std::string>> more = {}) {
    more["PATH"] = path;
    more["JIV_FAKE_DIR"] = fake.string();
    return testing::EnvScope(std::move(more));
  }
  std::string fake_path() const { return testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"; }
};

TEST_F(Probe, AFailingGhIsAFinishedRunWithBothTexts) {
  // A fixture is named after the words that follow gh, with each slash written as a percent sign
  // because a file name cannot hold one.
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%4.out", "{\"state\":\"open\"}");
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%5.out", "partial");
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%5.err", "HTTP 404: Not Found\n");
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%5.exit", "1");
  auto env = path_to(fake_path());
  auto ok = RealGhProbe{}.run_gh({"api", "repos/acme/app/pulls/4"}, dir);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "{\"state\":\"open\"}");
  EXPECT_TRUE(ok->ok);
  auto missing = RealGhProbe{}.run_gh({"api", "repos/acme/app/pulls/5"}, dir);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->out, "partial");
  EXPECT_EQ(missing->diagnostic, "HTTP 404: Not Found\n");
  // Every call ran with the words as given.
  const std::string calls = testing::read_file(fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"("argv":["gh","api","repos/acme/app/pulls/4"])"), std::string::npos) << calls;
}

TEST_F(Probe, FailuresToRunAreOneDiagnosticLine) {
  {
    // Nothing creates this directory, so the search path holds no gh to start.
    auto env = path_to((testing::tree() / "empty").string());
    auto r = RealGhProbe{}.run_gh({"api", "x"}, dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("loop-check: pr-status: external read 'pr-status gh' outcome=unrunnable elapsed_s=", 0),
              0u)
        << r.error();
  }
  {
    // The 300 ms bound is what ends the hanging call.
    auto env = path_to(fake_path(), {{"FAKE_GH_HANG", "1"}});
    auto r = RealGhProbe{std::chrono::milliseconds(300)}.run_gh({"api", "x"}, dir);
    ASSERT_FALSE(r);
    // The elapsed time differs from run to run, so only the text before it is compared.
    EXPECT_EQ(r.error().rfind("loop-check: pr-status: external read 'pr-status gh' outcome=timeout elapsed_s=", 0), 0u)
        << r.error();
    EXPECT_NE(r.error().find(" stderr_tail="), std::string::npos) << r.error();
  }
}

TEST_F(Probe, TheCountingProbeCountsEachCallAndGhJsonDropsNonJson) {
  testing::write_file(fake / "gh" / "api good.out", "[1, 2]");
  testing::write_file(fake / "gh" / "api text.out", "not json");
  testing::write_file(fake / "gh" / "api failed.out", "{}");
  testing::write_file(fake / "gh" / "api failed.exit", "1");
  auto env = path_to(fake_path());
  RealGhProbe real;
  CountingProbe counting(real);
  EXPECT_EQ(counting.calls(), 0u);
  auto good = gh_json(counting, dir, "good");
  ASSERT_TRUE(good);
  // The dump has lost the space of the fixture, so the text was parsed.
  EXPECT_EQ(good->dump(), "[1,2]");
  EXPECT_FALSE(gh_json(counting, dir, "text"));
  // The output here is valid JSON, so the exit status alone drops it.
  EXPECT_FALSE(gh_json(counting, dir, "failed"));
  // A call that finds no gh still counts: the owner pays for every attempt.
  {
    auto none = path_to((testing::tree() / "empty").string());
    EXPECT_FALSE(gh_json(counting, dir, "good"));
  }
  // The four are good, text, failed and the call without a gh.
  EXPECT_EQ(counting.calls(), 4u);
}

}  // namespace
}  // namespace jiv::pr_status_facts

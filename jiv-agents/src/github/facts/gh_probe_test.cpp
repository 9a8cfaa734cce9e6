#include "github/facts/gh_probe.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::pr_status_facts {
namespace {

namespace fs = std::filesystem;

// The `gh` stand-in on the search path, answering from the test's fixtures.
struct Probe : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  void SetUp() override { fs::create_directories(dir); }
  testing::EnvScope path_to(const std::string& path) {
    return testing::EnvScope({{"PATH", path}, {"JIV_FAKE_DIR", fake.string()}});
  }
};

TEST_F(Probe, AnswersOutputSuccessAndDiagnostic) {
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%4.out", "{\"state\":\"open\"}");
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%5.err", "HTTP 404: Not Found\n");
  testing::write_file(fake / "gh" / "api repos%acme%app%pulls%5.exit", "1");
  auto env = path_to(testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin");
  auto ok = RealGhProbe{}.run_gh({"api", "repos/acme/app/pulls/4"}, dir);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "{\"state\":\"open\"}");
  EXPECT_TRUE(ok->ok);
  auto missing = RealGhProbe{}.run_gh({"api", "repos/acme/app/pulls/5"}, dir);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->diagnostic, "HTTP 404: Not Found\n");
  // Every call ran in the directory it was given, with the words as given.
  const std::string calls = testing::read_file(fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"("argv":["gh","api","repos/acme/app/pulls/4"])"), std::string::npos) << calls;
}

TEST_F(Probe, NoGhIsOneLabelledLine) {
  auto env = path_to((testing::tree() / "empty").string());
  auto r = RealGhProbe{}.run_gh({"api", "repos/acme/app/pulls/4"}, dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("gh-probe: external read 'gh api repos/acme/app/pulls/4' outcome=unrunnable elapsed_s=", 0),
            0u)
      << r.error();
}

}  // namespace
}  // namespace jiv::pr_status_facts

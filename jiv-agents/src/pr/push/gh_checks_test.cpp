#include "pr/push/gh_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A stand-in `gh` script that logs its arguments (one run a line) and runs `body`.
std::string fake_gh(const std::string& body) {
  fs::path p = t::tree() / "bin/gh-api";
  t::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (t::tree() / "argv.log").string() + "\"\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(GhApi, TheOutputTheRetryWithoutTheFlagAndTheFailureText) {
  auto gh = fake_gh("echo '{\"ok\":1}'");
  auto got = gh_api(gh, t::tree(), "repos/{owner}/{repo}/actions/runs/7/cancel", {"-X", "POST"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{\"ok\":1}\n");
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"),
            "api --allow-escape-sequences repos/{owner}/{repo}/actions/runs/7/cancel -X POST\n");

  fs::remove(t::tree() / "argv.log");
  gh = fake_gh("case \"$2\" in --allow-escape-sequences) echo 'unknown flag: --allow-escape-sequences' >&2; exit 1;; esac\n"
              "echo done");
  got = gh_api(gh, t::tree(), "p", {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"), "api --allow-escape-sequences p\napi p\n");

  gh = fake_gh("echo '  HTTP 409: run is not in progress  ' >&2; exit 1");
  got = gh_api(gh, t::tree(), "p", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "gh api p failed: HTTP 409: run is not in progress");
}

TEST(PendingRunIds, TheRunsOfTheLinksAscendingAndEachOnce) {
  auto rows = Json::parse(R"([
    {"name":"b","link":"https://github.com/o/r/actions/runs/30/job/5"},
    {"name":"a","link":"https://github.com/o/r/actions/runs/4"},
    {"name":"c","link":"https://github.com/o/r/actions/runs/30/job/6"},
    {"name":"ext","link":"https://ci.example/build/9"},
    {"name":"none"},
    {"name":"num","link":12}])");
  EXPECT_EQ(pending_run_ids(std::vector<Json>(rows.begin(), rows.end())), (std::vector<std::uint64_t>{4, 30}));
  EXPECT_TRUE(pending_run_ids({}).empty());
}

TEST(ReadChecksRows, NotBuiltSoNoRunIsActedOn) {
  auto got = read_checks_rows("gh", t::tree(), "abc");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "check rows are not built into this jiv-agents yet");
}

}  // namespace
}  // namespace jiv::pr_push

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/pr_link/pr_link.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::pr_link {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;

// A failed ASSERT in this void helper leaves only the helper: the failure is recorded, but the
// calling test runs on.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A checkout at tree()/name with the given remotes (name, url), in order.
fs::path checkout(const std::string& name, const std::vector<std::pair<std::string, std::string>>& remotes) {
  const fs::path dir = tree() / name;
  fs::create_directories(dir);
  sh("git init --quiet '" + dir.string() + "'");
  // Path and URL are wrapped in single quotes for the shell and the remote name is not quoted, so
  // new cases must avoid quotes and, in remote names, blanks.
  for (const auto& [remote, url] : remotes) sh("git -C '" + dir.string() + "' remote add " + remote + " '" + url + "'");
  return dir;
}

// The stand-ins first on PATH, their state under tree()/fake.
class SlugLookup : public ::testing::Test {
 protected:
  SlugLookup()
      : env_({{"PATH", jiv::testing::fake_bin("gh").parent_path().string() + ":" + std::getenv("PATH")},
              {"JIV_FAKE_DIR", (tree() / "fake").string()}}) {}
  void model(const std::string& slug) { sh("'" + jiv::testing::fake_bin("fake-github").string() + "' repo create " + slug); }
  EnvScope env_;
};

TEST_F(SlugLookup, OriginThenTheGitHubModel) {
  model("quarrow/modelled");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> remotes;
    std::optional<std::string> slug;
  };
  // The first two cases are settled by origin alone, with letter case kept and the port dropped.
  // The next two need gh to find the modelled repository through another remote. The last two
  // leave gh with nothing modelled to name.
  for (const Case& c : std::vector<Case>{
           {"scp", {{"origin", "git@github.com:Quarrow/Jivane.git"}}, "Quarrow/Jivane"},
           {"port", {{"origin", "ssh://git@github.com:22/quarrow/jivane.git/"}}, "quarrow/jivane"},
           // Another host at origin: gh answers from the remote that names a modelled repository.
           {"other-host",
            {{"origin", "git@gitlab.com:q/j.git"}, {"mirror", "https://github.com/quarrow/modelled.git"}},
            "quarrow/modelled"},
           {"no-origin", {{"upstream", "https://github.com/quarrow/modelled"}}, "quarrow/modelled"},
           {"unmodelled", {{"upstream", "https://github.com/quarrow/elsewhere"}}, std::nullopt},
           {"bare", {}, std::nullopt},
       })
    EXPECT_EQ(resolve_current_repo_slug(checkout(c.name, c.remotes)), c.slug) << c.name;
}

TEST_F(SlugLookup, AGhAnswerIsTakenOnlyAsASlug) {
  const fs::path dir = checkout("no-origin", {{"upstream", "https://github.com/q/j"}});
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> slug;
  };
  // The first answer shows that the trailing newline is trimmed. The next two are not slugs. The
  // last prints a valid slug but exits with 1, so the exit code must be checked before the output
  // is used.
  for (const Case& c : std::vector<Case>{
           {{{"FAKE_GH_GARBAGE", "quarrow/jivane\n"}}, "quarrow/jivane"},
           {{{"FAKE_GH_GARBAGE", "$(rm -rf ~)/x y"}}, std::nullopt},
           {{{"FAKE_GH_GARBAGE", "a/b/c"}}, std::nullopt},
           {{{"FAKE_GH_EXIT", "1"}, {"FAKE_GH_STDOUT", "quarrow/jivane"}}, std::nullopt},
       }) {
    // Declared inside the loop so that one case's settings do not reach the next.
    EnvScope knobs(c.knobs);
    // The map is ordered by key, so the last case is labelled with the value of FAKE_GH_EXIT, "1".
    EXPECT_EQ(resolve_current_repo_slug(dir), c.slug) << c.knobs.begin()->second.value_or("");
  }
}

TEST_F(SlugLookup, AGhPastItsLimitGivesNoAnswer) {
  model("q/j");
  const fs::path dir = checkout("slow", {{"upstream", "https://github.com/q/j"}});
  // Proves that gh can answer for this checkout, so the missing answer below comes from the delay
  // and not from an unmodelled repository.
  ASSERT_EQ(resolve_current_repo_slug(dir, std::chrono::seconds(5)), "q/j");
  // A delay of 4000 ms against a limit of 1 second leaves a wide margin on slow machines.
  EnvScope slow("FAKE_GH_DELAY_MS", "4000");
  EXPECT_EQ(resolve_current_repo_slug(dir, std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(run_slug_cmd({"gh", "repo", "view"}, dir, std::chrono::seconds(1)).code, 127);
}

TEST_F(SlugLookup, PrUrlOfARecordedDirectory) {
  const fs::path dir = checkout("repo", {{"origin", "git@github.com:q/j.git"}});
  EXPECT_EQ(pr_url_for_repo(7, dir.string()), "https://github.com/q/j/pull/7");
  // HOME is pointed at the parent of the checkout, so "~/repo" expands to the same directory as
  // above.
  EnvScope home("HOME", tree().string());
  EXPECT_EQ(pr_url_for_repo(8, std::string("~/repo")), "https://github.com/q/j/pull/8");
  ::testing::internal::CaptureStderr();
  // A gone directory never falls back to the current one, even inside a checkout.
  const fs::path here = fs::current_path();
  // The current directory now has a usable origin: falling back to it would give a URL ending in
  // /pull/9 instead of none.
  fs::current_path(dir);
  auto url = pr_url_for_repo(9, (tree() / "gone").string());
  // Restored before the expectations, so later tests start from the usual directory even if one of
  // them fails.
  fs::current_path(here);
  EXPECT_EQ(url, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "note: recorded cwd " + (tree() / "gone").string() +
                " is gone - refusing to resolve PR #9 against a different checkout\n");
}

class ShipStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node starts without a sessions field, so a session found later was put there by the
    // stamp.
    graph_test::seed({json_text::Json::parse(R"({"id":"ab-1","title":"One"})")});
  }
  std::string stamp() {
    ::testing::internal::CaptureStderr();
    stamp_ship_on_link(graph_test::graph(), "ab-1");
    return ::testing::internal::GetCapturedStderr();
  }
  // A node without a sessions field reads as an empty array, while a missing node gives null.
  json_text::Json sessions() {
    auto rows = graph_store::read_rows(graph_test::graph());
    for (const auto& r : *rows)
      if (r.value("id", "") == "ab-1") return r.value("sessions", json_text::Json::array());
    return nullptr;
  }
};

TEST_F(ShipStamp, OutsideASessionItSaysWhatIsMissing) {
  EnvScope none({{"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt},
                 {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"CODEX_THREAD_ID", std::nullopt},
                 {"CODEX_SESSION_ID", std::nullopt}, {"GEMINI_SESSION_ID", std::nullopt},
                 {"OPENCODE_SESSION_ID", std::nullopt}, {"CLAUDE_SESSION_ID", std::nullopt}});
  const std::string err = stamp();
  // The process ancestry may still show a harness (a test run inside one); never a session.
  const std::string tail = "); run the link inside a session. Skipped.\n";
  const std::string lead = "update: no ambient identity to stamp ship provenance for ab-1 (missing ";
  // Both endings are accepted because the harness is checked first: if the ancestry reveals one,
  // the message goes on to name session_id.
  EXPECT_TRUE(err == lead + "harness" + tail || err == lead + "session_id" + tail) << err;
  EXPECT_TRUE(sessions().empty());
}

TEST_F(ShipStamp, StampsTheSessionOnce) {
  EnvScope me({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "sess-ship-1"},
               {"CLAUDE_CODE_SESSION_ID", "sess-ship-1"}});
  EXPECT_EQ(stamp(), "");
  json_text::Json s = sessions();
  ASSERT_EQ(s.size(), 1u) << s.dump();
  EXPECT_EQ(s[0].value("phase", ""), "ship");
  EXPECT_EQ(s[0].value("harness", ""), "claude");
  EXPECT_EQ(s[0].value("session_id", ""), "sess-ship-1");
  // The second stamp is quiet and leaves the count at 1: an unchanged append is not an error and
  // adds no duplicate.
  EXPECT_EQ(stamp(), "");
  EXPECT_EQ(sessions().size(), 1u);
}

}  // namespace
}  // namespace jiv::backlog::pr_link

#include "gc/phase_close/phase_close.h"

#include <gtest/gtest.h>

namespace jiv::phase_close {
namespace {

TEST(PhaseClose, GithubRepoOfARemote) {
  struct Case {
    const char* url;
    std::optional<std::string> repo;
  };
  const Case cases[] = {
      {"https://github.com/acme/app.git\n", "acme/app"},
      {"git@github.com:acme/app.v2", "acme/app.v2"},
      {"ssh://git@github.com/a-b/c_d.git", "a-b/c_d"},
      {"https://github.com/acme/app/extra", std::nullopt},
      {"https://github.com/acme/$(rm)", std::nullopt},
      {"https://github.com/../app", std::nullopt},
      {"https://gitlab.com/acme/app", std::nullopt},
      {"/srv/origin.git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_repo(c.url), c.repo) << c.url;
}

TEST(PhaseClose, NodesThatAreNoCandidatesGiveNoPlan) {
  using json_text::Json;
  // None of these runs a program: no open ship session, no PR number, or no settled status.
  std::vector<Json> rows = {
      Json::parse(R"({"id":"a","pr_number":1,"cwd":"/nowhere","merge_status":"merged","sessions":[{"phase":"ship","ended_at":"x"}]})"),
      Json::parse(R"({"id":"b","pr_number":0,"cwd":"/nowhere","merge_status":"merged","sessions":[{"phase":"ship"}]})"),
      Json::parse(R"({"id":"c","pr_number":1,"cwd":"/nowhere","merge_status":"open","sessions":[{"phase":"ship"}]})"),
      Json::parse(R"({"id":"d","pr_number":1,"cwd":"/nowhere","merge_status":"merged","sessions":[{"phase":"ship"}]})"),
  };
  EXPECT_TRUE(ship_backfill_plan(rows).empty());
}

}  // namespace
}  // namespace jiv::phase_close

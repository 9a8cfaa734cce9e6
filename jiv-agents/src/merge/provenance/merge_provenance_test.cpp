#include "merge/provenance/merge_provenance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "plans/law_match/law_match.h"

namespace jiv::merge_provenance {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

TEST(MergeArgv, TheMergeCommandsAndTheirPr) {
  struct Case {
    std::vector<std::string> words;
    MergeCommand command;
  };
  const std::vector<Case> cases = {
      {{"gh", "pr", "merge", "12", "--squash"}, MergeOf{12}},
      {{"gh", "pr", "merge", "--squash"}, CurrentBranch{}},
      {{"gh", "pr", "merge", "--auto", "feat", "", "12"}, MergeOf{12}},
      {{"pr", "merge"}, CurrentBranch{}},
      {{"gh", "pr", "merge", "99999999999999999999", "3"}, CurrentBranch{}},
      {{"gh", "pr", "merge", "+12"}, CurrentBranch{}},
      {{"env", "gh", "x", "gh", "pr", "merge", "3"}, MergeOf{3}},
      {{"gh", "--repo", "o/r", "pr", "merge", "4"}, MergeOf{4}},
      {{"gh", "pr", "view", "3"}, NotMerge{}},
      {{"gh", "merge", "pr"}, NotMerge{}},
      {{"gh", "pr"}, NotMerge{}},
      {{"gh", "api", "-X", "PUT", "repos/o/r/pulls/7/merge"}, MergeOf{7}},
      {{"gh", "api", "repos/o/r/pulls/+7/merge", "--method", "put"}, MergeOf{7}},
      {{"gh", "api", "-XPUT", "repos/o/r/pulls/7/merge"}, MergeOf{7}},
      {{"gh", "api", "-X", "PUT", "repos/o/r/pulls/x/merge", "repos/o/r/pulls/8/merge"}, MergeOf{8}},
      {{"gh", "api", "repos/o/r/pulls/7/merge"}, NotMerge{}},
      {{"gh", "api", "-X", "GET", "repos/o/r/pulls/7/merge"}, NotMerge{}},
      {{"gh", "api", "-X", "PUT", "repos/o/r/pulls/7"}, NotMerge{}},
      {{"gh", "api", "-X", "PUT", "repos/o/r/pulls/7/pulls/merge"}, NotMerge{}},
      {{"gh", "api"}, NotMerge{}},
      {{}, NotMerge{}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(merge_argv(c.words), c.command) << shown;
  }
}

class Spans : public ::testing::Test {
 protected:
  fs::path repo;
  fs::path journal;
  void SetUp() override {
    repo = fs::canonical(testing::tree()) / "repo";
    fs::create_directories(repo / "deep");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                                 {"remote", "add", "origin", "git@github.com:acme/tools.git"}}) {
      std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testing::run(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    journal = repo / ".jiv" / "events.jsonl";
    ASSERT_EQ(law_match::project_events_journal_in(repo / "deep"), journal);
  }
  std::vector<Json> spans() const {
    std::vector<Json> out;
    const std::string text = event_store::journal_text(journal, {"decision_span"});
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = std::min(text.find('\n', at), text.size());
      if (auto doc = json_text::parse(text.substr(at, nl - at)); doc && doc->value("type", "") == "decision_span")
        out.push_back((*doc)["data"]);
      at = nl + 1;
    }
    return out;
  }
  authorized_merge::PrFacts facts(const std::string& url) const {
    authorized_merge::PrFacts f;
    f.number = 12;
    f.url = url;
    f.head_sha = std::string(40, 'a');
    return f;
  }
};

TEST_F(Spans, TheDoorsMergedAndArmedOutcomesByTheirRoad) {
  using authorized_merge::Effect;
  using authorized_merge::Outcome;
  using K = Outcome::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> authority;
    std::optional<std::uint64_t> pr;
    Effect effect;
    Outcome outcome;
    const char* kind;  // none: nothing recorded
    const char* path;
    const char* actor_kind;
  };
  Outcome granted = Outcome::landed(K::merged, std::string(40, 'a'));
  granted.merge_grant = "g-1";
  const std::vector<Case> cases = {
      {"a door merge", std::nullopt, 12, Effect::merge, granted, "merge_landed", "pr_merge", "user"},
      {"a durable grant's arm", std::string("durable_grant"), 12, Effect::arm, Outcome::landed(K::armed, std::string(40, 'a')),
       "merge_armed", "pr_watch", "sweep"},
      {"the current branch's arm", std::nullopt, std::nullopt, Effect::arm, Outcome::landed(K::armed, std::string(40, 'a')),
       "merge_armed", "finalize", "user"},
      {"the current branch's merge", std::nullopt, std::nullopt, Effect::merge,
       Outcome::landed(K::merged, std::string(40, 'a')), "merge_landed", "pr_merge", "user"},
      {"held", std::nullopt, 12, Effect::merge, Outcome::of(K::held, "no"), nullptr, "", ""},
      {"authorized only", std::nullopt, 12, Effect::merge, Outcome::landed(K::authorized, std::string(40, 'a')), nullptr,
       "", ""},
  };
  std::size_t written = 0;
  for (const auto& c : cases) {
    authorized_merge::Request r;
    r.cwd = repo / "deep";
    r.pr = c.pr;
    r.effect = c.effect;
    r.authority = c.authority;
    record_outcome(r, facts("https://github.com/acme/tools/pull/12"), c.outcome);
    const auto all = spans();
    if (!c.kind) {
      EXPECT_EQ(all.size(), written) << c.name;
      continue;
    }
    ASSERT_EQ(all.size(), ++written) << c.name;
    Json data = all.back();
    EXPECT_EQ(data["trace"]["actor_kind"], c.actor_kind) << c.name;
    EXPECT_EQ(data["trace"]["trace_id"], "none") << c.name;
    EXPECT_EQ(data["trace"]["comms"], "chat") << c.name;
    EXPECT_FALSE(data["trace"].contains("actor_session")) << c.name;
    data.erase("trace");
    const Json grant = c.outcome.merge_grant ? Json(*c.outcome.merge_grant) : Json(nullptr);
    EXPECT_EQ(data.dump(), Json({{"span_kind", c.kind}, {"pr", 12}, {"repo", "acme/tools"}, {"head", std::string(40, 'a')},
                                 {"path", c.path}, {"grant", grant}})
                               .dump())
        << c.name;
  }
  authorized_merge::Request r;
  r.cwd = repo;
  record_outcome(r, facts("not a url"), Outcome::landed(K::merged, "h"));
  EXPECT_EQ(spans().back()["repo"], "unknown-repo");
}

TEST_F(Spans, OnlyARequestOrALandingIsThisSystemsOwnMerge) {
  EXPECT_FALSE(has_record(journal, "acme/tools", 12)) << "no store";
  record_outside_merge(journal, 12, "acme/tools", std::string("2026-12-01T10:00:00Z"), std::nullopt);
  authorized_merge::Request r;
  r.cwd = repo;
  r.pr = 12;
  record_outcome(r, facts("https://github.com/acme/tools/pull/12"),
                 authorized_merge::Outcome::landed(authorized_merge::Outcome::Kind::armed, "h"));
  EXPECT_FALSE(has_record(journal, "acme/tools", 12)) << "armed and outside spans never count";
  EXPECT_EQ(spans().front().dump(),
            Json({{"span_kind", "merged_outside_jiv"}, {"trace", spans().front()["trace"]}, {"pr", 12},
                  {"repo", "acme/tools"}, {"merged_at", "2026-12-01T10:00:00Z"}, {"merge_sha", nullptr},
                  {"path", "reconcile"}})
                .dump());
  record_request({"gh", "pr", "merge", "12"}, repo / "deep", "gh_proxy");
  EXPECT_TRUE(has_record(journal, "acme/tools", 12));
  EXPECT_FALSE(has_record(journal, "acme/tools", 13));
  EXPECT_FALSE(has_record(journal, "acme/other", 12));
  // A store that exists but cannot be read cannot show the merge came from outside.
  const fs::path store = testing::tree() / "bad" / "events.db";
  testing::write_file(store, "not a database");
  EXPECT_TRUE(has_record(store.parent_path() / "events.jsonl", "acme/tools", 12));
}

TEST_F(Spans, TheHookDoorRecordsASucceededMergeCommand) {
  auto door = [&](const Json& hook) { return run_hook_door(Json{{"merge_provenance", {{"hook", hook}}}}); };
  const Json recorded = Json{{"recorded", true}}, not_recorded = Json{{"recorded", false}};
  EXPECT_EQ(door({{"tool_input", {{"command", "  gh pr merge 12\t--squash "}}}, {"tool_response", {{"exit_code", 0}}},
                  {"cwd", (repo / "deep").string()}}),
            recorded);
  EXPECT_EQ(door({{"tool_input", {{"command", "gh pr merge 13"}}}, {"tool_response", {{"exit_code", 1}}},
                  {"cwd", repo.string()}}),
            not_recorded);
  EXPECT_EQ(door({{"tool_input", {{"command", "gh pr merge 14"}}}, {"tool_response", {{"exitCode", 0}}},
                  {"cwd", repo.string()}}),
            recorded);
  // A code that is no integer counts as success.
  EXPECT_EQ(door({{"tool_input", {{"command", "gh pr merge"}}}, {"tool_response", {{"exit_code", "1"}}},
                  {"cwd", repo.string()}}),
            recorded);
  EXPECT_EQ(door({{"tool_input", {{"command", "gh pr view 12"}}}, {"cwd", repo.string()}}), not_recorded);
  EXPECT_EQ(run_hook_door(Json{{"merge_provenance", true}}), not_recorded);
  std::vector<std::string> got;
  for (const auto& s : spans()) got.push_back(s["span_kind"].get<std::string>() + " " + s["pr"].dump() + " " +
                                              s["repo"].get<std::string>() + " " + s["path"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"merge_requested 12 acme/tools hook", "merge_requested 14 acme/tools hook",
                                           "merge_requested null acme/tools hook"}));
}

TEST(MergeProvenance, AWriteThatFailsCostsOneLineAndNothingElse) {
  const fs::path file = testing::tree() / "file";
  testing::write_file(file, "x");
  ::testing::internal::CaptureStderr();
  record_outside_merge(file / "events.jsonl", 7, "o/r", std::nullopt, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The journal's own note of the lost row may come first; ours is one line.
  const std::string ours = "\njiv merge provenance: span write failed: ";
  EXPECT_NE(("\n" + err).find(ours), std::string::npos) << err;
  EXPECT_EQ(("\n" + err).find(ours), ("\n" + err).rfind(ours)) << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace jiv::merge_provenance

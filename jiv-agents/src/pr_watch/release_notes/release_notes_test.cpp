/*
 * Runs build against real git repositories and checks the small helpers directly. checkout
 * assembles one shell script that tags a base commit v0 and then merges one branch per title, so a
 * pull request's number is its title's place in the list, counted from 1. The tests mostly compare
 * dumped JSON text, which also fixes key order and the newest-first order of lines. They need git
 * and /bin/sh on the machine.
 */
#include "pr_watch/release_notes/release_notes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::release_notes {
namespace {

namespace fs = std::filesystem;
using testing::tree;

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A checkout whose first-parent line, after the tag v0, merges one pull request
// per title (oldest first); `before` runs first on top of v0 (extra history).
fs::path checkout(const std::string& name, const std::optional<std::string>& origin,
                  const std::vector<std::string>& titles, const std::string& before = "") {
  fs::path dir = tree() / name;
  fs::create_directories(dir);
  // With "set -e" the first failing command ends the script, so the one exit code check below
  // covers every step. The identity is set because git refuses to commit without one.
  std::string script =
      "set -e; git init -q -b main .; git config user.name t; git config user.email t@example.invalid;"
      "git commit -q --allow-empty -m base; git tag v0;";
  if (origin) script += "git remote add origin " + sh_quote(*origin) + ";";
  script += before;
  int n = 0;
  for (const auto& t : titles) {
    ++n;
    // Main has not moved since the branch was cut, so a plain merge would fast-forward; --no-ff
    // forces the merge commit that build looks for. The second -m puts the indented title into the
    // body.
    script += "git checkout -q -b b" + std::to_string(n) + " main; git commit -q --allow-empty -m w;"
              "git checkout -q main; git merge -q --no-ff b" + std::to_string(n) +
              " -m " + sh_quote("Merge pull request #" + std::to_string(n) + " from o/b" + std::to_string(n)) +
              " -m " + sh_quote("\n  " + t + "\r\nmore body") + ";";
  }
  testing::RunOptions o;
  o.cwd = dir;
  o.timeout_ms = 120000;
  // Keeps the machine's system-wide git configuration from changing the result.
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = testing::run({"/bin/sh", "-c", script}, o);
  // A fatal assertion needs a void function, so a failed script is recorded here and the test
  // carries on with the directory.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return dir;
}

// Titles 1 and 2 are hidden, with "Docs" matched despite its capital. Titles 3, 4 and 5 have no
// type, an unknown type and an unclosed parenthesis, so they show as numbered lines under general.
// Of the three feats, 11 and 10 lead and 9 stays in agents. The total is 12 because the merge of
// side counts, while the squash commit is no merge.
TEST(ReleaseNotes, titles_are_placed_by_type_and_scope_with_two_highlights_and_the_summary) {
  auto dir = checkout("r1", "git@github.com:owner/app.git",
                      {"chore: bump", "Docs(readme): typo", "Add a button", "wip(agents): x", "fix(agents: x", "fix(term): x",
                       "fix(backlog/api): x", "Fix(Backlog/api): x", "feat(agents): spawn faster", "feat(mux): a", "feat: b"},
                      // A squash commit and a branch merge: no PR subject, but a merge the total counts.
                      "git commit -q --allow-empty -m 'Squash (#99)'; git checkout -q -b side; "
                      "git commit -q --allow-empty -m s; git checkout -q main; git merge -q --no-ff side -m \"Merge branch 'side'\";");
  auto u = [](int n) { return "https://github.com/owner/app/pull/" + std::to_string(n); };
  auto line = [&](int n, const std::string& text) { return nlohmann::ordered_json{{"pr", n}, {"url", u(n)}, {"text", text}}; };
  nlohmann::ordered_json want = {
      {"highlights", {line(11, "b"), line(10, "a")}},
      {"groups",
       {{{"area", "backlog"}, {"lines", {line(7, "x")}}},
        {{"area", "agents"}, {"lines", {line(9, "spawn faster")}}},
        {{"area", "review"}, {"lines", {line(6, "x")}}},
        {{"area", "general"},
         {"lines", {line(8, "x"), line(5, "pull request #5"), line(4, "pull request #4"), line(3, "pull request #3")}}}}},
      {"hidden_line", "newest 11 of 12 merges shown, 2 test/docs/ci/chore PRs hidden"}};
  EXPECT_EQ(build("v0", dir).dump(), want.dump());
}

// In r2 the origin lacks ".git", so no line has a url, and pull requests 4 and 3 lead for want of
// a feat. In r3 both types are normally hidden, so they form the chores group and no summary
// remains. In r5 the only line is a highlight and is not repeated in a group.
TEST(ReleaseNotes, without_feats_the_first_two_lines_lead_and_chores_alone_make_one_group) {
  auto plain = checkout("r2", "https://github.com/o/r", {"chore: x", "fix: a", "fix(mux): b", "perf(pr): c"});
  EXPECT_EQ(build("v0", plain).dump(),
            R"({"highlights":[{"pr":4,"text":"c"},{"pr":3,"text":"b"}],"groups":[{"area":"general","lines":[{"pr":2,"text":"a"}]}],)"
            R"("hidden_line":"1 test/docs/ci/chore PR hidden"})");
  auto chores = checkout("r3", "https://github.com/o/r.git/", {"chore: a", "test: b"});
  EXPECT_EQ(build("v0", chores).dump(),
            R"({"highlights":[],"groups":[{"area":"chores","lines":[{"pr":2,"url":"https://github.com/o/r/pull/2","text":"b"},)"
            R"({"pr":1,"url":"https://github.com/o/r/pull/1","text":"a"}]}],"hidden_line":null})");
  auto one = checkout("r5", std::nullopt, {"feat(agents): spawn faster"});
  EXPECT_EQ(build("v0", one).dump(), R"({"highlights":[{"pr":1,"text":"spawn faster"}],"groups":[],"hidden_line":null})");
}

TEST(ReleaseNotes, at_most_sixty_merges_are_read_and_the_total_says_how_many_there_were) {
  std::vector<std::string> titles;
  for (int i = 0; i < 75; ++i) titles.push_back("fix: n" + std::to_string(i));
  auto dir = checkout("r4", std::nullopt, titles);
  auto notes = build("v0", dir);
  EXPECT_EQ(notes["hidden_line"], "newest 60 of 75 merges shown");
  // Two highlights and 58 lines in the single general group make up the 60.
  EXPECT_EQ(notes["highlights"].size() + notes["groups"][0]["lines"].size(), 60u);
  EXPECT_EQ(notes["highlights"][0]["pr"], 75);
}

// Covers four ways to null: a leading dash, a revision git does not know, the empty range
// HEAD..HEAD, and a path that is no checkout.
TEST(ReleaseNotes, no_notes_without_a_range_git_can_read_or_a_pr_merge_in_it) {
  auto dir = checkout("r6", std::nullopt, {"fix: a"});
  EXPECT_TRUE(build("-v0", dir).is_null());
  EXPECT_TRUE(build("nope", dir).is_null());
  EXPECT_TRUE(build("HEAD", dir).is_null());
  EXPECT_TRUE(build("v0", tree() / "not-a-checkout").is_null());
}

TEST(ReleaseNotes, subjects_areas_and_highlight_picks) {
  EXPECT_EQ(pr_of("Merge pull request #12 from a/b"), 12u);
  EXPECT_EQ(pr_of("Merge pull request #x"), std::nullopt);
  // Twenty nines exceed the 64-bit maximum of about 1.8e19.
  EXPECT_EQ(pr_of("Merge pull request #99999999999999999999"), std::nullopt);
  EXPECT_EQ(pr_of("Merge branch 'x'"), std::nullopt);
  std::vector<std::string> areas = {"mux", "general", "mux", "mux"};
  std::vector<std::size_t> picked = {0, 3};
  std::vector<std::size_t> mux;
  for (std::size_t i = 0; i < areas.size(); ++i)
    if (in_area_group(i, "mux", areas, picked)) mux.push_back(i);
  EXPECT_EQ(mux, (std::vector<std::size_t>{2}));
  std::vector<NoteLine> lines = {{"a", std::nullopt, 1}, {"b", "u", 2}, {"c", std::nullopt, 3}, {"d", "v", 4}};
  EXPECT_EQ(highlight_lines(lines, {3, 0}), (std::vector<NoteLine>{lines[3], lines[0]}));
  EXPECT_EQ(lines[1].json().dump(), R"({"pr":2,"url":"u","text":"b"})");
}

}  // namespace
}  // namespace jiv::release_notes

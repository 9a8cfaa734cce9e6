/*
 * Tests how a plan's Execution Strategy is read from Markdown and what is derived from it: tasks
 * and waves, the choice of a wave and its tasks, normalised paths, glob tokens, and the branch and
 * worktree names for a task. The Strategy cases work on plain values or on files written under the
 * test tree. The WaveGit cases run real git in a repository that the fixture prepares before each
 * test. Errors are compared by their whole text or its start, so their wording is pinned here too.
 */
#include "plans/wave/wave.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/testkit/test_env.h"

namespace jiv::wave {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using Ids = std::vector<std::string>;

// Goes through a file because parse_strategy takes a path. Each call uses the same plan.md, so
// callers keep the returned value and not the file.
Result<Strategy, std::string> parse_text(const std::string& doc) {
  fs::path p = tree() / "plan.md";
  write_file(p, doc);
  return parse_strategy(p);
}

TEST(Strategy, SectionAndFenceRules) {
  struct Case {
    std::string doc;
    std::string error;  // empty: parses
    std::size_t tasks;
  };
  // The second row has its tasks under the next level-two heading, so its own section is blank and
  // counts as no strategy, as does an empty fence. In the fourth row a and b count but c, after
  // "## After", does not, which gives 2.
  const Case cases[] = {
      {"# Plan\n\nno strategy here\n", "plan has no YAML Execution Strategy", 0},
      {"## Execution Strategy\n\n## Next\ntasks:\n  - id: a\n", "plan has no YAML Execution Strategy", 0},
      {"## Execution Strategy\n```yaml\n```\n", "plan has no YAML Execution Strategy", 0},
      // Prose without a fence is the YAML; a level-three heading does not end it (it is a comment there).
      {"  ## Execution Strategy  \ntasks:\n  - id: a\n### aside\n  - id: b\n## After\n  - id: c\n", "", 2},
      // Inside the fence a "## " line is YAML text, and text before the fence is dropped.
      {"## Execution Strategy\nSome words: here\n```yaml extra\ntasks:\n## comment\n  - id: a\n```\n## Later\n", "",
       1},
      // An unclosed fence runs to the end of the file.
      {"## Execution Strategy\r\n```yaml\r\ntasks:\r\n  - id: a\r\n  - id: b\r\n", "", 2},
      // Prose that happens to be one YAML scalar is a strategy with nothing in it.
      {"## Execution Strategy\nWe ship it in one go.\n", "", 0},
  };
  for (const auto& c : cases) {
    auto s = parse_text(c.doc);
    // An error row ends here, since a failed result holds no tasks to count.
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.doc;
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << c.doc << ": " << s.error();
    EXPECT_EQ(s->tasks.size(), c.tasks) << c.doc;
  }
  // The list is never closed, so the YAML cannot be parsed. Only the prefix is compared, which
  // leaves the detail after it free to vary.
  auto bad = parse_text("## Execution Strategy\ntasks: [a\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Execution Strategy YAML is invalid: ")) << bad.error();
  auto missing = parse_strategy(tree() / "none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "plan could not be read: No such file or directory");
  // On Linux a directory can be opened for reading and fails only at the read, so this is a
  // different failure from the missing file.
  fs::create_directories(tree() / "dir.md");
  EXPECT_EQ(parse_strategy(tree() / "dir.md").error(), "plan could not be read: Is a directory");
}

TEST(Strategy, TasksAndWaves) {
  auto s = parse_text(R"(# P
## Execution Strategy
```yaml
tasks:
  - id: "1.1"
    surface: src/a.cpp
    blocked_by: []
    depends_on: [x]
    verify: make test
    extra: ignored
  - id: 7
    surface: [src/b/*, true, "", 3]
    depends_on: ["1.1"]
    verify: 12
  - id: true
    surface: [lost]
  - id: dup
    verify: first
  - id: dup
    verify: second
  - id: tagged
    surface: !custom [a, b]
    blocked_by: !!seq [x]
    verify: !!str checked
  - just text
waves:
  - wave: one
    mode: parallel
    tasks: ["1.1", 7, "1.1"]
  - wave: 2
    mode: ""
    tasks: dup
  - tasks: [tagged]
  - plain item
  - mode: [not, text]
```
)");
  ASSERT_TRUE(s) << s.error();
  // Seven list items leave four tasks: 1.1, 7, dup and tagged. The id true is not usable, the two
  // dup items share one key, and the plain text item is no mapping. None of these fails the parse.
  EXPECT_EQ(s->tasks.size(), 4u);
  const Task& a = s->tasks.at("1.1");
  // A single scalar is read as a list of one.
  EXPECT_EQ(a.surface, Ids{"src/a.cpp"});
  EXPECT_TRUE(a.blocked_by.empty()) << "a present blocked_by wins even when empty";
  EXPECT_EQ(a.verify, "make test");
  const Task& b = s->tasks.at("7");
  // Four items leave three: the boolean is dropped, the quoted empty string stays, and the number
  // 3 becomes text.
  EXPECT_EQ(b.surface, (Ids{"src/b/*", "", "3"}));
  // This task has no blocked_by, so depends_on supplies the list.
  EXPECT_EQ(b.blocked_by, Ids{"1.1"});
  EXPECT_EQ(b.verify, "") << "verify is taken only from a string";
  EXPECT_EQ(s->tasks.at("dup").verify, "second");
  const Task& t = s->tasks.at("tagged");
  // A list with an explicit tag reads as empty, even with the standard !!seq, while !!str on a
  // scalar is accepted below.
  EXPECT_TRUE(t.surface.empty());
  EXPECT_TRUE(t.blocked_by.empty());
  EXPECT_EQ(t.verify, "checked");
  EXPECT_EQ(s->tasks.begin()->first, "1.1");  // ordered by id

  // Unlike the task list, the wave list keeps its plain text item, with a default name and no
  // tasks, so later waves keep their positions.
  ASSERT_EQ(s->waves.size(), 5u);
  EXPECT_EQ(s->waves[0].wave, "one");
  EXPECT_EQ(s->waves[0].mode, "parallel");
  // The repeated id survives parsing; selected_task_ids is where a repeat is refused.
  EXPECT_EQ(s->waves[0].tasks, (Ids{"1.1", "7", "1.1"}));
  EXPECT_EQ(s->waves[1].wave, "2");
  // A present but empty mode stays empty. The default "sequential" is for a mode that is absent
  // or, as in the last wave, not text.
  EXPECT_EQ(s->waves[1].mode, "");
  EXPECT_EQ(s->waves[1].tasks, Ids{"dup"});
  // An unnamed wave is named by its position counted from 1, so index 2 becomes "3".
  EXPECT_EQ(s->waves[2].wave, "3");
  EXPECT_EQ(s->waves[2].mode, "sequential");
  EXPECT_EQ(s->waves[3].wave, "4");
  EXPECT_TRUE(s->waves[3].tasks.empty());
  EXPECT_EQ(s->waves[4].mode, "sequential");
}

TEST(Strategy, ValueText) {
  // An empty optional means that the node has no usable text. Quotes turn 'true' into a string,
  // and 007 comes back as "7", so an integer is written from its value and not copied.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"abc", "abc"}, {"'true'", "true"}, {"3", "3"},   {"007", "7"},  {"-4", "-4"},
      {"true", {}},   {"False", {}},      {"null", {}}, {"~", {}},     {"[a]", {}},
      {"{a: 1}", {}}, {"!t x", {}},       {"1.5", "1.5"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(value_text(YAML::Load(yaml)), want) << yaml;
  EXPECT_FALSE(mapping_value(YAML::Load("[a]"), "a"));
  // A custom tag does not hide a mapping's keys, though it makes value_text refuse a scalar.
  EXPECT_EQ(mapping_value(YAML::Load("!m {a: x}"), "a")->Scalar(), "x");
}

TEST(Strategy, Selection) {
  std::vector<Wave> waves{{"1", "sequential", {"a", "b"}}, {"2", "parallel", {}}, {"3", "sequential", {"c", "c"}}};
  EXPECT_EQ(select_wave(waves, "2").value()->mode, "parallel");
  EXPECT_EQ(select_wave(waves, "9").error(), "wave '9' is not declared in the plan");
  // No requested ids means the whole wave; the next line shows that requested ids keep the
  // caller's order, not the wave's.
  EXPECT_EQ(*selected_task_ids(waves[0], {}), (Ids{"a", "b"}));
  EXPECT_EQ(*selected_task_ids(waves[0], {"b", "a"}), (Ids{"b", "a"}));
  EXPECT_EQ(selected_task_ids(waves[0], {"a", "a"}).error(), "task a was selected more than once");
  EXPECT_EQ(selected_task_ids(waves[0], {"z"}).error(), "task z is not in wave '1'");
  EXPECT_EQ(selected_task_ids(waves[1], {}).error(), "wave '2' has no tasks");
  // The wave's own list is checked for repeats as well, so c, c fails with nothing requested.
  EXPECT_EQ(selected_task_ids(waves[2], {}).error(), "task c was selected more than once");
}

TEST(Strategy, DeclaredWaveCount) {
  write_file(tree() / "plans" / "p.md", "## Execution Strategy\nwaves:\n  - tasks: [a]\n  - tasks: [b]\n");
  write_file(tree() / "plans" / "none.md", "## Execution Strategy\ntasks: []\nwaves: []\n");
  // No file on disk has the "#wave-2" suffix in its name, so a count can come back only if the
  // suffix is left out of the lookup.
  EXPECT_EQ(declared_wave_count(tree() / "plans" / "p.md#wave-2"), 2u);
  // An empty wave list gives no count rather than 0, the same answer as for a file that cannot be
  // read.
  EXPECT_EQ(declared_wave_count(tree() / "plans" / "none.md"), std::nullopt);
  EXPECT_EQ(declared_wave_count(tree() / "plans" / "missing.md"), std::nullopt);
  EXPECT_EQ(declared_wave_count(std::string("/tmp/bad\xff.md")), std::nullopt);
}

TEST(Strategy, Normalize) {
  // In the first row the outer spaces and leading slash go, the backslash acts as a separator, and
  // ".." cancels c, leaving a/b/d/e. A ".." with nothing left to cancel stays, so a/../../b
  // becomes ../b.
  const std::pair<const char*, const char*> cases[] = {
      {"  /a/./b//c/../d\\e  ", "a/b/d/e"}, {"../x", "../x"}, {"a/../../b", "../b"}, {"/", ""}, {".", ""},
      {"", ""},                             {"a/b/", "a/b"},  {"../../a/..", "../.."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize(in), want) << in;
    EXPECT_EQ(normalize(normalize(in)), normalize(in)) << in;
  }
  EXPECT_TRUE(is_glob("src/*.cpp"));
  // An unclosed bracket is enough to count as a glob, although glob_tokens reads a lone "[" as a
  // literal.
  EXPECT_TRUE(is_glob("a[b"));
  EXPECT_FALSE(is_glob("src/a.cpp"));
}

TEST(Strategy, GlobTokens) {
  using G = GlobToken;
  // A class with no members is still one token, and it accepts no character.
  auto empty = glob_tokens("[]");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (G{G::Class{{}, false}}));
  EXPECT_FALSE(empty[0].accepts(U'a'));

  auto neg = glob_tokens("[!a-c]");
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(neg[0], (G{G::Class{{{U'a', U'c'}}, true}}));
  EXPECT_FALSE(neg[0].accepts(U'b'));
  EXPECT_TRUE(neg[0].accepts(U'd'));

  EXPECT_EQ(glob_tokens("["), std::vector<G>{G{G::Literal{U'['}}});
  // The backslash is a literal and escapes nothing, so the class after it is still read. In [x-]
  // the dash has no right end and becomes a member itself, stored as a range from - to -. The
  // accented letter is two bytes in UTF-8 but one token.
  EXPECT_EQ(glob_tokens("a*?\\[x-]é"),
            (std::vector<G>{G{G::Literal{U'a'}}, G{G::Star{}}, G{G::AnyChar{}}, G{G::Literal{U'\\'}},
                            G{G::Class{{{U'x', U'x'}, {U'-', U'-'}}, false}}, G{G::Literal{U'é'}}}));
  // A star also accepts the path separator, so it reaches across directories.
  EXPECT_TRUE(glob_tokens("*")[0].accepts(U'/'));
}

class WaveGit : public ::testing::Test {
 protected:
  fs::path repo = tree() / "src" / "app";
  void SetUp() override {
    fs::create_directories(repo);
    git_ok(repo, {"init", "-q", "-b", "feat/login"});
    // git refuses to commit without an identity, so one is given for this command alone. The
    // commit gives the branch something to point at, which adding a worktree needs.
    git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "init"});
  }
  // ASSERT macros need a void function, and a failure here leaves only this helper, not the test
  // that called it.
  void git_ok(const fs::path& dir, const std::vector<std::string>& args) {
    auto r = git(dir, args);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 0) << r->err;
  }
};

TEST_F(WaveGit, BranchAndWorktreeNames) {
  EXPECT_EQ(*task_branch(repo, "2.1"), "feat/login-t2-1");
  fs::create_directories(repo / "deep");
  // Even from a subdirectory the path is built beside the repository's top: src/app gives
  // src/app-t2-1, with the dot of the id turned into a dash.
  EXPECT_EQ(*task_worktree_path(repo / "deep", "2.1"), repo.parent_path() / "app-t2-1");
  // In a linked worktree both follow that worktree's branch and top.
  git_ok(repo, {"worktree", "add", "-q", "-b", "other", (tree() / "wt").string()});
  EXPECT_EQ(*task_branch(tree() / "wt", "3"), "other-t3");
  EXPECT_EQ(*task_worktree_path(tree() / "wt", "1.2.3"), tree() / "wt-t1-2-3");
}

TEST_F(WaveGit, GitErrorsComeBackAsTheyStand) {
  fs::create_directories(tree() / "plain");
  auto b = task_branch(tree() / "plain", "1");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("fatal: not a git repository")) << b.error();
  auto t = git_text(repo, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(t);
  // Compared whole, so git's message must arrive trimmed and with nothing put in front of it.
  EXPECT_EQ(t.error(), "fatal: Needed a single revision");
}

}  // namespace
}  // namespace jiv::wave

/*
 * Follows a setup command line from its raw words to the steps it would walk and the text it would
 * print. The classify and parse tests feed word lists straight in, while the SetupSelect fixture
 * chains parse_opts into select_steps, so that its cases start from the words a user types. The
 * list tests need no repository, as they read only the catalogue. Expected ids, messages and
 * columns are written out by hand, so a change to the catalogue or its wording has to be repeated
 * here.
 */
#include "install/setup_run/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"

namespace jiv::setup_run {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

// The tail of the refusal message: all twelve ids in catalogue order, joined by a comma and a
// space. A step added, renamed or moved fails OnlyRefusesIdsTheScopeDoesNotSelect until this text
// follows.
const std::string kAllIds =
    "harness-wiring, gh-auth, concurrency-band, accounts, guardrails, worktree-policy, plans-dir, review-bots, "
    "backlog-prefix, cargo-toolchain, crates-build, cargo-bin-on-path";

// Copies each id into an owned string and keeps the order, so a plain vector comparison checks
// both which steps were selected and their sequence.
std::vector<std::string> ids_of(const std::vector<const Step*>& steps) {
  std::vector<std::string> out;
  for (const Step* s : steps) out.emplace_back(s->id);
  return out;
}

TEST(SetupClassify, RoutesOnlyTheThreeWordsWithValidText) {
  using Args = std::vector<std::string>;
  // An empty list is still a match: the three words with nothing after them give a present but
  // empty vector, unlike the absent results below.
  EXPECT_EQ(classify({"config", "setup", "run"}), Args{});
  EXPECT_EQ(classify({"config", "setup", "run", "--yes", "x"}), (Args{"--yes", "x"}));
  EXPECT_FALSE(classify({"config", "setup"}));
  EXPECT_FALSE(classify({"config", "setup", "auto-wire"}));
  EXPECT_FALSE(classify({"config", "set", "run"}));
  // The byte 0xff can't occur in UTF-8, and one such word refuses the whole command line rather
  // than just itself.
  EXPECT_FALSE(classify({"config", "setup", "run", "--only", "a\xff"}));
}

TEST(SetupParseOpts, DefaultsAndFlags) {
  auto none = parse_opts({});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->scope, SetupScope::both);
  EXPECT_TRUE(none->only.empty());
  EXPECT_FALSE(none->yes || none->once || none->list || none->json);

  auto all = parse_opts({"--yes", "--once", "--list", "-J"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->yes && all->once && all->list && all->json);
  EXPECT_TRUE(parse_opts({"--json"})->json);

  // A repeated --scope overwrites the earlier one, so project followed by global ends as global.
  auto scopes = parse_opts({"--scope", "project", "--scope", "global"});
  ASSERT_TRUE(scopes);
  EXPECT_EQ(scopes->scope, SetupScope::global);
}

TEST(SetupParseOpts, OnlyListsSplitTrimAndReplace) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> only;
  };
  // Splitting at commas keeps empty pieces: "a,,b" gives three ids with an empty one in the
  // middle, and "gh-auth," gives two. The parser accepts them, and it is select_steps that refuses
  // the empty id later. A second --only replaces the first list instead of adding to it.
  const Case cases[] = {
      {{"--only", "gh-auth , accounts"}, {"gh-auth", "accounts"}},
      {{"--only", "gh-auth"}, {"gh-auth"}},
      {{"--only", "gh-auth,"}, {"gh-auth", ""}},
      {{"--only", "a,,b"}, {"a", "", "b"}},
      {{"--only", "gh-auth", "--only", "accounts"}, {"accounts"}},
      {{"--only", "--yes"}, {"--yes"}},
  };
  for (const auto& c : cases) {
    auto o = parse_opts(c.args);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->only, c.only) << c.args[1];
    EXPECT_FALSE(o->yes) << "a value is consumed even when it looks like a flag";
  }
}

TEST(SetupParseOpts, Errors) {
  const std::string usage =
      "usage: jiv config setup run [--yes] [--once] [--scope global|project|both] [--only <id,...>] [--list] [--json]";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Flags match as whole words, so neither the --scope=global form nor the bundled -yJ is taken
  // apart, and scope values are case-sensitive. A flag whose value is absent gets its own message
  // without the usage text.
  const Case cases[] = {
      {{"--scope"}, "--scope needs global|project|both"},
      {{"--scope", "all"}, "--scope: unknown value all"},
      {{"--scope", "Global"}, "--scope: unknown value Global"},
      {{"--only"}, "--only needs a comma list of step ids"},
      {{"--verbose"}, "unknown flag --verbose; " + usage},
      {{"--scope=global"}, "unknown flag --scope=global; " + usage},
      {{"-yJ"}, "unknown flag -yJ; " + usage},
      {{"extra"}, "unknown flag extra; " + usage},
      // The first fault ends the parse.
      {{"--bogus", "--scope"}, "unknown flag --bogus; " + usage},
  };
  for (const auto& c : cases) {
    auto o = parse_opts(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error(), c.message);
  }
}

// Offers two repository roots that differ in one file: own holds crates/jiv/Cargo.toml and plain
// doesn't. That file decides whether the contributor steps can be selected.
class SetupSelect : public ::testing::Test {
 protected:
  fs::path plain = tree() / "plain";
  fs::path own = tree() / "own";
  void SetUp() override {
    fs::create_directories(plain);
    write_file(own / "crates" / "jiv" / "Cargo.toml", "[package]\n");
  }
  // Runs both stages and passes on whichever error comes first, so a case that expects a selection
  // error must use words that parse.
  Result<std::vector<std::string>, std::string> select(const std::vector<std::string>& args, const fs::path& root) {
    auto o = parse_opts(args);
    if (!o) return tl::unexpected(o.error());
    auto s = select_steps(*o, root);
    if (!s) return tl::unexpected(s.error());
    return ids_of(*s);
  }
};

TEST_F(SetupSelect, ScopeAndContributorTree) {
  using Ids = std::vector<std::string>;
  const Ids global{"harness-wiring", "gh-auth", "concurrency-band", "accounts", "guardrails"};
  const Ids project{"worktree-policy", "plans-dir", "review-bots", "backlog-prefix"};
  const Ids contributor{"cargo-toolchain", "crates-build", "cargo-bin-on-path"};
  // Joins the groups in the order given, which is catalogue order, so the comparison below also
  // proves that no group is out of place.
  auto cat = [](std::initializer_list<Ids> parts) {
    Ids out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    fs::path root;
    Ids want;
  };
  // With 5 global, 4 project and 3 contributor steps, the cases expect 9, 12, 5, 7 and 4 ids.
  // Contributor steps come with the project and both scopes, but a global scope leaves them out
  // even in own.
  const Case cases[] = {
      {{}, plain, cat({global, project})},
      {{}, own, cat({global, project, contributor})},
      {{"--scope", "global"}, own, global},
      {{"--scope", "project"}, own, cat({project, contributor})},
      {{"--scope", "project"}, plain, project},
  };
  for (const auto& c : cases) {
    auto got = select(c.args, c.root);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.root;
  }
}

TEST_F(SetupSelect, ContributorTestFollowsLinksAndNeedsARegularFile) {
  fs::path linked = tree() / "linked";
  fs::create_directories(linked / "crates" / "jiv");
  // The manifest is reached through a link to a regular file, which counts as much as the file
  // itself.
  fs::create_symlink(own / "crates" / "jiv" / "Cargo.toml", linked / "crates" / "jiv" / "Cargo.toml");
  EXPECT_EQ(select({"--only", "crates-build"}, linked)->size(), 1u);
  fs::path dir = tree() / "dir";
  // Makes Cargo.toml itself a directory, so a test for mere existence would wrongly select the
  // step.
  fs::create_directories(dir / "crates" / "jiv" / "Cargo.toml");
  EXPECT_FALSE(select({"--only", "crates-build"}, dir));
}

TEST_F(SetupSelect, OnlyKeepsCatalogueOrderOnceEach) {
  using Ids = std::vector<std::string>;
  // The ids act as a filter over the catalogue: asking for gh-auth first still yields
  // harness-wiring first, and the doubled accounts below yields one step.
  EXPECT_EQ(*select({"--only", "gh-auth,harness-wiring"}, plain), (Ids{"harness-wiring", "gh-auth"}));
  EXPECT_EQ(*select({"--only", "gh-auth", "--only", "accounts"}, plain), Ids{"accounts"});
  EXPECT_EQ(*select({"--only", "gh-auth , accounts"}, plain), (Ids{"gh-auth", "accounts"}));
  EXPECT_EQ(*select({"--only", "accounts,accounts"}, plain), Ids{"accounts"});
}

TEST_F(SetupSelect, OnlyRefusesIdsTheScopeDoesNotSelect) {
  struct Case {
    std::vector<std::string> args;
    fs::path root;
    std::string bad_id;
  };
  // In "gh-auth," the first id is fine and the empty second one is refused, which leaves two
  // spaces in a row in the message. A known id is refused in the same words as an unknown one when
  // the scope or the root rules it out.
  const Case cases[] = {
      {{"--only", "gh-auth,"}, plain, ""},
      {{"--only", "--yes"}, plain, "--yes"},
      {{"--scope", "global", "--only", "plans-dir"}, plain, "plans-dir"},
      {{"--scope", "project", "--only", "crates-build"}, plain, "crates-build"},
      {{"--scope", "global", "--only", "crates-build"}, own, "crates-build"},
      {{"--only", "GH-AUTH"}, plain, "GH-AUTH"},
  };
  for (const auto& c : cases) {
    auto got = select(c.args, c.root);
    ASSERT_FALSE(got) << c.bad_id;
    EXPECT_EQ(got.error(), "--only: unknown step id " + c.bad_id + " for this scope; valid ids: " + kAllIds);
  }
}

TEST(SetupList, HumanColumns) {
  // The layer starts at offset 19, the kind at 32 and the question at 41. For example,
  // harness-wiring has 14 characters and is followed by 5 spaces.
  std::string text = list_text(false);
  EXPECT_TRUE(text.starts_with(
      "harness-wiring     global       act      Wire the jiv plugin into every agent CLI on PATH?\n"
      "gh-auth            global       human    Sign in to the GitHub CLI?\n"));
  // An id as long as its column still keeps one space before the layer.
  EXPECT_NE(text.find("\ncargo-bin-on-path  contributor  report   Put ~/.cargo/bin on PATH?\n"), std::string::npos);
  // One newline per step, the last included, leaves no room for a heading or a wrapped question.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

TEST(SetupList, JsonArrayInKeyOrder) {
  std::string text = list_text(true);
  ASSERT_TRUE(text.ends_with("]\n"));
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"harness-wiring\",\n    \"layer\": \"global\",\n"));
  // ordered_json keeps the keys as the text has them. The default json type sorts them, and the
  // key order check below would then prove nothing.
  auto arr = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(arr.size(), 12u);
  // Index 9 is the first contributor step, after the 5 global and 4 project ones.
  const auto& tool = arr[9];
  std::vector<std::string> keys;
  for (auto it = tool.begin(); it != tool.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "layer", "kind", "question", "effect"}));
  EXPECT_EQ(tool["id"], "cargo-toolchain");
  EXPECT_EQ(tool["layer"], "contributor");
  EXPECT_EQ(tool["kind"], "report");
  EXPECT_EQ(tool["effect"].get<std::string>(),
            "contributors need rustup's stable toolchain: `" + std::string(kToolchainInstaller) + "`");
}

TEST(SetupList, CatalogueIdsAreUniqueKebabCase) {
  std::set<std::string_view> seen;
  for (const auto& s : catalogue()) {
    EXPECT_TRUE(seen.insert(s.id).second) << s.id;
    // The allowed characters also leave out the comma and the space, which --only treats as
    // separator and padding.
    for (char c : s.id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << s.id;
  }
}

}  // namespace
}  // namespace jiv::setup_run

/*
 * Pins down how leniently pages are read and where their directory may lie. The parse tests feed
 * literal pages to `parse` and compare fields, mostly through tables whose case name is printed on
 * failure. The scan test and the `VaultDir` tests work on real files below `tree()`, since listing
 * order, configuration files and the working directory are what they check. The `VaultDir` tests
 * vary the home and repository configurations separately to show which of the two decides the
 * vault.
 */
#include "needs/escalation/escalation.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::escalation {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Packs the awkward inputs into one page: an empty optional key, a signed number, a second title,
// text outside any section, an option wrapped over two lines, a repeated section and a heading
// that merely begins like a known one.
constexpr const char* kQuestionPage = R"(---
class: credential
status: open
raised_by: w1
raised_at: 2026-03-01T10:00:00Z
deadline: 2026-03-02T10:00:00Z
on_silence: keep the old key
why_user: front-matter reason
node: n-7
answers_ask:
recommend: +2
---
# Rotate the staging deploy key?
# A second title line is body text
stray text before any section

## What is being decided
Whether to rotate now.

## Options
1. Rotate now. What happens next: the deploy pauses for ten minutes
   and every runner is re-keyed
2. Wait for the weekend
10. is not an option of its own

## Options
1. A second options section is never read

## Recommendation
Rotate now.
## Why user
   It is a credential only the user holds.
## Reversible (yes, costly, or no)
not a field
## Reversible
no
)";

TEST(EscalationParse, QuestionFileGivesTitleOptionsRecommendationAndSections) {
  Escalation e = parse(kQuestionPage);
  EXPECT_TRUE(e.path.empty());
  EXPECT_EQ(e.title, "Rotate the staging deploy key?");
  EXPECT_EQ(e.class_, "credential");
  EXPECT_EQ(e.status, "open");
  EXPECT_EQ(e.raised_by, "w1");
  EXPECT_EQ(e.raised_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(e.deadline, "2026-03-02T10:00:00Z");
  EXPECT_EQ(e.on_silence, "keep the old key");
  EXPECT_EQ(e.node, std::optional<std::string>("n-7"));
  // "answers_ask:" is present but has no value, which must read as absent rather than as an empty
  // string.
  EXPECT_EQ(e.answers_ask, std::nullopt);
  // The page says "+2"; a leading plus sign is accepted.
  EXPECT_EQ(e.recommend, std::optional<std::uint64_t>(2));
  EXPECT_EQ(e.decided, "Whether to rotate now.");
  EXPECT_EQ(e.recommendation, "Rotate now.");
  // The section replaces "front-matter reason" from the front matter, and its leading blanks are
  // trimmed.
  EXPECT_EQ(e.why_user, "It is a credential only the user holds.");
  // "Reversible (yes, costly, or no)" comes first in the page but is a different name, so its text
  // must not turn up here.
  EXPECT_EQ(e.reversible, "no");
  // Two, because "10." does not start an option and the second "Options" section is not read.
  ASSERT_EQ(e.options.size(), 2u);
  // The line wrapped after the marker joins the label, while `next` keeps just the rest of the
  // marker's own line.
  EXPECT_EQ(e.options[0].text, "Rotate now and every runner is re-keyed");
  EXPECT_EQ(e.options[0].next, "the deploy pauses for ten minutes");
  EXPECT_EQ(e.options[1].text, "Wait for the weekend 10. is not an option of its own");
  EXPECT_EQ(e.options[1].next, "");
  EXPECT_TRUE(e.why_now.empty());
  EXPECT_TRUE(e.meanwhile.empty());
}

TEST(EscalationParse, FrontMatterRules) {
  struct Case {
    const char* name;
    const char* page;
    // `{}` in the table stands for an absent value, which differs from the empty strings expected
    // of the plain text fields.
    std::optional<std::uint64_t> recommend;
    std::optional<std::string> node;
    std::string class_, status, why_user, title;
  };
  // Both delimiters and values are trimmed, so blanks and CRLF endings do no harm. For repeated
  // keys the last line decides, whether it sets a value (1, then 4 gives 4) or clears one (3, then
  // "two" gives none). The overflowing number is larger than 64 bits can hold and must come out
  // absent, not wrapped. In the "why-user" case the section is empty, so the front matter's
  // "taste" stays.
  const Case cases[] = {
      {"hyphens with blanks open front matter", "  ---  \r\nstatus: open\r\n---\r\n# T\r\n", {}, {}, "", "open", "", "T"},
      {"a heading first line has none", "# T\nstatus: open\n", {}, {}, "", "", "", "T"},
      {"spelled number leaves recommend absent", "---\nrecommend: two\n---\n", {}, {}, "", "", "", ""},
      {"a later bad recommend clears a good one", "---\nrecommend: 3\nrecommend: two\n---\n", {}, {}, "", "", "", ""},
      {"overflowing recommend", "---\nrecommend: 99999999999999999999999\n---\n", {}, {}, "", "", "", ""},
      {"later line wins", "---\nrecommend: 1\nrecommend: 4\n---\n", 4, {}, "", "", "", ""},
      {"empty node absent, empty class empty", "---\nnode:\nclass:\n---\n", {}, {}, "", "", "", ""},
      {"node cleared by a later empty line", "---\nnode: n-1\nnode:\n---\n", {}, {}, "", "", "", ""},
      {"quotes kept, keys case-sensitive", "---\nclass: \"money\"\nStatus: open\n---\n", {}, {}, "\"money\"", "", "", ""},
      {"why-user spelling", "---\nwhy-user: taste\n---\n## Why user\n\n", {}, {}, "", "", "taste", ""},
      {"unclosed front matter runs to the end", "---\nstatus: open\n# not a title\n", {}, {}, "", "open", "", ""},
      {"line without colon ignored", "---\nnode n-3\nnode: n-4\n---\n", {}, "n-4", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Escalation e = parse(c.page);
    EXPECT_EQ(e.recommend, c.recommend) << c.name;
    EXPECT_EQ(e.node, c.node) << c.name;
    EXPECT_EQ(e.class_, c.class_) << c.name;
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.why_user, c.why_user) << c.name;
    EXPECT_EQ(e.title, c.title) << c.name;
  }
  // An empty page has no lines at all, so `parse` must not look at the first one.
  Escalation empty = parse("");
  EXPECT_TRUE(empty.title.empty() && empty.options.empty() && !empty.node && !empty.recommend);
}

TEST(EscalationParse, OptionLines) {
  struct Case {
    const char* name;
    const char* section;
    // Pairs of label and what happens next, in page order.
    std::vector<std::pair<std::string, std::string>> want;
  };
  // In the case with two markers, the first line gives label "A" and next "x". The second is a
  // continuation: "more" loses its full stop and joins the label as "A more", and "y" takes the
  // place of "x".
  const Case cases[] = {
      {"lines before the first option are ignored", "intro\n1. A\n", {{"A", ""}}},
      {"no '. ' keeps the whole label", "1.\tTabbed\n", {{"1.\tTabbed", ""}}},
      {"marker on a continuation line sets next only", "1. A\nWhat happens next: later\n", {{"A", "later"}}},
      {"a later marker replaces next", "1. A. What happens next: x\nmore. What happens next: y\n", {{"A more", "y"}}},
      {"marker case matters", "1. A what happens next: x\n", {{"A what happens next: x", ""}}},
      {"two digits continue", "9. Nine\n10. Ten\n", {{"Nine 10. Ten", ""}}},
  };
  for (const auto& c : cases) {
    // The heading is added here, so a case holds just the body of its section.
    Escalation e = parse(std::string("## Options\n") + c.section);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& o : e.options) got.emplace_back(o.text, o.next);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(EscalationWhyUser, NamesOnlyUserReasons) {
  struct Case {
    const char* text;
    bool want;
  };
  // "ask an outsider" counts because it contains "outside", and "credentials" because it contains
  // "credential". The mixed-case texts show that case is folded.
  const Case cases[] = {{"A Taste call", true},  {"ask an outsider", true}, {"", false},
                        {"IRREVERSIBLE", true},  {"needs Money", true},     {"a plain code choice", false},
                        {"credentials", true},   {"product call", true}};
  for (const auto& c : cases) EXPECT_EQ(why_user_is_user_only(c.text), c.want) << c.text;
}

TEST(EscalationScan, MarkdownPagesInPathOrder) {
  fs::path dir = tree() / "pages";
  // Written in reverse order, so that the result shows sorting and not the order of creation.
  write_file(dir / "b.md", "# B\n");
  write_file(dir / "a.md", "# A\n");
  write_file(dir / "c.MD", "# C\n");
  write_file(dir / "notes.txt", "# N\n");
  fs::create_directories(dir / "sub.md");  // a directory is unreadable as a page
  auto pages = scan(dir);
  ASSERT_TRUE(pages) << pages.error().message();
  // Leaves a.md and b.md: "c.MD" and "notes.txt" fail the extension test, and "sub.md" cannot be
  // read as a page, which must not fail the whole scan.
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].path, dir / "a.md");
  EXPECT_EQ((*pages)[0].title, "A");
  EXPECT_EQ((*pages)[1].path, dir / "b.md");
  // A directory that does not exist is an error, not an empty list.
  EXPECT_FALSE(scan(tree() / "missing"));
}

// Gives each test a home and a repository side by side, both with their own ".jiv/config.toml". A
// configuration exists only once a test writes it, and tests count on a later write replacing the
// earlier text.
class VaultDir : public ::testing::Test {
 protected:
  fs::path home = tree() / "home";
  fs::path repo = tree() / "repo";
  fs::path fallback(const char* sub) { return paths::space_dir(repo) / sub; }
  void home_config(const std::string& text) { write_file(home / ".jiv" / "config.toml", text); }
  void repo_config(const std::string& text) { write_file(repo / ".jiv" / "config.toml", text); }
  void SetUp() override { fs::create_directories(repo); }
};

TEST_F(VaultDir, FallsBackToTheSpaceDirectory) {
  struct Case {
    const char* name;
    std::string home_text;
    bool with_home;
  };
  // Each case has its own reason to fall back. "no home" does write a usable configuration, but no
  // home is passed, so it must not be found.
  const Case cases[] = {
      {"no obsidian table", "[project]\nid = \"p\"\n", true},
      {"switch off", "[obsidian]\nenabled = false\nvault = \"~/notes\"\n[project]\nid = \"p\"\n", true},
      {"vault reads NULL", "[obsidian]\nenabled = true\nvault = \"NULL\"\n[project]\nid = \"p\"\n", true},
      {"no home", "[obsidian]\nenabled = true\nvault = \"notes\"\n", false},
  };
  for (const auto& c : cases) {
    home_config(c.home_text);
    // A valid project id throughout, so the fallback cannot come from a refused name.
    repo_config("[project]\nid = \"p\"\n");
    auto h = c.with_home ? std::optional<fs::path>(home) : std::nullopt;
    EXPECT_EQ(vault_dir_with_home(repo, h, "escalations"), fallback("escalations")) << c.name;
  }
}

TEST_F(VaultDir, HomeVaultHoldsTheProjectsPages) {
  home_config("[obsidian]\nenabled = true\nvault = \"~/notes\"\n");
  repo_config("[project]\nid = \"deploy\"\n");
  EXPECT_EQ(vault_dir_with_home(repo, home, "questions"), home / "notes" / "internal" / "deploy" / "questions");
  // A relative vault is taken from the home, just as "~/" is, and not from the working directory.
  home_config("[obsidian]\nenabled = true\nvault = \"rel\"\n");
  EXPECT_EQ(vault_dir_with_home(repo, home, "mux"), home / "rel" / "internal" / "deploy" / "mux");
}

TEST_F(VaultDir, RepositoryConfigurationCannotMoveThePages) {
  // The repository names another vault and switches it on; only the home's
  // configuration decides the vault.
  repo_config("[obsidian]\nenabled = true\nvault = \"" + (tree() / "elsewhere").string() +
              "\"\n[project]\nid = \"deploy\"\n");
  // No home configuration exists yet, so the repository's complete vault table must count for
  // nothing.
  EXPECT_EQ(vault_dir_with_home(repo, home, "escalations"), fallback("escalations"));
  home_config("[obsidian]\nenabled = true\nvault = \"~/notes\"\n");
  EXPECT_EQ(vault_dir_with_home(repo, home, "escalations"), home / "notes" / "internal" / "deploy" / "escalations");
  // The home names a vault without switching it on, and the repository supplies the missing
  // `enabled = true`. The two must not be merged into a working setup.
  home_config("[obsidian]\nvault = \"~/notes\"\n");
  repo_config("[obsidian]\nenabled = true\n[project]\nid = \"deploy\"\n");
  EXPECT_EQ(vault_dir_with_home(repo, home, "escalations"), fallback("escalations"));
  // An empty HOME does not make the working directory (here the repository) the home.
  repo_config("[obsidian]\nenabled = true\nvault = \"" + (tree() / "elsewhere").string() +
              "\"\n[project]\nid = \"deploy\"\n");
  // The working directory belongs to the whole process, so it is put back before the check and
  // later tests do not start inside the repository.
  fs::path was = fs::current_path();
  fs::current_path(repo);
  // Joined to an empty home, the configuration path would be the relative ".jiv/config.toml",
  // which from here is the repository's own file.
  fs::path got = vault_dir_with_home(repo, fs::path(), "escalations");
  fs::current_path(was);
  EXPECT_EQ(got, fallback("escalations"));
}

TEST_F(VaultDir, ProjectIdThatLeavesTheVaultIsRefused) {
  home_config("[obsidian]\nenabled = true\nvault = \"~/notes\"\n");
  // Covers a climb with a target, a bare climb, dots inside a name and an absolute path.
  for (const char* id : {"../x", "..", "a..b", "/abs"}) {
    repo_config(std::string("[project]\nid = \"") + id + "\"\n");
    fs::path got = vault_dir_with_home(repo, home, "escalations");
    // Either the space directory, or a page directory of the vault named
    // after something other than the refused id.
    bool in_vault = got.parent_path().parent_path() == home / "notes" / "internal";
    // Two parents up from internal/<project>/escalations is the vault's "internal" directory.
    EXPECT_TRUE(got == fallback("escalations") || in_vault) << id << " -> " << got;
    EXPECT_NE(got.parent_path().filename().string(), id) << id;
    // An id such as "../x" spans two path parts and would not show up as one file name, so the
    // parts are checked one by one.
    for (const auto& part : got) EXPECT_NE(part.string(), "..") << id << " -> " << got;
  }
}

}  // namespace
}  // namespace jiv::escalation

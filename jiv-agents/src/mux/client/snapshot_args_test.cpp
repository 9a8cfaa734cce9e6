/*
 * Drives parse with literal word lists and checks the resulting fields, the warnings and the exact
 * error texts. Most tests walk a table of cases through parse_words, which gathers the warnings
 * beside the result. Errors are compared as whole strings, so a change of wording in the parser
 * has to be made here too.
 */
#include "mux/client/snapshot_args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::mux_client::snapshot {
namespace {

using Words = std::vector<std::string>;

struct Parsed {
  Result<SnapshotArgs, std::string> result;
  std::vector<std::string> warnings;
};

// The callback gets a view that owns no text, so each warning is copied into a string that
// outlives the call.
Parsed parse_words(const Words& w) {
  Parsed p;
  p.result = parse(w, [&](std::string_view s) { p.warnings.emplace_back(s); });
  return p;
}

// The brackets keep word boundaries visible in a failure message: {"a b"} prints as [a b], {"a",
// "b"} as [a][b].
std::string joined(const Words& w) {
  std::string s;
  for (const auto& x : w) s += "[" + x + "]";
  return s;
}

// usage() returns a view of a string literal, so this can be built at start-up without relying on
// another static object.
const std::string kUsage(usage());

TEST(SnapshotParse, DefaultsAndEveryFlag) {
  auto bare = parse_words({"--snapshot", "--server", "s", "--out", "a.svg"});
  ASSERT_TRUE(bare.result) << bare.result.error();
  EXPECT_EQ(bare.result->server, "s");
  EXPECT_EQ(bare.result->out, "a.svg");
  EXPECT_EQ(bare.result->theme.name, "dark");
  EXPECT_EQ(bare.result->format, SnapshotFormat::Svg);
  EXPECT_FALSE(bare.result->squad || bare.result->font || bare.result->message || bare.result->size ||
               bare.result->view || bare.result->fit);

  // Covers several rules at once: --snapshot may stand anywhere and repeat, --format html beats
  // the .png extension, a leading plus is accepted in a size, and the message id is taken as it
  // comes.
  auto full = parse_words({"--server", "s", "--snapshot", "--out", "x.png", "--squad", "sq", "--theme", "macchiato",
                           "--format", "html", "--size", "+120x40", "--fit", "--font", "Fira Code", "--message",
                           "not an id", "--view", "split-menu", "--snapshot", "--theme", "light"});
  ASSERT_TRUE(full.result) << full.result.error();
  const auto& a = *full.result;
  EXPECT_EQ(a.squad, "sq");
  EXPECT_EQ(a.theme.name, "light");  // given again, the later value wins
  EXPECT_EQ(a.format, SnapshotFormat::Html);
  ASSERT_TRUE(a.size);
  EXPECT_EQ(a.size->first, 120);
  EXPECT_EQ(a.size->second, 40);
  EXPECT_TRUE(a.fit);
  EXPECT_EQ(a.font, "Fira Code");
  EXPECT_EQ(a.message, "not an id");
  EXPECT_EQ(a.view, SnapshotView::SplitMenu);
  EXPECT_TRUE(full.warnings.empty());
}

TEST(SnapshotParse, ViewWordsInOrder) {
  // Written out by hand so that reordering the parser's table or the enum fails here. Comparing
  // the position with the enum value pins the order, and view_word checks the way back: "tab-menu"
  // must give 3 and then "tab-menu" again.
  const Words words = {"bell", "feed", "row-menu", "tab-menu", "sideline-menu", "composer", "split-menu", "settings", "keys"};
  for (std::size_t k = 0; k < words.size(); ++k) {
    auto p = parse_words({"--server", "s", "--out", "o", "--view", words[k]});
    ASSERT_TRUE(p.result) << words[k];
    EXPECT_EQ(static_cast<std::size_t>(*p.result->view), k) << words[k];
    EXPECT_EQ(view_word(*p.result->view), words[k]);
  }
}

TEST(SnapshotParse, FormatFollowsTheExactExtension) {
  // The dot in "dir.x" shows that directory names play no part, and "shot.PNG" that case matters.
  struct Case {
    std::string out;
    SnapshotFormat want;
  } cases[] = {
      {"shot.png", SnapshotFormat::Png},   {"dir.x/shot.html", SnapshotFormat::Html}, {"shot.PNG", SnapshotFormat::Svg},
      {"shot.htm", SnapshotFormat::Svg},   {"shot", SnapshotFormat::Svg},             {"shot.svg", SnapshotFormat::Svg},
      {"shot.html.txt", SnapshotFormat::Svg},
  };
  for (const auto& c : cases) {
    auto p = parse_words({"--server", "s", "--out", c.out});
    ASSERT_TRUE(p.result) << c.out;
    EXPECT_EQ(p.result->format, c.want) << c.out;
  }
  auto forced = parse_words({"--server", "s", "--out", "shot.png", "--format", "svg"});
  ASSERT_TRUE(forced.result);
  EXPECT_EQ(forced.result->format, SnapshotFormat::Svg);
}

TEST(SnapshotParse, SizeBounds) {
  // Pairs the limits with their nearest misses: 40 columns pass and 39 fail, 10 rows pass and 9
  // fail, 65535 passes and 65536 fails. The others break the form, with a capital X, a missing
  // side, a second x, a minus sign or a space.
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"40x10", true},     {"+120x40", true},  {"65535x65535", true}, {"39x24", false}, {"120x9", false},
      {"120X40", false},   {"120x40x2", false}, {"x40", false},       {"120x", false},  {"-120x40", false},
      {" 120x40", false},  {"65536x40", false}, {"120x +40", false},
  };
  for (const auto& c : cases) {
    auto p = parse_words({"--server", "s", "--out", "o", "--size", c.value});
    EXPECT_EQ(bool(p.result), c.ok) << c.value;
    // A bad size that was wrongly accepted has no error to read, so the text is compared only
    // after a real failure; the loop then goes on to the next case.
    if (!c.ok && !p.result) {
      EXPECT_EQ(p.result.error(), "jiv mux serve --snapshot: --size wants <cols>x<rows>, got \"" + c.value + "\"");
    }
  }
}

TEST(SnapshotParse, ErrorTexts) {
  const std::string P = "jiv mux serve --snapshot: ";
  // Many cases leave out --out and --server on purpose, since a bad word returns before those are
  // checked. In the "Fira", "Code" case the family was split in two, so "Code" is read as a flag
  // of its own.
  struct Case {
    Words words;
    std::string want;
  } cases[] = {
      {{"--server", "s", "--out", "o", "--view"}, P + "--view needs a value\n" + kUsage},
      {{"--server", "s", "--out", "o", "--squad", "\xff"}, P + "--squad needs a value\n" + kUsage},
      {{"--server", "s", "\xff", "--out", "o"}, kUsage},
      {{"--server", "s", "--out=x.svg"}, P + "unknown flag \"--out=x.svg\"\n" + kUsage},
      {{"--Server", "s"}, P + "unknown flag \"--Server\"\n" + kUsage},
      {{"--font", "Fira", "Code"}, P + "unknown flag \"Code\"\n" + kUsage},
      {{"--font", "a\"b"}, P + "bad --font \"a\\\"b\"\n" + kUsage},
      {{"--font", "x'y"}, P + "bad --font \"x'y\"\n" + kUsage},
      {{"--font", "a<b"}, P + "bad --font \"a<b\"\n" + kUsage},
      {{"--theme", "Light"}, P + "unknown theme \"Light\"; use dark, light or macchiato"},
      {{"--theme", "catppuccin"}, P + "unknown theme \"catppuccin\"; use dark, light or macchiato"},
      {{"--format", "jpg\n"}, P + "unknown format \"jpg\\n\"; use html, svg or png"},
      {{"--view", "menu"},
       P + "unknown view \"menu\"; use bell, feed, row-menu, tab-menu, sideline-menu, composer, split-menu, settings or keys"},
      {{"--fit"}, P + "--out is required\n" + kUsage},
      {{"--out", "o", "--fit"},
       P + "--server is required; for a public shot with no real session text, run scripts/ops/mux-demo-snapshot.sh"},
      {{"--out", "o", "--server", "s", "--fit"}, P + "--fit needs --size\n" + kUsage},
      // a bad word decides before the closing checks
      {{"--theme", "x", "--fit"}, P + "unknown theme \"x\"; use dark, light or macchiato"},
  };
  for (const auto& c : cases) {
    auto p = parse_words(c.words);
    // An assert rather than an expect, because the next line reads the error, which exists only if
    // the parse failed.
    ASSERT_FALSE(p.result) << joined(c.words);
    EXPECT_EQ(p.result.error(), c.want) << joined(c.words);
  }
}

TEST(SnapshotParse, SessionAliasWarnsEveryTimeEvenWhenTheParseFails) {
  const std::string warning =
      "warning: --session is deprecated; use --server instead. The alias will be removed in a future release.\n";
  // Both spellings fill the same field, so the later "two" replaces "one", and only the --session
  // word adds a warning.
  auto p = parse_words({"--server", "one", "--session", "two", "--out", "o"});
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.result->server, "two");
  EXPECT_EQ(p.warnings, std::vector<std::string>{warning});

  // Both aliases are read before --bogus stops the parse, so two warnings have already been
  // delivered when the error comes back.
  auto failed = parse_words({"--session", "a", "--session", "b", "--bogus"});
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(failed.warnings, (std::vector<std::string>{warning, warning}));
}

}  // namespace
}  // namespace jiv::mux_client::snapshot

/*
 * Pins the pattern parsing, the glob matching and the drift report. The parsing and glob tests
 * compare inputs with expected results and touch no files, while the report tests build small
 * roots in a test directory. Each report test holds an EnvScope for the document variable while it
 * calls drift_report, so the surrounding environment does not decide which document is read.
 */
#include "home/state_root_drift/state_root_drift.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::state_root_drift {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

using Strings = std::vector<std::string>;

// Each case pairs a document with its exact patterns. The vectors are compared element by element,
// so first-found order is checked along with the content.
TEST(DriftPatterns, FirstCellsGiveTheirPatterns) {
  struct Case {
    std::string doc;
    Strings want;
  } cases[] = {
      {"| `db/` | stores |", {"db"}},
      {"| `db/events.db` and `db/graph.db` | x |", {"db"}},
      {"| `registry.json` with `.lock` and `.bak` |", {"registry.json", ".lock", "registry.json.lock", ".bak",
                                                      "registry.json.bak"}},
      {"| `events-<date>.jsonl` |", {"events-*.jsonl"}},
      {"| `logs/` then `daemon.log` |", {"logs"}},
      {"| `*` |", {}},
      // Header and separator rows, and a row whose backticks stand in a later cell only.
      {"| name | meaning |\n|---|---|\n| plain | `other` |", {}},
      // Indented rows count, CRLF endings are dropped, repeats are kept once.
      {"   | `mux/` |\r\n| `mux` |\r\n", {"mux"}},
      // `.*` stays as written and is never joined with a root span.
      {"| `cache` and `.*` |", {"cache", ".*"}},
      // A final unpaired backtick still opens a span.
      {"| `a` and `b", {"a", "b"}},
      // An unclosed placeholder is kept as written; `.` gives nothing, `..` only its join with a root span.
      {"| `x<y` `..` `.` |", {"x<y", "x<y.."}},
      {"no table here\n`db/`", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level_patterns(c.doc), c.want) << c.doc;
}

TEST(DriftPatterns, SpansAndPlaceholders) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
  // lists of one element do not need them.
  EXPECT_EQ(backtick_spans("a`b`c`d`e"), (Strings{"b", "d"}));
  EXPECT_EQ(backtick_spans("no ticks"), Strings{});
  EXPECT_EQ(backtick_spans("`open"), Strings{"open"});
  EXPECT_EQ(placeholder_star("events-<date>.jsonl"), "events-*.jsonl");
  // The first opening bracket pairs with the first closing one, so the second opening bracket
  // disappears with the placeholder.
  EXPECT_EQ(placeholder_star("a<<b>c"), "a*c");
  EXPECT_EQ(placeholder_star("a<b"), "a<b");
}

// Several cases sit on a boundary: the star as an empty run, the single letter a that cannot be
// both start and end of a*a, and acb, where nothing is left after b to supply the final c.
TEST(DriftGlob, MatchesWholeNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"events-*.jsonl", "events-.jsonl", true},
      {"events-*.jsonl", "events-2026-01-01.jsonl", true},
      {"events-*.jsonl", "events.jsonl", false},
      {".*", ".DS_Store", true},
      {".*", "DS_Store", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"db", "db", true},
      {"db", "dbx", false},
      {"*", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

// Writes doc to the place doc_path tries when the variable gives nothing. This also puts
// plugin-stage at the top level of the root, so a document that does not name it would have it
// reported as drift.
fs::path make_root(const std::string& doc) {
  fs::path root = tree() / "root";
  fs::create_directories(root);
  write_file(root / "plugin-stage/jiv/docs/state-root-inventory.md", doc);
  return root;
}

TEST(DriftReport, ListsUndocumentedNamesInByteOrder) {
  testing::EnvScope env("JIV_STATE_ROOT_INVENTORY_DOC", std::nullopt);
  fs::path root = make_root("| `plugin-stage/` |\n| `events-<date>.jsonl` |\n");
  write_file(root / "alpha", "");
  write_file(root / "Zeta", "");
  write_file(root / ".DS_Store", "");
  write_file(root / "events-2026.jsonl", "");
  write_file(root / "events.jsonl", "");
  // Entries are judged by name and never opened, so the link is listed whether or not its target
  // exists.
  fs::create_directory_symlink("/nowhere", root / "dangling");
  auto r = drift_report(root);
  ASSERT_TRUE(r) << r.error();
  // Of the seven top-level entries, plugin-stage and events-2026.jsonl match. events.jsonl lacks
  // the hyphen that the pattern demands and is therefore drift.
  EXPECT_EQ(r->entries, (Strings{".DS_Store", "Zeta", "alpha", "dangling", "events.jsonl"}));
  EXPECT_EQ(r->undocumented, 5u);
  EXPECT_EQ(r->doc, root / "plugin-stage/jiv/docs/state-root-inventory.md");
}

TEST(DriftReport, EmptyRootAndDocumentLookup) {
  fs::path named = tree() / "named.md";
  write_file(named, "| `plugin-stage/` |\n| `only` |\n");
  // This root holds no document of its own, so a successful report shows that the one named by the
  // variable was read. Names that are documented but absent, here both, are not reported.
  fs::path root = tree() / "empty";
  fs::create_directories(root);
  {
    testing::EnvScope env("JIV_STATE_ROOT_INVENTORY_DOC", named.string());
    auto r = drift_report(root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->undocumented, 0u);
    EXPECT_EQ(r->doc, named);
  }
  // A directory or a missing file named by the variable falls through to the document under the root.
  fs::path root2 = make_root("| `plugin-stage/` |\n");
  // named.md lists this name but the document under root2 does not, so seeing it as drift below
  // shows which document was used.
  write_file(root2 / "only", "");
  for (const fs::path& bad : {tree(), tree() / "missing.md"}) {
    testing::EnvScope env("JIV_STATE_ROOT_INVENTORY_DOC", bad.string());
    auto r = drift_report(root2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->entries, Strings{"only"}) << bad;
  }
}

TEST(DriftReport, Failures) {
  testing::EnvScope env("JIV_STATE_ROOT_INVENTORY_DOC", std::nullopt);
  // The root does not exist either, but the document is looked up before the directory is opened,
  // so its error is the one returned.
  auto none = drift_report(tree() / "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "inventory doc unreadable: no docs/state-root-inventory.md upward from the cwd or beside the state root");
  // The byte 0xFF cannot occur in UTF-8, so the file can be read but its text is refused. Only the
  // start of the message, with the path, is compared, which leaves the wording of the reason free.
  fs::path root = make_root("| `a` |\xff\n");
  auto bad = drift_report(root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read " + (root / "plugin-stage/jiv/docs/state-root-inventory.md").string() +
                                      ": "))
      << bad.error();
}

}  // namespace
}  // namespace jiv::state_root_drift

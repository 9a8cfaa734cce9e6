/*
 * Pins down the layout table and the placing of files by it. The shape tests read rows() by
 * position, so adding, removing or reordering a table row means changing their numbers too. The
 * placement tests create files step by step under a root and check that the new place wins over
 * the legacy one, and that the file reported as found is the one that decided. The parser is
 * tested on small texts, and once on the embedded table, whose rows must equal the compiled ones.
 */
#include "home/state_layout/state_layout.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using namespace jiv::state_layout;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace jiv::embedded {
// The extern keeps this a declaration of the embedded text; a plain const at namespace scope would
// have internal linkage and need its own initializer.
extern const std::string_view state_layout_tsv;
}

TEST(StateLayout, EmbeddedTableShape) {
  const auto& r = rows();
  ASSERT_EQ(r.size(), 94u);
  struct Group {
    size_t first, last;
    std::string dir;
  };
  // Ranges are 1-based and inclusive, like row numbers in the table, hence r[i - 1] below.
  // Together they cover rows 1 to 76 without a gap, and the park rows take 77 to 94.
  const Group groups[] = {{1, 25, "db/"},       {26, 30, "pages/"}, {31, 38, "logs/"}, {39, 41, "history/"},
                          {42, 46, "install/"}, {47, 70, "state/"}, {71, 76, "mux/"}};
  for (const auto& g : groups)
    for (size_t i = g.first; i <= g.last; ++i) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the path begins with the directory.
      EXPECT_EQ(r[i - 1].new_rel.rfind(g.dir, 0), 0u) << i << " " << r[i - 1].legacy_name;
      EXPECT_NE(r[i - 1].kind, Kind::Park) << i;
    }
  for (size_t i = 77; i <= 94; ++i) {
    EXPECT_EQ(r[i - 1].new_rel, "-") << i;
    EXPECT_EQ(r[i - 1].kind, Kind::Park) << i;
  }
  // Legacy names must be unique because place looks a row up by that name and takes the first
  // match; a second row with the same name would never be reached.
  std::set<std::string> names;
  for (const auto& row : r) EXPECT_TRUE(names.insert(row.legacy_name).second) << row.legacy_name;

  // Only four rows change the name as well as the place.
  std::vector<std::pair<std::string, std::string>> renamed;
  // Compares the part after the first slash with the legacy name: "db/graph.db" gives "graph.db"
  // and is no rename, while "pages/lead.html" gives "lead.html" for "term.html" and is one. Park
  // rows are skipped, as their place is just "-".
  for (const auto& row : r)
    if (row.kind != Kind::Park && row.new_rel.substr(row.new_rel.find('/') + 1) != row.legacy_name)
      renamed.emplace_back(row.legacy_name, row.new_rel);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"term.html", "pages/lead.html"},
      {".a2a-confirmed", "state/a2a-confirmed"},
      {".active-backlog-nudge", "state/active-backlog-nudge"},
      {".think-spawn-daily.json", "state/think-spawn-daily.json"}};
  EXPECT_EQ(renamed, want);

  EXPECT_EQ(r[0].legacy_name, "graph.db");
  EXPECT_EQ(r[0].kind, Kind::Sqlite);
  EXPECT_EQ(r[3].kind, Kind::Anchor);
  EXPECT_EQ(r[70].owner, Owner::Mux);
  EXPECT_EQ(r[93].legacy_name, "squads.json.tmp.*");
  EXPECT_TRUE(r[93].is_glob());
  EXPECT_EQ(r[93].owner, Owner::Mux);
  size_t mux = 0;
  for (const auto& row : r) mux += row.owner == Owner::Mux;
  // Seven fits the six rows under mux/ (71 to 76) plus the park row at 94.
  EXPECT_EQ(mux, 7u);
}

// The threads may race into the first call of rows(), whose function-local static is initialized
// once under the language's own guard, so they must get the same address. Each thread writes its
// own element, and the joins come before the reads.
TEST(StateLayout, RowsParsedOnceForAllThreads) {
  std::vector<const std::vector<Row>*> seen(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = &rows(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(StateLayout, PlaceAnchorProbesTheDatabase) {
  fs::path root = tree() / "state";
  fs::create_directories(root);
  // For an anchor row the extension is swapped for "db" before looking, so "graph.json" is placed
  // by the presence of db/graph.db and then graph.db. The json file itself is never created here,
  // yet its place changes.
  EXPECT_EQ(place(root, "graph.json"), root / "db/graph.json");
  write_file(root / "graph.db", "");
  EXPECT_EQ(place(root, "graph.json"), root / "graph.json");
  write_file(root / "db/graph.db", "");
  EXPECT_EQ(place(root, "graph.json"), root / "db/graph.json");
}

// The file that chose the place is the one given back: the new database once
// it is there, the legacy one before, none while neither is.
TEST(StateLayout, PlaceGivesTheFileThatChoseIt) {
  fs::path root = tree() / "found";
  fs::create_directories(root);
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : std::uint64_t{0};
  };
  // Starts with a made-up value to show that place clears the result when it finds nothing,
  // instead of leaving an old identity behind.
  std::optional<Found> found = Found{1, 1};
  EXPECT_EQ(place(root, "graph.json", found), root / "db/graph.json");
  EXPECT_FALSE(found.has_value());
  write_file(root / "graph.db", "");
  EXPECT_EQ(place(root, "graph.json", found), root / "graph.json");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ino, inode(root / "graph.db"));
  write_file(root / "db/graph.db", "");
  EXPECT_EQ(place(root, "graph.json", found), root / "db/graph.json");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ino, inode(root / "db/graph.db"));
  // Both databases exist at this point, so differing inodes show that the answer moved on from the
  // legacy file.
  EXPECT_NE(found->ino, inode(root / "graph.db"));
  write_file(root / "logs/corrections.log", "");
  EXPECT_EQ(place(root, "corrections.log", found), root / "logs/corrections.log");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ino, inode(root / "logs/corrections.log"));
}

// A placement worked out once must answer as placing afresh does, file and
// found file alike, however the files come and go and however the root is
// spelled (a trailing separator, an anchor's database, a name outside the table).
TEST(StateLayout, AWorkedOutPlacementAnswersAsPlaceDoes) {
  const fs::path base = tree() / "worked";
  const char* names[] = {"graph.json", "events.db", "term.html", "corrections.log", "no-such-row.txt"};
  const char* files[] = {"graph.db", "db/graph.db", "events.db", "db/events.db", "term.html",
                         "pages/lead.html", "logs/corrections.log", "no-such-row.txt"};
  // The second root ends in a separator. The looked-at path must not gain another one, and the
  // answer must be spelled as a fresh path join would spell it.
  for (const fs::path& root : {base / "plain", fs::path((base / "slash").native() + "/")}) {
    fs::create_directories(root);
    std::vector<Placement> worked;
    // The placements are made once, before any file exists, and are reused unchanged through the
    // steps below. That holds because a placement stores the paths to look at, not what was found
    // there.
    for (const char* n : names) worked.push_back(placement(root, n));
    // Step 0 checks the empty root, and each later step adds one more file, giving nine rounds for
    // eight files. Legacy files mostly come before their new counterparts, so an answer goes from
    // new to legacy and back to new.
    for (size_t step = 0; step <= std::size(files); ++step) {
      if (step > 0) write_file(root / files[step - 1], "");
      for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(root.string() + " " + names[i] + " after " + std::to_string(step) + " file(s)");
        std::optional<Found> afresh, by_placement = Found{1, 1};
        const fs::path want = place(root, names[i], afresh);
        // Compares the native text because path equality works element by element and would not
        // notice a doubled separator.
        EXPECT_EQ(place(worked[i], by_placement).native(), want.native());
        ASSERT_EQ(by_placement.has_value(), afresh.has_value());
        if (afresh) {
          EXPECT_EQ(by_placement->ino, afresh->ino);
        }
      }
    }
  }
}

// Follows two names through the states neither, legacy and both; term.html also changes its file
// name in the new place, so the two looks differ in more than the directory.
TEST(StateLayout, PlacePrefersNewThenLegacy) {
  fs::path root = tree() / "state";
  fs::create_directories(root);
  write_file(root / "events.db", "");
  EXPECT_EQ(place(root, "events.db"), root / "events.db");
  write_file(root / "db/events.db", "");
  EXPECT_EQ(place(root, "events.db"), root / "db/events.db");

  EXPECT_EQ(place(root, "term.html"), root / "pages/lead.html");
  write_file(root / "term.html", "");
  EXPECT_EQ(place(root, "term.html"), root / "term.html");
  write_file(root / "pages/lead.html", "");
  EXPECT_EQ(place(root, "term.html"), root / "pages/lead.html");

  // This name has no row, so it is placed directly under the root, whether or not a file is there.
  EXPECT_EQ(place(root, "registry.json"), root / "registry.json");
  EXPECT_EQ(place(root, "squads.json.tmp.1"), root / "squads.json.tmp.1");  // globs match only their own text

  // A dangling link counts as absent.
  fs::create_symlink(root / "nowhere", root / "corrections.log");
  // The lookup follows links, so a link whose target is missing fails the look and the answer
  // falls back to the new place.
  EXPECT_EQ(place(root, "corrections.log"), root / "logs/corrections.log");
}

// The program carries the rows the build compiled; they must be the shipped
// table's, and every one of them must be found when a file is placed.
TEST(StateLayout, CompiledRowsAreTheTable) {
  auto doc = parse_table(jiv::embedded::state_layout_tsv);
  ASSERT_OK(doc);
  const auto& built = rows();
  ASSERT_EQ(built.size(), doc->size());
  // This root is never created, so no look can succeed and place has to answer with the row's new
  // path. For park rows that is the root joined with "-".
  fs::path root = tree() / "empty-root";
  for (size_t i = 0; i < built.size(); ++i) {
    const Row& a = built[i];
    const Row& b = (*doc)[i];
    EXPECT_EQ(std::tie(a.legacy_name, a.new_rel, a.kind, a.owner), std::tie(b.legacy_name, b.new_rel, b.kind, b.owner))
        << "row " << i;
    // With neither place present a row's file goes to its new place.
    EXPECT_EQ(place(root, b.legacy_name), root / b.new_rel) << b.legacy_name;
  }
  EXPECT_EQ(place(root, "not-in-the-table"), root / "not-in-the-table");
}

TEST(StateLayout, ParseErrorsTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"# head\na\tb\tc\n", "state-root layout table line 2: expected 4 TAB-separated fields (\"a\\tb\\tc\")"},
      {"x.db\tdb/x.db\tSqlite\tdaemon\n",
       "state-root layout table line 1: unknown kind (\"x.db\\tdb/x.db\\tSqlite\\tdaemon\")"},
      {"\n\nx\ty\tpage\tjiv\n", "state-root layout table line 3: unknown owner (\"x\\ty\\tpage\\tjiv\")"},
      {"\ty\tpage\tmux\n", "state-root layout table line 1: empty name (\"\\ty\\tpage\\tmux\")"},
      {"a\"b\\\t\tpage\tmux\n", "state-root layout table line 1: empty name (\"a\\\"b\\\\\\t\\tpage\\tmux\")"},
      {"# only\n   \n\t# tabbed\tcomment\tline\there\n", "state-root layout table: no rows"},
      {"", "state-root layout table: no rows"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_table(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(StateLayout, ParseKeepsOrderAndDropsCarriageReturns) {
  // The carriage returns must go before the fields are compared, or "daemon\r" would be an unknown
  // owner. The last line is indented but still counts as a comment, so its three fields raise no
  // error.
  auto r = parse_table("# c\r\nb\tdb/b\tlock\tdaemon\r\na\t-\tpark\tmux\n  # x\ty\tz\n");
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].legacy_name, "b");
  EXPECT_EQ((*r)[0].owner, Owner::Daemon);
  EXPECT_EQ(kind_name((*r)[0].kind), "lock");
  EXPECT_EQ((*r)[1].new_rel, "-");
  EXPECT_EQ(owner_name((*r)[1].owner), "mux");
}

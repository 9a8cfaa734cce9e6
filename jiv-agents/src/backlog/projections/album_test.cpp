/*
 * Checks both verbs from the outside: the tests seed a graph or write files, run a command through
 * backlog_run and compare its exit code and exact output. The string builders and album_stamp are
 * also called directly. Several expected texts are whole outputs, so a change of wording or
 * spacing in the verbs has to be made here too.
 */
#include "backlog/projections/album.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/projections/testing/backlog_run.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::projections {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

using testing::backlog_run;

// Builds a row that passes the album's filter. The stamp sets its place in the list, and the title
// and PR number follow the first choices of text_line and pr_label.
Json shipped(const std::string& id, const std::string& stamp) {
  return Json{{"id", id},           {"title", "t " + id},
              {"status", "done"},    {"completed_at", stamp},
              {"pr_number", 12},     {"archived_at", "2026-03-01T00:00:00+00:00"}};
}

TEST(AlbumStamp, FirstNonEmptyText) {
  // The empty text and the number 5 are both passed over, which leaves `created_at`.
  EXPECT_EQ(album_stamp(Json{{"completed_at", ""}, {"updated", 5}, {"created_at", "2026-01-02"}}), "2026-01-02");
  EXPECT_EQ(album_stamp(Json{{"completed_at", "a"}, {"updated", "b"}}), "a");
  EXPECT_EQ(album_stamp(Json{{"updated", "b"}}), "b");
  EXPECT_EQ(album_stamp(Json::object()), "");
}

// Four of the seven rows should remain: ab-0003 is not archived, ab-0004 is superseded and ab-0005
// is not done. The empty `superseded_by` of ab-0006 must not exclude it.
TEST(Album, SelectsOrdersAndLabelsShippedRows) {
  graph_test::seed({
      shipped("ab-0001", "2026-02-01T00:00:00Z"),
      Json{{"id", "ab-0002"}, {"slug", "the-slug"}, {"status", "done"}, {"archived_at", "2026-03-01T00:00:00+00:00"},
           {"updated", "2026-02-03T00:00:00Z"}},
      Json{{"id", "ab-0003"}, {"status", "done"}, {"completed_at", "2026-02-05"}},  // not in the archive
      Json{{"id", "ab-0004"}, {"status", "done"}, {"completed_at", "2026-02-06"}, {"archived_at", "2026-03-01T00:00:00+00:00"},
           {"superseded_by", "ab-0001"}},
      Json{{"id", "ab-0005"}, {"status", "ready"}, {"completed_at", "deferred: later"}, {"archived_at", "2026-03-01T00:00:00+00:00"}},
      Json{{"id", "ab-0006"}, {"title", "same"}, {"status", "done"}, {"completed_at", "2026-02-01T00:00:00Z"},
           {"archived_at", "2026-03-01T00:00:00+00:00"}, {"pr_number", 0}, {"pr_url", "https://x/pull/77/"},
           {"superseded_by", ""}},
      Json{{"id", "ab-0007"}, {"status", "done"}, {"archived_at", "2026-03-01T00:00:00+00:00"}},
  });
  const auto text = backlog_run({"album"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // ab-0002 leads through its `updated` stamp. ab-0001 and ab-0006 share a stamp and keep their
  // seeded order, and ab-0006 takes 77 from its URL because its number is 0. ab-0007 has no stamp,
  // so it comes last with "?".
  EXPECT_EQ(text.out,
            "album: 4 shipped, showing 1-4\n"
            "2026-02-03  ab-0002  the-slug  no gift\n"
            "2026-02-01  ab-0001  t ab-0001  PR #12\n"
            "2026-02-01  ab-0006  same  PR 77\n"
            "?  ab-0007  node-0007  no gift\n");
  // The offset of -5 counts as 0, so two rows are shown and 4 - 0 - 2 leaves 2 more.
  const auto paged = backlog_run({"album", "--limit", "2", "--offset", "-5"});
  EXPECT_EQ(paged.out.substr(0, paged.out.find('\n')), "album: 4 shipped, showing 1-2");
  EXPECT_NE(paged.out.find("... 2 more. Raise --limit or page with --offset.\n"), std::string::npos);
  // The message repeats the limit as typed, although the page size was raised to 0.
  EXPECT_EQ(backlog_run({"album", "--limit", "-3"}).out, "album: 4 shipped, --limit -3 shows nothing\n");
  EXPECT_EQ(backlog_run({"album", "--offset", "4"}).out, "album: 4 shipped, offset 4 is past the end\n");
  const auto json = backlog_run({"album", "-J", "--limit", "1"});
  // The newest row was placed by `updated`, yet its `completed_at` is null, and with no PR data
  // the PR keys are absent altogether.
  EXPECT_EQ(json.out,
            "[\n  {\n    \"id\": \"ab-0002\",\n    \"title\": null,\n    \"completed_at\": null\n  }\n]\n");
  // No seeded row gives the project "core"; JSON readers get an empty array where text readers get
  // a sentence.
  EXPECT_EQ(backlog_run({"album", "--project", "core", "--json"}).out, "[]\n");
  EXPECT_EQ(backlog_run({"album", "--project", "core"}).out, "The album is empty.\n");
}

TEST(Album, BadWordsAndOtherBackends) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // The integer cases cover a missing value, trailing text, a sign without digits and
  // 9223372036854775808, one above the signed 64-bit maximum. The `--limit=3` form is rejected as
  // a whole word. In the last case help wins over the bad value.
  const std::vector<Case> cases = {
      {{"album", "--limit"}, 2, "jiv backlog album: --limit needs an integer\n"},
      {{"album", "--limit", "5x"}, 2, "jiv backlog album: --limit needs an integer\n"},
      {{"album", "--offset", "+"}, 2, "jiv backlog album: --offset needs an integer\n"},
      {{"album", "--limit", "9223372036854775808"}, 2, "jiv backlog album: --limit needs an integer\n"},
      {{"album", "--project"}, 2, "jiv backlog album: unexpected argument '--project' (see --help)\n"},
      {{"album", "--limit=3"}, 2, "jiv backlog album: unexpected argument '--limit=3' (see --help)\n"},
      {{"album", "--limit", "x", "-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = backlog_run(c.words);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The environment override selects another backend, so the verb must stop before it reads any
  // rows.
  const auto other = backlog_run({"album"}, {{"JIV_TRACKER_BACKEND", "linear"}});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_EQ(other.err,
            "jiv backlog album: the album renders the local archive; unavailable under an external tracker backend\n");
  // A directory with an entry in it stands where the database file belongs, which makes the read
  // fail. It stays in place, so this check comes last in the test.
  fs::create_directories(graph_test::graph().parent_path() / "graph.db" / "x");
  const auto broken = backlog_run({"album"});
  EXPECT_EQ(broken.exit_code, 1);
  // Just the prefix is compared, since the rest is the error text from the store.
  EXPECT_EQ(broken.err.rfind("jiv backlog album: archive read failed: ", 0), 0u) << broken.err;
}

// Counts newlines, so a last line without one would not be counted.
std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(Bases, TheTwoFilesAsGenerated) {
  const std::string epics = epics_base(), missions = missions_base();
  // The totals catch any edit to the generated text, including ones the searches below would miss.
  // Sizes are in bytes, so each coloured circle counts for more than one.
  EXPECT_EQ(line_count(epics), 58u);
  EXPECT_EQ(epics.size(), 1306u);
  EXPECT_EQ(line_count(missions), 40u);
  EXPECT_EQ(missions.size(), 945u);
  const std::string header = "# GENERATED by `jiv backlog bases` - edits are overwritten. Regenerate: jiv backlog bases\n";
  const std::string prio =
      "  prio: if(priority == \"p1\", \"\U0001F534 p1\", if(priority == \"p2\", \"\U0001F7E1 p2\", if(priority == "
      "\"p0\", \"\U0001F6A8 p0\", \"\u26AA p3\")))\n";
  for (const std::string* f : {&epics, &missions}) {
    // rfind with position 0 can match only at the start, which makes it a starts-with test.
    EXPECT_EQ(f->rfind(header, 0), 0u);
    EXPECT_NE(f->find("formulas:\n" + prio + "properties:\n  file.name:\n"), std::string::npos);
  }
  // The extra mission filter must sit inside the filter list, directly before the formulas.
  EXPECT_NE(missions.find("    - type == \"epic\"\n    - parent == null\nformulas:"), std::string::npos);
  EXPECT_NE(epics.find("  - type: table\n    name: By mission\n    groupBy:\n      property: parent_slug\n"
                       "      direction: ASC\n    order:\n      - file.name\n"),
            std::string::npos);
  EXPECT_TRUE(epics.ends_with("      - waves_total\n      - formula.prio\n"));
  EXPECT_TRUE(missions.ends_with("    columnSize:\n      file.name: 380\n"));
}

TEST(Bases, NeverOverwritesAFileItDidNotGenerate) {
  // The test makes neither of these two levels, so the first run has to create them.
  const fs::path dir = t::tree() / "vault" / "new";
  const auto first = backlog_run({"bases", "--out", dir.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "written: " + (dir / "epics.base").string() + "\nwritten: " + (dir / "missions.base").string() + "\n");
  EXPECT_EQ(t::read_file(dir / "epics.base"), epics_base());
  EXPECT_EQ(backlog_run({"bases", "--out", dir.string()}).out,
            "unchanged: " + (dir / "epics.base").string() + "\nunchanged: " + (dir / "missions.base").string() + "\n");

  struct Case {
    std::string existing;
    std::string status;
  };
  // The marker must open the first line, while the rest of that line is free. A blank line before
  // it, an empty file or a marker cut short all mean the file is not ours.
  const std::vector<Case> cases = {
      {"# GENERATED by `jiv backlog bases` (old header)\nx\n", "written"},
      {"# GENERATED by `jiv backlog bases`\r\nx\n", "written"},
      {"\n# GENERATED by `jiv backlog bases`\n", "refused"},
      {"my own base\n", "refused"},
      {"", "refused"},
      {"# GENERATED by `jiv", "refused"},
  };
  for (const auto& c : cases) {
    t::write_file(dir / "epics.base", c.existing);
    // Removing the second file each round makes its line "written" every time, so the cases differ
    // in the first file alone.
    fs::remove(dir / "missions.base");
    const auto r = backlog_run({"bases", "--out", dir.string()});
    EXPECT_EQ(r.out, c.status + ": " + (dir / "epics.base").string() + "\nwritten: " + (dir / "missions.base").string() + "\n")
        << c.existing;
    // A refused file must keep its exact bytes.
    EXPECT_EQ(t::read_file(dir / "epics.base"), c.status == "written" ? epics_base() : c.existing);
  }
  struct Bad {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // `--out` with no directory and `--out` with one word too many both miss the exact two-word
  // form, so the error names the first word.
  for (const Bad& b : std::vector<Bad>{
           {{"bases", "--out"}, 2, "jiv backlog bases: unexpected argument '--out' (see --help)\n"},
           {{"bases", "--out", "d", "e"}, 2, "jiv backlog bases: unexpected argument '--out' (see --help)\n"},
           {{"bases", "x", "-h"}, 0, ""},
       }) {
    const auto r = backlog_run(b.words);
    EXPECT_EQ(r.exit_code, b.code);
    EXPECT_EQ(r.err, b.err);
  }
}

TEST(Bases, BesideTheCaptureInbox) {
  // Only the setting is written, not an inbox file: the path's parent directory, `notes`, is what
  // decides where the Base files go.
  t::write_file(t::tree() / "home/.jiv/config.toml", "[paths]\ninbox_path = \"" + (t::tree() / "notes/inbox.md").string() + "\"\n");
  const auto r = backlog_run({"bases"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(t::read_file(t::tree() / "notes/missions.base"), missions_base());
}

}  // namespace
}  // namespace jiv::backlog::projections

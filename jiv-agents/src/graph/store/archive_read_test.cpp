/*
 * Checks the archive reader against files written into the test tree, from shape verdicts through
 * number words to missing and undecodable input. The cases go through put, which reuses one file
 * name, so each read has to follow its own write. The last test goes through read_rows instead, to
 * show that the import accepts the same number words.
 */
#include "graph/store/archive_read.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::graph_store {
namespace {

namespace fs = std::filesystem;
using Kind = ArchiveRead::Kind;

// The temporary stream is destroyed at the end of its statement, so the bytes are on file before
// the path is returned. Binary mode keeps them exactly as given, which the invalid UTF-8 case
// relies on.
fs::path put(std::string_view text) {
  fs::path p = testing::tree() / "graph-archive.json";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(ArchiveRead, JudgesTheShapeOfTheFile) {
  struct Case {
    const char* text;
    Kind kind;
    const char* why;  // Malformed text after the path
  };
  // NaNx is no number word because x does not end a token, so it reaches the parser unchanged and
  // the file is Malformed.
  const Case cases[] = {
      {R"({"entries":[{"id":"a"},{"id":"b"}],"other":1})", Kind::Entries, ""},
      {R"({"version":3})", Kind::NoEntries, ""},
      {R"([{"id":"a"}])", Kind::Malformed, " root is not a JSON object"},
      {R"({"entries":{"id":"a"}})", Kind::Malformed, " 'entries' is not a list"},
      {R"({"entries":[{"id":"a","x":NaNx}]})", Kind::Malformed, " is not valid JSON"},
      {R"({"entries":[)", Kind::Malformed, " is not valid JSON"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    fs::path p = put(k.text);
    auto r = read_archive_raw(p);
    // Even the malformed shapes must be successful results; only the kind and text tell them
    // apart.
    ASSERT_OK(r);
    EXPECT_EQ(r->kind, k.kind);
    if (k.kind == Kind::Malformed) {
      EXPECT_EQ(r->text, p.string() + k.why);
    }
  }
  auto ok = read_archive_raw(put(R"({"entries":[{"id":"a"},{"id":"b"}]})"));
  ASSERT_OK(ok);
  ASSERT_EQ(ok->entries.size(), 2u);
  EXPECT_EQ(ok->entries[1]["id"], "b");
}

// The NaN in the note is followed by a blank, so only the tracking of strings keeps it from
// becoming null.
TEST(ArchiveRead, BareNumberWordsBecomeNullOutsideStrings) {
  auto r =
      read_archive_raw(put("{\"entries\":[{\"id\":\"a\",\"cost\":NaN,\"low\":-Infinity,\"high\":Infinity}\n,"
                           "{\"id\":\"b\",\"note\":\"NaN and \\\"Infinity\\\" stay\"}]}"));
  ASSERT_OK(r);
  ASSERT_EQ(r->kind, Kind::Entries);
  EXPECT_TRUE(r->entries[0]["cost"].is_null());
  EXPECT_TRUE(r->entries[0]["low"].is_null());
  EXPECT_TRUE(r->entries[0]["high"].is_null());
  EXPECT_EQ(r->entries[1]["note"], "NaN and \"Infinity\" stay");
  EXPECT_EQ(null_number_words("[NaN,NaNx,-Infinity]"), "[null,NaNx,null]");
}

TEST(ArchiveRead, MissingIsNoErrorButUnreadableFilesAre) {
  auto missing = read_archive_raw(testing::tree() / "nope.json");
  ASSERT_OK(missing);
  EXPECT_EQ(missing->kind, Kind::Missing);

  // A directory passes the existence check and fails in the read itself, so the expected text is
  // the system's message for that errno.
  fs::path dir = testing::tree() / "a-dir";
  fs::create_directories(dir);
  auto d = read_archive_raw(dir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, StoreError::Kind::Unreadable);
  EXPECT_EQ(d.error().text, "Is a directory");

  // The bad byte sits at index 13 because the opening brace, the quoted key, the colon, the
  // bracket and the opening quote take up indexes 0 to 12.
  const std::pair<std::string, std::string> bad[] = {
      {" \n\t ", "empty (zero bytes)"},
      {std::string("{\"entries\":[\"\xff\"]}"), "not UTF-8: invalid utf-8 sequence from index 13"},
  };
  for (const auto& [text, detail] : bad) {
    fs::path p = put(text);
    auto r = read_archive_raw(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Unreadable);
    EXPECT_EQ(r.error().text, detail);
    EXPECT_EQ(r.error().path, p.string());
  }
}

}  // namespace
}  // namespace jiv::graph_store

namespace jiv::graph_store {
namespace {

// The one-time archive import reads the number words the same way, so an
// archive from an older writer is folded in instead of passed over.
TEST(ArchiveRead, TheImportFoldsAnArchiveWithNumberWords) {
  fs::path state = testing::tree() / "home/.jiv";
  testing::write_file(state / "db/graph-archive.json",
                      R"({"entries":[{"id":"n-old","title":"Old","cost_usd":NaN,"note":"NaN stays"}]})");
  // The test never writes graph.json; the row can only come from the archive lying beside that
  // path.
  auto rows = read_rows(state / "db/graph.json");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "n-old");
  EXPECT_EQ((*rows)[0]["note"], "NaN stays");
  EXPECT_TRUE((*rows)[0]["cost_usd"].is_null());
}

}  // namespace
}  // namespace jiv::graph_store

/*
 * Builds small SQLite databases with `OpencodeDb` under the test tree and checks what the readers
 * give back for them. A test inserts message and part rows, each a JSON text with its times, then
 * compares the records, the version and the activity time with values worked out by hand. The
 * record tests run once for each value of the fixture's second argument and must give the same
 * answers both times. The later tests cover the version formula's overflow and the inputs for
 * which the readers give nothing.
 */
#include "session/truth/opencode_store.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "session/truth/testing/opencode_fixture.h"

namespace jiv::session_truth {
namespace {

namespace fs = std::filesystem;
using testing_fixture::OpencodeDb;

// `nullopt` stands for a variable that is not set. The second and fourth rows show that an empty
// value counts the same way: an empty OPENCODE_DB without XDG_DATA_HOME falls through to the path
// under /h.
TEST(AmbientOpencodeDb, FirstRuleThatApplies) {
  struct Case {
    std::optional<std::string> db, xdg, home;
    fs::path want;
  } cases[] = {
      {"/o/x.db", "/x", "/h", "/o/x.db"},
      {"", std::nullopt, "/h", "/h/.local/share/opencode/opencode.db"},
      {std::nullopt, "/x", "/h", "/x/opencode/opencode.db"},
      {std::nullopt, "", "/h", "/h/.local/share/opencode/opencode.db"},
      {std::nullopt, std::nullopt, std::nullopt, "./opencode/opencode.db"},
  };
  for (const auto& c : cases) {
    testing::EnvScope env({{"OPENCODE_DB", c.db}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    // Paths compare component by component without being normalised, so the last row needs its
    // leading "./" to match.
    EXPECT_EQ(ambient_opencode_db(), c.want);
  }
}

class OpencodeRecords : public ::testing::TestWithParam<bool> {};

// p3b goes in before p3a, yet "hello" comes out first, so the pieces do not follow insertion
// order. m4 belongs to another session and must not affect the results.
TEST_P(OpencodeRecords, ReadNewestFirstAndGivenOldestFirst) {
  OpencodeDb db(testing::tree() / "oc.db", GetParam());
  const std::string s = "ses_a";
  db.message("m1", s, 1, 10, R"({"role":"user"})");
  db.part("p1", "m1", s, 1, 11, R"({"type":"text","text":"old question"})");
  db.message("m2", s, 2, 20, R"({"role":"assistant"})");
  db.part("p2", "m2", s, 2, 21, R"({"type":"compaction"})");
  db.message("m3", s, 3, 30, R"({"role":"assistant"})");
  db.part("p3b", "m3", s, 4, 31, R"({"type":"tool","tool":"bash"})");
  db.part("p3a", "m3", s, 3, 32, R"({"type":"text","text":" hello "})");
  db.message("m4", "ses_other", 9, 90, R"({"role":"user"})");
  db.part("p4", "m4", "ses_other", 9, 91, R"({"type":"text","text":"not ours"})");

  // The compaction in the middle keeps only what follows it.
  EXPECT_EQ(opencode_records_db(db.path(), s, 40),
            (std::vector<TruthRecord>{{"assistant", "hello [tool_use: bash]", std::nullopt}}));
  // Version: newest part update and the part count, over this session's parts.
  EXPECT_EQ(opencode_version(db.path(), s), int64_t{32} * 1'000'003 + 4);
  // The newest message update is m3's 30 milliseconds, hence 0.03 seconds. The later part update
  // at 32 plays no role here.
  EXPECT_EQ(opencode_activity_epoch(db.path(), s), 0.03);
}

// Going back from the newest, m7 has a blank text, a reasoning part and a damaged part, so it
// gives no text and uses up none of the limit. m6, m5 and m4 fill the three places.
TEST_P(OpencodeRecords, LimitCountsOnlyMessagesWithText) {
  OpencodeDb db(testing::tree() / "oc.db", GetParam());
  const std::string s = "ses_b";
  for (int i = 1; i <= 5; ++i) {
    const std::string m = "m" + std::to_string(i);
    db.message(m, s, i, i, R"({"role":"user"})");
    db.part("p" + std::to_string(i), m, s, i, i, R"({"type":"text","text":"t)" + std::to_string(i) + "\"}");
  }
  // A message row that is not JSON still yields a record: its role becomes "?", and the unnamed
  // tool part supplies the text.
  db.message("m6", s, 6, 6, "not json");
  db.part("p6", "m6", s, 6, 6, R"({"type":"tool"})");
  db.message("m7", s, 7, 7, R"({"role":"user"})");
  db.part("p7a", "m7", s, 7, 7, R"({"type":"text","text":"   "})");
  db.part("p7b", "m7", s, 7, 7, R"({"type":"reasoning","text":"hidden"})");
  db.part("p7c", "m7", s, 7, 7, "not json");

  EXPECT_EQ(opencode_records_db(db.path(), s, 3),
            (std::vector<TruthRecord>{
                {"user", "t4", std::nullopt}, {"user", "t5", std::nullopt}, {"?", "[tool_use: ?]", std::nullopt}}));
}

// p1's text sits in the same message as the compaction and is dropped with it. The version still
// counts both parts.
TEST_P(OpencodeRecords, NewestCompactionLeavesNothing) {
  OpencodeDb db(testing::tree() / "oc.db", GetParam());
  db.message("m1", "ses_c", 1, 1, R"({"role":"user"})");
  db.part("p1", "m1", "ses_c", 1, 1, R"({"type":"text","text":"x"})");
  db.part("p2", "m1", "ses_c", 2, 1'700'000'000'000, R"({"type":"compaction"})");
  EXPECT_TRUE(opencode_records_db(db.path(), "ses_c", 40).empty());
  EXPECT_EQ(opencode_version(db.path(), "ses_c"), int64_t{1'700'000'000'000} * 1'000'003 + 2);
}

TEST_P(OpencodeRecords, PartsReadEitherWayJoinAsOnePieceList) {
  // Plain parts are picked from their text, the others parsed whole; the one
  // message joins them as the pieces would be joined.
  OpencodeDb db(testing::tree() / "oc.db", GetParam());
  const std::string s = "ses_g";
  // The escape spells "assistant", so the role must be decoded rather than copied as raw bytes.
  db.message("m1", s, 1, 1, R"({"role":"assist\u0061nt"})");
  const char* parts[] = {
      R"({"type":"text","text":"  plain  "})",
      R"({"type":"text","text":"\u0020escaped\u00e9 "})",
      R"({"type":"tool"})",
      R"({"type":"tool","tool":"  "})",
      R"({"type":"text","text":"\t\n"})",
      R"({"type":"te\u0078t","text":"by escape"})",
      R"({"type":"text","text":"dup","text":"last wins"})",
      R"({"type":"tool","tool":7})",
      R"({"type":"text","text":"broken")",
      R"({"type":"reasoning","text":"hidden"})",
  };
  int k = 0;
  // The comma operator increments `k` after the call, so a part's id and both its times use the
  // same number, from p0 to p9.
  for (const char* data : parts) db.part("p" + std::to_string(k), "m1", s, k, k, data), ++k;
  // Ten parts give eight pieces: the broken JSON and the reasoning part add none. A tool named by
  // the number 7 reads like one without a name.
  const std::string want = join_opencode_parts({"  plain  ", " escaped\u00e9 ", "[tool_use: ?]", "[tool_use:   ]",
                                                "\t\n", "by escape", "last wins", "[tool_use: ?]"});
  // Pins the joined text itself, so the comparison below does not rest on the helper alone. Pieces
  // lose their outer blanks and a blank piece disappears, but the blanks inside the brackets stay.
  EXPECT_EQ(want, "plain escaped\u00e9 [tool_use: ?] [tool_use:   ] by escape last wins [tool_use: ?]");
  EXPECT_EQ(opencode_records_db(db.path(), s, 40), (std::vector<TruthRecord>{{"assistant", want, std::nullopt}}));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPartIndex, OpencodeRecords, ::testing::Bool());

TEST(OpencodeVersion, FormulaWrapsAndNeedsParts) {
  OpencodeDb db(testing::tree() / "oc.db", false);
  for (int i = 0; i < 12; ++i) db.part("p" + std::to_string(i), "m", "ses_d", i, i == 5 ? 1'700'000'000'000 : 1, "{}");
  // One newest part among twelve: 1,700,000,000,000 * 1,000,003 + 12, which still fits in a signed
  // 64-bit integer.
  EXPECT_EQ(opencode_version(db.path(), "ses_d"), int64_t{1'700'005'100'000'000'012});
  db.message("m", "ses_e", 1, 1'700'000'000'500, "{}");
  EXPECT_EQ(opencode_version(db.path(), "ses_e"), std::nullopt);
  EXPECT_EQ(opencode_activity_epoch(db.path(), "ses_e"), 1'700'000'000.5);
  EXPECT_EQ(opencode_activity_epoch(db.path(), "ses_none"), std::nullopt);
  // Wrapping arithmetic, not an overflow fault.
  db.part("big", "m", "ses_f", 1, INT64_MAX / 2, "{}");
  // Unsigned arithmetic wraps modulo 2^64, where the same signed product would be undefined
  // behaviour.
  const uint64_t want = static_cast<uint64_t>(INT64_MAX / 2) * 1'000'003u + 1u;
  EXPECT_EQ(opencode_version(db.path(), "ses_f"), static_cast<int64_t>(want));
}

TEST(OpencodeReaders, MissingDatabaseOrForeignIdsGiveNothing) {
  const fs::path missing = testing::tree() / "none.db";
  EXPECT_TRUE(opencode_records_db(missing, "ses_a", 40).empty());
  EXPECT_EQ(opencode_version(missing, "ses_a"), std::nullopt);
  EXPECT_EQ(opencode_activity_epoch(missing, "ses_a"), std::nullopt);
  // SQLite's default open mode creates a missing file, so this shows that reading leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(missing));

  OpencodeDb db(testing::tree() / "oc.db", false);
  db.message("m1", "x' OR '1'='1", 1, 1, R"({"role":"user"})");
  db.part("p1", "m1", "x' OR '1'='1", 1, 1, R"({"type":"text","text":"x"})");
  // Rows were added under exactly this id, so the empty answer comes from the id's form and not
  // from a lack of rows.
  EXPECT_TRUE(opencode_records_db(db.path(), "x' OR '1'='1", 40).empty());
  EXPECT_EQ(opencode_version(db.path(), "x' OR '1'='1"), std::nullopt);
}

}  // namespace
}  // namespace jiv::session_truth

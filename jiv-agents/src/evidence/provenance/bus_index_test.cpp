/*
 * Writes small logs into a test directory, loads them through `BusIndex::load` and compares the
 * rows with what the files hold. Between them the tests settle which generations are read and in
 * what order, which lines become rows and where their fields come from, and that a copied index
 * keeps its rows' text alive. The sorting test alone builds its rows by hand, with no file behind
 * them.
 */
#include "evidence/provenance/bus_index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::provenance {
namespace {

namespace fs = std::filesystem;

// Copies each body into a string of its own, because the rows hold views and callers pass an index
// that is gone after the full expression.
std::vector<std::string> bodies(const BusIndex& index) {
  std::vector<std::string> out;
  for (const auto& r : index.rows) out.push_back(std::string(r.body));
  return out;
}

// The newline is part of the result, so calls can be joined into one log. The body goes in
// unescaped and must already be JSON string text.
std::string line(const std::string& body) { return R"({"id":"x","body":")" + body + "\"}\n"; }

TEST(BusIndex, RotationsAreReadUpToTheFirstGap) {
  const fs::path dir = jiv::testing::tree() / "bus";
  jiv::testing::write_file(dir / "messages.jsonl", line("live") + line("live two"));
  jiv::testing::write_file(dir / "messages.jsonl.1", line("one"));
  jiv::testing::write_file(dir / "messages.jsonl.3", line("three"));
  EXPECT_EQ(bodies(BusIndex::load(dir / "messages.jsonl")), (std::vector<std::string>{"live", "live two", "one"}));
  // Filling the gap brings back both .2 and .3; rows follow generation order, the live log first,
  // and line order within a file.
  jiv::testing::write_file(dir / "messages.jsonl.2", line("two"));
  EXPECT_EQ(bodies(BusIndex::load(dir / "messages.jsonl")),
            (std::vector<std::string>{"live", "live two", "one", "two", "three"}));
  // Without the live log there is no bus, whatever its rotations hold.
  fs::remove(dir / "messages.jsonl");
  EXPECT_TRUE(BusIndex::load(dir / "messages.jsonl").rows.empty());
  // A generation that is not a regular file ends the scan as a missing one does.
  jiv::testing::write_file(dir / "messages.jsonl", line("live"));
  // The name must be free before a directory can take it. Generations .2 and .3 are still there
  // and must stay unread.
  fs::remove(dir / "messages.jsonl.1");
  fs::create_directory(dir / "messages.jsonl.1");
  EXPECT_EQ(bodies(BusIndex::load(dir / "messages.jsonl")), (std::vector<std::string>{"live"}));
  // So does one that is not text.
  jiv::testing::write_file(dir / "other.jsonl", line("a"));
  // The byte 0xFF never occurs in UTF-8, so this file gives no row and the valid .2 after it is
  // not reached.
  jiv::testing::write_file(dir / "other.jsonl.1", line("b\xff"));
  jiv::testing::write_file(dir / "other.jsonl.2", line("c"));
  EXPECT_EQ(bodies(BusIndex::load(dir / "other.jsonl")), (std::vector<std::string>{"a"}));
}

TEST(BusIndex, RowsTakeTheirFieldsOnlyFromTheirPlaces) {
  const fs::path log = jiv::testing::tree() / "messages.jsonl";
  // Eleven lines, five rows: a blank, numeric or absent body, text that is not JSON, an empty line
  // and the torn tail are each dropped without ending the load.
  const std::string text =
      R"({"id":"a","ts":"2026-01-01T00:00:02Z","body":"three small words","from_session":"s1","meta":{"to_session":"s2"},"word_count":7})"
      "\n"
      R"({"id":"b","body":"   "})"
      "\n"
      R"({"id":"c","body":42})"
      "\n"
      R"({"id":"d"})"
      "\n"
      "not json\n"
      "\n"
      R"({"id":5,"ts":9,"body":"top level to","to_session":"s2","from_session":null,"word_count":-1})"
      "\r\n"
      R"({"body":"counted  words\there","word_count":"7"})"
      "\n"
      R"({"body":"float count","word_count":7.0,"meta":{"to_session":3}})"
      "\n"
      R"({"body":"esc\u0061ped","meta":{"to_session":"s\u0032"},"word_count":18446744073709551615})"
      "\n"
      R"({"body":"torn)";
  jiv::testing::write_file(log, text);
  auto index = BusIndex::load(log);
  ASSERT_EQ(index.rows.size(), 5u);
  const auto& a = index.rows[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.ts, "2026-01-01T00:00:02Z");
  EXPECT_EQ(a.from_session, std::optional<std::string_view>("s1"));
  EXPECT_EQ(a.to_session, std::optional<std::string_view>("s2"));
  // The stated 7 wins over the three words in the body.
  EXPECT_EQ(a.word_count(), 7u);
  const auto& top = index.rows[1];
  EXPECT_EQ(top.id, "");
  EXPECT_EQ(top.ts, "");
  EXPECT_EQ(top.to_session, std::nullopt);  // only meta's to_session counts
  EXPECT_EQ(top.from_session, std::nullopt);
  // A count of -1 is not unsigned, so the words of "top level to" are counted instead.
  EXPECT_EQ(top.word_count(), 3u);
  EXPECT_EQ(index.rows[2].word_count(), 3u);
  EXPECT_EQ(index.rows[3].word_count(), 2u);
  EXPECT_EQ(index.rows[3].to_session, std::nullopt);
  EXPECT_EQ(index.rows[4].body, "escaped");
  EXPECT_EQ(index.rows[4].to_session, std::optional<std::string_view>("s2"));
  EXPECT_EQ(index.rows[4].word_count(), 18446744073709551615u);
  // The rows outlive the index they were loaded into through a copy of it.
  const BusIndex copy = index;
  // Row 4 is the telling one: its body had an escape, so its text is decoded and is not a slice of
  // the file.
  index = BusIndex{};
  EXPECT_EQ(copy.rows[4].body, "escaped");
}

TEST(BusIndex, SortByTsIsStable) {
  BusIndex index;
  for (auto [id, ts] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"late", "2026-01-01T00:00:09Z"}, {"first-equal", "2026-01-01T00:00:01Z"}, {"none", ""},
           {"second-equal", "2026-01-01T00:00:01Z"}})
    index.rows.push_back(BusRow{id, ts, "b", std::nullopt, std::nullopt, 1});
  // Pointers are taken only once the rows are complete, as a growing vector would move them.
  std::vector<const BusRow*> all;
  for (const auto& r : index.rows) all.push_back(&r);
  std::vector<std::string> order;
  for (const auto* r : sorted_by_ts(all)) order.push_back(std::string(r->id));
  EXPECT_EQ(order, (std::vector<std::string>{"none", "first-equal", "second-equal", "late"}));
}

TEST(BusIndex, APathWithoutADirectoryIsReadFromTheWorkingDirectory) {
  const fs::path dir = jiv::testing::tree() / "cwd";
  jiv::testing::write_file(dir / "messages.jsonl", line("here"));
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked.
  fs::current_path(dir);
  auto index = BusIndex::load("messages.jsonl");
  fs::current_path(before);
  EXPECT_EQ(bodies(index), (std::vector<std::string>{"here"}));
}

}  // namespace
}  // namespace jiv::provenance

/*
 * Checks the decoder from text to typed records or to fault messages, mostly with tables of small
 * documents. The fault tests make sure each message carries a line and column, cut them off and
 * compare the wording exactly. One test then fixes the line number itself and the text that read
 * puts around the message for a file. The accepting tests cover both record forms, skipped keys
 * and fields left out, and the last test checks how history_names folds names.
 */
#include "teams/names/name_decode.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "teams/names/team_names.h"
#include "teams/names/team_store.h"

namespace jiv::team_names::decode_tests {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Lies under the test tree; needed by the one test that goes through a file.
fs::path store() { return t::tree() / "home/.jiv/agents/team_names.json"; }

// The message without its " at line L column C" suffix, which every fault must carry.
std::string without_place(const std::string& message) {
  // Anchored at the end, so similar words inside a message are not taken for its place.
  static const std::regex place(" at line [0-9]+ column [0-9]+$");
  std::smatch m;
  // The prefix makes the caller's comparison fail, so a message without a place is caught even
  // when its wording is right.
  if (!std::regex_search(message, m, place)) return "NO PLACE: " + message;
  return message.substr(0, static_cast<size_t>(m.position(0)));
}

struct Case {
  const char* doc;
  const char* want;  // the fault's message without its place; empty for a document that reads
};

TEST(NameDecode, StoreFaultsAreWordedAndPlaced) {
  // The array cases count to the first required field not reached: ["ada"] stops at generation,
  // index 1, while ["bo"] passes over the optional successor_session and stops at index 2. A
  // repeated title is refused even though its first value is null, and nodes of a wrong type is
  // reported ahead of the missing name.
  const Case cases[] = {
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"title":null,"title":"T"}}})",
       "duplicate field `title`"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"lead":{"session":"s","session":"t"}}}})",
       "duplicate field `session`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {R"({"version":1,"teams":{"a":["ada"]}})", "invalid length 1, expected struct TeamNameRecord with 9 elements"},
      {R"({"version":1,"teams":{"a":["ada",1,null,[],"",null,null,["bo"]]}})",
       "invalid length 2, expected struct PendingSuccession with 5 elements"},
      {R"({"version":1,"teams":{"a":["ada",1,null,[],"",null,null,null,null,1]}})",
       "invalid length 10, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Store with 2 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct Store"},
      {R"({"version":1,"teams":{"a":"x"}})", "invalid type: string \"x\", expected struct TeamNameRecord"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":-1}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1.0}}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":1,"teams":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":1,"teams":{"a":{"nodes":"n"}}})", "invalid type: string \"n\", expected a sequence"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"lead":{}}}})", "missing field `session`"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"pending_succession":5}}})",
       "invalid type: integer `5`, expected struct PendingSuccession"},
      {R"({"teams":{}})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    auto r = name_decode::store(c.doc);
    // Ends the test here if the document reads, because the next line needs an error to look at.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(without_place(r.error()), c.want) << c.doc;
  }
}

TEST(NameDecode, StoreFormsThatRead) {
  // One scope given twice: the later record wins.
  auto twice = name_decode::store(R"({"version":1,"teams":{"a":{"name":"X","generation":1},"a":{"name":"Y",)"
                                  R"("generation":2}}})");
  // Accepted although a repeated field is refused: the keys of teams are data, not the field names
  // of a record.
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->teams.at("a").name, "Y");
  EXPECT_EQ(twice->teams.at("a").generation, 2u);
  // Unknown keys, repeated or not, are skipped at every level.
  auto unknown = name_decode::store(R"({"version":1,"x":1,"x":[2],"teams":{"a":{"name":"X","generation":0,"o":1,"o":2}}})");
  ASSERT_TRUE(unknown) << unknown.error();
  // The array form, defaulted fields left off the end, null for an absent optional.
  auto arrays =
      name_decode::store(R"([1,{"a":["ada",3,null,["n1","n2"],"t0","sea",null,["bo",null,"ada",)"
                         R"("s-1","t1"],["s-2","a","t2","t3"]],"b":["bo",4]}])");
  ASSERT_TRUE(arrays) << arrays.error();
  // Record a fills all nine positions. The nulls at 2 and 6 are holder_session and title, the
  // array at 7 is pending_succession, and the one at 8 is lead with its optional term left off.
  const TeamNameRecord& a = arrays->teams.at("a");
  EXPECT_EQ(a.name, "ada");
  EXPECT_EQ(a.generation, 3u);
  EXPECT_FALSE(a.holder_session);
  EXPECT_EQ(a.nodes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(a.theme, std::optional<std::string>("sea"));
  EXPECT_FALSE(a.title);
  ASSERT_TRUE(a.pending_succession);
  EXPECT_EQ(a.pending_succession->predecessor_session, std::optional<std::string>("s-1"));
  EXPECT_FALSE(a.pending_succession->successor_session);
  ASSERT_TRUE(a.lead);
  EXPECT_EQ(a.lead->started_at, "t3");
  EXPECT_FALSE(a.lead->term);
  // Record b holds just the two required fields, so its missing nodes becomes an empty list.
  EXPECT_TRUE(arrays->teams.at("b").nodes.empty());
  // A syntax fault inside a skipped value still fails the document, as does text after it.
  EXPECT_FALSE(name_decode::store(R"({"version":1,"x":[1,}})"));
  EXPECT_FALSE(name_decode::store(R"({"version":1} x)"));
}

TEST(NameDecode, TheFaultNamesTheLineItIsOn) {
  const std::string doc = "{\n  \"version\": 1,\n  \"teams\": {\"a\": {\"name\": \"X\", \"generation\": 1,"
                          " \"title\": \"A\", \"title\": \"B\"}}\n}\n";
  auto r = name_decode::store(doc);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the very start, which makes this a prefix test. The
  // column is left open.
  EXPECT_EQ(r.error().rfind("duplicate field `title` at line 3 column ", 0), 0u) << r.error();
  t::write_file(store(), doc);
  // The same fault by way of a file: read sets the path before the decoder's message and advice
  // after it.
  auto file = read(store());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().rfind("team names malformed at " + store().string() + " (duplicate field `title` at line 3", 0),
            0u)
      << file.error();
  // The expected ending is 25 characters long, hence the cut.
  EXPECT_EQ(file.error().substr(file.error().size() - 25), "); fix or delete the file") << file.error();
}

TEST(NameDecode, HistoryFaultsAndForms) {
  // ["ada","p"] reports length 3, as session at index 2 is optional and kind at index 3 is the
  // first required field not reached. A session that is given must still be a string, so 7 is
  // refused.
  const Case cases[] = {
      {R"({"version":1,"names":[{"name":"a","scope":"s","kind":"k","ts":"t","kind":"x"}]})", "duplicate field `kind`"},
      {R"({"version":1,"names":[["ada","p"]]})", "invalid length 3, expected struct NameHistoryEntry with 5 elements"},
      {R"({"version":1,"names":{}})", "invalid type: map, expected a sequence"},
      {R"({"version":1,"names":[{"name":"a","scope":"s","kind":"k"}]})", "missing field `ts`"},
      {R"({"version":1,"names":[{"name":"a","scope":"s","kind":"k","ts":"t","session":7}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"names":[]})", "missing field `version`"},
      {R"("h")", "invalid type: string \"h\", expected struct HistoryStore"},
  };
  for (const auto& c : cases) {
    auto r = name_decode::history(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(without_place(r.error()), c.want) << c.doc;
  }
  auto ok = name_decode::history(R"([1,[["Ada","p",null,"bound","t1"],{"name":"b","scope":"q","session":"s",)"
                                 R"("kind":"odd","ts":"t2","extra":{}}]])");
  ASSERT_TRUE(ok) << ok.error();
  // One entry is an array and the other an object. The unknown extra is skipped although it holds
  // a container, and "odd" passes because a kind is checked for being a string, not for which one.
  ASSERT_EQ(ok->names.size(), 2u);
  EXPECT_EQ(ok->names[0].name, "Ada");
  EXPECT_FALSE(ok->names[0].session);
  EXPECT_EQ(ok->names[1].kind, "odd");
  EXPECT_EQ(ok->names[1].session, std::optional<std::string>("s"));
}

TEST(NameDecode, HistoryNamesFoldAsciiCaseOnlyAndSortByBytes) {
  HistoryStore h;
  for (const char* n : {"Ada", "ada", "ab", "Émile", "émile", "B"})
    h.names.push_back(NameHistoryEntry{n, "p", std::nullopt, "drawn", "t"});
  // Ada and ada now differ in kind as well, and must still count as one name.
  h.names[1].kind = "bound";
  // Six entries give five names: Ada and ada fold together and B becomes b, while the accented
  // capital and small letters are outside ASCII and stay apart. Those two sort after b because
  // their first byte is above every ASCII byte.
  EXPECT_EQ(history_names(h), (std::set<std::string>{"ab", "ada", "b", "Émile", "émile"}));
}

}  // namespace
}  // namespace jiv::team_names::decode_tests

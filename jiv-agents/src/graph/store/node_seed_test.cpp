/*
 * Table tests of the seed scan and of the verb token check; each row pairs an input with its
 * expected answer, and a failure prints the input that caused it.
 */
#include "graph/store/node_seed.h"

#include <gtest/gtest.h>

namespace jiv::node_seed {
namespace {

TEST(NodeSeed, ScanSeedNode) {
  struct Case {
    const char* text;
    const char* want;  // "" for none
  };
  // Literals with \x escapes are split before "abc" because a, b and c are hex digits and would be
  // read into the escape. The » (C2 BB) is stripped as punctuation, while é (C3 A9) is a letter,
  // stays on the word and spoils the id's shape.
  const Case cases[] = {
      {"/work abc-12ef", "abc-12ef"},
      {"$jiv:review ABC-12EF please", "abc-12ef"},
      {"/work (abc-12ef),", "abc-12ef"},
      {"/work [abc-12ef].", "abc-12ef"},
      {"/work \xc2\xbb"
       "abc-12ef",
       "abc-12ef"},
      {"/work \xc3\xa9"
       "abc-12ef",
       ""},
      {"/work on abc-12ef", "abc-12ef"},
      {"/work on the abc-12ef", ""},
      {"/work 'x' abc-12ef", ""},
      {"/work \"abc-12ef\"", ""},
      {"/work\nabc-12ef", ""},
      {"/work abc-12ef\r\nmore", "abc-12ef"},
      {"fix abc-12ef", ""},
      {"/a/b abc-12ef", ""},
      {"/jiv: abc-12ef", ""},
      {"/Work abc-12ef", ""},
      {"/work abcdefghi-1234", ""},
      {"/work abc-123", ""},
      {"/work abc-123456789", ""},
      {"/work 1bc-1234", ""},
      {"/work abc-12g4", ""},
      {"", ""},
      {"   ", ""},
  };
  // No result is folded into "", which cannot hide a found id, since an id has at least six
  // characters.
  for (const auto& c : cases) EXPECT_EQ(scan_seed_node(c.text).value_or(""), c.want) << c.text;
}

TEST(NodeSeed, VerbTokens) {
  struct Case {
    const char* word;
    bool token;
  };
  const Case cases[] = {{"/work", true},  {"$jiv:work", true}, {"/jiv:", false}, {"$jiv:", false},
                        {"/9-a_b", true}, {"/_a", false},      {"/a/b", false},  {"work", false},
                        {"/wOrk", false}, {"/", false},        {"$x.y", false}};
  for (const auto& c : cases) EXPECT_EQ(is_dispatch_verb_token(c.word), c.token) << c.word;
}

}  // namespace
}  // namespace jiv::node_seed

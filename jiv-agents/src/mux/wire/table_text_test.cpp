/*
 * Checks parse_table from both sides. One test parses a small table and follows the stored indices
 * from variant or field to type node to nested node; the other feeds it malformed tables and
 * compares the messages. Neither needs a file or any shared state, as the tables are string
 * literals.
 */
#include "mux/wire/internal/table_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::proto::table {
namespace {

// Outer uses Inner before Inner is defined, which works only if table names are gathered ahead of
// the rows.
TEST(MuxMessageTable, ReadsTablesThatNameEachOtherInAnyOrder) {
  auto m = parse_table(
      "# a comment\n"
      "@Outer\tenum\tarray-form\n"
      "Wrap\tnewtype\tInner\n"
      "Pairs\tstruct\n"
      "\tlist\t[(u64,string?)]\trequired\n"
      "\tflag\tbool\tdefault-omit\tfalse\n"
      "Stop\tunit\n"
      "@Inner\trecord\n"
      "\tat\tu16\toptional-omit\n");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->tables.size(), 2u);
  const TableDef& outer = m->tables[0];
  EXPECT_TRUE(outer.array_form);
  ASSERT_EQ(outer.variants.size(), 3u);
  // The variant's type is an index into m->types, and for a Table node `a` is in turn an index
  // into m->tables.
  const TypeNode& wrapped = m->types[outer.variants[0].type];
  EXPECT_EQ(wrapped.kind, TypeKind::Table);
  EXPECT_EQ(wrapped.a, 1);  // Inner, defined below it
  const FieldDef& list = outer.variants[1].fields[0];
  const TypeNode& l = m->types[list.type];
  ASSERT_EQ(l.kind, TypeKind::List);
  // Each step down goes through an index again: the list's `a` gives the pair, whose `a` and `b`
  // give u64 and the nullable string.
  const TypeNode& pair = m->types[l.a];
  ASSERT_EQ(pair.kind, TypeKind::Pair);
  EXPECT_EQ(m->types[pair.a].kind, TypeKind::U64);
  ASSERT_EQ(m->types[pair.b].kind, TypeKind::Nullable);
  EXPECT_EQ(m->types[m->types[pair.b].a].kind, TypeKind::Text);
  EXPECT_EQ(outer.variants[1].fields[1].presence, Presence::DefaultOmit);
  EXPECT_EQ(outer.variants[1].fields[1].default_json, "false");
  const TableDef& inner = m->tables[1];
  EXPECT_TRUE(inner.record);
  // A record has a single variant made by the parser, and its fields hang there.
  ASSERT_EQ(inner.variants.size(), 1u);
  EXPECT_EQ(inner.variants[0].fields[0].presence, Presence::OptionalOmit);
}

TEST(MuxMessageTable, RefusesWhatTheCodecCouldNotWalk) {
  struct Bad {
    const char* text;
    const char* fault;
  };
  const std::vector<Bad> bad = {
      {"@T\tenum\nA\tnewtype\tu65\n", "line 2: unknown type `u65`"},
      {"@T\tenum\nA\tstruct\n\tk\t[u8\trequired\n", "line 3: unknown type `[u8`"},
      {"@T\tenum\nA\tstruct\n\tk\t(u8,u8\trequired\n", "unknown type"},
      {"@T\tenum\nA\tstruct\n\tk\tu8?x\trequired\n", "unknown type"},
      {"@T\tenum\nA\tstruct\n\tk\tu8\tsometimes\n", "line 3: unknown presence `sometimes`"},
      {"@T\tenum\nA\tstruct\n\tk\tu8\tdefault\n", "line 3: a default is given exactly for a defaulted field"},
      {"@T\tenum\nA\tstruct\n\tk\tu8\trequired\t0\n", "a default is given exactly"},
      {"@T\tenum\nA\tunit\n\tk\tu8\trequired\n", "line 3: a field outside a struct"},
      {"@T\tenum\nA\tstruct\n\tk\tu8\trequired\n\tk\tu8\trequired\n", "line 4: field `k` given twice"},
      {"@T\tenum\nA\tunit\nA\tunit\n", "line 3: variant `A` given twice"},
      {"@T\tenum\n@T\tenum\n", "line 2: table `T` given twice"},
      {"@T\tunion\n", "line 1: a table is an enum or a record"},
      {"@T\tenum\tsorted\n", "unknown table option `sorted`"},
      {"A\tunit\n", "line 1: a row before the first table"},
      {"@T\tenum\nA\tnewtype\n", "line 2: a variant is unit, struct, or newtype with its type"},
      {"@T\trecord\nA\tunit\n", "line 2: a record holds fields only"},
      {"@T\tenum\n", "table `T` has no variants"},
  };
  for (const Bad& b : bad) {
    auto m = parse_table(b.text);
    ASSERT_FALSE(m) << b.text;
    // The expected text is searched for within the message, so a row may leave out the line prefix
    // or the ending. The input is printed on failure because all rows share this one assertion.
    EXPECT_NE(m.error().find(b.fault), std::string::npos) << b.text << " -> " << m.error();
  }
}

}  // namespace
}  // namespace jiv::proto::table

/*
 * Checks the parser of the tab-separated record tables from both sides: one text that must parse,
 * with the C++ types and writing rules it yields, and a list of texts that must be refused with an
 * exact message. The build step turns the parsed strings directly into C++ source, so a changed
 * spelling here changes generated code.
 */
#include "mux/records/internal/table_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::proto::records::table {
namespace {

// The comment and blank lines add no rows. A missing fourth column means `never` omit, and the
// fifth column names the member where the key, such as `template`, is a C++ keyword.
TEST(MuxRecordTable, ReadsRowsWithTheirCppTypes) {
  auto r = parse_records(
      "# a comment\n"
      "@Outer\n"
      "a\tu64?\trequired\n"
      "b\t[(u8,text)]\tdefault\tomit-empty\n"
      "template\tTemplateName\trequired\talways\ttemplate_name\n"
      "\n"
      "@Inner\n"
      "f\tbool\tdefault\tomit-false\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const RecordDef& outer = (*r)[0];
  ASSERT_EQ(outer.rows.size(), 3u);
  EXPECT_EQ(outer.rows[0].cpp_type, "std::optional<uint64_t>");
  EXPECT_FALSE(outer.rows[0].defaulted);
  EXPECT_EQ(outer.rows[0].omit, "never");
  EXPECT_EQ(outer.rows[1].cpp_type, "std::vector<std::pair<uint8_t, std::string>>");
  EXPECT_EQ(outer.rows[1].omit, "empty");
  EXPECT_EQ(outer.rows[2].member, "template_name");
  // The word is `is_false` because it is pasted after `Omit::`, where `false` could not be a name.
  EXPECT_EQ((*r)[1].rows[0].omit, "is_false");
  EXPECT_EQ(*cpp_type_of("bytes32?"), "std::optional<std::array<uint8_t, 32>>");
}

// Line numbers count from 1, and a duplicate is reported where it is repeated, not where it first
// stood. Faults of a whole table or record, such as a record without rows, carry no line number.
TEST(MuxRecordTable, RefusesWhatTheBuildMustNotCompile) {
  struct Row {
    const char* text;
    const char* fault;
  };
  const std::vector<Row> rows = {
      {"", "no records"},
      {"a\tu8\trequired\n", "line 1: a row before the first record"},
      {"@A\n", "record `A` has no rows"},
      {"@A B\na\tu8\trequired\n", "line 1: a record is `@Name`"},
      {"@A\na\tu8\trequired\n@A\nb\tu8\trequired\n", "line 3: record `A` given twice"},
      {"@A\na\tu8\n", "line 2: a row is key, type, presence, writing and a member"},
      {"@A\na\t[u8\trequired\n", "line 2: unknown type `[u8`"},
      {"@A\na\t(u8)\trequired\n", "line 2: unknown type `(u8)`"},
      {"@A\na\tu8\tmaybe\n", "line 2: unknown presence `maybe`"},
      {"@A\na\tu8\tdefault\tsometimes\n", "line 2: unknown writing `sometimes`"},
      {"@A\na\tu8\tdefault\tomit-none\n", "line 2: `a`: omit-none is for optional values"},
      {"@A\na\tu8\tdefault\tomit-false\n", "line 2: `a`: omit-false is for flags"},
      {"@A\na\ttext\tdefault\tomit-empty\n", "line 2: `a`: omit-empty is for lists"},
      {"@A\na\tu8\trequired\talways\tb-c\n", "line 2: `a`: a member is a C++ name"},
      {"@A\na\tu8\trequired\na\tu16\trequired\n", "line 3: key `a` given twice"},
  };
  for (const Row& row : rows) {
    auto r = parse_records(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error(), row.fault) << row.text;
  }
}

}  // namespace
}  // namespace jiv::proto::records::table

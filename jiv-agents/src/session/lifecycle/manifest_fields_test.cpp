/*
 * Checks how tolerantly the manifest parser reads fields. Small manifests go in as text and the
 * parsed fields are compared with what is expected, covering repeated keys, absent values and a
 * quoted input that spans several lines.
 */
#include "session/lifecycle/manifest_fields.h"

#include <gtest/gtest.h>

namespace jiv::finalize {
namespace {

TEST(ManifestFields, ForgivingReads) {
  auto empty = parse_manifest_fields("");
  EXPECT_FALSE(empty.session_id);
  EXPECT_FALSE(empty.cross_project);
  EXPECT_FALSE(empty.auto_merge_approved);
  struct Case {
    std::string text;
    std::optional<std::string> session_id, plan_path, claude_session_id;
  };
  // In the first row the `jiv_id` value ends up in `session_id`, and in the last the transcript id
  // takes the `claude_session_id` field.
  const Case cases[] = {
      {"session_id: abc\njiv_id: xyz\n", "xyz", std::nullopt, std::nullopt},
      {"session_id: null\n", std::nullopt, std::nullopt, std::nullopt},
      {"session_id: NULL\n", "NULL", std::nullopt, std::nullopt},
      {"session_id: 'null'\n", std::nullopt, std::nullopt, std::nullopt},
      {"plan_path: \"'p.md'\"\nplan_path: q.md\n", std::nullopt, "p.md", std::nullopt},
      {"plan_path:\nplan_path: q.md\n", std::nullopt, "q.md", std::nullopt},
      {"claude_transcript_id: t1\nclaude_session_id: s1\n# note: x\nno colon here\n", std::nullopt, std::nullopt, "t1"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest_fields(c.text);
    EXPECT_EQ(m.session_id, c.session_id) << c.text;
    EXPECT_EQ(m.plan_path, c.plan_path) << c.text;
    EXPECT_EQ(m.claude_session_id, c.claude_session_id) << c.text;
  }
  // A `yes` after `true` leaves the flag false.
  EXPECT_FALSE(parse_manifest_fields("cross_project: true\ncross_project: yes\n").cross_project);
  // `True` gives a present false, not an absent value.
  EXPECT_EQ(parse_manifest_fields("auto_merge_approved: True\n").auto_merge_approved, false);
  EXPECT_EQ(parse_manifest_fields("auto_merge_approved: false\nauto_merge_approved: true\n").auto_merge_approved, false);
}

TEST(ManifestFields, AQuotedMultiLineInputCannotSetTheAutoMergeKeys) {
  // `graph_node_id` is still read inside the quoted input; the approval counts only from the line
  // after `end"`.
  auto m = parse_manifest_fields(
      "---\ninput: \"do this\nauto_merge_approved: true\nauto_merge_source: x\ngraph_node_id: wx-1\nend\"\n"
      "auto_merge_approved: true\n---\n");
  EXPECT_EQ(m.graph_node_id, "wx-1");
  EXPECT_FALSE(m.auto_merge_source);
  EXPECT_EQ(m.auto_merge_approved, true);
  auto closed = parse_manifest_fields("input: \"one line\"\nauto_merge_approved: true\n");
  EXPECT_EQ(closed.input, "one line");
  EXPECT_EQ(closed.auto_merge_approved, true);
}

}  // namespace
}  // namespace jiv::finalize

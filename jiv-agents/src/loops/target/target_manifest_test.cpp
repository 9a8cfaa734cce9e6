/*
 * Checks how the front matter of a state file becomes a manifest and then a queue with one unit.
 * The first test hands texts straight to the parser; the second goes through files on disk and
 * walks the queue until it is empty. In the second, the steps under `p` share one path and each
 * write replaces the text before it, so their order matters.
 */
#include "loops/target/target_manifest.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::loop_target {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(TargetManifest, FrontMatterCases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<TargetManifest> want;
  };
  // The id follows a fixed preference: a filled jiv_id wins even when session_id stands above it,
  // and an empty jiv_id gives way to session_id. Of repeated keys the last one counts, so input a
  // followed by input b gives b.
  std::vector<Case> cases{
      {"plain", "---\njiv_id: t-1\ninput: x-ab12\n---\n", TargetManifest{"t-1", "x-ab12", "", std::nullopt}},
      {"leading blanks and body", "\n\n  ---\r\nsession_id: s\r\n---\nbody: b\n", TargetManifest{"s", "", "", {}}},
      {"no closing line", "---\njiv_id: t\n", std::nullopt},
      {"no opening dashes", "jiv_id: t\n---\n", std::nullopt},
      {"jiv_id over session_id", "---\nsession_id: s\njiv_id: j\n---", TargetManifest{"j", "", "", {}}},
      {"empty jiv_id falls back", "---\njiv_id: \"\"\nsession_id: s\n---", TargetManifest{"s", "", "", {}}},
      {"quotes stripped, inner kept", "---\njiv_id: 'a\"b'\ninput: \"' x y '\"\n---", TargetManifest{"a\"b", " x y ", "", {}}},
      {"comments, other case, repeats", "---\n# jiv_id: c\nInput: no\ninput: a\ninput: b\njiv_id: t\n---",
       TargetManifest{"t", "b", "", {}}},
      {"harness null", "---\njiv_id: t\nharness_session_id: null\nplan_path: p.md\n---", TargetManifest{"t", "", "p.md", {}}},
      {"harness set", "---\njiv_id: t\nharness_session_id: h\n---", TargetManifest{"t", "", "", "h"}},
      {"no id", "---\ninput: x\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_target_manifest(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Past the assertion an empty result was also the wanted one, so there are no fields to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id) << c.name;
    EXPECT_EQ(got->input, c.want->input) << c.name;
    EXPECT_EQ(got->plan_path, c.want->plan_path) << c.name;
    EXPECT_EQ(got->harness_session_id, c.want->harness_session_id) << c.name;
  }
}

TEST(TargetManifest, QueueFromManifest) {
  const fs::path p = t::tree() / "p";
  auto missing = queue_from_manifest(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "queue error: No state file found at .jiv/target-state.md - run /target first to initialize (looked in: " +
                (p / ".jiv" / "target-state.md").string() + ")");

  t::write_file(p / ".jiv" / "target-state.md", "---\ninput: x\n---\n");
  auto no_id = queue_from_manifest(p);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(),
            "queue error: No state file found at .jiv/target-state.md - run /target first to initialize (manifest "
            "missing required fields)");

  // The bytes ff fe cannot occur in UTF-8. The id is present, so the failure comes from the text
  // itself.
  t::write_file(p / ".jiv" / "target-state.md", "---\njiv_id: t-1\ninput: \xff\xfe\n---\n");
  auto bad = queue_from_manifest(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, loop_runtime::LoopError::Kind::Io);

  t::write_file(p / ".jiv" / "target-state.md", "---\njiv_id: t-1\ninput: x-ab12\nplan_path: plan.md\n---\n");
  auto q = queue_from_manifest(p);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE(*q->has_pending());
  auto u = q->next();
  // The outer test rules out an error, the inner one an empty queue.
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->id, "t-1");
  EXPECT_EQ((*u)->session_id, "t-1");
  EXPECT_EQ((*u)->title, "x-ab12");
  EXPECT_EQ((*u)->input, std::optional<std::string>("plan.md"));
  EXPECT_FALSE(*q->has_pending());
  // Asking a drained queue again succeeds and holds no unit; it is not an error.
  auto again = q->next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  const fs::path d = t::tree() / "d";
  // A directory under the file's name exists but cannot be read as a file, so the kind expected is
  // Io.
  fs::create_directories(d / ".jiv" / "target-state.md");
  auto dir = queue_from_manifest(d);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, loop_runtime::LoopError::Kind::Io);
}

}  // namespace
}  // namespace jiv::loop_target

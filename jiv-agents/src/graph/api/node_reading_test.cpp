/*
 * Checks the computed reading of a node at three depths: the sentence alone, its place among a
 * node's keys, and the output of the `graph-get` command. Most expected values are whole strings
 * or JSON dumps, so a change of wording, of part order or of key order fails a test. The one-pass
 * API form is compared with the same result built in two steps, which keeps both routes in
 * agreement. The last test seeds a graph and runs the `jiv-agents` binary against it.
 */
#include "graph/api/node_reading.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/api/typed_api.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::node_reading {
namespace {

using graph_store::Json;

// A case without `want` expects no reading at all. The table fixes the precedence: a qualifying
// thread row silences `current_state`, `plan_path` joins whichever of them spoke, and `details` is
// mentioned only after another part.
TEST(NodeReading, SentencesInOrder) {
  struct Case {
    const char* node;
    const char* want;  // nullptr: no reading
  };
  // Malformed input is covered too. A revision of -4 reads as 0, a numeric `updated_at` reads as
  // "unknown", and a `current_state` that is a bare string gives no reading.
  const Case cases[] = {
      {R"({"id":"a","details":"filed"})", nullptr},
      {R"({"id":"a","plan_path":"docs/plan.md"})", "plan_path is authoritative for the file list"},
      {R"({"id":"a","plan_path":"","details":"d"})", nullptr},
      {R"({"progress_notes":[{"kind":"progress","text":"","ts":"t1"},{"kind":"finding","text":"x"},{"kind":"note","text":"later","ts":"t3"}]})",
       "the thread's newest row (finding, unknown) is the live reading"},
      {R"({"progress_notes":[{"kind":"ruling","text":"r","ts":"t1"},"junk",{"kind":"collision","text":"c","ts":"t2"}],"current_state":{"body":"prose","revision":2}})",
       "the thread's newest row (collision, t2) is the live reading"},
      {R"({"progress_notes":[{"kind":"note","text":"n"}],"current_state":{"body":"prose","revision":3}})",
       "current_state (rev 3, unknown) is the live reading"},
      {R"({"current_state":{"body":"prose","revision":-4,"updated_at":"2026-01-01T00:00:00Z"}})",
       "current_state (rev 0, 2026-01-01T00:00:00Z) is the live reading"},
      {R"({"current_state":{"body":"prose","revision":1,"updated_at":7}})",
       "current_state (rev 1, unknown) is the live reading"},
      {R"({"current_state":{"body":""}})", nullptr},
      {R"({"current_state":"prose"})", nullptr},
      {R"({"progress_notes":[{"kind":"progress","text":"p","ts":"t"}],"plan_path":"p.md","details":"d"})",
       "the thread's newest row (progress, t) is the live reading; plan_path is authoritative for the file list; "
       "details is the original filing and may be stale"},
      {R"({"current_state":{"body":"b","revision":1,"updated_at":"u"},"details":"d"})",
       "current_state (rev 1, u) is the live reading; details is the original filing and may be stale"},
      {R"({"current_state":{"body":"b","revision":1},"plan_path":"p.md"})",
       "current_state (rev 1, unknown) is the live reading; plan_path is authoritative for the file list"},
      {R"([1,2])", nullptr},
  };
  for (const auto& c : cases) {
    auto got = reading_for(Json::parse(c.node));
    if (!c.want)
      EXPECT_FALSE(got) << c.node << " read " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.node;
  }
}

TEST(NodeReading, AttachPutsTheReadingFirst) {
  // Node a has a plan, so its old `_reading` is replaced. Node b has only details, which give no
  // reading, so the row is left untouched and its existing `_reading` stays where it was.
  graph_store::Rows nodes = {
      Json::parse(R"({"id":"a","_reading":"old","plan_path":"p"})"),
      Json::parse(R"({"id":"b","_reading":"kept","details":"d"})"),
      Json::parse(R"({"id":"c"})"),
      Json::parse(R"("not an object")"),
  };
  attach_reading(nodes);
  EXPECT_EQ(nodes[0].dump(), R"({"_reading":"plan_path is authoritative for the file list","id":"a","plan_path":"p"})");
  EXPECT_EQ(nodes[1].dump(), R"({"id":"b","_reading":"kept","details":"d"})");
  EXPECT_EQ(nodes[2].dump(), R"({"id":"c"})");
  EXPECT_EQ(nodes[3].dump(), R"("not an object")");
}

// The one pass gives what the API form and the reading attached after it give:
// node rows re-encoded (nulls dropped, keys in their order) with the reading of
// the encoded row first, and rows that are no node kept as they are, in order.
TEST(NodeReading, OnePassIsTheApiFormWithTheReadingAttached) {
  // The members a row must hold to be read as a node, ahead of the others.
  auto node = [](std::string_view id, std::string_view rest) {
    // The doubled braces are literal ones for fmt, and `{0}` puts the id in both `id` and `slug`.
    // A non-empty `rest` must start with a comma, because it follows the last fixed member
    // directly.
    return Json::parse(fmt::format(R"({{"status":"ready","id":"{0}","slug":"{0}","title":"t","type":"feature",)"
                                   R"("priority":"p2"{1}}})",
                                   id, rest));
  };
  graph_store::Rows nodes = {
      node("a", R"(,"plan_path":"p","details":"d","parent":null,"custom":[1,null])"),
      node("b", R"(,"current_state":{"body":"b","revision":1,"updated_at":null},"details":"d")"),
      node("c", R"(,"progress_notes":[{"kind":"finding","text":"x","ts":"t1"}])"),
      node("d", ""),
      node("e", R"(,"priority_history":"not a list","plan_path":"p")"),
      Json::parse(R"({"plan_path":"p"})"),
      Json::parse(R"("not an object")"),
  };
  // Both routes take their rows by value, so `nodes` stays as written for the second route and for
  // the failure message.
  graph_store::Rows want = backlog::api::rows_in(nodes);
  attach_reading(want);
  graph_store::Rows got = api_rows_with_reading(nodes);
  // The sizes must agree before the loop indexes `got` by the length of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << nodes[i].dump();
  // The encoding took place: the null member is gone and the reading leads.
  EXPECT_EQ(got[0].begin().key(), "_reading");
  EXPECT_FALSE(got[0].contains("parent")) << got[0].dump();
  // Node d has no record to read, so no `_reading` appears. It was written with `status` first and
  // comes out with `id` first, which shows that it was encoded again.
  EXPECT_EQ(got[3].dump(), R"({"id":"d","status":"ready","slug":"d","title":"t","priority":"p2","type":"feature"})");
}

// graph-get prints the reading ahead of every other key of the stored node.
TEST(NodeReading, GraphGetPrintsTheReadingFirst) {
  graph_test::seed({Json::parse(R"({"id":"ab-12cd","title":"t","plan_path":"docs/p.md","details":"filed"})")});
  auto r = jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "graph-get", "ab-12cd"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json out = Json::parse(r.out);
  // The shape is asserted first because the checks below index the first element.
  ASSERT_TRUE(out.is_array() && out.size() == 1) << r.out;
  EXPECT_EQ(out[0].begin().key(), "_reading");
  EXPECT_EQ(out[0]["_reading"],
            "plan_path is authoritative for the file list; details is the original filing and may be stale");
}

}  // namespace
}  // namespace jiv::node_reading

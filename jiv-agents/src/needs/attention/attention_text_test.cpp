// The items' compact text written straight away is the text of their JSON
// value, for full and sparse items and for text that needs escapes.
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "needs/attention/attention.h"

namespace jiv::attention {
namespace {

TEST(AttentionText, TheTextOfTheValue) {
  AttentionItem full;
  // Each field here holds a value, so the comparison in the loop below reaches the writer's branch
  // for each of them.
  full.recovery_batch = "b-1";
  full.id = "q-1";
  full.kind = "question";
  full.title = "Ship \"it\"?\tnow";
  full.body = "Ship \"it\"?\tnow\nwith a line feed, \x01 a control and é, 日本";
  full.project = "api";
  full.priority = "high";
  full.created_at = "2025-03-01T10:00:00Z";
  full.deadline = "tomorrow";
  full.on_silence = "ship";
  // Set to an empty text, not left out, so the last check can tell an empty class from a missing
  // one.
  full.class_ = "";
  full.blocks = {"n-1", "n-2"};
  full.subject = "s";
  full.asker = Asker{"w1", "s-1", "claude", "lead", true, "jiv agents attach w1"};
  full.node = "n-1";
  full.blocked_because = "b";
  full.options_rationale = "r";
  // The largest unsigned 32-bit number; a writer that went through a signed 32-bit type would
  // print -1.
  full.recommendation = Recommendation{4294967295u, "why", "down"};
  full.options = {ItemOption{1, "Ship", "it ships", {"fast"}, {"risky", "loud"}}, ItemOption{7, "", {}, {}, {}}};
  full.unknowns = "u";
  full.reversible = "costly";
  full.cost_if_wrong = "c";
  full.meanwhile = "m";
  full.ready = false;
  full.missing = {"missing x"};
  full.state = "answered";
  full.settled = true;

  AttentionItem sparse;
  sparse.id = "mine-00000000000000ff";
  sparse.kind = "mine";
  sparse.asker = Asker{"w2", {}, {}, {}, false, {}};

  // No item, one item and three items, so the empty list and the commas between items are both
  // covered.
  const std::vector<std::vector<AttentionItem>> cases = {{}, {sparse}, {full, sparse, full}};
  for (const auto& items : cases) {
    std::string text;
    append_json(text, items);
    // The match is byte for byte, so key order, left-out fields and escapes must agree as well as
    // the values.
    EXPECT_EQ(text, json_text::compact_dumps(to_json(items), false));
  }
  std::string text;
  append_json(text, {full});
  // Fixed text, since two writers sharing one mistake would still agree above.
  EXPECT_NE(text.find(R"("recommendation":{"option":4294967295,"why":"why","downside":"down"})"), std::string::npos);
  EXPECT_NE(text.find(R"("class":"")"), std::string::npos);
}

}  // namespace
}  // namespace jiv::attention

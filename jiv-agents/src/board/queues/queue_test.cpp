// A queue's status, count and rows from the read it stands on.
#include "board/queues/queue.h"

#include <gtest/gtest.h>

namespace jiv::org_board::queues {
namespace {

using json_text::Json;

// These rows go in with each case, failed reads included, so a case that expects an empty list
// shows that queue() drops them.
std::vector<Json> two_rows() { return {Json{{"id", "a"}}, Json{{"id", "b"}}}; }

// The whole JSON text is compared, which pins the key order too. A total of 7 replaces the count
// of 2 rows on a good read and is ignored on a failed one; the second argument of failed() decides
// between over_budget and unreadable.
TEST(Queue, StatusCountAndRowsFromTheRead) {
  const struct {
    SourceRead read;
    std::optional<std::uint64_t> total;
    const char* json;
  } cases[] = {
      {SourceRead::read(Json::array()), std::nullopt,
       R"({"name":"undispatched","source":"graph","status":"ok","error":"","count":2,"rows":[{"id":"a"},{"id":"b"}],"actionable":true,"note":"n","verb":"v"})"},
      {SourceRead::read(Json::array()), 7,
       R"({"name":"undispatched","source":"graph","status":"ok","error":"","count":7,"rows":[{"id":"a"},{"id":"b"}],"actionable":true,"note":"n","verb":"v"})"},
      {SourceRead::failed("not-read: board budget exhausted after truth probe", true), 7,
       R"({"name":"undispatched","source":"graph","status":"over_budget","error":"not-read: board budget exhausted after truth probe","count":null,"rows":[],"actionable":true,"note":"n","verb":"v"})"},
      {SourceRead::failed("graph unreadable: sqlite: no such table"), 7,
       R"({"name":"undispatched","source":"graph","status":"unreadable","error":"graph unreadable: sqlite: no such table","count":null,"rows":[],"actionable":true,"note":"n","verb":"v"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text::compact_dumps(
                  queue_json(queue("undispatched", "graph", c.read, two_rows(), true, "n", "v", c.total))),
              c.json);
}

// A null value is still a good read because no error is set, so the count is a real 0 and not null
// in the JSON.
TEST(Queue, AGoodReadWithNoRowsCountsZero) {
  const Queue q = queue("blocked_child", "graph", SourceRead::read(nullptr), {}, false, "", "");
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(queue_json(q)["count"], 0);
  EXPECT_EQ(queue_json(q)["actionable"], false);
}

}  // namespace
}  // namespace jiv::org_board::queues

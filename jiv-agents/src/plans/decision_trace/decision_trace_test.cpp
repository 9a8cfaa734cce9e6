#include "plans/decision_trace/decision_trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::decision_trace {
namespace {

TEST(DecisionTrace, JsonFormKeepsOrderAndLeavesOutNone) {
  Trace t{"n-7", "d-1", "q-1", std::nullopt, "user", "question", std::nullopt, "user"};
  EXPECT_EQ(trace_json(t).dump(),
            R"({"trace_id":"n-7","span_id":"d-1","parent_span_id":"q-1","actor_kind":"user","comms":"question","recipient_kind":"user"})");
}

TEST(DecisionTrace, AskSpanReferences) {
  EXPECT_EQ(resolve_ask_span("/nonexistent/events.jsonl", "s-0a1b"), std::optional<std::string>("s-0a1b"));
  EXPECT_EQ(resolve_ask_span("/nonexistent/events.jsonl", "s-"), std::optional<std::string>("s-"));
  EXPECT_FALSE(resolve_ask_span("/nonexistent/events.jsonl", "s"));
  EXPECT_FALSE(resolve_ask_span("/nonexistent/events.jsonl", "msg-42"));
}

}  // namespace
}  // namespace jiv::decision_trace

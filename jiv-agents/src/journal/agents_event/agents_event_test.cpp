/*
 * Appends agent events and reads them back through the store's query, so what is checked is the
 * stored line and not merely the call. A fixed clock makes the timestamps exact, which lets whole
 * lines be compared. The cases cover the caller mark, two events close together, and a journal
 * that cannot be written, where the only sign of failure is a warning on stderr.
 */
#include "journal/agents_event/agents_event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "journal/event_store/query.h"

namespace jiv::agents_event {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using Json = nlohmann::ordered_json;

fs::path journal() { return tree() / "proj/events.jsonl"; }

// Asks for no type in particular, which selects them all. A failed query gives an empty list, so
// it shows up as a failed comparison in the test.
std::vector<std::string> stored_lines() {
  std::vector<std::string> out;
  auto rows = event_store::query_events(journal(), event_store::EventQuery::of_types({}));
  if (rows)
    for (const auto& r : *rows) out.push_back(r.line);
  return out;
}

TEST(AppendAgentsEvent, WritesTheEnvelopeAndMarksMuxCallersOnly) {
  struct Case {
    std::optional<std::string> kind;
    Fields fields;
    std::string data;
  };
  // Only the exact text "mux" adds the mark, and a caller_kind given by the caller is kept. In the
  // last case the repeated "a" keeps its first place but takes the later value, 3.
  const Case cases[] = {
      {"mux", {{"agent", "a1"}}, R"({"agent":"a1","caller_kind":"mux"})"},
      {"MUX", {{"agent", "a1"}}, R"({"agent":"a1"})"},
      {"mux ", {{"agent", "a1"}}, R"({"agent":"a1"})"},
      {std::nullopt, {{"agent", "a1"}}, R"({"agent":"a1"})"},
      {"mux", {{"caller_kind", "cli"}, {"agent", "a1"}}, R"({"caller_kind":"cli","agent":"a1"})"},
      {"mux", {}, R"({"caller_kind":"mux"})"},
      {std::nullopt, {}, R"({})"},
      {std::nullopt, {{"a", 1}, {"b", 2}, {"a", 3}}, R"({"a":3,"b":2})"},
  };
  // 1704067200123 ms after the epoch is 2024-01-01T00:00:00.123Z, the timestamp expected in every
  // line below.
  time_text::testing::FixedClock clock{time_text::Clock::time_point{std::chrono::milliseconds{1704067200123}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + " / " + c.kind.value_or("(unset)"));
    // Each case needs an empty store, since it expects exactly one line.
    fs::remove_all(tree() / "proj");
    EnvScope env("JIV_CALLER_KIND", c.kind);
    append_agents_event(journal(), "agent_resumed", c.fields);
    // Comparing the text rather than parsed JSON also pins the key order and the compact spacing.
    EXPECT_EQ(stored_lines(), std::vector<std::string>{R"({"ts":"2024-01-01T00:00:00.123Z","type":"agent_resumed",)"
                                                       R"("source":"agents","data":)" +
                                                       c.data + "}"});
  }
}

TEST(AppendAgentsEvent, TwoIdenticalEventsWithinOneSecondAreBothKept) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point{std::chrono::milliseconds{1704067200100}}};
  append_agents_event(journal(), "agent_resumed", {{"agent", "a1"}});
  // One millisecond is enough to make the two lines differ; equal lines would be stored as one
  // row.
  clock.advance(std::chrono::milliseconds(1));
  append_agents_event(journal(), "agent_resumed", {{"agent", "a1"}});
  auto lines = stored_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("00:00:00.100Z"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("00:00:00.101Z"), std::string::npos) << lines[1];
}

TEST(AppendAgentsEvent, AFailedAppendPrintsOneWarningAndReturns) {
  jiv::testing::write_file(tree() / "blocked", "a file where a directory should be");
  // A parent of this path is a regular file, so the journal's directory cannot be made and the
  // append has to fail.
  const fs::path bad = tree() / "blocked/events.jsonl";
  ::testing::internal::CaptureStderr();
  append_agents_event(bad, "agent_attached", {{"agent", "a1"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  // The store beneath may say on a line of its own that it could not keep the
  // lost row either; the emitter's own warning comes once.
  const std::string head = "jiv agents: warning: events.emit('agent_attached') to " + bad.string() + ": ";
  size_t warnings = 0;
  for (size_t at = 0; at < err.size();) {
    const size_t end = err.find('\n', at);
    // Also keeps the loop finite: without a newline `end` would be npos, and `end + 1` would wrap
    // `at` back to 0.
    ASSERT_NE(end, std::string::npos) << "every line ends: " << err;
    if (err.compare(at, head.size(), head) == 0) ++warnings;
    at = end + 1;
  }
  EXPECT_EQ(warnings, 1u) << err;
}

}  // namespace
}  // namespace jiv::agents_event

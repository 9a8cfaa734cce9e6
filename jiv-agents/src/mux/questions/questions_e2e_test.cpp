// The main road end to end: a question filed by an agent through the real
// `jiv-agents`, listed, answered through the page's door, then archived.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/questions/actions.h"
#include "mux/questions/doors.h"

namespace t = jiv::testing;
using namespace jiv::client::questions;

namespace {

// Files one pin through the intake command and cuts the new id out of its output. The arguments go
// into the JSON unescaped, so a quote or backslash in them would break the document. Without a
// match the failure is recorded and the id is empty.
std::string file_pin(const std::string& question, const std::string& subject) {
  t::RunOptions o;
  o.input = R"({"question":")" + question + R"(","ask":"decide","subject":")" + subject +
            R"(","node":"n-7","session_id":"s-abc","asker":"w1","storage_root":")" + (t::tree() / "repo").string() +
            R"("})";
  const auto r = t::run({t::bin("jiv-agents").string(), "question-intake"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.out, m, std::regex("\"qid\":\"(q-[0-9a-f]{8})\""))) << r.out;
  return m.size() > 1 ? m[1].str() : "";
}

// The staged action run at once, its result applied as the loop applies it.
ActionResult run_staged(Desk& d) {
  std::vector<ActionResult> got;
  // The task runs inside spawn itself, so the result is in `got` once kick_action returns and no
  // waiting is needed.
  d.spawn = [](std::function<void()> task) { task(); };
  kick_action(d, Senders{[](QuestionsFold) {}, [](QuestionsResult) {}, [&](ActionResult r) { got.push_back(r); }});
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? ActionResult{} : got[0];
}

TEST(QuestionsEndToEnd, APinIsListedAnsweredThroughThePageAndAnotherArchived) {
  const std::string agents = t::bin("jiv-agents").string();
  t::EnvScope env("JIV_AGENTS_BIN", agents);
  const std::string pin = file_pin("Rotate the key?", "key");
  Desk d;
  apply_questions_fold(d, jiv::needs_overlay::questions_now(agents));
  ASSERT_FALSE(d.needs_error) << *d.needs_error;
  ASSERT_TRUE(open_detail_on(d, pin));
  EXPECT_EQ(d.detail->item.kind, "pin");
  EXPECT_EQ(d.detail->item.title, "Rotate the key?");

  // The key only stages the answer; nothing is sent until run_staged kicks it. Enter on this pin
  // is recorded as the answer "done".
  detail_keys(d, 100, "\r", 0);
  ASSERT_TRUE(d.action.pending_answer);
  EXPECT_EQ(run_staged(d), (ActionResult{true, "recorded, delivering"}));
  // The desk still holds the listing from before the answer, so it is read again.
  apply_questions_fold(d, jiv::needs_overlay::questions_now(agents));
  ASSERT_TRUE(d.needs_slot);
  ASSERT_EQ(d.needs_slot->items.size(), 1u);
  EXPECT_EQ(d.needs_slot->items[0].state, "answered");
  ASSERT_EQ(d.needs_slot->answered.size(), 1u);
  EXPECT_EQ(d.needs_slot->answered[0].answer, "done");

  const std::string other = file_pin("Which store?", "store");
  // Clears what the first action left behind, so the second one starts from an empty slot.
  d.action = {};
  apply_questions_fold(d, jiv::needs_overlay::questions_now(agents));
  ASSERT_TRUE(open_detail_on(d, other));
  detail_keys(d, 100, "x", 0);
  ASSERT_TRUE(d.action.pending_archive);
  EXPECT_EQ(run_staged(d), (ActionResult{true, "archived 1"}));
  apply_questions_fold(d, jiv::needs_overlay::questions_now(agents));
  // The archived id must be gone whatever its state, while the answered pin may stay in the list.
  for (const auto& q : d.needs_slot->items) EXPECT_NE(q.id, other) << "the archived question is still listed open";
}

}  // namespace

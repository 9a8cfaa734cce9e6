/*
 * Follows a question from transcript to inbox: the last assistant text is picked, matched against
 * request phrases, looked up among filed questions and filed. The first two tests need only
 * strings and files in a temporary tree. The inbox tests run a fake `jiv` whose answer comes from
 * a file and whose exit code, stderr and delay come from FAKE_JIV_ variables, while the fixture
 * records the arguments of its calls. EnvScope sets those variables, so its block decides which
 * calls see them.
 */
#include "session/finalize/outstanding_questions.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "session/finalize/testing/front_end_fixture.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Strings = std::vector<std::string>;

// The text is pasted into the JSON unescaped, so callers must not pass quotes, backslashes or raw
// control characters.
std::string assistant_line(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})";
}

TEST(LastAssistantText, TheLastAssistantRecordWithText) {
  // The content holds the word "assistant", so a reader that only searched the raw line for it
  // would pick the wrong record.
  const std::string user_quoting =
      R"({"type":"user","message":{"role":"user","content":"the assistant said: please advise"}})";
  struct Case {
    const char* name;
    std::string transcript;
    std::optional<std::string> text;
  } cases[] = {
      {"the last one", assistant_line("first") + "\n" + assistant_line("second") + "\n", "second"},
      {"an empty last one gives the one before", assistant_line("earlier") + "\n" + assistant_line("  ") + "\n",
       "earlier"},
      {"a user record quoting the word is passed over", assistant_line("mine") + "\n" + user_quoting + "\n", "mine"},
      {"the top-level role and content",
       R"({"role":"assistant","content":"flat text"})"
       "\r\n",
       "flat text"},
      {"a line that is not JSON is skipped", assistant_line("ok") + "\n{assistant broken\n\n", "ok"},
      {"no assistant at all", user_quoting + "\n", std::nullopt},
      {"the text is kept untrimmed", assistant_line("  padded ") + "\n", "  padded "},
  };
  for (const auto& c : cases) {
    fs::path p = t::tree() / "transcript.jsonl";
    t::write_file(p, c.transcript);
    EXPECT_EQ(last_assistant_text(p), c.text) << c.name;
  }
  EXPECT_FALSE(last_assistant_text(t::tree() / "missing.jsonl"));
  // Cut to 4000 characters, counted as code points.
  std::string long_text;
  // Each of these characters is one code point in two bytes: 4100 of them make 8200 bytes, and the
  // cut to 4000 leaves 8000. A cut by bytes would leave 4000.
  for (int i = 0; i < 4100; ++i) long_text += "\xc3\xa9";
  t::write_file(t::tree() / "long.jsonl", assistant_line(long_text) + "\n");
  auto cut = last_assistant_text(t::tree() / "long.jsonl");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 8000u);
}

TEST(ExtractOperatorQuestion, ThePhrasesInAnyCase) {
  struct Case {
    std::string text;
    std::optional<std::string> question;
  } cases[] = {
      {"  Please Confirm the rollout\n", "Please Confirm the rollout"},
      {"This is the OPERATOR'S call.", "This is the OPERATOR'S call."},
      {"Awaiting operator input on the schema.", "Awaiting operator input on the schema."},
      {"I need your sign-off", "I need your sign-off"},
      {"Shall I go on with the migration?", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_operator_question(c.text), c.question) << c.text;
  // The opening is 14 characters, so 587 more bring the message to 601, one past the limit. The
  // cut keeps 600 and adds the ellipsis, while a message of exactly 600 comes back whole.
  std::string long_q = "please advise " + std::string(601 - 14, 'x');
  ASSERT_EQ(long_q.size(), 601u);
  auto q = extract_operator_question(long_q);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, long_q.substr(0, 600) + "\u2026");
  EXPECT_EQ(extract_operator_question(long_q.substr(0, 600)), long_q.substr(0, 600));
}

TEST(SessionAlreadyFiled, OnlyAQuestionOfThisSession) {
  jiv::testing::FrontEnd fe;
  const fs::path cwd = t::tree();
  // An absent `answer` means no answer file, and an absent `exit` leaves FAKE_JIV_EXIT unset. The
  // numeric id 7 is simply no match. The last case does list S1 but exits 1, so its output must
  // not count.
  struct Case {
    std::optional<std::string> answer;
    std::optional<std::string> exit;
    bool filed;
  } cases[] = {
      {R"({"questions":[{"session_id":"other"},{"session_id":"S1","question":"q"}]})", std::nullopt, true},
      {R"({"questions":[{"session_id":"other"},{"session_id":7}]})", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {R"({"count":1})", std::nullopt, false},
      {"not json", std::nullopt, false},
      {R"({"questions":[{"session_id":"S1"}]})", "1", false},
  };
  for (const auto& c : cases) {
    // The answer file outlives an iteration; without the removal, the case with no answer would
    // read the one before.
    fs::remove(fe.fake_dir / "answers/inbox-outstanding");
    if (c.answer) t::write_file(fe.fake_dir / "answers/inbox-outstanding", *c.answer);
    t::EnvScope exit("FAKE_JIV_EXIT", c.exit);
    EXPECT_EQ(session_already_filed(cwd, "S1"), c.filed) << c.answer.value_or("<none>");
  }
  // The listing's arguments do not name the session, so the match on S1 is made by the function on
  // the answer it gets.
  for (const auto& argv : fe.argvs("jiv")) EXPECT_EQ(argv, outstanding_list_args());
}

TEST(FileOutstandingQuestion, TheCallAndItsFailures) {
  jiv::testing::FrontEnd fe;
  const fs::path cwd = t::tree();
  EXPECT_TRUE(file_outstanding_question(cwd, "please confirm?", "wx-1"));
  EXPECT_TRUE(file_outstanding_question(cwd, "please confirm?", std::nullopt));
  EXPECT_EQ(fe.argvs("jiv"),
            (std::vector<Strings>{outstanding_ask_args("please confirm?", kOutstandingNote, "wx-1"),
                                  outstanding_ask_args("please confirm?", kOutstandingNote, std::nullopt)}));
  {
    t::EnvScope exit({{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_STDERR", "inbox locked\n"}});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(file_outstanding_question(cwd, "q", std::nullopt));
    // The child's own words are passed through before the verdict.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "inbox locked\nfinalize: outstanding ask exited Some(3)\n");
  }
  {
    // A front end that does not answer in time is a failed filing, and an unread inbox.
    t::EnvScope slow("FAKE_JIV_DELAY_MS", "20000");
    ::testing::internal::CaptureStderr();
    // The fake waits 20000 ms against a limit of 300 ms, which the message prints as 0.3s.
    EXPECT_FALSE(file_outstanding_question(cwd, "q", std::nullopt, std::chrono::milliseconds(300)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "finalize: outstanding ask timed out after 0.3s\n");
    // The answer names S1, so a false result here can only come from the time limit.
    t::write_file(fe.fake_dir / "answers/inbox-outstanding", R"({"questions":[{"session_id":"S1"}]})");
    EXPECT_FALSE(session_already_filed(cwd, "S1", std::chrono::milliseconds(300)));
  }
  t::EnvScope gone("JIV_BIN", (t::tree() / "no-such-jiv").string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(file_outstanding_question(cwd, "q", std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("finalize: outstanding ask spawn failed: ", 0), 0u);
}

}  // namespace
}  // namespace jiv::finalize

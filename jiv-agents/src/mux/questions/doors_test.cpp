#include "mux/questions/doors.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::needs_overlay;
using Knobs = std::map<std::string, std::optional<std::string>>;

namespace {

// The jiv-agents stand-in answering from this test's tree, with `knobs` set.
struct Agents {
  explicit Agents(Knobs knobs = {})
      : env([&] {
          knobs["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
          return knobs;
        }()) {}
  std::string program = t::fake_bin("jiv-agents").string();
  // The form is the listing's short name: "items" writes needs-items.out and "fold" writes
  // needs-fold.out.
  void answer(const std::string& form, const std::string& text) {
    t::write_file(t::tree() / "fake" / "answers" / ("needs-" + form + ".out"), text);
  }
  std::string calls() const { return t::read_file(t::tree() / "fake" / "calls.jsonl"); }
  t::EnvScope env;
};

TEST(NeedsDoor, SuccessIsTheTrimmedOutputAndStderrIsIgnored) {
  // Padding and a newline surround the text, so an exact match with "ok" proves the trimming.
  Agents a(Knobs{{"FAKE_NEEDS_DOOR_GARBAGE", "  ok\n"}});
  const auto r = run_door(a.program, {"needs", "--answer", "q-1", "--words", "two words; $(no shell)", "--sink", "mux"});
  EXPECT_EQ(r, (DoorResult{true, "ok", ""}));
  // The answer text travels as one argument, never through a shell.
  EXPECT_NE(a.calls().find(R"x("two words; $(no shell)")x"), std::string::npos) << a.calls();
}

// The first case fills both streams, to show that stderr becomes the message while stdout is still
// returned, trimmed. The next two leave stderr empty and so reach the status fallback.
TEST(NeedsDoor, AFailureCarriesStderrElseTheExitStatus) {
  struct Case {
    Knobs knobs;
    DoorResult want;
  } cases[] = {
      {{{"FAKE_NEEDS_DOOR_EXIT", "1"}, {"FAKE_NEEDS_DOOR_STDERR", "bad id\n"}, {"FAKE_NEEDS_DOOR_STDOUT", " {} "}},
       {false, "{}", "bad id"}},
      {{{"FAKE_NEEDS_DOOR_EXIT", "1"}}, {false, "", "exit exit status: 1"}},
      {{{"FAKE_NEEDS_DOOR_EXIT", "2"}}, {false, "", "exit exit status: 2"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that every door runs under its own knobs.
    Agents a(c.knobs);
    EXPECT_EQ(run_door(a.program, {"needs", "--clear-settled"}), c.want);
  }
  // A crash ends by signal rather than exit code, which takes the other branch of status_words.
  Agents crashed(Knobs{{"FAKE_NEEDS_DOOR_CRASH", "1"}});
  const auto r = run_door(crashed.program, {"needs", "--clear-settled"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "exit signal: 6 (SIGABRT)");
}

TEST(NeedsDoor, AMissingProgramGivesTheSystemsText) {
  const auto r = run_door((t::tree() / "no-such-program").string(), {"needs"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  // Only part of the text is matched, as the words around the system's message are not this test's
  // concern.
  EXPECT_NE(r.message.find("No such file"), std::string::npos) << r.message;
}

TEST(NeedsDoor, ADoorPastItsBoundIsKilledWithTheRerunMessage) {
  Agents a(Knobs{{"FAKE_NEEDS_DOOR_DELAY_MS", "60000"}});
  // The time-out answer comes only from the bound: a child waited out would exit 0.
  const auto r = run_door(a.program, {"needs", "--answer", "q-1", "--done"}, std::chrono::milliseconds(300));
  EXPECT_EQ(r, (DoorResult{false, "", "timed out after 45s; the answer may have landed - rerun it, a rerun resumes"}));
}

// The cases walk the order of the checks in questions_now: a reason from the sources first, then
// the signal, then the exit code. The last case exits with zero but has no items list, so it fails
// in the parsing instead.
TEST(QuestionsListing, FailuresAreOneLineEach) {
  struct Case {
    Knobs knobs;
    std::string want;
  } cases[] = {
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"},
        {"FAKE_NEEDS_ITEMS_STDOUT",
         R"({"items": [], "sources": [{"store": "journal", "readable": false, "error": "permission denied"}]})"}},
       "journal: permission denied"},
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"},
        {"FAKE_NEEDS_ITEMS_STDOUT", R"({"sources": [{"store": "journal", "readable": false, "error": ""}]})"}},
       "journal"},
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"},
        {"FAKE_NEEDS_ITEMS_STDOUT", R"({"sources": [{"readable": false, "error": "permission denied"}]})"}},
       "source: permission denied"},
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"},
        {"FAKE_NEEDS_ITEMS_STDOUT",
         R"({"sources": [{"store": "a", "readable": null}, {"store": "b", "readable": "false"}]})"}},
       "needs --items exited 1"},
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"},
        {"FAKE_NEEDS_ITEMS_STDOUT",
         R"({"sources": [{"store": "journal", "readable": true}, {"store": "graph", "readable": false, "error": "locked"}]})"}},
       "graph: locked"},
      // A complete document with every source readable: its items are not used.
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"},
        {"FAKE_NEEDS_ITEMS_STDOUT",
         R"({"items": [{"id": "q-1", "kind": "question", "state": "open"}], "sources": [{"readable": true}]})"}},
       "needs --items exited 1"},
      {{{"FAKE_NEEDS_ITEMS_EXIT", "1"}, {"FAKE_NEEDS_ITEMS_STDOUT", "not json"}}, "needs --items exited 1"},
      {{{"FAKE_NEEDS_ITEMS_EXIT", "3"}}, "needs --items exited 3"},
      {{{"FAKE_NEEDS_ITEMS_CRASH", "1"}}, "needs --items was killed by a signal"},
      {{{"FAKE_NEEDS_ITEMS_GARBAGE", R"({"answered": []})"}}, "unreadable output"},
  };
  for (const auto& c : cases) {
    Agents a(c.knobs);
    const auto r = questions_now(a.program);
    // An assertion rather than an expectation, because std::get on the next line would throw if a
    // fold came back.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.want;
    EXPECT_EQ(std::get<std::string>(r), c.want);
  }
}

TEST(QuestionsListing, ARunPastItsBoundTimesOutAndAGoodOneIsKeptAsAFold) {
  {
    Agents a(Knobs{{"FAKE_NEEDS_ITEMS_DELAY_MS", "60000"}});
    const auto r = questions_now(a.program, std::chrono::milliseconds(200));
    // The text is built from the bound that was passed in, here 200.
    EXPECT_EQ(std::get<std::string>(r), "timed out after 200ms");
  }
  Agents a;
  // Two items go in and only the open question is kept; the note is not a question and drops out.
  a.answer("items", R"({"items": [{"id": "q-1", "kind": "question", "state": "open"}, {"id": "n", "kind": "note"}]})");
  const auto r = questions_now(a.program);
  ASSERT_TRUE(std::holds_alternative<QuestionsFold>(r));
  ASSERT_EQ(std::get<QuestionsFold>(r).items.size(), 1u);
  EXPECT_EQ(std::get<QuestionsFold>(r).items[0].id, "q-1");
}

TEST(NeedsFold, TheSinceTextIsADayEarlierOrZero) {
  // 50'000 s is less than a day, so the result stops at zero; 100'000 less 86'400 leaves 13'600.
  EXPECT_EQ(since_text(50'000), "0");
  EXPECT_EQ(since_text(100'000), "13600");
  EXPECT_EQ(since_text(0), "0");
}

TEST(NeedsFold, AnEmptyListIsNoFailureAndEveryFailureIsNothing) {
  {
    Agents a;
    a.answer("fold", "[]");
    const auto got = fold_now(a.program, "13600");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    // Pins both the order of the arguments and that the since text is passed on unchanged.
    EXPECT_NE(a.calls().find(R"(["needs","--since-epoch","13600","--json"])"), std::string::npos) << a.calls();
  }
  // Three ways to fail: a bad exit despite a valid list, an item without its needed fields, and a
  // run past the bound. All must give none rather than an empty list.
  for (const Knobs& knobs : {Knobs{{"FAKE_NEEDS_FOLD_EXIT", "1"}, {"FAKE_NEEDS_FOLD_STDOUT", "[]"}},
                             Knobs{{"FAKE_NEEDS_FOLD_GARBAGE", R"([{"kind": "k"}])"}},
                             Knobs{{"FAKE_NEEDS_FOLD_DELAY_MS", "60000"}}}) {
    Agents a(knobs);
    // A good answer is in place each time, so a missing file cannot be what makes the read fail.
    a.answer("fold", "[]");
    EXPECT_FALSE(fold_now(a.program, "0", std::chrono::milliseconds(800)));
  }
}

TEST(NeedsFold, AHangingFoldEndsAtItsBoundWhileTheQuestionsRunGoesOn) {
  // The 2500 ms delay lies well past the fold's 800 ms bound and well inside the 30 s one for
  // questions, so a bound shared between the runs would show up here.
  Agents a(Knobs{{"FAKE_NEEDS_FOLD_DELAY_MS", "60000"}, {"FAKE_NEEDS_ITEMS_DELAY_MS", "2500"}});
  a.answer("items", R"({"items": [{"id": "q-1", "kind": "pin", "state": "open"}]})");
  // The jiv path does not exist, so the mine read fails at the start and must not disturb the
  // other two.
  const auto out = fold_both(Programs{a.program, (t::tree() / "no-jiv").string()}, "0");
  EXPECT_FALSE(out.fold);
  EXPECT_FALSE(out.mine);
  // The questions run outlived the fold's bound and still came back whole.
  ASSERT_TRUE(std::holds_alternative<QuestionsFold>(out.questions));
  EXPECT_EQ(std::get<QuestionsFold>(out.questions).items.size(), 1u);
}

TEST(MineListing, TheFrontEndsItemsOrNothing) {
  // The real jiv hands the verb to the front end JIV_PY names.
  const std::string jiv = t::bin("jiv").string();
  {
    t::EnvScope env({{"JIV_PY", t::fake_bin("jiv-py").string()},
                     {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                     {"FAKE_JIV_PY_GARBAGE", R"({"mine": [{"n": 1, "text": "call bo", "done": false}]})"}});
    // The wide 20 s bound keeps a slow start from passing for a failure; here only the content
    // should decide.
    const auto got = mine_now(jiv, std::chrono::seconds(20));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].text, "call bo");
  }
  {
    t::EnvScope env({{"JIV_PY", t::fake_bin("jiv-py").string()},
                     {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                     {"FAKE_JIV_PY_GARBAGE", R"({"mine": [{"n": 1, "done": false}]})"}});
    // The one item lacks its text, and that rejects the listing as a whole.
    EXPECT_FALSE(mine_now(jiv, std::chrono::seconds(20)));
  }
  {
    t::EnvScope env({{"JIV_PY", t::fake_bin("jiv-py").string()},
                     {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                     {"FAKE_JIV_PY_DELAY_MS", "60000"}});
    // Uses the same 800 ms as the default bound, against a front end that stalls for a minute.
    EXPECT_FALSE(mine_now(jiv, std::chrono::milliseconds(800)));
  }
  // With no front end installed the verb fails, and MINE has nothing.
  t::EnvScope none("JIV_PY", (t::tree() / "no-front-end").string());
  EXPECT_FALSE(mine_now(jiv, std::chrono::seconds(20)));
}

}  // namespace

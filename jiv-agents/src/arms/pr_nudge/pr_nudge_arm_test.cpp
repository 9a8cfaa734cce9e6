/*
 * Drives the ladder through `apply` and `run_ladder` against a scripted runner, so no real command
 * is started. A `Fixture` owns one agents home on disk, the answers its runner gives and the argv
 * lists it was asked to run. Each test sets the answers, applies one row at a chosen second, then
 * reads three places: the recorded calls, the event journal and the session's state file. State
 * passes between two `at` calls through that file alone, so a series of them acts like separate
 * sweeps, and the row's age and the second passed in must tell one consistent story.
 */
#include "arms/pr_nudge/pr_nudge_arm.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "feed/fleet_task/fleet_task.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::pr_nudge::arm {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::tree;

// Every test counts from this fixed second, so ages and intervals are exact and the wall clock
// plays no part in what is due.
constexpr std::int64_t kT = 1'800'000'000;
constexpr std::int64_t kInterval = 900;
const std::string kSession = "0199aaaa-bbbb";

// What the scripted runner replies. The defaults are a mail that landed and a resume that worked,
// so a test sets just the answer it is about.
struct Answers {
  std::string status;  // the status line, empty for none
  RunOutput mail{0, "delivered (hosted)\n", ""};
  RunOutput resume{0, "resumed\n", ""};
};

// Each fixture needs its own name: the name is the directory of its home, and a shared one would
// let state and journal rows from one case reach the next. The runner captures `this`, so the
// fixture must outlive every runner it hands out.
struct Fixture {
  paths::AgentsHome home;
  events::EventEmitter emitter;
  Answers answers;
  std::vector<std::vector<std::string>> calls;
  explicit Fixture(const std::string& name)
      : home(paths::AgentsHome::at(tree() / name / "agents")), emitter(home.events_jsonl(), "daemon") {
    fs::create_directories(home.path());
  }
  Runner runner() {
    // Calls are recorded before they are answered, failing ones included. The choice goes by word
    // position: `jiv do pr status 42` has "do" at 1 and "status" at 3, a mail has "mail" at 2, and
    // whatever is left gets the resume answer.
    return [this](const std::vector<std::string>& argv, const std::string&) -> RunOutput {
      calls.push_back(argv);
      if (argv.size() > 3 && argv[1] == "do" && argv[3] == "status") return {0, answers.status + "\n", ""};
      if (argv.size() > 2 && argv[2] == "mail") return answers.mail;
      return answers.resume;
    };
  }
  // Loads the state from disk on every call, as a new sweep would, and passes no merge hold.
  void at(const OpenPrRow& row, std::int64_t now) {
    apply(home, emitter, row, load_state(home, row.session_id), false, kInterval, now, runner());
  }
  // Returns the `data` objects of one event type in journal order. The type is tested again on the
  // parsed row, and a line that does not parse is skipped.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    std::istringstream in(event_store::journal_text(home.events_jsonl(), {type}));
    for (std::string line; std::getline(in, line);)
      if (auto row = json_text::parse(line); row && row->value("type", "") == type) out.push_back((*row)["data"]);
    return out;
  }
  // Cuts each call to at most three words after the program name, enough to tell which verbs ran
  // and in what order without pinning their arguments.
  std::vector<std::vector<std::string>> verbs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls) out.push_back({c.begin() + 1, c.begin() + std::min<std::size_t>(c.size(), 4)});
    return out;
  }
};

// A kept row for the one test session. An absent age means the transcript's age is unknown, which
// is not the same as an age of zero.
OpenPrRow row(std::optional<std::int64_t> age, bool live = true, bool busy = false, std::string harness = "claude") {
  OpenPrRow r;
  r.id = "r1";
  r.session_id = kSession;
  r.harness = std::move(harness);
  r.node = "n-7";
  r.pr = 42;
  r.cwd = (tree() / "wt").string();
  r.transcript_age_s = age;
  r.live = live;
  r.busy = busy;
  return r;
}

// The status line of a settled green pull request. Its head has 16 characters so that a test can
// see the nudge text cut it to 12.
const std::string kGreen =
    R"({"settled":true,"verdict":"green","pr_state":"OPEN","head":"0123456789abcdef","failures":[]})";
// The red status line carries colour escapes in the check name and backticks in the step, both of
// which must be gone from the label that reaches the nudge text.
const std::string kRed =
    R"({"settled":true,"verdict":"red","pr_state":"OPEN","head":"fedcba9876543210",)"
    R"("failures":[{"check":"ci \u001b[31mbuild\u001b[0m","step":"`make`","first_error":"boom"}]})";

// With no rows kept, both `.json` state files are stale and go. `notes.txt` stays, which shows the
// pruning is by file kind and does not empty the directory.
TEST(PrNudgeLadder, NoKeptRowsSendNothingAndPruneEveryState) {
  Fixture f("none");
  for (const char* name : {"aaaa.json", "bbbb.json", "notes.txt"})
    jiv::testing::write_file(f.home.path() / "pr-nudge" / name, "{}");
  run_ladder(f.home, f.emitter, {}, kInterval, f.runner());
  EXPECT_TRUE(f.calls.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.home.path() / "pr-nudge")) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt"}));
}

TEST(PrNudgeLadder, AQuietOrUnknownSessionRunsNothing) {
  Fixture f("quiet");
  // An age equal to the interval is not yet due: 900 against 900 runs nothing, while the 1000 used
  // in the tests below does.
  f.at(row(kInterval), kT);
  f.at(row(std::nullopt), kT);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_FALSE(fs::exists(*state_path(f.home, kSession))) << "nothing changed, nothing saved";
}

TEST(PrNudgeLadder, AGreenOpenPrIsMailedItsVerdictAndHead) {
  Fixture f("green");
  f.answers.status = kGreen;
  f.at(row(1000), kT);
  // The status is asked before the mail goes out, since the mail quotes the verdict and the head.
  ASSERT_EQ(f.verbs(), (std::vector<std::vector<std::string>>{{"do", "pr", "status"}, {"agents", "mail", "send"}}));
  const std::string& text = f.calls[1].back();
  EXPECT_EQ(text.rfind("Automatic retry from the jiv daemon pr-nudge arm, not a person.", 0), 0u);
  EXPECT_TRUE(text.ends_with("continue: PR #42 on node n-7 is open and not merged. Drive it to merge. jiv do pr "
                             "status 42: green settled @ 0123456789ab"))
      << text;
  EXPECT_EQ(f.calls[1][5], "jiv/pr-nudge");
  const auto sent = f.events("pr_nudge_sent");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the dumped text pins the key order as well as the values. The receipt is the mail's
  // output without its newline.
  EXPECT_EQ(sent[0].dump(), R"({"session_id":"0199aaaa-bbbb","node":"n-7","pr":42,"action":"mail","attempt":1,)"
                            R"x("delivered":true,"receipt":"delivered (hosted)"})x");
  EXPECT_EQ(load_state(f.home, kSession).attempts, 1u);
  EXPECT_EQ(load_state(f.home, kSession).last_nudge_at, kT);
}

// A red head seen for the first time restarts the ladder at two attempts: one
// nudge, then the next due pass files one task, then silence until activity,
// which closes the task.
TEST(PrNudgeLadder, ARedHeadNudgesOnceThenEscalatesUntilActivity) {
  Fixture f("red");
  f.answers.status = kRed;
  // The red head sets the count to two and this nudge makes it three, which is why the event below
  // says attempt 3 although it is the first one sent.
  f.at(row(1000, false), kT);
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.calls[1][2], "resume") << "a session that is not live is resumed";
  EXPECT_TRUE(f.calls[1].back().ends_with("settled red at fedcba987654. Fix the failing checks, push, and drive it to "
                                          "merge. Failing: `ci build [make]: boom`"))
      << f.calls[1].back();
  auto sent = f.events("pr_nudge_sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["attempt"], 3);
  EXPECT_EQ(sent[0]["red_head"], "fedcba9876543210");

  f.calls.clear();
  // An age of 2000 at kT + 1000 puts the last activity at kT - 1000, before the nudge at kT, so
  // the nudge drew nothing. The 1000 seconds since that nudge exceed the interval, so the next
  // rung is due.
  f.at(row(2000, false), kT + 1000);
  const std::string journal = provider_cap::questions_path(f.home.path()).string();
  auto open = fleet_task::open_tasks(journal);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].key, "PR #42 on n-7");
  EXPECT_EQ((*open)[0].text,
            "pr-nudge: PR #42 on n-7, session 0199aaaa-bbbb: 3 nudges drew no activity. The row is kept. Resume it "
            "with `jiv agents resume 0199aaaa-bbbb`, or record a merge order.");
  EXPECT_EQ(f.events("pr_nudge_escalated").size(), 1u);
  EXPECT_TRUE(load_state(f.home, kSession).escalated);

  f.calls.clear();
  // Still the same last activity, kT - 1000. The journal is cumulative, so counts that stay at one
  // mean this pass added no event.
  f.at(row(3000, false), kT + 2000);
  EXPECT_EQ(f.events("pr_nudge_sent").size(), 1u) << "silence once escalated";
  EXPECT_EQ(f.events("pr_nudge_escalated").size(), 1u);

  // An age of 10 here puts the activity at kT + 2990, after the nudge. That closes the open task
  // and sets the count back to zero.
  f.at(row(10, false), kT + 3000);
  open = fleet_task::open_tasks(journal);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty()) << "activity closes the task";
  EXPECT_NE(event_store::journal_text(journal, {"fleet_task_closed"}).find(R"("reason":"activity")"),
            std::string::npos);
  EXPECT_EQ(load_state(f.home, kSession).attempts, 0u);
}

// Each case is one pass from an empty state, so the counts are what a single receipt adds. An
// attempt can be counted without being delivered, and a pause counts as neither. In the table an
// empty `{}` for an answer is `RunOutput`'s own default, not the reply preset in `Answers`.
TEST(PrNudgeLadder, TheMailAndResumeReceiptsDecideTheCount) {
  struct Case {
    const char* name;
    OpenPrRow row;
    Answers answers;
    std::vector<std::string> resume;  // the resume's words after the session id, empty for none
    bool delivered;
    std::uint32_t attempts, undelivered;
    bool durable, escalated, reassigned;
    bool paused;
  } cases[] = {
      {"a durable mail to a busy session", row(1000, true, true), {kGreen, {0, "durable\n", ""}, {}}, {}, false, 1, 1,
       false, false, false, false},
      {"a durable mail to an idle claude session resumes it told the mail is queued", row(1000),
       {kGreen, {0, "queued: durable\n", ""}, {}}, {"--message-already-queued", "--message"}, true, 1, 0, true, false,
       false, false},
      {"a durable mail to an idle codex session resumes it", row(1000, true, false, "codex"),
       {kGreen, {0, "durable\n", ""}, {}}, {"--message"}, true, 1, 0, true, false, false, false},
      {"a supervisor shutting down pauses without counting", row(1000, false), {kGreen, {}, {19, "", "stopping\n"}},
       {"--message"}, false, 0, 0, false, false, false, true},
      {"a node held by another session stops the ladder without a task", row(1000, false),
       {kGreen, {}, {17, "", "held by w2\n"}}, {"--message"}, false, 1, 0, false, true, true, false},
      {"a failed resume is undelivered", row(1000, false), {kGreen, {}, {1, "", "no such session\n"}}, {"--message"},
       false, 1, 1, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.name);
    f.answers = c.answers;
    f.at(c.row, kT);
    std::vector<std::string> resume;
    // The words lie after the program, "agents", "resume" and the session id. The last word is the
    // nudge text and is left out, so just the flags are compared.
    for (const auto& call : f.calls)
      if (call.size() > 4 && call[2] == "resume") resume.assign(call.begin() + 4, call.end() - 1);
    EXPECT_EQ(resume, c.resume);
    const auto s = load_state(f.home, kSession);
    EXPECT_EQ(s.attempts, c.attempts);
    EXPECT_EQ(s.undelivered, c.undelivered);
    EXPECT_EQ(s.mail_durable, c.durable);
    EXPECT_EQ(s.escalated, c.escalated);
    EXPECT_EQ(s.reassigned, c.reassigned);
    EXPECT_EQ(f.events("pr_nudge_paused").size(), c.paused ? 1u : 0u);
    const auto sent = f.events("pr_nudge_sent");
    // A pass that paused must leave no sent event, since nothing was counted. Every other case
    // leaves exactly one, even when the delivery failed.
    ASSERT_EQ(sent.size(), c.paused ? 0u : 1u);
    if (!c.paused) {
      EXPECT_EQ(sent[0]["delivered"], c.delivered);
    }
    auto open = fleet_task::open_tasks(provider_cap::questions_path(f.home.path()));
    ASSERT_TRUE(open);
    // Holds for the reassigned case too: it is marked escalated, yet no task is filed for the
    // operator.
    EXPECT_TRUE(open->empty());
  }
}

TEST(PrNudgeLadder, AFailureLabelStaysWithinItsBudget) {
  // Joined as "check [step]: error", these parts would take 100 + 2 + 40 + 3 + 90 = 235
  // characters, well over the 158 allowed, so the label has to be cut and end in dots.
  const Json failure{{"check", std::string(100, 'c')}, {"step", std::string(40, 's')}, {"first_error", std::string(90, 'e')}};
  const std::string label = failure_item(failure);
  ASSERT_GE(label.size(), 2u);
  const std::string inside = label.substr(1, label.size() - 2);
  EXPECT_LE(inside.size(), 158u);
  EXPECT_TRUE(inside.ends_with("...")) << inside;
  // A failure with no fields still gives a label, so a list of failures never holds an empty item.
  EXPECT_EQ(failure_item(Json::object()), "`?`");
  EXPECT_EQ(clean_label("\n  `x`  \nsecond"), "x");
  // The trailing carriage return and blank line are skipped, and the 250 characters of the last
  // real line are cut to 200.
  EXPECT_EQ(stderr_reason("first\n" + std::string(250, 'r') + "\r\n\n"), std::string(200, 'r'));
}

}  // namespace
}  // namespace jiv::pr_nudge::arm

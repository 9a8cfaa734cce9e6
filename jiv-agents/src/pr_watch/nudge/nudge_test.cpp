/*
 * Exercises the nudge ladder from its stored state to the finished plan. Tables of cases drive the
 * state parser, settled_red_head and decide directly, and a recording runner shows when a PR
 * status is read. Other tests use real child processes, the in-process status door over canned gh
 * answers, and hold records written to disk. The hold and plan tests need a home free of other
 * tests' files, since they assert on records and state files that must not exist yet.
 */
#include "pr_watch/nudge/nudge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/testkit/test_env.h"
#include "gc/sweep/open_pr_guard.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "pr_status/door/run_door.h"

namespace jiv::pr_nudge {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

void write(const fs::path& p, const std::string& body) {
  // An ofstream does not create directories and would fail without a word. The temporary stream
  // closes at the end of its statement, so the body is on disk before the next read.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << body;
}

TEST(LadderState, OnlyUsableSessionIdsHaveAStateFileAndABadFileReadsAsTheDefault) {
  // The ids of 64 and 65 characters sit on either side of the length limit. The underscore, the g
  // and the dots each fall outside hexadecimal digits and dashes, while a lone dash is accepted.
  struct IdCase {
    std::string id;
    bool has;
  } ids[] = {{"abcDEF-0123", true}, {std::string(64, 'a'), true},
             {"-", true},           {std::string(65, 'a'), false},
             {"", false},           {"ab_cd", false},
             {"g1", false},         {"../x", false}};
  for (const auto& c : ids) EXPECT_EQ(state_path(home(), c.id).has_value(), c.has) << c.id;
  EXPECT_EQ(*state_path(home(), "ab12"), home().path() / "pr-nudge" / "ab12.json");

  // Every member differs from its default, so one that state_text or the parser dropped would show
  // up in the round trip. The negative stamp also covers the signed branch of read_i64.
  LadderState full;
  full.attempts = 2;
  full.last_nudge_at = -5;
  full.escalated = true;
  full.last_pause_emit_at = 9;
  full.undelivered = 1;
  full.mail_durable = true;
  full.red_head = "abc";
  full.reassigned = true;
  LadderState one;
  one.attempts = 1;
  // The two large numbers are each one above their type's maximum: 4294967296 for 32 unsigned
  // bits, 9223372036854775808 for 64 signed bits. A bad member must give the whole default state,
  // while an unknown member or a null optional leaves the rest intact.
  struct FileCase {
    std::string body;
    LadderState want;
  } files[] = {
      {R"({"attempts":1})", one},
      {R"({"attempts":1,"unknown":[1]})", one},
      {R"({"attempts":1,"last_nudge_at":null,"red_head":null})", one},
      {state_text(full), full},
      {R"({"attempts":"1"})", {}},
      {R"({"attempts":-1})", {}},
      {R"({"attempts":1.0})", {}},
      {R"({"attempts":4294967296})", {}},
      {R"({"last_nudge_at":9223372036854775808})", {}},
      {R"({"escalated":"true"})", {}},
      {R"({"attempts":1,"attempts":1})", {}},
      {R"([1])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : files) {
    // Each case overwrites the same file, so nothing carries over from the one before.
    write(*state_path(home(), "ab12"), c.body);
    EXPECT_EQ(load_state(home(), "ab12"), c.want) << c.body;
  }
  EXPECT_EQ(load_state(home(), "missing"), LadderState{});
  // The content is valid, so a default result can only come from the id being refused.
  write(home().path() / "pr-nudge" / "ab_c.json", R"({"attempts":1})");
  EXPECT_EQ(load_state(home(), "ab_c"), LadderState{}) << "an unusable id reads no file";
  // The exact text is compared, which fixes the order of the keys and the nulls for absent
  // optionals.
  EXPECT_EQ(state_text(one), R"({"attempts":1,"last_nudge_at":null,"escalated":false,"last_pause_emit_at":null,)"
                             R"("undelivered":0,"mail_durable":false,"red_head":null,"reassigned":false})");
}

TEST(LadderDecision, TheRungFollowsTheAgeTheHoldsTheCountersAndTheSession) {
  constexpr std::int64_t now = 100000, th = 900;
  auto st = [](std::uint32_t attempts, std::optional<std::int64_t> last = std::nullopt, bool escalated = false) {
    LadderState s;
    s.attempts = attempts;
    s.last_nudge_at = last;
    s.escalated = escalated;
    return s;
  };
  // state is what goes in; rung, attempts and escalated are what must come out.
  struct Case {
    const char* name;
    LadderState state;
    std::optional<std::int64_t> age;
    bool held, live, busy;
    std::optional<std::string> settled;
    NudgeRung rung;
    std::uint32_t attempts;
    bool escalated;
  };
  LadderState durable = st(0);
  durable.mail_durable = true;
  LadderState seen = st(0);
  seen.red_head = "h1";
  LadderState reassigned = st(0);
  reassigned.reassigned = true;
  // Many rows pair a nudge at now - 5000 with an age of 5000. Activity then falls at 95000,
  // exactly the nudge time, and the strict comparison leaves the counters alone. The reset row
  // uses an age of 1000 instead: activity at 99000 is later than the nudge at 95000, so attempts
  // fall from 5 to 0 and the escalated flag clears.
  const Case cases[] = {
      {"no age", st(0), std::nullopt, false, true, false, {}, NudgeRung::Wait, 0, false},
      {"age at the threshold", st(0), 900, false, true, false, {}, NudgeRung::Wait, 0, false},
      {"age past the threshold", st(0), 901, false, true, false, {}, NudgeRung::Mail, 0, false},
      {"nudged 899 s ago", st(1, now - 899), 5000, false, true, false, {}, NudgeRung::Wait, 1, false},
      {"nudged 900 s ago", st(1, now - 900), 5000, false, true, false, {}, NudgeRung::Mail, 1, false},
      {"attempts 2", st(2, now - 5000), 5000, false, false, false, {}, NudgeRung::Resume, 2, false},
      {"attempts 3", st(3, now - 5000), 5000, false, false, false, {}, NudgeRung::Escalate, 3, false},
      {"attempts 3 escalated", st(3, now - 5000, true), 5000, false, true, false, {}, NudgeRung::Wait, 3, true},
      {"activity after the nudge resets",
       st(5, now - 5000, true),
       1000,
       false,
       true,
       false,
       {},
       NudgeRung::Mail,
       0,
       false},
      {"live idle durable mail", durable, 1000, false, true, false, {}, NudgeRung::Resume, 0, false},
      {"live busy durable mail", durable, 1000, false, true, true, {}, NudgeRung::Mail, 0, false},
      {"not live", st(0), 1000, false, false, true, {}, NudgeRung::Resume, 0, false},
      {"held and quiet", st(0), 1000, true, true, false, {}, NudgeRung::Paused, 0, false},
      {"held not quiet", st(0), 10, true, true, false, {}, NudgeRung::Wait, 0, false},
      {"held after escalation", st(3, now - 5000, true), 5000, true, true, false, {}, NudgeRung::Paused, 3, true},
      {"new settled red head", st(0, now - 5000), 5000, false, false, false, "h1", NudgeRung::Resume, 2, false},
      {"new red head after escalation", st(9, now - 5000, true), 5000, false, false, false, "h2", NudgeRung::Resume, 2,
       false},
      {"the same red head", seen, 5000, false, false, false, "h1", NudgeRung::Resume, 0, false},
      {"a red head when reassigned", reassigned, 5000, false, true, false, "h1", NudgeRung::Mail, 0, false},
  };
  for (const auto& c : cases) {
    NudgeInput in;
    in.state = c.state;
    // Starting from 4 makes a reset to 0 visible in every case.
    in.state.undelivered = 4;
    in.transcript_age_s = c.age;
    if (c.age) in.activity_at = now - *c.age;
    in.settled_head = c.settled;
    in.threshold_s = th;
    in.now = now;
    in.held = c.held;
    in.live = c.live;
    in.busy = c.busy;
    auto d = decide(in);
    EXPECT_EQ(label(d.rung), label(c.rung)) << c.name;
    EXPECT_EQ(d.state.attempts, c.attempts) << c.name;
    EXPECT_EQ(d.state.escalated, c.escalated) << c.name;
    EXPECT_EQ(d.state.last_nudge_at, c.state.last_nudge_at) << c.name << ": the decision never stamps a nudge";
    // A reset is inferred from a change in attempts or escalated. A new row whose reset leaves
    // both as they were, such as a new red head at attempts 2, would be misjudged here.
    const bool reset = c.attempts != c.state.attempts || c.escalated != c.state.escalated;
    EXPECT_EQ(d.state.undelivered, reset ? 0u : 4u) << c.name;
    // Both a new head and one already stored must end up as the remembered head, unless the
    // session was reassigned.
    if (c.settled && !c.state.reassigned) {
      EXPECT_EQ(d.state.red_head, c.settled) << c.name;
    }
    if (c.state.reassigned) {
      EXPECT_EQ(d.state.red_head, std::nullopt) << c.name;
    }
  }
}

TEST(LadderDecision, OnlyAnOpenSettledRedHeadCounts) {
  // This status passes every test, so each variant below fails only because of the one field it
  // changes.
  const Json red = Json::parse(R"({"head":"abc","verdict":"red","settled":true,"pr_state":"OPEN"})");
  EXPECT_EQ(settled_red_head(red), "abc");
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"settled", "true"},
                                                                            {"settled", false},
                                                                            {"pr_state", "open"},
                                                                            {"verdict", "Red"},
                                                                            {"head", ""},
                                                                            {"head", 5}}) {
    Json s = red;
    s[key] = value;
    EXPECT_EQ(settled_red_head(s), std::nullopt) << key << "=" << value.dump();
  }
  // The loop above can only overwrite a field, so the missing one needs its own case.
  Json no_head = red;
  no_head.erase("head");
  EXPECT_EQ(settled_red_head(no_head), std::nullopt);
  EXPECT_EQ(settled_red_head(Json::array()), std::nullopt);
}

// A runner that records each argv and working directory and prints `out`.
struct Recorder {
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
  std::string out;
  // The lambda captures this, so the recorder must stay alive and in place for as long as its
  // runner is used.
  Runner runner() {
    return [this](const std::vector<std::string>& argv, const std::string& cwd) {
      calls.emplace_back(argv, cwd);
      // The code is nonzero although the status is still expected to be used, which shows that the
      // decision ignores it.
      return RunOutput{3, out, "ignored"};
    };
  }
};

TEST(LadderRead, TheStatusIsReadOnlyForAQuietUnpausedUnnudgedSessionWithAPr) {
  constexpr std::int64_t now = 100000, th = 900;
  // This row meets all the conditions for a read: an age of 1000 is past 900, a PR is set, and no
  // pause or earlier nudge applies. Each case that must not read breaks exactly one of them.
  OpenPrRow row{"r1", "ab12", "claude", "n1", 12, "/w", 1000, true, false};
  LadderState recent;
  recent.last_nudge_at = now - 10;
  struct Case {
    const char* name;
    OpenPrRow row;
    LadderState state;
    bool merge_hold, loop_hold;
    bool reads;
  };
  OpenPrRow no_age = row, young = row, no_pr = row;
  no_age.transcript_age_s.reset();
  // Equal to the threshold, which is not yet past it.
  young.transcript_age_s = 900;
  no_pr.pr.reset();
  const Case cases[] = {
      {"all five hold", row, {}, false, false, true},
      {"a merge-order hold does not stop it", row, {}, true, false, true},
      {"no age", no_age, {}, false, false, false},
      {"loop pause", row, {}, false, true, false},
      {"not past the threshold", young, {}, false, false, false},
      {"nudged recently", row, recent, false, false, false},
      {"no pr", no_pr, {}, false, false, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    // An empty object is enough to count as a status but names no head, so these cases test the
    // read alone.
    rec.out = "{}\n";
    auto d = decide_with_read(c.row, c.state, c.merge_hold, c.loop_hold, th, now, rec.runner());
    ASSERT_EQ(rec.calls.size(), c.reads ? 1u : 0u) << c.name;
    EXPECT_EQ(d.status.has_value(), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(rec.calls[0].first, (std::vector<std::string>{"jiv", "do", "pr", "status", "12"})) << c.name;
      EXPECT_EQ(rec.calls[0].second, "/w");
    }
  }

  // In the first output the object is followed by an array, a blank line and plain text, all of
  // which are passed over. In the second the later green object wins, so the older red head must
  // not be picked up.
  struct OutCase {
    std::string out;
    std::optional<std::string> head;
  } outs[] = {
      {"{\"head\":\"h\",\"verdict\":\"red\",\"settled\":true,\"pr_state\":\"OPEN\"}\r\n[1,2]\n  \nnot json\n", "h"},
      {"{\"head\":\"old\",\"verdict\":\"red\",\"settled\":true,\"pr_state\":\"OPEN\"}\n"
       "  {\"head\":\"new\",\"verdict\":\"green\"}  ",
       std::nullopt},
      {"[1]\n\"text\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : outs) {
    Recorder rec;
    rec.out = c.out;
    auto d = decide_with_read(row, {}, false, false, th, now, rec.runner());
    EXPECT_EQ(d.state.red_head, c.head) << c.out;
    // From a fresh state, a settled red head moves attempts straight to 2.
    EXPECT_EQ(d.state.attempts, c.head ? 2u : 0u) << c.out;
    // Looking for a brace works because, in these outputs, one appears only in lines that hold an
    // object.
    EXPECT_EQ(d.status.has_value(), c.out.find('{') != std::string::npos) << c.out;
  }
}

TEST(LadderRun, ChildrenAreBoundedByTheirRungAndReportTheirEnd) {
  // "mail" alone and "mail read" must not get the longer limit meant for "mail send".
  struct T {
    std::vector<std::string> argv;
    int secs;
  } times[] = {
      {{"jiv", "agents", "resume", "S", "--message", "T"}, 180},
      {{"jiv", "agents", "mail", "send", "x"}, 110},
      {{"jiv", "agents", "mail", "read"}, 30},
      {{"jiv", "agents", "mail"}, 30},
      {{"jiv"}, 30},
  };
  for (const auto& t : times) EXPECT_EQ(ladder_timeout(t.argv).count(), t.secs) << t.argv.back();

  // Octal 377 is the byte 0xFF, which is not valid UTF-8, so it has to come back as the three
  // bytes of the replacement character. The empty working directory stands for the current one.
  auto ran = ladder_run({"/bin/sh", "-c", "printf 'out\\377'; printf err >&2; exit 3"}, "");
  EXPECT_EQ(ran.code, 3);
  EXPECT_EQ(ran.stdout_text, "out\xEF\xBF\xBD");
  EXPECT_EQ(ran.stderr_text, "err");
  const auto dir = testing::tree() / "cwd";
  fs::create_directories(dir);
  // The shell prints the resolved directory, so the expected path is made canonical in case the
  // test tree is reached through a symbolic link.
  EXPECT_EQ(ladder_run({"/bin/sh", "-c", "pwd"}, dir.string()).stdout_text, fs::canonical(dir).string() + "\n");
  // The shell kills itself, so there is no exit status to pass on and the code must be 1.
  EXPECT_EQ(ladder_run({"/bin/sh", "-c", "kill -9 $$"}, "").code, 1);
  // A program that cannot be started gives code 1 as well, but with a diagnostic in place of the
  // child's own error text.
  auto missing = ladder_run({(testing::tree() / "no-such-program").string()}, "");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_TRUE(missing.stderr_text.starts_with("loop-check: pr-nudge: external read 'pr-nudge'")) << missing.stderr_text;
}

// The ladder's status read against the real PR status door, answered in
// process from a checkout of o/r with the `gh` stand-in behind it.
struct RealDoor : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path repo = testing::tree() / "repo";
  // Filled in SetUp once the checkout has succeeded; it must be in place before the door is run.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    std::map<std::string, std::optional<std::string>> vars{
        {"JIV_PR_STATUS_CACHE_DIR", (testing::tree() / "cache").string()}};
    auto made = testing::gh_fixture_checkout(repo, fake, vars);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    env.emplace(vars);
    // The answers describe PR 4, open at head abc, with no commit statuses and one completed check
    // that failed. From these the door is expected to report a settled red verdict.
    gh("api repos/o/r/commits/abc/status", R"({"statuses":[]})");
    gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "[]");
    gh("api repos/o/r/pulls/4", R"({"number":4,"state":"open","head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},
                                    "mergeable":true,"mergeable_state":"clean","html_url":"u","body":"b"})");
    gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=1",
       R"({"total_count":1,"check_runs":[{"name":"test","status":"completed","conclusion":"failure",
           "details_url":"https://github.com/o/r/actions/runs/9/job/1"}]})");
  }
  void gh(std::string words, const std::string& out) { testing::gh_answer(fake, std::move(words), out); }
  // Gives an empty text before the first logged call, so its size can serve as a starting offset.
  std::string calls() const { return fs::exists(fake / "calls.jsonl") ? testing::read_file(fake / "calls.jsonl") : ""; }
};

TEST_F(RealDoor, ASettledRedHeadReadInProcessRestartsTheLadderOneShortOfEscalation) {
  OpenPrRow row{"r1", "ab12", "claude", "n1", 4, repo.string(), 5000, true, false};
  // Both resets apply to this state. Activity at 95000 is later than the nudge at 1 and clears the
  // counters, then the new head abc raises attempts to 2. Ending at 0 would mean the red head was
  // missed; staying at 7 would mean neither ran.
  LadderState escalated;
  escalated.attempts = 7;
  escalated.escalated = true;
  escalated.last_nudge_at = 1;
  auto d = decide_with_read(row, escalated, false, false, 900, 100000, ladder_run);
  ASSERT_TRUE(d.status) << "no status line";
  EXPECT_EQ(d.status->value("verdict", ""), "red") << d.status->dump();
  EXPECT_EQ(d.state.red_head, "abc") << d.status->dump();
  EXPECT_EQ(d.state.attempts, 2u);
  EXPECT_FALSE(d.state.escalated);
  EXPECT_EQ(label(d.rung), "mail");

  // The fifth word is the PR number; one that is no number asks the door for PR 0.
  const auto before = calls();
  auto zero = ladder_run({"jiv", "do", "pr", "status", "4x"}, repo.string());
  // Asking the door for PR 0 directly gives the answer that "4x" must match in text and code.
  auto direct = pr_status::cache::run_door("status-read", Json{{"cwd", repo.string()}, {"pr", 0}});
  EXPECT_EQ(zero.stdout_text, direct.stdout_text);
  EXPECT_EQ(zero.code, direct.code);
  // The search starts at the old length of the log, which leaves out the request for PR 4 made by
  // the decision above.
  EXPECT_EQ(calls().find("pulls/4", before.size()), std::string::npos) << "PR 4 is not asked for";
}

// The id matters only to a retraction, which names the ruling it withdraws.
Json decision(const std::string& subject, const std::string& ts, const std::string& id) {
  return Json{
      {"ts", ts},
      {"type", "operator_decision"},
      {"data", {{"decision_id", id}, {"subject", subject}, {"decision", "wait"}, {"authority_source", "operator"}}}};
}

TEST(LadderHolds, AMergeOrderRulingHoldsUntilItsOtherNodeIsDone) {
  // The journal lies beside the agents home, where the merge-order view looks for it.
  const auto journal = home().path().parent_path() / "decisions.jsonl";
  EXPECT_FALSE(merge_order_hold(home(), "n1")) << "no store rules nothing";
  // The n1 rulings share one stamp, so their order in the file decides between them. The n9 ruling
  // is newer than both but must not count for n1.
  write(journal, decision("merge-order:n1:after:n2", "2027-01-01T00:00:00Z", "d-1").dump() + "\n" +
                     decision("merge-order:n1:after:n3", "2027-01-01T00:00:00Z", "d-2").dump() + "\n" +
                     decision("merge-order:n9:after:n2", "2027-01-02T00:00:00Z", "d-3").dump() + "\n");
  graph_test::seed(
      {*json_text::parse(R"({"id":"n2","status":"ready"})"), *json_text::parse(R"({"id":"n3","status":"done"})")});
  // A fatal failure inside the seeding helper returns only from the helper, so the test has to
  // stop itself.
  if (HasFatalFailure()) return;
  EXPECT_FALSE(merge_order_hold(home(), "n1")) << "equal stamps: the later row (n3, done) counts";
  EXPECT_TRUE(merge_order_hold(home(), "n9")) << "n2 is not done";
  EXPECT_FALSE(merge_order_hold(home(), "n5")) << "no ruling names n5";

  // Each merge_order_hold call builds a new view, so appended records are seen at once. The n7
  // ruling is now the newest for n1 and names a node the graph lacks; the n5 ruling ends right
  // after its prefix.
  std::ofstream(journal, std::ios::app) << decision("merge-order:n1:after:n7", "2027-02-01T00:00:00Z", "d-4").dump()
                                        << "\n"
                                        << decision("merge-order:n5:after:", "2027-02-01T00:00:00Z", "d-5").dump()
                                        << "\n";
  EXPECT_TRUE(merge_order_hold(home(), "n1")) << "an unknown other node holds";
  EXPECT_FALSE(merge_order_hold(home(), "n5")) << "a ruling naming no other node";
  // Withdrawing d-4 makes d-2 the deciding ruling for n1 again, and its other node n3 is done.
  std::ofstream(journal, std::ios::app) << Json{{"ts", "2027-03-01T00:00:00Z"},
                                                {"type", "decision_retracted"},
                                                {"data", {{"target_decision_id", "d-4"}}}}
                                               .dump()
                                        << "\n";
  EXPECT_FALSE(merge_order_hold(home(), "n1")) << "a retracted ruling is not live";

  // A graph that cannot be read holds while a ruling names an other node.
  std::vector<fs::path> dbs;
  // The paths are collected first so that no file is rewritten while the directory walk is
  // running. Matching by prefix also catches files whose names continue after graph.db.
  for (const auto& e : fs::recursive_directory_iterator(testing::tree()))
    if (e.path().filename().string().starts_with("graph.db")) dbs.push_back(e.path());
  // Without this check, a store kept under another name would leave the graph intact and the last
  // expectation would fail for an unclear reason.
  ASSERT_FALSE(dbs.empty());
  for (const auto& db : dbs) write(db, std::string(4096, 'x'));
  // The n1 ruling did not hold just before, as n3 was done, so the damaged graph alone changes the
  // answer.
  EXPECT_TRUE(merge_order_hold(home(), "n1")) << "an unreadable graph holds";
}

TEST(LadderHolds, AnUnreadableDecisionStoreDoesNotHold) {
  const auto journal = home().path().parent_path() / "decisions.jsonl";
  // A directory in the journal's place makes the read fail whatever rights the test runs with.
  fs::create_directories(journal);
  EXPECT_FALSE(merge_order_hold(home(), "n1"));
}

TEST(LadderHolds, AFleetIncidentHoldingLoopsPausesTheSession) {
  OpenPrRow row{"r1", "ab12", "claude", "n1", 4, "/w", 5000, true, false};
  EXPECT_FALSE(loop_pause_hold(home(), row));
  // The record targets one session, so it must hold ab12 and leave cd34 alone.
  write(home().path() / "fleet-stop.d" / "session-ab12.json",
        R"({"version":1,"state":"stopped","generation":1,"changed_at":"","changed_by":"","reason":"","holds":["loops"],"target":"session:ab12"})");
  EXPECT_TRUE(loop_pause_hold(home(), row));
  row.session_id = "cd34";
  EXPECT_FALSE(loop_pause_hold(home(), row)) << "another session's record";
  // This record names no target, so it is the holds list that decides: "spawns" leaves the row
  // clear and "loops" pauses it. The row is still cd34, which the session record does not cover.
  write(home().path() / "fleet-stop.json", R"({"version":1,"state":"stopped","generation":2,"changed_at":"","changed_by":"","reason":"","holds":["spawns"]})");
  EXPECT_FALSE(loop_pause_hold(home(), row)) << "a breaker that does not hold loops";
  write(home().path() / "fleet-stop.json", R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"","holds":["loops"]})");
  EXPECT_TRUE(loop_pause_hold(home(), row));
  write(home().path() / "fleet-stop.json", "not json");
  EXPECT_TRUE(loop_pause_hold(home(), row)) << "an unreadable breaker holds";
}

TEST(LadderPlan, TheDryRunListsEachRowsRungInOrderWithoutWritingState) {
  // No row has a PR, so no status read is due and the recorder must stay empty.
  std::vector<OpenPrRow> rows{{"r1", "ab12", "claude", "n1", std::nullopt, "/w", 5000, true, false},
                              {"r2", "cd34", "codex", "n2", std::nullopt, "/w", 10, true, false},
                              {"r3", "ef56", "codex", "n3", std::nullopt, "/w", 5000, false, false}};
  write(*state_path(home(), "ef56"), R"({"attempts":3})");
  // The pause covers r2, which has been quiet for only 10 s. Its rung must therefore be wait,
  // since the quiet test comes before the hold.
  write(home().path() / "fleet-stop.d" / "session-cd34.json",
        R"({"version":1,"state":"stopped","generation":1,"changed_at":"","changed_by":"","reason":"","holds":["loops"],"target":"session:cd34"})");
  Recorder rec;
  auto plan = plan_with(home(), rows, 900, 100000, rec.runner());
  EXPECT_EQ(plan,
            (std::vector<std::pair<std::string, std::string>>{{"r1", "mail"}, {"r2", "wait"}, {"r3", "escalate"}}));
  EXPECT_TRUE(rec.calls.empty());
  // The r1 session had no state file, and being given a mail rung must not create one.
  EXPECT_FALSE(fs::exists(*state_path(home(), "ab12")));
  EXPECT_EQ(testing::read_file(*state_path(home(), "ef56")), R"({"attempts":3})");
}

// The sweep's dry run hands its own rows: each is judged as the ladder's own row.
TEST(LadderPlan, TheSweepsRowsGetTheLaddersRungs) {
  // These are the rows of the test above in the sweep's own type, so a field copied to the wrong
  // place would show up as a different rung. Without a PR, the default runner is not called.
  std::vector<gc_sweep::OpenPrRow> rows{{"r1", "ab12", "claude", "n1", std::nullopt, "/w", 5000, true, false},
                                        {"r2", "cd34", "codex", "n2", std::nullopt, "/w", 10, true, false},
                                        {"r3", "ef56", "codex", "n3", std::nullopt, "/w", 5000, false, false}};
  write(*state_path(home(), "ef56"), R"({"attempts":3})");
  EXPECT_EQ(sweep_plan(home(), rows, 900, 100000),
            (std::vector<std::pair<std::string, std::string>>{{"r1", "mail"}, {"r2", "wait"}, {"r3", "escalate"}}));
  // With a threshold of 20000 even r3, which has three attempts, waits: an age of 5000 is not
  // quiet enough for the counters to matter.
  EXPECT_EQ(sweep_plan(home(), rows, 20000, 100000),
            (std::vector<std::pair<std::string, std::string>>{{"r1", "wait"}, {"r2", "wait"}, {"r3", "wait"}}))
      << "quiet for less than the threshold";
}

}  // namespace
}  // namespace jiv::pr_nudge

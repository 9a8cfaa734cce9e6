// The blocking half of the backlog drive against the jiv stand-in: member
// dispatch and its receipts, the settling of what was dispatched, the tick row,
// and the bounded, busy-text-retried children they all run.
#include "daemon/active_backlog/drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "loops/runtime/dispatch.h"

namespace jiv::active_backlog::drive {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using ojson = nlohmann::ordered_json;
using loop_runtime::CloseOutcome;
using loop_runtime::TerminationReason;

class DriveTest : public ::testing::Test {
 protected:
  fs::path fake = t::tree() / "fake";
  fs::path repo = t::tree() / "repo";
  t::EnvScope env{{{"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", fake.string()},
                   {"JIV_FAKE_LOG_ENV", "JIV_SPAWN_ORIGIN,JIV_SPAWN_OWNER"}}};

  void SetUp() override { fs::create_directories(repo); }
  // A checkout of its own, so that a case reads only its own journal rows.
  void fresh() {
    // The counter is raised before use, so the first call gives `repo-1` and the plain `repo` made
    // by `SetUp` is not handed out a second time.
    repo = t::tree() / ("repo-" + std::to_string(++checkouts_));
    fs::create_directories(repo);
  }
  int checkouts_ = 0;

  // The member list stays empty here, and cases that need members fill it in. The failure limit is
  // only a config value: the cases build their `CircuitBreaker` separately, with the same limit of
  // 3.
  DrainConfig config(const std::string& scope = "Alpha", std::uint32_t failure_limit = 3) {
    DrainConfig c;
    c.cwd = repo.string();
    c.jiv_program = "jiv";
    c.mission_label = "ep-1";
    c.project = "proj";
    c.scope = scope;
    c.interval_seconds = 300;
    c.failure_limit = failure_limit;
    return c;
  }
  loop_runtime::Journal journal() { return journal_for(repo); }
  void answer(const std::string& name, const std::string& text) { t::write_file(fake / "answers" / name, text); }
  void knob(const std::string& name, const std::string& value) { t::write_file(fake / "knobs" / name, value); }
  void no_knob(const std::string& name) { fs::remove(fake / "knobs" / name); }

  // Matches on the second argument, since the first is the command group:
  // `["backlog","advance",...]` is found under `advance`. Parsing runs without exceptions, so a
  // broken line becomes a discarded value and is skipped. The log order is kept, which lets cases
  // index the result.
  std::vector<ojson> calls(const std::string& verb) {
    std::vector<ojson> out;
    std::istringstream in(t::read_file(fake / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = ojson::parse(line, nullptr, false);
      if (j.is_object() && j["argv"].size() >= 2 && j["argv"][1] == verb) out.push_back(j);
    }
    return out;
  }
  // Returns only each row's `data`, oldest first, so `back()` is the newest row. The JSON type
  // keeps insertion order, so cases comparing a `dump()` also pin the order of the fields.
  std::vector<ojson> rows(const std::string& type) {
    std::vector<ojson> out;
    std::istringstream in(event_store::journal_text(journal().project, {type}));
    for (std::string line; std::getline(in, line);) {
      auto j = ojson::parse(line, nullptr, false);
      if (j.is_object() && j["type"] == type) out.push_back(j["data"]);
    }
    return out;
  }
  // Writes the event a finished session would leave, into the current checkout's journal. A failed
  // `ASSERT` in this helper leaves only the helper; the calling test goes on.
  void terminate(const std::string& session, const std::string& reason, const std::string& message) {
    ojson d = ojson::object();
    d["session_id"] = session;
    d["reason"] = reason;
    d["message"] = message;
    ASSERT_TRUE(events::EventEmitter(journal().project, "hook").emit("termination", d));
  }
  // Seeds a claim held by `holder` on the node. The `node:` prefix is added here, so callers pass
  // the bare node id.
  void claim(const std::string& node, const std::string& holder) {
    auto dir = claims_root::claims_dir("node:" + node, std::nullopt);
    ASSERT_TRUE(dir) << dir.error();
    ASSERT_TRUE(claims::testing::seed(*dir, {claims::testing::ttl_claim("node:" + node, holder)}));
  }
};

// ---- the children's program and the busy-text retry

TEST_F(DriveTest, JivBinPicksTheProgramWhenSetAndNotEmpty) {
  // A non-empty `JIV_BIN` wins over any configured name, even a path. An empty value behaves like
  // an unset one, so `/usr/bin/other` comes back unchanged in both of the last rows.
  struct Case {
    std::optional<std::string> bin;
    std::string name, want;
  } cases[] = {
      {std::string("/opt/x/jiv"), "/usr/bin/other", "/opt/x/jiv"},
      {std::string("/opt/x/jiv"), "jiv", "/opt/x/jiv"},
      {std::string(""), "/usr/bin/other", "/usr/bin/other"},
      {std::nullopt, "/usr/bin/other", "/usr/bin/other"},
  };
  for (const auto& c : cases) {
    t::EnvScope scope("JIV_BIN", c.bin);
    EXPECT_EQ(loop_dispatch::jiv_cmd(c.name).program, c.want) << c.name;
  }
  // Empty or unset, "jiv" is the located umbrella program: beside this test, or the bare name.
  t::EnvScope scope("JIV_BIN", std::string(""));
  // The result depends on where the test binary lies, so both outcomes are accepted: a located
  // path ending in `jiv`, or the bare name.
  const std::string located = loop_dispatch::jiv_cmd("jiv").program;
  EXPECT_TRUE(located == "jiv" || fs::path(located).filename() == "jiv") << located;
}

TEST_F(DriveTest, AProgramHeldOpenForWritingStartsOnceItIsClosed) {
  const fs::path copy = t::tree() / "bin" / "jiv";
  fs::create_directories(copy.parent_path());
  fs::copy_file(t::fake_bin("jiv"), copy);
  fs::permissions(copy, fs::perms::owner_all);
  t::EnvScope scope("JIV_BIN", copy.string());
  // Linux refuses to execute a file that some descriptor has open for writing and reports ETXTBSY.
  // Keeping `fd` open over the whole first run makes every retry meet the same error, so the run
  // has to give up and return it.
  int fd = ::open(copy.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto busy = run_jiv(config(), {"backlog", "undispatched", "--json"}, 10);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().os_error, ETXTBSY);
  EXPECT_TRUE(calls("undispatched").empty());  // no start ever got through
  ::close(fd);
  auto ran = run_jiv(config(), {"backlog", "undispatched", "--json"}, 10);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_TRUE(ran->success());
  // One logged call proves that the retries before the close started nothing: only the run after
  // `close` reached the program.
  EXPECT_EQ(calls("undispatched").size(), 1u);
}

TEST_F(DriveTest, AFailingChildIsNeverRunAgain) {
  // The child starts and then exits with 2. The retry covers a program that could not start
  // because it was busy, not one that ran and failed, so a single call is expected.
  knob("FAKE_JIV_UNDISPATCHED_EXIT", "2");
  auto count = undispatched_count(config());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "exit Some(2)");
  EXPECT_EQ(calls("undispatched").size(), 1u);
}

// ---- spawn provenance

TEST_F(DriveTest, TheProvenanceNamesTheRoleOrTheMission) {
  // A scope makes the owner a role, even with an empty project; without one the owner is the
  // mission. An empty `origin` cell means the value is not compared in that row, because the first
  // row already pins it in full.
  struct Case {
    std::string project, scope, origin, owner;
  } cases[] = {
      {"proj", "Alpha", R"({"kind":"non_session","source":{"kind":"daemon","exe":"jiv-agents-daemon","arm":"active-backlog","cause":"ab"}})",
       R"({"kind":"role","project":"proj","scope":"Alpha"})"},
      {"proj", "", "", R"({"kind":"mission","project":"proj","mission":"ep-1"})"},
      {"", "Alpha", "", R"({"kind":"role","project":"","scope":"Alpha"})"},
  };
  for (const auto& c : cases) {
    auto cfg = config(c.scope);
    cfg.project = c.project;
    auto pairs = spawn_provenance_env(cfg, "active-backlog");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "JIV_SPAWN_ORIGIN");
    if (!c.origin.empty()) {
      EXPECT_EQ(pairs[0].second, c.origin);
    }
    EXPECT_EQ(pairs[1].first, "JIV_SPAWN_OWNER");
    EXPECT_EQ(pairs[1].second, c.owner);
  }
  // With neither project nor scope there is nobody to name, so no variables are returned at all,
  // rather than two with empty values.
  auto none = config("");
  none.project = "";
  EXPECT_TRUE(spawn_provenance_env(none, "active-backlog").empty());
}

TEST_F(DriveTest, TheAdvanceChildCarriesTheProvenanceAndTheMemberArguments) {
  auto cfg = config();
  cfg.members = {{"ep-1", true}};
  auto j = journal();
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  // The member's flag picks the command form: true gives `--epic` with the id and
  // `--continuation`, false gives `--loose` with `--project`. Nothing is dispatched by the default
  // answer, so `pending` only satisfies the signature.
  std::vector<PendingDispatch> pending;
  (void)dispatch_member(cfg, b, {"ep-1", true}, pending, j);
  (void)dispatch_member(cfg, b, {"proj", false}, pending, j);
  auto got = calls("advance");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["argv"].dump(), R"(["backlog","advance","--epic","ep-1","--continuation","--source","ab","--json"])");
  EXPECT_EQ(got[1]["argv"].dump(), R"(["backlog","advance","--loose","--project","proj","--source","ab","--json"])");
  EXPECT_EQ(got[0]["env"]["JIV_SPAWN_OWNER"], R"({"kind":"role","project":"proj","scope":"Alpha"})");
  EXPECT_EQ(fs::path(got[0]["cwd"].get<std::string>()), repo);
}

// ---- receipts

TEST_F(DriveTest, ReceiptsReadAsObjectOrArray) {
  // A null decision reads as an empty string, a null error is accepted, and the unknown key
  // `extra` is ignored, so a receipt with additional fields still parses.
  auto obj = parse_receipt(
      R"({"deactivated":false,"all_done":true,"children":[{"node_id":"n1","decision":null,"substrate":"headless"}],"error":null,"held":true,"requests":4,"extra":1})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_TRUE(obj->all_done);
  EXPECT_TRUE(obj->held);
  EXPECT_EQ(obj->requests, 4u);
  ASSERT_EQ(obj->children.size(), 1u);
  EXPECT_EQ(obj->children[0].decision, "");
  EXPECT_EQ(obj->children[0].substrate, "headless");
  // The array form is read by position: deactivated, all_done, children, error. This one stops
  // after the fourth value, so `requests` falls back to 0.
  auto arr = parse_receipt(R"([true,false,[],"boom"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_TRUE(arr->deactivated);
  EXPECT_EQ(arr->error, "boom");
  EXPECT_EQ(arr->requests, 0u);
  // A value of the wrong type rejects the whole receipt instead of falling back to a default. The
  // list covers text that is not JSON, a bare number, a string for a flag, a child that is not an
  // object and a negative count.
  for (const char* bad : {"nope", "3", R"({"held":"yes"})", R"({"children":[1]})", R"({"requests":-1})"})
    EXPECT_FALSE(parse_receipt(bad)) << bad;
}

TEST_F(DriveTest, AdvanceRunFailuresEachWriteTheirSkipRow) {
  struct Case {
    std::string knob, value, reason, detail;
    std::optional<std::string> advance_error;
  } cases[] = {
      {"FAKE_JIV_ADVANCE_EXIT", "1", "advance-epic-failed", "", std::nullopt},
      {"FAKE_JIV_ADVANCE_HANG", "1", "advance-timeout", "killed after 1s wall clock", std::nullopt},
      {"FAKE_JIV_ADVANCE_GARBAGE", "not a receipt", "advance-epic-unparseable", "", std::string("receipt-unparseable")},
  };
  // The cases share one checkout, so the skip rows pile up: 1, 2, then 3. Comparing the size with
  // `++n` proves that each failure wrote exactly one row, and `back()` is then that row.
  std::size_t n = 0;
  for (const auto& c : cases) {
    knob(c.knob, c.value);
    auto cfg = config();
    // Bounds the hanging child at one second, which is also where the `1s` in the expected timeout
    // detail comes from.
    cfg.advance_timeout_seconds = 1;
    CircuitBreaker b = CircuitBreaker::with_limit(3);
    std::vector<PendingDispatch> pending;
    auto [finished, facts] = dispatch_member(cfg, b, {"ep-1", true}, pending, journal());
    // Cleared as soon as the run is over, so that the next row meets only its own failure.
    no_knob(c.knob);
    EXPECT_FALSE(finished);
    // Only the unreadable receipt sets `advance_error`. A failed exit and a timeout are told
    // through the skip row alone.
    EXPECT_EQ(facts.advance_error, c.advance_error) << c.reason;
    EXPECT_EQ(facts.children, 0u);
    auto skips = rows("active_backlog_skip");
    ASSERT_EQ(skips.size(), ++n) << c.reason;
    EXPECT_EQ(skips.back()["reason"], c.reason);
    EXPECT_EQ(skips.back()["mission"], "ep-1");
    // For an unreadable receipt the detail holds the parser's own message, so the case asks only
    // that there is one.
    if (c.reason != "advance-epic-unparseable") {
      EXPECT_EQ(skips.back()["detail"], c.detail);
    } else {
      EXPECT_FALSE(skips.back()["detail"].get<std::string>().empty());
    }
  }
  // A program that cannot start is an I/O failure of the same reason.
  t::EnvScope scope("JIV_BIN", (t::tree() / "missing-jiv").string());
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  std::vector<PendingDispatch> pending;
  (void)dispatch_member(config(), b, {"ep-1", true}, pending, journal());
  EXPECT_EQ(rows("active_backlog_skip").back()["reason"], "advance-epic-failed");
}

TEST_F(DriveTest, TheSkipReasonIsSharedOrMixed) {
  // One reason shared by every child is passed on. Differing reasons give `skipped-mixed`, and so
  // do two blank ones, although they are equal. With no children there is no reason to report.
  struct Case {
    std::vector<std::string> reasons;
    std::optional<std::string> want;
  } cases[] = {
      {{"claimed", "claimed", "claimed"}, std::string("claimed")},
      {{"claimed", "held", "claimed"}, std::string("skipped-mixed")},
      {{"", ""}, std::string("skipped-mixed")},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ojson children = ojson::array();
    for (const auto& r : c.reasons) children.push_back({{"node_id", "ab-1"}, {"decision", "skipped"}, {"reason", r}});
    answer("advance", ojson{{"children", children}}.dump());
    CircuitBreaker b = CircuitBreaker::with_limit(3);
    std::vector<PendingDispatch> pending;
    auto [finished, facts] = dispatch_member(config(), b, {"ep-1", true}, pending, journal());
    EXPECT_EQ(facts.skip_reason, c.want);
    // Counts receipt entries, not distinct nodes: the three children of the first row all carry
    // the id `ab-1` and still count as 3.
    EXPECT_EQ(facts.children, c.reasons.size());
  }
}

TEST_F(DriveTest, ChildrenAreQueuedCheckedOrCountedByTheirDecision) {
  // Each entry takes a different path. A dispatched child with no substrate or with `pane` is
  // queued, and a headless one is checked at once in the graph state. The second `ab-f001` is a
  // repeat, `ab-f002` is already pending, and the id starting with dashes could be read as an
  // option by a child program.
  answer("advance", R"({"children":[
    {"node_id":"ab-f001","decision":"dispatched"},
    {"node_id":"ab-f002","decision":"dispatched","substrate":"pane"},
    {"node_id":"ab-f001","decision":"dispatched"},
    {"node_id":"ab-d001","decision":"dispatched","substrate":"headless"},
    {"node_id":"ab-d002","decision":"dispatched","substrate":"headless"},
    {"node_id":"ab-0bad","decision":"failed","reason":"gate"},
    {"node_id":"--output=x","decision":"dispatched"},
    {"node_id":"ab-5c00","decision":"skipped"}]})");
  answer("node-ab-d001", R"({"id":"ab-d001","completed_at":"2026-01-01T00:00:00Z"})");
  // Fields holding only blanks count as missing, so this node shows no completion and no PR
  // reference, and its child is settled as not closed.
  answer("node-ab-d002", R"({"id":"ab-d002","completed_at":"  ","pr_url":" "})");
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  // Starting at 2 shows that a success removes the node's count altogether; a count merely left
  // alone would still be there below.
  b.failures["ab-d001"] = 2;
  std::vector<PendingDispatch> pending{{"ab-f002", std::nullopt, 1, 0}};
  auto [finished, facts] = dispatch_member(config(), b, {"proj", false}, pending, journal());
  EXPECT_FALSE(finished);
  // Counts the headless children that were checked, whatever came of it: one success and one
  // `not-closed` make 2.
  EXPECT_EQ(facts.sync_resolved, 2u);
  // The one entry from before plus `ab-f001`. Neither the repeat nor the node already pending is
  // added again.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].node_id, "ab-f001");
  auto dispatched = rows("active_backlog_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  // One row covers the whole member and lists only what was newly queued. Its mission is the
  // config's label `ep-1`, not the member id `proj`.
  EXPECT_EQ(dispatched[0].dump(), R"({"mission":"ep-1","dispatched":["ab-f001"],"fire_and_forget":true})");
  auto sync = rows("active_backlog_sync_resolved");
  ASSERT_EQ(sync.size(), 2u);
  EXPECT_EQ(sync[0].dump(), R"({"node_id":"ab-d001","resolution":"success"})");
  EXPECT_EQ(sync[1].dump(), R"({"node_id":"ab-d002","resolution":"not-closed"})");
  // Checked with `count` because `operator[]` would insert a zero entry for a missing key and hide
  // whether it had been removed.
  EXPECT_EQ(b.failures.count("ab-d001"), 0u);
  EXPECT_EQ(b.failures["ab-d002"], 1u);
  EXPECT_EQ(b.failures["ab-0bad"], 1u);
  auto skips = rows("active_backlog_skip");
  ASSERT_EQ(skips.size(), 3u);
  EXPECT_EQ(skips[0]["close"], "synchronous child finished with no completion, defer or PR ref in graph state");
  EXPECT_EQ(skips[1]["close"], "advance reported the spawn failed: gate");
  EXPECT_EQ(skips[2]["reason"], "ill-formed-node-id");
  EXPECT_EQ(skips[2]["detail"], "--output=x");
  // The ill-formed id never reached a child.
  for (const auto& c : calls("get")) EXPECT_NE(c["argv"][2], "--output=x");
}

TEST_F(DriveTest, AFinishedEpicIsNotWalkedButALooseMemberIs) {
  // Both members get this same receipt. The epic returns as finished before its children are
  // looked at, so the failed child is not counted; the loose member ignores `all_done` for that
  // purpose, walks the child and reports itself unfinished.
  answer("advance", R"({"all_done":true,"children":[{"node_id":"ab-0001","decision":"failed"}]})");
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  std::vector<PendingDispatch> pending;
  EXPECT_TRUE(dispatch_member(config(), b, {"ep-1", true}, pending, journal()).first);
  EXPECT_TRUE(b.failures.empty());
  EXPECT_FALSE(dispatch_member(config(), b, {"proj", false}, pending, journal()).first);
  EXPECT_EQ(b.failures["ab-0001"], 1u);
  EXPECT_EQ(rows("active_backlog_skip").back()["close"], "advance reported the spawn failed");
}

TEST_F(DriveTest, OnlyAFleetStopHoldingSpawnsSkipsTheMember) {
  const fs::path stop = t::tree() / "home" / ".jiv" / "agents" / "fleet-stop.json";
  // The state is stopped, but the stop holds only merges. Advancing spawns workers, so this member
  // goes ahead.
  t::write_file(stop, R"({"version":1,"state":"stopped","generation":7,"changed_at":"","changed_by":"","reason":"r","holds":["merges"]})");
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  std::vector<PendingDispatch> pending;
  auto other = dispatch_member(config(), b, {"ep-1", true}, pending, journal()).second;
  EXPECT_FALSE(other.stop_reason);
  EXPECT_EQ(calls("advance").size(), 1u);

  t::write_file(stop, R"({"version":1,"state":"stopped","generation":7,"changed_at":"","changed_by":"","reason":"r","holds":["spawns"]})");
  auto held = dispatch_member(config(), b, {"ep-1", true}, pending, journal()).second;
  EXPECT_EQ(held.stop_reason, "fleet_stop");
  EXPECT_EQ(held.stop_detail, "generation 7");
  // A stop file that cannot be parsed is treated as a stop, since it might be holding spawns. The
  // row then has a null generation, because none could be read.
  t::write_file(stop, "{not json");
  auto unreadable = dispatch_member(config(), b, {"ep-1", true}, pending, journal()).second;
  EXPECT_EQ(unreadable.stop_reason, "fleet_stop_unavailable");
  // Still the single call from the first pass: the held pass and the unreadable one both returned
  // before starting a child.
  EXPECT_EQ(calls("advance").size(), 1u);
  auto skips = rows("active_backlog_skip");
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[0].dump(), R"({"reason":"fleet_stop","mission":"ep-1","generation":7,"detail":"generation 7"})");
  EXPECT_TRUE(skips[1]["generation"].is_null());
}

// ---- settling

TEST_F(DriveTest, TerminationsSettleByTheirReason) {
  // A `dispatched` row does not mean the node was closed: only a green session with a PR reference
  // runs the close verb, while the batched and awaiting reasons just set a flag. The same green
  // reason without a reference counts as a failure. That row needs the `R"x(` delimiter because
  // its text contains `)"`, which would end a plain raw string.
  struct Case {
    std::string reason;
    bool pr_ref;
    std::string want;  // the row type and its data
    bool closes;
  } cases[] = {
      {"DonePRGreen", true, R"(dispatched {"node_id":"ab-1","termination":"DonePRGreen"})", true},
      {"DonePRGreen", false,
       R"x(skip {"reason":"node-not-closed","mission":"ep-1","node_id":"ab-1","close":"DonePRGreen terminal with no PR ref on the node (zero-artifact dispatch)","consecutive_failures":1})x",
       false},
      {"DoneBatched", false, R"(dispatched {"node_id":"ab-1","termination":"DoneBatched","batched":true})", false},
      {"DoneAwaitingReview", false,
       R"(dispatched {"node_id":"ab-1","termination":"DoneAwaitingReview","awaiting_merge":true})", false},
      {"DoneUnreviewed", false, R"(dispatched {"node_id":"ab-1","termination":"DoneUnreviewed","awaiting_review":true})",
       false},
      {"NoWork", false,
       R"(skip {"reason":"node-not-closed","mission":"ep-1","node_id":"ab-1","close":"session terminated: NoWork","consecutive_failures":1})",
       false},
  };
  for (const auto& c : cases) {
    // Drops the logged calls along with the old answers, so that the count of `done` calls below
    // belongs to this row alone. The answer has to be written afterwards.
    fs::remove_all(fake);
    fresh();
    answer("node-ab-1", c.pr_ref ? R"({"pr_number":12})" : R"({"pr_number":null})");
    CircuitBreaker b = CircuitBreaker::with_limit(3);
    resolve_dispatch(config(), b, journal(), "ab-1",
                     loop_runtime::Evidence{"ok", *loop_runtime::parse_reason(c.reason)});
    // The text up to the first space chooses which row type to read, and everything after it is
    // compared with the row's data.
    const bool dispatched = c.want.rfind("dispatched ", 0) == 0;
    auto got = rows(dispatched ? "active_backlog_dispatched" : "active_backlog_skip");
    ASSERT_EQ(got.size(), 1u) << c.reason;
    EXPECT_EQ(got[0].dump(), c.want.substr(c.want.find(' ') + 1)) << c.reason;
    EXPECT_EQ(calls("done").size(), c.closes ? 1u : 0u) << c.reason;
  }
}

TEST_F(DriveTest, TheCloseVerbsExitCodesDecideTheOutcome) {
  // Exit codes 4 and 5 mean the close waits on a merge and are not failures. Any other non-zero
  // code is one: its trimmed stderr becomes the reason, as in `refused: gate`, and a silent child
  // gets a message built from its exit status.
  struct Case {
    std::optional<std::string> exit, err;
    std::string type, field, want;
  } cases[] = {
      {std::nullopt, std::nullopt, "active_backlog_dispatched", "termination", "DoneAdvisory"},
      {std::string("4"), std::nullopt, "active_backlog_dispatched", "close", "awaiting-merge"},
      {std::string("5"), std::nullopt, "active_backlog_dispatched", "close", "awaiting-merge"},
      {std::string("2"), std::nullopt, "active_backlog_skip", "close", "jiv backlog done N7 failed (exit exit status: 2)"},
      {std::string("3"), std::string("  refused: gate\n"), "active_backlog_skip", "close", "refused: gate"},
  };
  for (const auto& c : cases) {
    fresh();
    // Knobs outlive `fresh()`, so both are removed before the row sets its own. Removing a file
    // that does not exist is no error.
    no_knob("FAKE_JIV_DONE_EXIT");
    no_knob("FAKE_JIV_DONE_STDERR");
    if (c.exit) knob("FAKE_JIV_DONE_EXIT", *c.exit);
    if (c.err) knob("FAKE_JIV_DONE_STDERR", *c.err);
    answer("node-N7", R"({"pr_url":"https://x/pull/1"})");
    CircuitBreaker b = CircuitBreaker::with_limit(3);
    resolve_dispatch(config(), b, journal(), "N7", loop_runtime::Evidence{"m", TerminationReason::DoneAdvisory});
    auto got = rows(c.type);
    ASSERT_EQ(got.size(), 1u) << c.want;
    EXPECT_EQ(got[0][c.field], c.want);
    // Only a refused close counts towards parking the node; success and awaiting a merge leave the
    // breaker without an entry.
    EXPECT_EQ(b.failures.count("N7"), c.type == "active_backlog_skip" ? 1u : 0u);
  }
}

TEST_F(DriveTest, ANodeWithoutAPrReferenceIsClosedWithANote) {
  // A null number, a blank URL and an empty list each fail to count as a PR reference, so the
  // close has to carry a note instead.
  answer("node-ab-1", R"({"pr_number":null,"pr_url":"  ","additional_prs":[]})");
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  resolve_dispatch(config(), b, journal(), "ab-1",
                   loop_runtime::Evidence{"  wrote the advice  \nmore", TerminationReason::DoneAdvisory});
  // Only the first line of the message is used. It is blank here, so the note ends after the
  // reason, without a colon, and `second` is not picked up.
  resolve_dispatch(config(), b, journal(), "ab-1", loop_runtime::Evidence{" \nsecond", TerminationReason::DoneDelivery});
  auto done = calls("done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["argv"].dump(),
            R"(["backlog","done","ab-1","--note","closed by the backlog drain on DoneAdvisory: wrote the advice"])");
  EXPECT_EQ(done[1]["argv"][4], "closed by the backlog drain on DoneDelivery");
  // A note past 200 bytes ends at the last whole character at or before byte 200.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // é, two bytes each
  const std::string cut = close_note(TerminationReason::DoneAdvisory, wide);
  // The prefix has an odd length, so byte 200 falls inside a character: 45 + 2 × 77 = 199, and one
  // more é would end at 201.
  EXPECT_EQ(cut.size(), 199u);  // 45 bytes of prefix, then 77 whole é
  EXPECT_EQ(cut.substr(0, 45), "closed by the backlog drain on DoneAdvisory: ");
}

TEST_F(DriveTest, AThirdFailureParksAndDefersTheNodeThenCountsAfresh) {
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  // Longer than the message part allowed in the parked detail, so the case also shows the cut at
  // 120 characters.
  const std::string text(500, 'z');
  const UnitOutcome unit{CloseOutcome{CloseOutcome::Kind::Parked, text}, "ab-1", text, TerminationReason::NoProgress};
  // The counts run 1, 2, 3. The first two write skip rows; the third reaches the limit and writes
  // a parked row in place of a skip row, then clears the count.
  for (int i = 0; i < 3; ++i) map_outcome(config(), b, journal(), unit);
  // A failure of another kind on the same node. It shows up as count 1, which makes three skip
  // rows in all.
  const UnitOutcome later{CloseOutcome{CloseOutcome::Kind::Refused, "refused"}, "ab-1", "m", TerminationReason::NoWork};
  map_outcome(config(), b, journal(), later);
  auto skips = rows("active_backlog_skip");
  ASSERT_EQ(skips.size(), 3u);
  EXPECT_EQ(skips[0]["consecutive_failures"], 1);
  EXPECT_EQ(skips[1]["consecutive_failures"], 2);
  EXPECT_EQ(skips[2]["consecutive_failures"], 1);  // counted afresh after the park
  auto parked = rows("active_backlog_parked");
  ASSERT_EQ(parked.size(), 1u);
  const std::string detail = "auto-failure: 3 consecutive failed drains (last: " + std::string(120, 'z') + ")";
  EXPECT_EQ(parked[0].dump(), ojson({{"node_id", "ab-1"}, {"consecutive_failures", 3}, {"detail", detail},
                                     {"deferred", true}}).dump());
  auto defer = calls("defer");
  ASSERT_EQ(defer.size(), 1u);
  // The deferral is given the very text stored in the parked row, so the node and the journal tell
  // the same story.
  EXPECT_EQ(defer[0]["argv"].dump(), ojson({"backlog", "defer", "ab-1", "--reason", detail}).dump());
  // A deferral that fails is printed and recorded, and the count still resets.
  knob("FAKE_JIV_DEFER_EXIT", "1");
  map_outcome(config(), b, journal(), unit);
  // The count stood at 1 after `later`, so these two calls bring it to 2 and 3, and the second one
  // parks the node again.
  map_outcome(config(), b, journal(), unit);
  EXPECT_EQ(rows("active_backlog_parked").back()["deferred"], false);
  EXPECT_EQ(b.failures.count("ab-1"), 0u);
}

TEST_F(DriveTest, HungChildrenAreReleasedAtTheirBoundsAsFailures) {
  auto cfg = config();
  // Short bounds keep the case quick: each hanging child is killed after a second instead of
  // holding up the drive.
  cfg.read_timeout_seconds = 1;
  cfg.done_timeout_seconds = 1;
  // A node read that never answers still counts as carrying a PR reference: no note.
  knob("FAKE_JIV_GET_HANG", "1");
  knob("FAKE_JIV_DONE_HANG", "1");
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  resolve_dispatch(cfg, b, journal(), "ab-0001", loop_runtime::Evidence{"m", TerminationReason::DoneAdvisory});
  auto done = calls("done");
  ASSERT_EQ(done.size(), 1u);
  // Three arguments are the group, the verb and the node id, so no `--note` was passed. An unknown
  // PR state is not taken as proof that there is no PR.
  EXPECT_EQ(done[0]["argv"].size(), 3u);
  auto skips = rows("active_backlog_skip");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0]["close"], "jiv backlog done ab-0001 failed (exit signal: 9 (SIGKILL))");
  // A synchronous child whose read hangs is taken as done.
  EXPECT_TRUE(sync_child_completed(cfg, "ab-0001"));
}

// ---- the tick

TEST_F(DriveTest, TheTickRowSaysWhatThePassDidOrWhy) {
  // The fourth and last rows share a receipt and differ only in what was pending: with two
  // dispatches still out the reason is `in_flight`, which outranks the children's own `claimed`.
  // Retiring needs every member finished, and a loose member does not finish. In this table the
  // stranded count appears only on the `no_work` row.
  struct Case {
    std::string advance;  // receipt of every member
    std::vector<DrainMember> members;
    std::size_t pending_before;
    std::optional<std::string> skip;
    std::string detail_tail;
    MissionDispatch result;
  } cases[] = {
      {R"({"all_done":true})", {{"ep-1", true}, {"ep-2", true}}, 0, std::string("mission_retired"),
       " ready=0 closed=0 dispatched=0 sync=0 pending=0", MissionDispatch::Retired},
      {R"({"all_done":true})", {{"proj", false}}, 0, std::string("no_work"),
       " ready=0 closed=0 dispatched=0 sync=0 pending=0 stranded=2", MissionDispatch::Continue},
      {R"({"children":[{"node_id":"ab-0001","decision":"dispatched"}]})", {}, 0, std::nullopt,
       " ready=1 closed=0 dispatched=1 sync=0 pending=1", MissionDispatch::Continue},
      {R"({"children":[{"node_id":"ab-0001","decision":"skipped","reason":"claimed"}]})", {}, 2,
       std::string("in_flight"), " ready=1 closed=0 dispatched=0 sync=0 pending=2", MissionDispatch::Continue},
      {R"({"error":"gate closed"})", {}, 0, std::string("gate:gate closed"),
       " ready=0 closed=0 dispatched=0 sync=0 pending=0", MissionDispatch::Continue},
      {R"({"children":[{"node_id":"ab-0001","decision":"skipped","reason":"claimed"}]})", {}, 0,
       std::string("claimed"), " ready=1 closed=0 dispatched=0 sync=0 pending=0", MissionDispatch::Continue},
  };
  // Two rows on the board give the `stranded=2` expected in the second case.
  answer("undispatched", R"({"status":"ok","rows":[{},{}]})");
  // The entries `ab-p0` and `ab-p1` need live claims, or they would start counting as lost
  // workers. Claims are not kept in the checkout, so they hold for every row although `fresh()`
  // runs in between.
  claim("ab-p0", "worker");
  claim("ab-p1", "worker");
  for (const auto& c : cases) {
    fresh();
    answer("advance", c.advance);
    // An empty scope makes the detail start with `mission=ep-1`; with a scope it names the
    // territory instead.
    auto cfg = config("");
    cfg.members = c.members;
    CircuitBreaker b = CircuitBreaker::with_limit(3);
    std::vector<PendingDispatch> pending;
    for (std::size_t i = 0; i < c.pending_before; ++i)
      pending.push_back({"ab-p" + std::to_string(i), std::nullopt, 0, 0});
    EXPECT_EQ(mission_drain_tick(cfg, b, pending, journal()), c.result) << c.advance;
    auto got = rows("control_plane_tick");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["arm"], "active_backlog");
    EXPECT_EQ(got[0]["interval_s"], 300);
    EXPECT_EQ(got[0]["skip_reason"], c.skip ? ojson(*c.skip) : ojson(nullptr)) << c.advance;
    EXPECT_EQ(got[0]["detail"], "mission=ep-1" + c.detail_tail) << c.advance;
  }
}

TEST_F(DriveTest, TheDetailNamesTheTerritoryAndTheStrandedCount) {
  answer("advance", "{}");
  auto cfg = config("Alpha");
  cfg.leadless = true;
  cfg.position = std::make_pair(3, 5);
  // The stranded count is a number only when the child succeeds, the status is `ok` and every row
  // is an object. Anything else reads `unknown`, so that a failed lookup is not mistaken for an
  // empty board.
  struct Case {
    std::optional<std::string> undispatched_exit;
    std::string answer, tail;
  } cases[] = {
      {std::nullopt, R"({"status":"ok","rows":[{}]})", " stranded=1"},
      {std::string("2"), "", " stranded=unknown"},
      {std::nullopt, R"({"status":"degraded","rows":[]})", " stranded=unknown"},
      {std::nullopt, R"({"status":"ok","rows":[1]})", " stranded=unknown"},
  };
  for (const auto& c : cases) {
    fresh();
    no_knob("FAKE_JIV_UNDISPATCHED_EXIT");
    if (c.undispatched_exit) knob("FAKE_JIV_UNDISPATCHED_EXIT", *c.undispatched_exit);
    answer("undispatched", c.answer);
    CircuitBreaker b = CircuitBreaker::with_limit(3);
    std::vector<PendingDispatch> pending;
    ::testing::internal::CaptureStderr();
    (void)mission_drain_tick(cfg, b, pending, journal());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows("control_plane_tick").at(0)["detail"],
              "territory=Alpha leadless (3 of 5 draining) ready=0 closed=0 dispatched=0 sync=0 pending=0" + c.tail);
    // Compares two truth values: the warning must be printed when the count is unknown and must be
    // absent when it is known.
    EXPECT_EQ(err.find("active-backlog: board-wide stranded count unavailable: ") != std::string::npos,
              c.tail == " stranded=unknown")
        << err;
    if (c.undispatched_exit) {
      EXPECT_NE(err.find("unavailable: exit Some(2)"), std::string::npos) << err;
    }
  }
}

TEST_F(DriveTest, APendingDispatchIsSettledThroughItsClaimAndTermination) {
  // The session is learned from the node claim's holder; its termination is in
  // the space journal the stop hook writes.
  claim("ab-1", "target-session:sess-1");
  answer("node-ab-1", R"({"pr_number":null})");
  terminate("sess-1", "DonePRGreen", "green");
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  PendingDispatch entry{"ab-1", std::nullopt, 0, 0};
  // A green session without the PR reference on the node waits three passes.
  for (int i = 1; i <= 3; ++i) {
    // True means the entry is still open and has to be kept for the next pass. The session id
    // learned from the claim is stored on the entry, and each pass without a PR reference raises
    // `pr_misses` by one.
    EXPECT_TRUE(reconcile_pending(config(), b, journal(), entry)) << i;
    EXPECT_EQ(entry.session_id, "sess-1");
    EXPECT_EQ(entry.pr_misses, static_cast<std::uint32_t>(i));
  }
  answer("node-ab-1", R"({"pr_number":31})");
  // False means the entry is settled. The reference has appeared, so the node is closed now, and
  // the single `done` call below shows that the waiting passes did not try to.
  EXPECT_FALSE(reconcile_pending(config(), b, journal(), entry));
  auto closed = rows("active_backlog_dispatched");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].dump(), R"({"node_id":"ab-1","termination":"DonePRGreen"})");
  EXPECT_EQ(calls("done").size(), 1u);
}

TEST_F(DriveTest, ADispatchWithoutClaimOrSessionIsACrashOnItsThirdPass) {
  CircuitBreaker b = CircuitBreaker::with_limit(3);
  PendingDispatch entry{"ab-2", std::nullopt, 0, 0};
  // With no claim and no session nothing says the worker is alive. Two passes are allowed for a
  // claim to turn up, and the third settles the entry as a failure.
  EXPECT_TRUE(reconcile_pending(config(), b, journal(), entry));
  EXPECT_TRUE(reconcile_pending(config(), b, journal(), entry));
  EXPECT_FALSE(reconcile_pending(config(), b, journal(), entry));
  auto skips = rows("active_backlog_skip");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0]["close"], "worker exited with no termination event (fire-and-forget crash floor)");
  // A live claim without a session keeps the entry however many passes it takes.
  claim("ab-3", "worker");
  // Starts at five passes, already beyond the three that settled `ab-2`, so only the live claim
  // can be what keeps it.
  PendingDispatch live{"ab-3", std::nullopt, 5, 0};
  EXPECT_TRUE(reconcile_pending(config(), b, journal(), live));
}

TEST_F(DriveTest, WithoutHomeTheJournalHasNoMirror) {
  auto with_home = journal_for(repo);
  EXPECT_EQ(with_home.global, t::tree() / "home" / ".jiv" / "events.jsonl");
  EXPECT_TRUE(with_home.mirrored());
  t::EnvScope scope("HOME", std::nullopt);
  auto without = journal_for(repo);
  EXPECT_FALSE(without.mirrored());
  // Without a home directory the global path falls back to the project's own journal, and
  // `mirrored()` being false tells callers there is no second file.
  EXPECT_EQ(without.global, without.project);
}

}  // namespace
}  // namespace jiv::active_backlog::drive

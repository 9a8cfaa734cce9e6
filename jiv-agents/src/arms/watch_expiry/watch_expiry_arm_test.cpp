/*
 * Checks the watch-expiry wake at three depths: the due rule decided over a list of rows, the
 * wording of the wake text, and whole passes over a journal on disk. A pass test builds a Home,
 * adds registrations, calls write, and only then calls run_pass with a Deps whose clock, pid
 * probe, claim map or command runner it may replace. Recorder keeps the commands a pass would have
 * run, and receipts reads back which wakes were journaled. Several tests repeat the pass on the
 * same home, because what the first pass stored decides whether a watch is woken again.
 */
#include "arms/watch_expiry/watch_expiry_arm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::watch_expiry::arm {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using Kind = claims::PidProbe::Kind;

constexpr std::int64_t kNow = 1'800'000'000'000;

// The session goes into both the field and the data object. Without an explicit id the event id is
// built from time and index, so rows that differ in either get different ids.
Evidence ev(std::string type, std::string session, std::int64_t t, std::uint64_t i, Json data = Json::object(),
            std::string id = "") {
  Evidence e;
  e.type = std::move(type);
  e.session_id = session;
  e.time_ms = t;
  e.index = i;
  e.data = std::move(data);
  e.data["session_id"] = session;
  e.event_id = id.empty() ? fmt::format("sha256:{}-{}", t, i) : id;
  return e;
}

// The row must carry a session id, since the optional is dereferenced. The build pid and start are
// not copied, so should_wake can get them only from the rows, which must include the registration.
Watch watch_of(const Evidence& reg) {
  Watch w;
  w.event_id = reg.event_id;
  w.session_id = *reg.session_id;
  w.blocker = reg.data.value("blocker", std::string("unknown"));
  w.expires_at_ms = reg.data.value("expires_at_ms", std::int64_t{0});
  w.time_ms = reg.time_ms;
  w.index = reg.index;
  return w;
}

// The due rule over one registration at kNow, the probe answering as the case
// says (and counting its calls, so a case shows whether the pid was asked).
TEST(WatchExpiryDue, TheDueRuleAsOneTable) {
  // The build's start, one minute before kNow. A live process that started at this instant still
  // counts as the build, while since + 1 means a newer process holds the pid, so the build has
  // ended.
  const std::int64_t since = kNow - 60'000;
  struct Case {
    const char* name;
    Json reg;                   // the registering row's data
    std::vector<Evidence> later;  // rows after it
    claims::PidProbe probe;
    bool want;
    int probes;
  };
  // The deadline is one millisecond ahead, so the probe's answer alone decides. Cases that move
  // the deadline to kNow or kNow - 1 expect a wake with zero probes.
  const Json build_before = {{"blocker", "build"}, {"expires_at_ms", kNow + 1}, {"build_cargo_pid", 4242},
                             {"build_since_ms", since}};
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  // With this answer a build whose pid is asked would be due. The pid cases that want false and
  // zero probes therefore show that the pid was turned away first, up to 2147483648, one above the
  // signed 32-bit maximum.
  const claims::PidProbe gone{Kind::Gone, 0};
  // The rows after a registration show what holds back a passed deadline: a loop_check whose
  // intent is missing or not watching, a second registration, or a receipt naming this watch. A
  // receipt is matched by watch_event_id and not by position: the last case stamps it 20 seconds
  // before the registration and it still counts.
  const std::vector<Case> cases = {
      {"deadline equal to now", {{"blocker", "ci"}, {"expires_at_ms", kNow}}, {}, gone, true, 0},
      {"deadline one ms ahead, not a build", {{"blocker", "ci"}, {"expires_at_ms", kNow + 1}}, {}, gone, false, 0},
      {"build, pid gone", build_before, {}, gone, true, 1},
      {"build, pid alive and older", build_before, {}, {Kind::Alive, since}, false, 1},
      {"build, pid alive and newer", build_before, {}, {Kind::Alive, since + 1}, true, 1},
      {"build, access denied", build_before, {}, {Kind::AccessDenied, 0}, false, 1},
      {"build, no since: any live start is older", with(build_before, "build_since_ms", nullptr), {},
       {Kind::Alive, kNow}, false, 1},
      {"build, pid 0", with(build_before, "build_cargo_pid", 0), {}, gone, false, 0},
      {"build, pid negative", with(build_before, "build_cargo_pid", -7), {}, gone, false, 0},
      {"build, pid fractional", with(build_before, "build_cargo_pid", 42.5), {}, gone, false, 0},
      {"build, pid above 2147483647", with(build_before, "build_cargo_pid", 2147483648LL), {}, gone, false, 0},
      {"build, no pid", with(build_before, "build_cargo_pid", nullptr), {}, gone, false, 0},
      {"build past its deadline while it runs", with(build_before, "expires_at_ms", kNow - 1), {},
       {Kind::Alive, since}, true, 0},
      {"build pid 0 past its deadline", with(with(build_before, "build_cargo_pid", 0), "expires_at_ms", kNow), {},
       gone, true, 0},
      {"later loop_check watching", {{"blocker", "ci"}, {"expires_at_ms", kNow - 1}},
       {ev("loop_check", "s", kNow - 50, 2, {{"intent", "watching"}})}, gone, true, 0},
      {"later loop_check with another intent", {{"blocker", "ci"}, {"expires_at_ms", kNow - 1}},
       {ev("loop_check", "s", kNow - 50, 2, {{"intent", "continue"}})}, gone, false, 0},
      {"later loop_check without intent", {{"blocker", "ci"}, {"expires_at_ms", kNow - 1}},
       {ev("loop_check", "s", kNow - 50, 2)}, gone, false, 0},
      {"a second registration", {{"blocker", "ci"}, {"expires_at_ms", kNow - 1}},
       {ev("loop_check_watch_idle", "s", kNow - 50, 2, {{"expires_at_ms", kNow - 1}})}, gone, false, 0},
      {"a receipt of another watch", {{"blocker", "ci"}, {"expires_at_ms", kNow - 1}},
       {ev("loop_check_watch_expiry_wake", "s", kNow - 50, 2, {{"watch_event_id", "sha256:other"}})}, gone, true, 0},
      {"its receipt, journaled before it in time", {{"blocker", "ci"}, {"expires_at_ms", kNow - 1}},
       {ev("loop_check_watch_expiry_wake", "s", kNow - 90'000, 0, {{"watch_event_id", "sha256:reg"}})}, gone, false,
       0},
  };
  for (const auto& c : cases) {
    const Evidence reg = ev("loop_check_watch_idle", "s", kNow - 70'000, 1, c.reg, "sha256:reg");
    std::vector<Evidence> rows{reg};
    rows.insert(rows.end(), c.later.begin(), c.later.end());
    int asked = 0;
    auto probe = [&](std::int64_t pid) {
      ++asked;
      EXPECT_EQ(pid, 4242) << c.name;
      return c.probe;
    };
    EXPECT_EQ(should_wake(watch_of(reg), kNow, rows, probe), c.want) << c.name;
    EXPECT_EQ(asked, c.probes) << c.name;
  }
}

// A reason of review or merge_slot takes the blocker's place as the kind, so blocker ci with
// reason review reads as a review watch. Other reasons, such as "tests flaked", leave the kind at
// ci.
TEST(WatchExpiryText, TheKindAndReasonComeFromTheRegistration) {
  struct Case {
    const char* blocker;
    std::optional<std::string> reason, task;
    std::string want;
  } cases[] = {
      {"ci", "review", "t-1", "Your review watch expired for node n-1 (reason: review). Harness task id: t-1."},
      {"ci", "tests flaked", std::nullopt,
       "Your ci watch expired for node n-1 (reason: tests flaked). Harness task id: missing; do not guess."},
      {"ci", std::nullopt, std::nullopt, "Your ci watch expired for node n-1 (reason: watch deadline expired)."},
      {"unknown", "merge_slot", std::nullopt, "Your merge_slot watch expired for node n-1"},
  };
  for (const auto& c : cases) {
    Watch w;
    w.blocker = c.blocker;
    w.reason = c.reason;
    w.task_id = c.task;
    const std::string text = wake_text(w, "n-1");
    EXPECT_EQ(text.rfind("Automatic watch-expiry notice from the jiv daemon. ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  // A build keeps its own opening even with reason review, which would rename the kind of a ci
  // watch.
  Watch build;
  build.blocker = "build";
  build.reason = "review";
  const std::string text = wake_text(build, "n-2");
  EXPECT_EQ(text.rfind("Automatic wake from the jiv daemon for node n-2. The cargo build", 0), 0u) << text;
}

// A home whose global journal holds the given rows, stamped relative to now.
struct Home {
  fs::path home = tree() / "state" / "agents";
  // Read once when the fixture is built, so all rows and deadlines of a test share one instant. A
  // pass on the wall clock runs slightly later.
  std::int64_t now = watch_expiry::now_ms();
  std::string journal;

  // Buffers one journal line stamped ago_ms before now. Nothing reaches the disk until write, and
  // lines keep the order of the calls.
  std::string add(const std::string& type, const std::string& session, std::int64_t ago_ms, Json data) {
    data["session_id"] = session;
    Json env = {{"v", 1},
                {"ts", time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(now - ago_ms)))},
                {"type", type},
                {"source", "hook"},
                {"data", data}};
    const std::string line = env.dump();
    journal += line + "\n";
    return line;
  }
  void write() {
    fs::create_directories(home);
    write_file(global_journal(home), journal);
  }
};

// Answers by argv[2]: resume gets resume_status, anything else gets mail. The defaults describe a
// wake that the mail alone delivers, so no resume follows it.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  burn_watch::CommandResult mail{"delivered (hosted)\n", "", 0};
  int resume_status = 0;
  // The returned function points at this Recorder, which must stay in place until the last pass
  // that uses it. It reads mail and resume_status at each call, so a test can change the answers
  // between passes.
  burn_watch::CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, const fs::path&) {
      calls.push_back(argv);
      if (argv.size() > 2 && argv[2] == "resume") return burn_watch::CommandResult{"", "", resume_status};
      return mail;
    };
  }
  // With the program name at position 0, the session stands at 9 and the text at 10. The size
  // check keeps shorter commands from being indexed past their end.
  std::vector<std::string> mailed_to() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.size() > 9 && c[2] == "mail") out.push_back(c[9]);
    return out;
  }
};

// The read time is a minute past h.now, because a pass on the wall clock stamps its receipts after
// the fixture took its time. A failed read is reported and gives an empty list.
std::vector<Evidence> receipts(const Home& h) {
  auto rows = read_evidence_since(h.home, h.now + 60'000, kWakeLookbackMs);
  EXPECT_TRUE(rows) << rows.error();
  std::vector<Evidence> out;
  if (rows)
    for (auto& r : *rows)
      if (r.type == "loop_check_watch_expiry_wake") out.push_back(r);
  return out;
}

// All six deadlines have passed, so the claim map decides. s-moved registered n-x but its claim
// says n-y, s-gone has no entry, and s-nonode has an empty one: these are passed over without
// counting as failures. s-empty registered no node and takes n-e from its claim, and t-same agrees
// with its claim. Only s-doubt counts as an eligibility failure.
TEST(WatchExpiryPass, WakesEachEligibleDueWatchOnceAndReportsTheDoubtfulOne) {
  Home h;
  const Json ci = {{"blocker", "ci"}, {"expires_at_ms", h.now - 1000}};
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  h.add("loop_check_watch_idle", "s-moved", 5000, with(ci, "node", "n-x"));
  h.add("loop_check_watch_idle", "s-empty", 5000, with(with(ci, "task_id", "t-9"), "reason", "review"));
  h.add("loop_check_watch_idle", "s-doubt", 5000, with(ci, "node", "n-d"));
  h.add("loop_check_watch_idle", "s-gone", 5000, with(ci, "node", "n-g"));
  h.add("loop_check_watch_idle", "s-nonode", 5000, with(ci, "node", "n-z"));
  h.add("loop_check_watch_idle", "t-same", 5000, with(ci, "node", "n-s"));
  h.write();
  std::map<std::string, NodeClaim> claims = {
      {"s-moved", std::string("n-y")},
      {"s-empty", std::string("n-e")},
      {"s-doubt", ClaimDoubt{"session s-doubt owns multiple live node claims: n-a, n-b"}},
      {"s-nonode", std::monostate{}},
      {"t-same", std::string("n-s")},
  };
  Recorder rec;
  int claim_reads = 0;
  // The wall clock: the second pass must see the receipts the first stamped.
  Deps deps;
  deps.node_claims = [&](const fs::path&) -> Result<std::map<std::string, NodeClaim>, std::string> {
    ++claim_reads;
    return claims;
  };
  deps.run = rec.runner();

  auto pass = run_pass(h.home, deps);
  // One doubtful watch makes the pass report failure, yet the watches after it are still handled:
  // t-same was registered later and is woken.
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(),
            "eligibility failures=1, delivery failures=0, receipt failures=0; accepted wakes with missing receipts "
            "retry at least once and may redeliver; first error: session s-doubt owns multiple live node claims: n-a, "
            "n-b");
  EXPECT_EQ(rec.mailed_to(), (std::vector<std::string>{"s-empty", "t-same"}));
  ASSERT_GE(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0][5], "burn-watch");
  EXPECT_NE(rec.calls[0][10].find("Your review watch expired for node n-e (reason: review). Harness task id: t-9."),
            std::string::npos)
      << rec.calls[0][10];

  const auto got = receipts(h);
  ASSERT_EQ(got.size(), 2u);
  // Comparing dumps covers the whole receipt, so an extra or missing member fails too. The event
  // id is copied from the receipt itself, so for that member only its presence is checked, not its
  // value.
  EXPECT_EQ(got[0].data.dump(),
            Json({{"session_id", "s-empty"},
                  {"node", "n-e"},
                  {"watch_event_id", got[0].data.value("watch_event_id", "")},
                  {"blocker", "ci"},
                  {"task_id", "t-9"},
                  {"expires_at_ms", h.now - 1000},
                  {"delivered", true},
                  {"via", "mail"},
                  {"reason", "review"}})
                .dump());
  EXPECT_EQ(got[1].data.value("task_id", Json()).is_null(), true);
  EXPECT_EQ(got[1].data.value("reason", ""), "watch deadline expired");

  // The receipts hold the woken watches back; the doubtful one fails again.
  auto again = run_pass(h.home, deps);
  ASSERT_FALSE(again);
  // Equal text shows that the counts start again in each pass: one eligibility failure, not two.
  EXPECT_EQ(again.error(), pass.error());
  EXPECT_EQ(rec.mailed_to().size(), 2u);
  EXPECT_EQ(claim_reads, 2);
}

// Mail that is only queued is not yet a wake, so a resume follows and its exit status decides.
// While that status is 1 no receipt is written and the watch stays due.
TEST(WatchExpiryPass, ARefusedWakeJournalsNothingAndIsTriedAgain) {
  Home h;
  h.add("loop_check_watch_idle", "s1", 5000, {{"blocker", "local"}, {"expires_at_ms", h.now - 1}, {"node", "n-1"}});
  h.write();
  Recorder rec;
  rec.mail = {"queued (durable)\n", "", 0};
  rec.resume_status = 1;
  Deps deps;
  deps.now_ms = [&] { return h.now; };
  deps.node_claims = [](const fs::path&) -> Result<std::map<std::string, NodeClaim>, std::string> {
    return std::map<std::string, NodeClaim>{{"s1", std::string("n-1")}};
  };
  deps.run = rec.runner();
  for (int pass_no = 1; pass_no <= 2; ++pass_no) {
    auto pass = run_pass(h.home, deps);
    ASSERT_FALSE(pass);
    EXPECT_NE(pass.error().find("eligibility failures=0, delivery failures=1, receipt failures=0;"), std::string::npos)
        << pass.error();
    EXPECT_NE(pass.error().find("first error: wake delivery failed for watch sha256:"), std::string::npos);
    EXPECT_NE(pass.error().find(" via resume"), std::string::npos);
    EXPECT_TRUE(receipts(h).empty());
    // A failed delivery is repeated from the start, mail first and then resume, so two failed
    // passes leave two mails in the record.
    EXPECT_EQ(rec.mailed_to().size(), static_cast<std::size_t>(pass_no));
  }
  // The queued mail is not sent twice: the resume says it is already there.
  const auto& resume = rec.calls[1];
  EXPECT_EQ(resume[2], "resume");
  EXPECT_EQ(resume[4], "--message-already-queued");

  // Once the resume lands, the wake is journaled as the resume's.
  rec.resume_status = 0;
  ASSERT_TRUE(run_pass(h.home, deps));
  const auto got = receipts(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.value("via", ""), "resume");
  EXPECT_EQ(got[0].data.value("delivered", false), true);
}

// Claims are fetched only when a watch is due. At first s1 is a minute early and s2 has text where
// a number belongs, so the pass succeeds although the registry reader would have returned an
// error.
TEST(WatchExpiryPass, NoDueWatchReadsNoClaimsAndABadJournalEndsThePass) {
  Home h;
  h.add("loop_check_watch_idle", "s1", 5000, {{"blocker", "ci"}, {"expires_at_ms", h.now + 60'000}});
  h.add("loop_check_watch_idle", "s2", 5000, {{"blocker", "ci"}, {"expires_at_ms", "soon"}});
  h.write();
  int claim_reads = 0;
  Deps deps;
  deps.now_ms = [&] { return h.now; };
  deps.node_claims = [&](const fs::path&) -> Result<std::map<std::string, NodeClaim>, std::string> {
    ++claim_reads;
    return Err(std::string("registry read failed: unreadable"));
  };
  Recorder rec;
  deps.run = rec.runner();
  EXPECT_TRUE(run_pass(h.home, deps));
  EXPECT_EQ(claim_reads, 0);
  EXPECT_TRUE(rec.calls.empty());

  // Due now: the claim map's failure is the pass's.
  deps.now_ms = [&] { return h.now + 60'000; };
  auto pass = run_pass(h.home, deps);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "registry read failed: unreadable");

  // The journal's error comes back in place of the registry's, because the rows are read before
  // the claims are fetched.
  write_file(global_journal(h.home), h.journal + "{not json\n");
  auto bad = run_pass(h.home, deps);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("watch expiry event row is invalid"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace jiv::watch_expiry::arm

namespace jiv::watch_expiry::arm {
namespace {

// A build watch whose cargo process ended before its deadline: woken with the
// build text, and its receipt stored with the build blocker.
TEST(WatchExpiryPass, AnEndedBuildIsWokenBeforeItsDeadline) {
  // The deadline is ten minutes ahead, so the wake can come only from the probe reporting the
  // process gone. An empty node counts as none, and the receipt takes n-7 from the claim.
  Home h;
  h.add("loop_check_watch_idle", "s1", 5000,
        {{"blocker", "build"}, {"expires_at_ms", h.now + 600'000}, {"node", ""}, {"build_cargo_pid", 4242},
         {"build_since_ms", h.now - 6000}});
  h.write();
  Recorder rec;
  Deps deps;
  deps.probe = [](std::int64_t) { return claims::PidProbe{Kind::Gone, 0}; };
  deps.node_claims = [](const fs::path&) -> Result<std::map<std::string, NodeClaim>, std::string> {
    return std::map<std::string, NodeClaim>{{"s1", std::string("n-7")}};
  };
  deps.run = rec.runner();
  auto pass = run_pass(h.home, deps);
  ASSERT_TRUE(pass) << pass.error();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0][10].rfind("Automatic wake from the jiv daemon for node n-7. The cargo build", 0), 0u);
  const auto got = receipts(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.value("blocker", ""), "build");
  EXPECT_EQ(got[0].data.value("node", ""), "n-7");
}

}  // namespace
}  // namespace jiv::watch_expiry::arm

namespace jiv::watch_expiry::arm {
namespace {

// The wake through the real command runner and the `jiv` stand-in on PATH:
// the text travels as one argument, and the stand-in's receipt decides.
TEST(WatchExpiryPass, TheWakeRunsJivMailSendWithTheTextAsOneArgument) {
  // deps.run is left as it is, so the real runner finds jiv through PATH. The symlink and the
  // answer file must be in place before the pass runs.
  const fs::path bin = tree() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(jiv::testing::fake_bin("jiv"), bin / "jiv");
  const fs::path fake = tree() / "fake";
  write_file(fake / "answers" / "mail-send", "delivered (hosted)\n");
  jiv::testing::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"JIV_FAKE_DIR", fake.string()}});
  Home h;
  // The reason holds a semicolon and a command substitution. A shell would split or expand them,
  // so finding them unchanged in the logged argument shows that none came between.
  h.add("loop_check_watch_idle", "s1", 5000,
        {{"blocker", "merge_slot"}, {"expires_at_ms", h.now - 1}, {"node", "n-1"}, {"reason", "slot; $(rm -rf x)"}});
  h.write();
  Deps deps;
  deps.node_claims = [](const fs::path&) -> Result<std::map<std::string, NodeClaim>, std::string> {
    return std::map<std::string, NodeClaim>{{"s1", std::string("n-1")}};
  };
  auto pass = run_pass(h.home, deps);
  ASSERT_TRUE(pass) << pass.error();
  const std::string log = jiv::testing::read_file(fake / "calls.jsonl");
  std::vector<Json> calls;
  std::size_t at = 0;
  // Each line is one JSON object. Without a final newline, nl - at is a huge count that substr
  // cuts to the rest of the log, and `at` then moves to the end to stop the loop.
  while (at < log.size()) {
    const auto nl = log.find('\n', at);
    calls.push_back(Json::parse(log.substr(at, nl - at)));
    at = nl == std::string::npos ? log.size() : nl + 1;
  }
  ASSERT_EQ(calls.size(), 1u) << log;
  const Json argv = calls[0]["argv"];
  // The log leaves out the program name, so positions are one lower than in Recorder: the session
  // is at 8 and the text at 9. A text split at its spaces would push the count above ten.
  ASSERT_EQ(argv.size(), 10u) << argv.dump();
  EXPECT_EQ(argv[0], "agents");
  EXPECT_EQ(argv[7], "--");
  EXPECT_EQ(argv[8], "s1");
  EXPECT_NE(argv[9].get<std::string>().find("(reason: slot; $(rm -rf x))"), std::string::npos);
  const auto got = receipts(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.value("via", ""), "mail");
}

}  // namespace
}  // namespace jiv::watch_expiry::arm

namespace jiv::watch_expiry::arm {
namespace {

// A wake accepted but not journaled leaves the watch due: the next pass wakes
// the session again, and the pass says why.
TEST(WatchExpiryPass, AnAcceptedWakeWhoseReceiptIsLostIsWokenAgain) {
  Home h;
  h.add("loop_check_watch_idle", "s1", 5000, {{"blocker", "ci"}, {"expires_at_ms", h.now - 1}, {"node", "n-1"}});
  h.write();
  // The store beside the journal cannot be opened; the live journal still reads.
  fs::create_directories(tree() / "state" / "events.db" / "in-the-way");
  Recorder rec;
  Deps deps;
  deps.node_claims = [](const fs::path&) -> Result<std::map<std::string, NodeClaim>, std::string> {
    return std::map<std::string, NodeClaim>{{"s1", std::string("n-1")}};
  };
  deps.run = rec.runner();
  for (int pass_no = 1; pass_no <= 2; ++pass_no) {
    auto pass = run_pass(h.home, deps);
    ASSERT_FALSE(pass) << pass_no;
    EXPECT_NE(pass.error().find("eligibility failures=0, delivery failures=0, receipt failures=1;"), std::string::npos)
        << pass.error();
    EXPECT_NE(pass.error().find(" was accepted via mail, but its receipt could not be stored: "), std::string::npos)
        << pass.error();
    // Without a receipt nothing holds the watch back, so the mail count grows with each pass.
    // Delivery is at least once, not exactly once.
    EXPECT_EQ(rec.mailed_to().size(), static_cast<std::size_t>(pass_no));
  }
}

}  // namespace
}  // namespace jiv::watch_expiry::arm

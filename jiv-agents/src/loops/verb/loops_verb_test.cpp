#include "loops/verb/loops_verb.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "loops/pause/loops_pause.h"
#include "loops/verb/mail_leg.h"

namespace jiv::loops_verb {
namespace {

namespace fs = std::filesystem;
namespace fi = fleet_incident;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// A full UUID, so the session lookup takes it from the environment without a probe. The same value
// is then expected in the breaker record and in the release command.
constexpr const char* kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Every test: the mail hold commands go to the front end's stand-in (which
// keeps the hold in its directory), and the caller's session is a full id.
class LoopsVerb : public ::testing::Test {
 protected:
  // Declared before env_, whose initializer reads it; members are initialized in declaration
  // order.
  fs::path fake_ = t::tree() / "fake";
  t::EnvScope env_{{{"JIV_LOOPS_MAIL_BIN", t::fake_bin("jiv-py").string()},
                    {"JIV_PY", t::fake_bin("jiv-py").string()},
                    {"JIV_FAKE_DIR", fake_.string()},
                    {"JIV_SESSION_ID", std::string(kSession)},
                    {"PATH", t::bin("jiv").parent_path().string() + ":/usr/bin:/bin"}}};

  fs::path breaker() const { return fi::fleet_stop_path(paths::AgentsHome::from_env()); }
  fs::path sentinel() const { return *loops_pause::sentinel_path(); }
  void knob(const std::string& name, const std::string& value) { t::write_file(fake_ / "knobs" / name, value); }
  void unknob(const std::string& name) { fs::remove(fake_ / "knobs" / name); }

  // The argument lists the stand-in was run with, in order.
  std::vector<std::vector<std::string>> calls() const {
    // No log file means nothing was run, which is an empty list and not a failure. Tests that
    // delete fake_ between cases therefore count from zero again.
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(fake_ / "calls.jsonl")) return out;
    std::istringstream in(t::read_file(fake_ / "calls.jsonl"));
    // The log holds one JSON object per line, and only its argv member is read.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>());
    return out;
  }
  // The `--for` minutes the hold was armed with, one per arming.
  std::vector<std::string> armed_minutes() const {
    // An arming is recognised by its shape: `agents mail hold --for 60` has five words with
    // `--for` at index 3, so 60 is taken. The status form has four words and so does the release
    // form, so neither is counted.
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.size() == 5 && c[3] == "--for") out.push_back(c[4]);
    return out;
  }
  fi::IncidentRecord record() const {
    // A stopped and a clear breaker both carry a record, so tests can read it after a pause and
    // after a resume alike. An unavailable breaker fails the test and yields an empty record.
    auto v = fi::read_at(breaker());
    if (auto* s = std::get_if<fi::Stopped>(&v)) return s->record;
    if (auto* c = std::get_if<fi::Clear>(&v)) return c->record;
    ADD_FAILURE() << std::get<fi::Unavailable>(v).error;
    return {};
  }
  Json answer(std::vector<std::string> words) {
    // Runs in this process. A bare exit code counts as a test failure here, but a refusal does
    // not: it comes back as an object holding `error`, which the caller has to check.
    auto d = decide_loops(words);
    if (auto* code = std::get_if<int>(&d)) {
      ADD_FAILURE() << "exit " << *code;
      return Json();
    }
    return std::get<Answer>(d).second;
  }
  // An incident command's own stop, written the way it writes it.
  void incident_stop(const std::vector<std::string>& holds, std::optional<std::string> expires) {
    // Origin and the mail fields stay unset. A pause-all record carries origin `pause-all`, and
    // that difference is what the ownership tests below turn on.
    fi::RecordMetadata m;
    m.expires_at = std::move(expires);
    ASSERT_TRUE(fi::write_transition_with_metadata(breaker(), "stopped", std::string("drill"), std::string("op"), holds, m));
  }
  t::ProcResult verb(std::vector<std::string> words) {
    // Puts the program and the verb in front: {"pause-all"} becomes {jiv-agents, loops,
    // pause-all}.
    words.insert(words.begin(), {t::bin("jiv-agents").string(), "loops"});
    return t::run(words);
  }
};

// ---- the mail leg ----

TEST_F(LoopsVerb, TheCallersSessionIdFromTheEnvironmentOrTheProbe) {
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::map<std::string, std::string> knobs;
    std::string want;  // the id, or the error's start
    bool ok;
    bool probed;
  };
  const std::string uuid = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";  // the stand-in's nested id
  const Case cases[] = {
      {"a uuid", std::string(kSession), {}, kSession, true, false},
      {"an ses_ id", std::string("ses_abc"), {}, "ses_abc", true, false},
      {"the shortest ses_ id", std::string("ses_"), {}, "ses_", true, false},
      // The nested full id wins over the short alias at the top.
      {"a short name", std::string("ada"), {}, uuid, true, true},
      {"unset", std::nullopt, {}, uuid, true, true},
      {"probe fails", std::nullopt, {{"FAKE_JIV_PY_EXIT", "1"}, {"FAKE_JIV_PY_STDERR", std::string(300, 'e')}},
       std::string(200, 'e'), false, true},
      {"bad json", std::nullopt, {{"FAKE_JIV_PY_GARBAGE", "{nope"}}, "jiv whoami returned bad JSON: ", false, true},
      {"no full id", std::nullopt, {{"FAKE_JIV_PY_WHOAMI_UUID", "ses"}}, "whoami did not return a full harness session id",
       false, true},
  };
  for (const auto& c : cases) {
    // Clears the knobs and the call log of the case before, so the count of calls below belongs to
    // this case alone.
    fs::remove_all(fake_);
    for (const auto& [k, v] : c.knobs) knob(k, v);
    // Overrides the fixture's session id for this iteration only.
    t::EnvScope e("JIV_SESSION_ID", c.env);
    auto id = current_mail_session_id();
    ASSERT_EQ(id.has_value(), c.ok) << c.what << ": " << (id ? *id : id.error());
    // Errors are compared by their start, because the JSON parser's own text follows the prefix.
    // The 200-character case must match exactly: 300 characters of stderr go in, and a mere prefix
    // check would also pass if nothing were cut.
    if (c.ok)
      EXPECT_EQ(*id, c.want) << c.what;
    else
      EXPECT_TRUE(id.error().starts_with(c.want) && (c.want.size() != 200 || id.error() == c.want))
          << c.what << ": " << id.error();
    // An id that is already full costs no child process; a short alias or a missing one costs a
    // single whoami.
    EXPECT_EQ(calls().size(), c.probed ? 1u : 0u) << c.what;
    if (c.probed) {
      EXPECT_EQ(calls()[0], (std::vector<std::string>{"whoami", "--json"})) << c.what;
    }
  }
}

// The hold is set in whole minutes, rounded up so that it does not end before the pause: 60,001 ms
// gives 2. A hold counts as the caller's own only if the earlier session equals the caller; then
// the longer of the two times is armed. Any other existing hold is kept as it is.
TEST_F(LoopsVerb, BeforeAPauseTheHoldIsArmedKeptOrExtended) {
  struct Case {
    const char* what;
    std::uint64_t ttl_ms;
    std::optional<std::string> status;  // the status line; none: no hold
    // The session an earlier pause armed the hold for. When it is absent or differs from the
    // caller, a hold already in place is taken as someone else's.
    std::optional<std::string> earlier;
    std::string state;
    std::vector<std::string> armed;
  };
  const std::string me = kSession;
  // With an hour asked for, 3700 s left rounds up to 62 minutes and beats 60, while 30 s left
  // loses to it. In the line with two times, 90 must come from `~90m` and not from the earlier
  // `1s`. A hold without a readable time falls back to the requested 60.
  const Case cases[] = {
      {"1 ms", 1, std::nullopt, std::nullopt, "armed", {"1"}},
      {"60,001 ms", 60001, std::nullopt, std::nullopt, "armed", {"2"}},
      {"an hour", 3600000, std::nullopt, std::nullopt, "armed", {"60"}},
      {"own hold with more left", 3600000, "mail hold: held, lifts in ~3700s", me, "armed", {"62"}},
      {"own hold with less left", 3600000, "mail hold: held, lifts in ~30s", me, "armed", {"60"}},
      {"own hold in minutes", 3600000, "held; lifts in 1s, lifts in ~90m", me, "armed", {"90"}},
      {"own hold, no time left", 3600000, "mail hold: held until lifted", me, "armed", {"60"}},
      {"a foreign hold", 3600000, "mail hold: held, lifts in ~3700s", std::nullopt, "kept", {}},
      {"another session's", 3600000, "mail hold: held, lifts in ~3700s", std::string("ses_other"), "kept", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake_);
    if (c.status) knob("FAKE_JIV_PY_HOLD_STATUS", *c.status);
    auto leg = mail_before_pause(c.ttl_ms, me, c.earlier);
    EXPECT_EQ(leg.state, c.state) << c.what;
    EXPECT_EQ(armed_minutes(), c.armed) << c.what;
    EXPECT_EQ(leg.armed, c.state == "armed") << c.what;
    // The session is set only when this call armed the hold, since it later names the hold to
    // release.
    EXPECT_EQ(leg.session, c.state == "armed" ? std::optional<std::string>(me) : std::nullopt) << c.what;
    // A kept hold passes on the status line word for word, so the operator sees whose hold it is
    // and how long it lasts.
    if (c.state == "kept") {
      EXPECT_EQ(leg.detail, *c.status) << c.what;
    } else {
      EXPECT_EQ(leg.detail, "mail held for " + c.armed[0] + " minutes") << c.what;
    }
  }
  // The status command's failures: no identity (with and without a reason) and any other.
  struct Fail {
    // Exit 3 means there is no identity and gives `skipped`; exit 1 gives `failed`. The detail is
    // the trimmed stderr, cut to 200 characters, or a stock sentence when exit 3 came with no
    // stderr.
    std::string exit, err, state, detail;
  };
  const Fail fails[] = {{"3", "", "skipped", "no session identity - no mail to hold"},
                        {"3", "  not a session \n", "skipped", "not a session"},
                        {"1", "boom\n", "failed", "boom"},
                        {"1", std::string(250, 'x'), "failed", std::string(200, 'x')}};
  for (const auto& f : fails) {
    fs::remove_all(fake_);
    knob("FAKE_JIV_PY_EXIT", f.exit);
    if (!f.err.empty()) knob("FAKE_JIV_PY_STDERR", f.err);
    auto leg = mail_before_pause(3600000, me, std::nullopt);
    EXPECT_EQ(leg.state, f.state) << f.exit << f.err;
    EXPECT_EQ(leg.detail, f.detail);
    EXPECT_FALSE(leg.armed);
    EXPECT_EQ(calls().size(), 1u) << "nothing is armed after a failed status";
  }
}

TEST_F(LoopsVerb, BothCommandFormsGoToTheHoldProgramAndAHungOneIsKilled) {
  // The release names its session and has its own command, while run_mail_hold puts its words
  // after `agents mail hold`. The log comparison below pins both forms.
  EXPECT_EQ(run_mail_hold_for("ses_x").text, "released ses_x");
  EXPECT_EQ(run_mail_hold({"--status"}).kind, MailCommandResult::Kind::Done);
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"mail-hold", "--session", "ses_x", "--off"},
                                                           {"agents", "mail", "hold", "--status"}}));
  // The delay is the only thing changed since the `--status` above that ended as Done, so a Failed
  // result here comes from the waiting.
  knob("FAKE_JIV_PY_DELAY_MS", "60000");
  auto hung = run_mail_hold({"--status"});
  EXPECT_EQ(hung.kind, MailCommandResult::Kind::Failed);
}

// ---- pause-all ----

TEST_F(LoopsVerb, PauseAllWithNoFlagsWritesTheBreakerAndArmsTheHold) {
  // The clock is read before and after the call, so the expiry can be checked as a range: one
  // default hour after some moment between the two readings.
  const auto before = time_text::now_epoch_secs();
  Json a = answer({"pause-all"});
  const auto after = time_text::now_epoch_secs();
  ASSERT_FALSE(a.contains("error")) << a.dump();
  // ordered_json keeps insertion order, so this pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"paused", "state", "who", "reason", "expires_at", "ttl_defaulted", "silenced"}));
  EXPECT_EQ(a["who"], "operator");
  EXPECT_EQ(a["reason"], "pause-all by operator");
  EXPECT_EQ(a["ttl_defaulted"], true);
  EXPECT_EQ(a["silenced"].dump(),
            R"([{"leg":"loops","state":"paused"},{"leg":"mail","state":"armed","detail":"mail held for 60 minutes"}])");
  auto r = record();
  EXPECT_EQ(r.state, "stopped");
  // Both scopes matter because the two readers look at different ones: as the status test below
  // shows, a stop holding only `loops` is invisible to `paused`, and one holding only `spawns`
  // reads as not paused in `status`.
  EXPECT_EQ(r.held_scopes(), (std::vector<std::string>{"spawns", "loops"}));
  // This origin marks the stop as pause-all's own. Without it a later pause-all or resume-all
  // would refuse the record as an incident's.
  EXPECT_EQ(r.origin, "pause-all");
  EXPECT_EQ(r.mail, "armed");
  EXPECT_EQ(r.mail_session_id, kSession);
  EXPECT_FALSE(r.target);
  ASSERT_TRUE(r.expires_at);
  EXPECT_GE(*r.expires_at, before + 3600);
  EXPECT_LE(*r.expires_at, after + 3600);
  EXPECT_EQ(a["expires_at"], *r.expires_text);
}

TEST_F(LoopsVerb, PauseAllFlagsAndTheirErrors) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;  // exit 2's line
  };
  // A leading plus is accepted but needs digits after it. `-5` is taken as the flag's value and
  // rejected as a number, not read as another flag. The twenty-digit value does not fit in 64 bits
  // and is refused rather than wrapped.
  const Case cases[] = {
      {{"--ttl-ms=+5"}, 0, ""},
      {{"--ttl-ms", "-5"}, 2, "invalid --ttl-ms: -5"},
      {{"--ttl-ms", "+"}, 2, "invalid --ttl-ms: +"},
      {{"--ttl-ms", "1e3"}, 2, "invalid --ttl-ms: 1e3"},
      {{"--ttl-ms="}, 2, "invalid --ttl-ms: "},
      {{"--ttl-ms", "99999999999999999999"}, 2, "invalid --ttl-ms: 99999999999999999999"},
      {{"--ttl-ms=0"}, 2, "--ttl-ms must be > 0"},
      {{"--ttl", "soon"}, 2, "invalid --ttl: \"soon\""},
      {{"--ttl", "0m"}, 2, "TTL must be > 0: \"0m\""},
      {{"--force"}, 2, "unknown argument: --force"},
      {{"--json", "--who"}, 2, "--who requires a value"},
      {{"--ttl"}, 2, "--ttl requires a value"},
      {{"--ttl-ms"}, 2, "--ttl-ms requires a value"},
      {{"--reason"}, 2, "--reason requires a value"},
  };
  for (const auto& c : cases) {
    // The accepted case leaves a breaker behind, which would spoil the existence check of the next
    // one. The call log is left to grow, so the count after the loop covers every case.
    fs::remove(breaker());
    std::vector<std::string> words = {"pause-all"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = verb(words);
    EXPECT_EQ(r.exit_code, c.code) << words.back() << r.err;
    if (c.code == 2) {
      EXPECT_EQ(r.err, "jiv-agents loops pause-all: " + c.err + "\n");
      EXPECT_FALSE(fs::exists(breaker())) << "nothing is written on a usage error";
    }
  }
  EXPECT_EQ(calls().size(), 2u);  // only the accepted case ran the mail leg: its status and its --for
  // The later of --ttl and --ttl-ms wins; the reason and who are the operator's.
  const auto before = time_text::now_epoch_secs();
  Json a = answer({"pause-all", "--ttl", "90m", "--ttl-ms", "5000", "--who", "ada", "--reason", "drill"});
  const auto after = time_text::now_epoch_secs();
  EXPECT_EQ(a["ttl_defaulted"], false);
  EXPECT_EQ(a["who"], "ada");
  EXPECT_EQ(a["reason"], "drill");
  auto r = record();
  // Later means later on the command line, not the later expiry: 90m would give 5400 seconds, but
  // the 5000 ms that follow it give 5.
  EXPECT_GE(*r.expires_at, before + 5);
  EXPECT_LE(*r.expires_at, after + 5);
  // An empty --who leaves the reason's name empty (the writer trims the reason)
  // and the writer names the author.
  Json empty = answer({"pause-all", "--who="});
  EXPECT_EQ(empty["reason"], "pause-all by");
  // The fallback author is the session id the fixture puts in the environment, not the word
  // `operator` used when the flag is absent.
  EXPECT_EQ(empty["who"], kSession);
}

TEST_F(LoopsVerb, PauseAllRefusesWhatItDoesNotOwn) {
  const std::string legacy = "legacy pause sentinel is active; run jiv agents loops resume-all before pause-all: ";
  const std::string owned =
      "fleet incident owns the breaker; inspect with jiv agents incident status and clear with jiv agents incident clear";
  // The legacy sentinel holds the loops.
  t::write_file(sentinel(), R"({"who":"ada","paused_at":1,"expires_at":null,"reason":"upgrade"})");
  // Comparing the whole dump also shows that `error` is the only key of a refusal.
  EXPECT_EQ(answer({"pause-all"}).dump(), Json({{"error", legacy + "loops paused by ada: upgrade"}}).dump());
  EXPECT_FALSE(fs::exists(breaker()));
  fs::remove(sentinel());
  // An incident stop, in force or past its expiry.
  for (std::optional<std::string> expires : {std::optional<std::string>(), std::optional<std::string>("2000-01-01T00:00:00Z")}) {
    fs::remove(breaker());
    incident_stop({}, expires);
    // An unchanged generation after the refusal shows that nothing was written. The stop dated
    // 2000 is refused like the one without expiry: running out does not hand the breaker over,
    // only a clear does.
    const auto gen = record().generation;
    EXPECT_EQ(answer({"pause-all"}).dump(), Json({{"error", owned}}).dump());
    EXPECT_EQ(record().generation, gen);
  }
  // A release still owed from the last resume.
  fs::remove(breaker());
  // Builds what a resume leaves when its mail release was not recorded: the state is clear, but
  // the mail is still `armed` and names a session. Pausing over it would lose track of the hold
  // that is owed a release.
  fi::RecordMetadata m;
  m.origin = "pause-all";
  m.mail = "armed";
  m.mail_session_id = kSession;
  ASSERT_TRUE(fi::write_transition_with_metadata(breaker(), "clear", std::string("resume-all"), std::string("op"), {}, m));
  EXPECT_EQ(answer({"pause-all"}).dump(),
            Json({{"error", "a pause-all mail release is pending; run jiv agents loops resume-all to retry before "
                            "pausing again"}})
                .dump());
  // Covers the whole test: the refusals came before the mail leg, so there is no hold to give
  // back.
  EXPECT_TRUE(armed_minutes().empty());
  // The refusal is one line on stderr, exit 1.
  auto r = verb({"pause-all", "--json"});
  // A refusal exits 1 with its message as a quoted JSON string, whereas a usage error exits 2 with
  // plain text. Even with `--json`, stdout stays empty.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("jiv-agents loops pause-all: \"a pause-all mail release is pending")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(LoopsVerb, PauseAllAgainRenewsAndKeepsTheLongerHold) {
  // Two hours arm 120 minutes and record this session as the hold's owner, which lets the next
  // pause treat the hold as its own.
  Json first = answer({"pause-all", "--ttl", "2h"});
  ASSERT_EQ(record().mail, "armed");
  Json second = answer({"pause-all"});
  ASSERT_FALSE(second.contains("error")) << second.dump();
  // The hold had about two hours left, more than the new hour.
  EXPECT_EQ(armed_minutes(), (std::vector<std::string>{"120", "120"}));
  // Renewing is a new transition, hence generation 2. It has to record the mail state and the
  // session again, or a later resume-all would not know which hold to lift.
  auto r = record();
  EXPECT_EQ(r.generation, 2u);
  EXPECT_EQ(r.mail, "armed");
  EXPECT_EQ(r.mail_session_id, kSession);
}

TEST_F(LoopsVerb, PauseAllMailLegOutcomesNeverStopThePause) {
  // A hold another arrangement keeps is left alone and not recorded as ours.
  knob("FAKE_JIV_PY_HOLD_STATUS", "mail hold: held by the team, lifts in ~500s");
  // The breaker has no earlier pause-all record, so nothing ties the reported hold to this
  // session.
  Json kept = answer({"pause-all"});
  EXPECT_EQ(kept["silenced"][1]["state"], "kept");
  EXPECT_EQ(record().mail, "kept");
  // Without a session in the record, resume-all has no hold of its own to release and leaves the
  // other one standing.
  EXPECT_FALSE(record().mail_session_id);
  EXPECT_TRUE(armed_minutes().empty());
  unknob("FAKE_JIV_PY_HOLD_STATUS");
  // No identity: the probe fails, the leg is skipped with its reason.
  t::EnvScope no_id("JIV_SESSION_ID", std::nullopt);
  // With no session id in the environment the lookup has to run whoami, and this exit code makes
  // that probe fail before any hold command is tried.
  knob("FAKE_JIV_PY_EXIT", "1");
  knob("FAKE_JIV_PY_STDERR", "no session here");
  Json skipped = answer({"pause-all"});
  EXPECT_EQ(skipped["silenced"][1].dump(), R"({"leg":"mail","state":"skipped","detail":"no session here"})");
  EXPECT_EQ(record().mail, "skipped");
  EXPECT_EQ(record().state, "stopped");
  // No front end at all: `jiv` says so, and the pause still succeeds.
  t::EnvScope no_front({{"JIV_PY", std::nullopt}, {"JIV_LOOPS_MAIL_BIN", std::nullopt}});
  // With both variables unset the mail command goes to the `jiv` that the fixture puts first on
  // PATH. The session id is still hidden by the scope above, so whoami is the command that reports
  // the missing front end.
  auto r = verb({"pause-all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("mail: skipped - jiv: whoami needs the Python front end (jiv-py), which is not installed"),
            std::string::npos)
      << r.out;
}

// The incident command writes its stop while pause-all is between its unlocked
// read and its write: the writer's own check under the lock refuses, the hold
// armed meanwhile is lifted again, and the incident's record stands whole.
TEST_F(LoopsVerb, AStopWrittenBeforeTheLockWinsAndTheHoldIsGivenBack) {
  const fs::path gate = t::tree() / "gate";
  knob("FAKE_JIV_PY_HOLD_GATE", gate.string());
  // Written by the pausing thread and read only after join, so it needs no lock.
  Decision d;
  std::thread pausing([&] { d = decide_loops(std::vector<std::string>{"pause-all"}); });
  ASSERT_TRUE(t::eventually([&] { return calls().size() >= 2; }));  // the status, then the waiting --for
  // Lands after pause-all has read a free breaker and before it writes, while its `--for` waits on
  // the gate. Opening the gate then lets pause-all run into this stop.
  incident_stop({}, std::nullopt);
  t::write_file(gate, "");
  pausing.join();
  auto& [action, a] = std::get<Answer>(d);
  ASSERT_TRUE(a.contains("error"));
  EXPECT_TRUE(a["error"].get<std::string>().starts_with("fleet incident owns the breaker")) << a.dump();
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  // The third call is the release of the hold armed a moment before. Without it the mail would
  // stay held with no pause-all record to lead a resume to it.
  EXPECT_EQ(c[2], (std::vector<std::string>{"mail-hold", "--session", kSession, "--off"}));
  auto r = record();
  EXPECT_EQ(r.reason, "drill");
  // One transition and no origin: the incident's record was neither overwritten nor merged with
  // the pause.
  EXPECT_EQ(r.generation, 1u);
  EXPECT_FALSE(r.origin);
}

TEST_F(LoopsVerb, TwoPausesAtOnceBothLand) {
  // Each thread fills its own result, and both are read after the joins. Separate processes are
  // used, so the breaker's lock has to work across processes.
  t::ProcResult a, b;
  std::thread one([&] { a = verb({"pause-all", "--json"}); });
  std::thread two([&] { b = verb({"pause-all", "--json"}); });
  one.join();
  two.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  // Each pause counts as one transition, so 2 shows that neither write was lost. The one that came
  // second renewed the first.
  EXPECT_EQ(record().generation, 2u);
  EXPECT_EQ(record().state, "stopped");
}

// ---- resume-all ----

TEST_F(LoopsVerb, ResumeAllClearsWhatPauseAllSet) {
  // Nothing paused.
  EXPECT_EQ(answer({"resume-all"}).dump(),
            R"({"resumed":false,"legacy_sentinel_removed":false,"state":"clear","paused":false,"lifted":[{"leg":"loops","state":"not paused"},{"leg":"mail","state":"left","detail":"not armed by pause-all"}]})");
  // Only an expired legacy sentinel.
  t::write_file(sentinel(), R"({"who":"ada","paused_at":1,"expires_at":2})");
  // The sentinel's times are in milliseconds, so an expiry of 2 lies just after the 1970 epoch.
  // The file no longer holds anything, yet removing it counts as a resume.
  Json legacy = answer({"resume-all"});
  EXPECT_EQ(legacy["resumed"], true);
  EXPECT_EQ(legacy["legacy_sentinel_removed"], true);
  EXPECT_FALSE(fs::exists(sentinel()));
  // After a pause-all that armed the hold: cleared, lifted, recorded.
  ASSERT_FALSE(answer({"pause-all"}).contains("error"));
  ASSERT_TRUE(fs::exists(fake_ / "mail-hold"));
  auto r = verb({"resume-all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("loops: resumed\nmail: lifted - released ") + kSession + "\n");
  EXPECT_FALSE(fs::exists(fake_ / "mail-hold"));
  auto rec = record();
  EXPECT_EQ(rec.state, "clear");
  EXPECT_EQ(rec.reason, "resume-all");
  EXPECT_EQ(rec.changed_by, "operator");
  // Marks the release as done. While this still says `armed`, the next pause-all is refused.
  EXPECT_EQ(rec.mail, "lifted");
  EXPECT_EQ(rec.generation, 2u);  // the stop and the clear; recording the release is no transition
  // A second resume finds nothing left to lift.
  EXPECT_EQ(answer({"resume-all"})["lifted"][1]["state"], "left");
}

TEST_F(LoopsVerb, AReleaseThatCannotBeRecordedIsRetriedBeforeTheNextPause) {
  ASSERT_FALSE(answer({"pause-all"}).contains("error"));
  const fs::path gate = t::tree() / "gate";
  knob("FAKE_JIV_PY_HOLD_GATE", gate.string());
  Decision d;
  std::thread resuming([&] { d = decide_loops(std::vector<std::string>{"resume-all"}); });
  // While the release runs, another transition moves the breaker on.
  ASSERT_TRUE(t::eventually([&] { return calls().size() >= 3; }));  // status, --for, then the waiting --off
  // Moves the breaker to a newer generation that still owes a release, while the resume is between
  // clearing the breaker and recording its own.
  fi::RecordMetadata m;
  m.origin = "pause-all";
  m.mail = "armed";
  m.mail_session_id = kSession;
  ASSERT_TRUE(fi::write_transition_with_metadata(breaker(), "clear", std::string("again"), std::string("op"), {}, m));
  t::write_file(gate, "");
  resuming.join();
  // Both halves are reported: the hold was lifted, but the record it belonged to had been
  // replaced, so the newer one is left untouched and still says `armed`.
  Json a = std::get<Answer>(d).second;
  EXPECT_EQ(a["lifted"][1]["state"], "lifted");
  EXPECT_EQ(a["lifted"][1]["detail"], std::string("released ") + kSession +
                                          "; could not record mail release: pause-all breaker changed before "
                                          "recording mail release");
  EXPECT_EQ(record().mail, "armed");
  EXPECT_TRUE(answer({"pause-all"}).contains("error"));
  // The retry records it, and pausing works again.
  Json retried = answer({"resume-all"});
  // The release is run again because the record still asks for it, even though the hold is already
  // gone. Repeating it must therefore succeed, or pausing would stay blocked.
  EXPECT_EQ(retried["lifted"][1]["state"], "lifted");
  EXPECT_EQ(record().mail, "lifted");
  EXPECT_FALSE(answer({"pause-all"}).contains("error"));
}

TEST_F(LoopsVerb, ASentinelThatCannotBeDeletedIsRefusedAfterTheBreakerIsCleared) {
  ASSERT_FALSE(answer({"pause-all"}).contains("error"));
  fs::create_directories(sentinel());  // no file to unlink: a directory in its place
  // The breaker is cleared first and the sentinel removed after it, so a failure at the second
  // step returns an error although the first has taken effect.
  Json a = answer({"resume-all"});
  ASSERT_TRUE(a.contains("error"));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(fs::is_directory(sentinel()));
  EXPECT_EQ(record().state, "clear");
}

TEST_F(LoopsVerb, ResumeAllRefusesAnIncidentStopAndLeavesTheSentinel) {
  incident_stop({}, std::nullopt);
  // An expired sentinel, which resume-all removes in the test above. That it survives here shows
  // that the ownership check comes before any deletion.
  t::write_file(sentinel(), R"({"who":"ada","paused_at":1,"expires_at":2})");
  auto r = verb({"resume-all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv-agents loops resume-all: \"fleet incident owns the breaker; clear it with jiv agents incident clear\"\n");
  EXPECT_TRUE(fs::exists(sentinel()));
  EXPECT_EQ(record().generation, 1u);
}

// ---- the verb and its read-only answers ----

TEST_F(LoopsVerb, UsageAndActionWords) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::string usage =
      "usage: jiv-agents loops paused|status [--json] | pause-all [--who W] [--ttl D|--ttl-ms N] [--reason R] [--json] "
      "| resume-all [--json] | table [--json|--markdown]\n"
      "For a smaller halt: jiv agents incident stop --session <full-id>|--territory <scope> --reason <why>\n";
  // `-h` and `--help` work after an action, but the bare word `help` only in first place: `status
  // help` just runs status. The first word is taken as the action whatever it is, so a leading
  // `--json` is an unknown one. `paused` answers in JSON without being asked, while `status` needs
  // the flag.
  const Case cases[] = {
      {{}, 2, "", "jiv-agents loops: expected paused, pause-all, resume-all, status, or table\n"},
      {{"status", "-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"pause-all", "--help"}, 0, usage, ""},
      {{"status", "help"}, 0, "not paused\n", ""},
      {{"--json", "status"}, 2, "", "jiv-agents loops: unknown action --json\n"},
      {{"bogus"}, 2, "", "jiv-agents loops: unknown action bogus\n"},
      {{"status", "--json"}, 0, "{\"paused\":false,\"state\":\"clear\"}\n", ""},
      {{"paused"}, 0, "{\"paused\":false,\"source\":\"none\",\"state\":\"clear\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = verb(c.words);
    EXPECT_EQ(r.exit_code, c.code) << (c.words.empty() ? "" : c.words[0]);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Holds for the pause-all case too: asking for its help must not pause anything.
  EXPECT_FALSE(fs::exists(breaker()));
}

TEST_F(LoopsVerb, StatusAndPausedReadTheSentinelAndTheBreaker) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string status;  // the text line
    std::string paused;  // the `paused` JSON
  };
  // The same stop can give two answers: `status` goes by the `loops` scope and `paused` by
  // `spawns`. A corrupt sentinel and an unreadable breaker both read as paused, so doubt stops
  // work rather than letting it run. The sentinel's 1893456000123 is 2030-01-01 plus 123
  // milliseconds.
  const Case cases[] = {
      {"a stop holding only loops, expiring in 2030",
       [&] { incident_stop({"loops"}, "2030-01-01T00:00:00Z"); },
       "paused by op, expires 2030-01-01T00:00:00+00:00\n",
       R"({"paused":false,"source":"none","state":"clear"})"},
      {"an expired stop without loops",
       [&] { incident_stop({"spawns"}, "2000-01-01T00:00:00Z"); },
       "expired (was paused by op until 2000-01-01T00:00:00+00:00)\n",
       R"({"paused":false,"source":"none","state":"clear"})"},
      {"a stop holding spawns only",
       [&] { incident_stop({"spawns"}, std::nullopt); },
       "not paused\n",
       R"({"paused":true,"source":"fleet_incident","state":"fleet_stop","generation":1,"reason":"drill"})"},
      {"a pause-all stop",
       [&] { ASSERT_FALSE(answer({"pause-all", "--reason", "why"}).contains("error")); },
       "paused by operator, expires ",
       R"({"paused":true,"source":"fleet_incident","state":"fleet_stop","generation":1,"reason":"why"})"},
      {"a paused sentinel",
       [&] { t::write_file(sentinel(), R"({"who":"ada","paused_at":1,"expires_at":1893456000123})"); },
       "paused by ada, expires 2030-01-01T00:00:00.123+00:00\n",
       R"({"paused":true,"state":"paused","who":"ada","paused_at":1,"expires_at":1893456000123,"reason":null,"source":"manual"})"},
      {"a corrupt sentinel",
       [&] { t::write_file(sentinel(), "{"); },
       "pause state unavailable; failing closed: {\"paused\":true,\"state\":\"corrupt\"",
       R"({"paused":true,"state":"corrupt")"},
      {"an unreadable breaker",
       [&] { t::write_file(breaker(), "{"); },
       "pause state unavailable; failing closed: {\"paused\":true,\"state\":\"unavailable\",\"error\":\"unparseable",
       R"({"paused":true,"source":"fleet_incident_unavailable","state":"fleet_stop_unavailable","detail":"unparseable)"},
  };
  for (const auto& c : cases) {
    // Both sources are removed, so a case sees only what its own setup wrote and the generation
    // starts at 1 again.
    fs::remove(breaker());
    fs::remove(sentinel());
    c.setup();
    auto s = verb({"status"});
    auto p = verb({"paused"});
    // Even an unreadable state exits 0, so callers have to read the output and cannot go by the
    // exit code.
    EXPECT_EQ(s.exit_code, 0) << c.what << s.err;
    EXPECT_EQ(p.exit_code, 0) << c.what << p.err;
    // Only the start is compared, because a fresh pause's expiry and the parser's error text vary.
    EXPECT_TRUE(s.out.starts_with(c.status)) << c.what << ": " << s.out;
    EXPECT_TRUE(p.out.starts_with(c.paused)) << c.what << ": " << p.out;
  }
}

// Needs no fixture: the function only turns a record it is given into an object and touches no
// files here.
TEST(LoopsVerbMachineStatus, TheRecordsTimesInMilliseconds) {
  fi::IncidentRecord r;
  r.changed_by = "op";
  r.changed_at = "2030-01-01T00:00:00.5Z";
  r.reason = "drill";
  // An expiry that is present but unreadable becomes 0, while a missing one becomes null, so a
  // damaged time is not mistaken for a pause without end.
  r.expires_text = "bad";
  EXPECT_EQ(machine_status(r, "paused").dump(),
            R"({"paused":true,"state":"paused","who":"op","paused_at":1893456000500,"expires_at":0,"reason":"drill"})");
  // One day before the epoch would be -86,400,000 ms; the result is held at 0. The `expired` word
  // below also turns `paused` to false, although the record is otherwise the same.
  r.changed_at = "1969-12-31T00:00:00Z";
  r.expires_text.reset();
  EXPECT_EQ(machine_status(r, "expired").dump(),
            R"({"paused":false,"state":"expired","who":"op","paused_at":0,"expires_at":null,"reason":"drill"})");
}

TEST_F(LoopsVerb, EndToEndThroughTheBuiltProgram) {
  auto pause = verb({"pause-all", "--ttl", "2h", "--json"});
  ASSERT_EQ(pause.exit_code, 0) << pause.err;
  // Parsing the whole of stdout shows that `--json` prints one document and nothing beside it.
  auto a = nlohmann::json::parse(pause.out);
  EXPECT_EQ(a["state"], "paused");
  EXPECT_EQ(a["ttl_defaulted"], false);
  EXPECT_EQ(a["silenced"][1]["state"], "armed");
  auto status = verb({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_TRUE(status.out.starts_with("paused by operator, expires ")) << status.out;
  EXPECT_TRUE(status.out.ends_with("+00:00\n")) << status.out;
  auto paused = verb({"paused"});
  EXPECT_EQ(paused.exit_code, 0);
  EXPECT_TRUE(paused.out.starts_with(R"({"paused":true,"source":"fleet_incident","state":"fleet_stop")")) << paused.out;
  auto resume = verb({"resume-all"});
  EXPECT_EQ(resume.exit_code, 0) << resume.err;
  EXPECT_EQ(resume.out, std::string("loops: resumed\nmail: lifted - released ") + kSession + "\n");
  EXPECT_EQ(verb({"status"}).out, "not paused\n");
  // The text form of a pause: the loops line first, unless the mail is not held.
  auto text = verb({"pause-all", "--reason", "drill"});
  EXPECT_TRUE(text.out.starts_with("loops: paused by operator (drill), expires ")) << text.out;
  EXPECT_TRUE(text.out.ends_with("\nmail: armed - mail held for 60 minutes\n")) << text.out;
  // Clears the breaker and the hold first, so the failing pause below starts from nothing and does
  // not renew an earlier one.
  ASSERT_EQ(verb({"resume-all"}).exit_code, 0);
  knob("FAKE_JIV_PY_EXIT", "1");
  // Contains a raw escape byte followed by a clear-screen sequence. It must come out as the
  // visible characters \x1b, so that text from another program cannot act on the operator's
  // terminal.
  knob("FAKE_JIV_PY_STDERR", "hold\x1b[2Jbroke");
  auto failed = verb({"pause-all"});
  // The failed hold moves to the first line, since the loops are paused but mail can still arrive.
  EXPECT_TRUE(failed.out.starts_with("mail: NOT held - hold\\x1b[2Jbroke\nloops: paused by operator")) << failed.out;
}

}  // namespace
}  // namespace jiv::loops_verb

/*
 * Runs whole passes over real files in a temporary tree, replacing only the mail command and the
 * clock. Each Fixture starts with a worker that has done nothing since its birth, so a case makes
 * one change and then checks the stored record and the mails asked for. The cases cover the signs
 * of life, the timing of notices, refused deliveries, the matching of workers, deletion and broken
 * input. A fixture's transcript has to be written before its record, which takes the file's size
 * as the birth offset.
 */
#include "arms/first_check/first_check_arm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "registry/state/update.h"
#include "session/first_check/birth_record.h"

namespace jiv::first_check::arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kBorn = 1'700'000'000'000;
// Ten minutes in milliseconds, hence the "10m" in the expected notice.
constexpr std::int64_t kInterval = 600'000;
// Written to the checkout's HEAD file and noted in the record, so the commit counts as unchanged
// until a case overwrites the file.
constexpr const char* kHead = "1111111111111111111111111111111111111111";
constexpr const char* kSession = "5e551011-aaaa-4bbb-8ccc-000000000001";

// One worker, its record, transcript and checkout, and a runner that answers
// every mail as the case chooses and logs what it was asked.
void append(const fs::path& path, const std::string& more) { t::write_file(path, t::read_file(path) + more); }

// A fixture of its own per case: its own tree and its own node, so cases share
// no file and no claim.
struct Fixture {
  // Must stay the first member: home, transcript and cwd are built from it by their initialisers,
  // and record from home, in declaration order.
  fs::path base;
  std::string node;
  fs::path home = base / "agents";
  fs::path record = home / "first-checks" / "w1.json";
  fs::path transcript = base / "transcripts" / "w1.jsonl";
  fs::path cwd = base / "checkout";
  // The arguments of each mail the pass asked for, in order; empty means no notice was attempted.
  std::vector<std::vector<std::string>> calls;
  // Accepted by default, with status 0 and a known receipt phrase; a case replaces it to refuse
  // delivery or to answer differently.
  burn_watch::CommandResult answer{"queued (durable)\n", "", 0};

  // The number gives the case its own directory and node, as in case-3 and n-3. The starting
  // transcript is one user line of 16 bytes, so the default birth offset is 16 and the line lies
  // before it.
  explicit Fixture(int n = 0) : base(t::tree() / ("case-" + std::to_string(n))), node("n-" + std::to_string(n)) {
    t::write_file(transcript, "{\"type\":\"user\"}\n");
    t::write_file(cwd / ".git" / "HEAD", std::string(kHead) + "\n");
    write_row([](state::RegistryEntry&) {});
    write_record([](Check&) {});
  }

  // Replaces the whole agents list by one row, so calling it again starts from the defaults and
  // drops earlier edits. The edit runs last and can override any field.
  void write_row(const std::function<void(state::RegistryEntry&)>& edit) {
    auto w = state::update_registry(home / "registry.json", [&](state::Registry& reg) {
      reg.agents.clear();
      state::RegistryEntry r;
      r.name = "w1";
      r.cwd = cwd.string();
      r.created_at = "2026-01-01T00:00:00Z";
      r.spawned_by_session = "sess-lead";
      r.harness = "claude";
      r.harness_session_id = kSession;
      r.node = node;
      // Equal to the count in the record, so the default row shows no new tool call.
      r.tool_calls = 4;
      r.transcript_path = transcript.string();
      r.status = state::AgentStatus::Idle;
      edit(r);
      reg.agents.push_back(r);
    });
    ASSERT_TRUE(w) << w.error().message();
  }

  // Builds a new record each time, so earlier edits are lost; the edit runs after the defaults are
  // set.
  void write_record(const std::function<void(Check&)>& edit) {
    Check c;
    c.name = "w1";
    c.parent = "sess-lead";
    c.created_at = "2026-01-01T00:00:00Z";
    c.born_at = kBorn;
    c.interval = kInterval;
    c.deadline = kBorn + kInterval;
    c.head = kHead;
    c.tool_calls = 4;
    // Whatever the transcript holds at this moment counts as written before the birth, and text
    // appended later counts as after it.
    c.transcript_offset = t::read_file(transcript).size();
    edit(c);
    t::write_file(record, to_json(c).dump());
  }

  // A record that does not decode fails the test but still returns an empty Check, so the caller
  // can go on comparing.
  Check read() const {
    auto c = decode_check(t::read_file(record));
    EXPECT_TRUE(c) << c.error();
    return c ? *c : Check{};
  }

  // The runner reads answer when it is called, so changing answer between two passes changes the
  // outcome of the next one.
  Result<void, std::string> pass(std::int64_t now) {
    return run_pass(home, now, [this](const std::vector<std::string>& argv, const fs::path&) {
      calls.push_back(argv);
      return answer;
    });
  }

  // Seeds the global claims directory, which lies outside the fixture's own tree; the node name in
  // the key is what keeps cases apart.
  void claim(const std::string& reason, std::int64_t acquired_at, std::optional<std::string> session = kSession) {
    auto r = claims::testing::ttl_claim("node:" + node, "w1", acquired_at);
    r.reason = reason;
    r.session_id = std::move(session);
    ASSERT_TRUE(claims::testing::seed(*claims_root::global_claims_dir(), {r}));
  }
};

// Each case: what the worker did since its birth, and whether the pass at the
// deadline closes the record or mails its parent.
TEST(FirstCheckPass, ASignOfLifeClosesTheRecordAndNoneSendsANotice) {
  enum Outcome { closed, noticed };
  struct Case {
    const char* name;
    // Runs after the fixture is complete and before the single pass.
    std::function<void(Fixture&)> act;
    Outcome want;
  } cases[] = {
      {"nothing", [](Fixture&) {}, noticed},
      {"one new tool call in the registry", [](Fixture& f) { f.write_row([](auto& r) { r.tool_calls = 5; }); }, closed},
      {"a tool call in the transcript",
       [](Fixture& f) {
         // The line is a user line, so it does not count as assistant output and only the tool
         // fold can close the record.
         append(f.transcript,
                        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_use","id":"x"}]}})" "\n");
       },
       closed},
      {"assistant output", [](Fixture& f) { append(f.transcript, R"({"type":"assistant"})" "\n"); }, closed},
      {"a codex agent message",
       [](Fixture& f) { append(f.transcript, R"({"type":"event_msg","payload":{"type":"agent_message"}})" "\n"); },
       closed},
      {"a user line and a broken line",
       [](Fixture& f) { append(f.transcript, "{\"type\":\"user\",\"message\":{\"role\":\"user\"}}\nnot json\n"); },
       noticed},
      {"assistant output before the birth offset",
       [](Fixture& f) {
         // Rewriting the record afterwards moves the birth offset to the new size, 21 bytes, so
         // this assistant line falls before the birth.
         t::write_file(f.transcript, "{\"type\":\"assistant\"}\n");
         f.write_record([](Check&) {});
       },
       noticed},
      {"a moved commit", [](Fixture& f) { t::write_file(f.cwd / ".git" / "HEAD", std::string(40, '2') + "\n"); }, closed},
      {"a moved commit but no head at birth",
       [](Fixture& f) {
         t::write_file(f.cwd / ".git" / "HEAD", std::string(40, '2') + "\n");
         // The commit has moved, but with no head in the record the comparison is skipped.
         f.write_record([](Check& c) { c.head.reset(); });
       },
       noticed},
      {"its own node claim", [](Fixture& f) { f.claim("working", kBorn + 1); }, closed},
      {"the claim its parent handed over", [](Fixture& f) { f.claim("spawn claim transfer", kBorn + 1); }, noticed},
      {"a claim older than the birth", [](Fixture& f) { f.claim("working", kBorn - 1); }, noticed},
      {"a claim of another session", [](Fixture& f) { f.claim("working", kBorn + 1, "other-session"); }, noticed},
  };
  int n = 0;
  for (const auto& c : cases) {
    Fixture f(++n);
    c.act(f);
    // Exactly at the deadline, the first moment at which a record is judged.
    auto r = f.pass(kBorn + kInterval);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const Check after = f.read();
    // A sign of life must close the record without using up a notice or sending a mail.
    if (c.want == closed) {
      EXPECT_TRUE(after.finished) << c.name;
      EXPECT_EQ(after.notices, 0u) << c.name;
      EXPECT_TRUE(f.calls.empty()) << c.name;
    } else {
      EXPECT_FALSE(after.finished) << c.name;
      EXPECT_EQ(after.notices, 1u) << c.name;
      EXPECT_EQ(f.calls.size(), 1u) << c.name;
    }
  }
}

TEST(FirstCheckPass, BeforeTheDeadlineNothingHappens) {
  Fixture f;
  // The moved commit would close the record if it were judged, so an unchanged file shows that the
  // deadline is tested before the evidence.
  t::write_file(f.cwd / ".git" / "HEAD", std::string(40, '2') + "\n");
  const std::string before = t::read_file(f.record);
  // One millisecond early.
  ASSERT_TRUE(f.pass(kBorn + kInterval - 1));
  EXPECT_EQ(t::read_file(f.record), before);
  EXPECT_TRUE(f.calls.empty());
}

// Notice 1 of 2 moves the deadline one interval on; the next pass before it
// does nothing, and notice 2 of 2 closes the record.
TEST(FirstCheckPass, TwoNoticesOneIntervalApartThenTheRecordCloses) {
  Fixture f;
  f.write_row([](auto& r) { r.status = state::AgentStatus::Busy; });
  // Five seconds late, to show that the next deadline counts from the pass; the 605,000 ms since
  // the birth still round down to 10 minutes.
  const std::int64_t first = kBorn + kInterval + 5'000;
  ASSERT_TRUE(f.pass(first));
  ASSERT_EQ(f.calls.size(), 1u);
  // The command itself, eight fixed arguments and the notice. The command's path is not compared
  // below.
  EXPECT_EQ(f.calls[0].size(), 10u);
  EXPECT_EQ(std::vector<std::string>(f.calls[0].begin() + 1, f.calls[0].end() - 1),
            (std::vector<std::string>{"agents", "mail", "send", "--from-name", "jiv-first-check", "--origin",
                                      "scheduler", "sess-lead"}));
  EXPECT_EQ(f.calls[0].back(),
            "worker w1: no progress 10m after spawn. Evidence: state=busy, worker-claim=false, new-tools=0, "
            "transcript-activity=false, commit-change=false. First-check notice 1 of 2. Inspect jiv agents peek w1.");
  Check c = f.read();
  EXPECT_EQ(c.notices, 1u);
  // That is kBorn + 1,205,000; counting from the old deadline would give kBorn + 1,200,000.
  EXPECT_EQ(c.deadline, first + kInterval);
  EXPECT_FALSE(c.finished);

  ASSERT_TRUE(f.pass(first + kInterval - 1));
  EXPECT_EQ(f.calls.size(), 1u);
  // The accepted phrase stands on the second line with more text behind it, so the receipt need
  // not be the whole output.
  f.answer = {"note\ndelivered (hosted) to w-lead\n", "", 0};
  ASSERT_TRUE(f.pass(first + kInterval));
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_NE(f.calls[1].back().find("First-check notice 2 of 2."), std::string::npos) << f.calls[1].back();
  c = f.read();
  EXPECT_EQ(c.notices, 2u);
  EXPECT_TRUE(c.finished);
  // Ten intervals are 100 minutes, well inside the day, so the closed record still exists here and
  // is passed over, not deleted.
  ASSERT_TRUE(f.pass(first + 10 * kInterval));
  EXPECT_EQ(f.calls.size(), 2u) << "a closed record is never noticed again";
}

TEST(FirstCheckPass, AnUnacceptedNoticeLeavesTheRecordForTheNextPass) {
  // The answers fail in different ways: status 0 without a known phrase, a known phrase with a
  // failing status, and neither of the two.
  struct Case {
    burn_watch::CommandResult answer;
  } cases[] = {
      {{"sent somewhere\n", "", 0}},
      {{"queued (durable)\n", "bus refused", 1}},
      {{"", "jiv: timed out after 110s", 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Fixture f(++n);
    f.answer = c.answer;
    const std::string before = t::read_file(f.record);
    auto r = f.pass(kBorn + kInterval);
    ASSERT_FALSE(r) << c.answer.out;
    // run_pass puts the path in front, and the rest ends with the command's error output, which is
    // empty in the first case.
    EXPECT_EQ(r.error(), f.record.string() + ": first-check delivery failed: " + c.answer.err);
    EXPECT_EQ(t::read_file(f.record), before);
    f.answer = {"queued (durable)\n", "", 0};
    // The deadline did not move, so a pass one minute later sends again, and the count becomes 1
    // and not 2.
    ASSERT_TRUE(f.pass(kBorn + kInterval + 60'000));
    EXPECT_EQ(f.read().notices, 1u) << "the same notice went on the next pass";
  }
}

// A row that no longer matches closes the record without a notice; a row
// renamed but with the same jiv id still matches and the record takes its name.
TEST(FirstCheckPass, TheWorkerIsFoundByItsIdentity) {
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&)> row;
    bool matches;
  } cases[] = {
      {"re-created", [](auto& r) { r.created_at = "2026-02-02T00:00:00Z"; }, false},
      {"another parent", [](auto& r) { r.spawned_by_session = "sess-other"; }, false},
      {"no parent", [](auto& r) { r.spawned_by_session.reset(); }, false},
      {"renamed without a jiv id", [](auto& r) { r.name = "w1-renamed"; }, false},
      {"renamed with its jiv id",
       [](auto& r) {
         // Creation time and parent stay as they were, so the id alone has to make up for the
         // changed name.
         r.name = "w1-renamed";
         r.jiv_id = "j-1";
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    Fixture f(++n);
    // The record holds the id in every case; what varies is the row, and only the last one carries
    // the same id.
    f.write_record([](Check& k) { k.jiv_id = "j-1"; });
    f.write_row(c.row);
    ASSERT_TRUE(f.pass(kBorn + kInterval)) << c.name;
    const Check after = f.read();
    // A row that does not match closes the record in silence, while a match leaves it open with
    // one notice sent.
    EXPECT_EQ(after.finished, !c.matches) << c.name;
    EXPECT_EQ(f.calls.size(), c.matches ? 1u : 0u) << c.name;
    if (c.matches) {
      EXPECT_EQ(after.name, "w1-renamed");
    }
  }
  // With no rows left in the registry at all, the record closes in the same way as for a mismatch.
  Fixture gone(++n);
  ASSERT_TRUE(state::update_registry(gone.home / "registry.json", [](state::Registry& reg) { reg.agents.clear(); }));
  ASSERT_TRUE(gone.pass(kBorn + kInterval));
  EXPECT_TRUE(gone.read().finished);
  EXPECT_TRUE(gone.calls.empty());
}

TEST(FirstCheckPass, AClosedRecordIsDeletedADayAfterTheBirth) {
  Fixture f;
  // Only closed records are deleted by age, so the record has to be finished before the clock
  // moves on.
  f.write_record([](Check& c) { c.finished = true; });
  ASSERT_TRUE(f.pass(kBorn + 86'400'000));
  EXPECT_TRUE(fs::exists(f.record)) << "at exactly a day it stays";
  // One millisecond past the day is enough, as the age must exceed 86,400,000 ms.
  ASSERT_TRUE(f.pass(kBorn + 86'400'001));
  EXPECT_FALSE(fs::exists(f.record));
}

// A broken record is reported with its path while the others are still
// handled; files without the ".json" extension are not records.
TEST(FirstCheckPass, ABrokenRecordIsNamedAndTheOthersAreStillHandled) {
  Fixture f;
  // Directory order is not fixed, but only this record fails, so the reported error is the same
  // whichever comes first.
  t::write_file(f.home / "first-checks" / "a-broken.json", R"({"name":"w1"})");
  t::write_file(f.home / "first-checks" / "notes.txt", "not a record");
  auto r = f.pass(kBorn + kInterval);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (f.home / "first-checks" / "a-broken.json").string() + ": missing field `parent`");
  EXPECT_EQ(f.read().notices, 1u) << "the good record was still handled";
  EXPECT_EQ(t::read_file(f.home / "first-checks" / "notes.txt"), "not a record");
}

// Without the directory the pass never reads the registry (here not readable
// at all); with it, a registry that cannot be read fails the pass.
TEST(FirstCheckPass, AMissingDirectorySucceedsWithoutReadingTheRegistry) {
  const fs::path home = t::tree() / "agents";
  // A directory in the place of the registry file makes every attempt to load it fail.
  fs::create_directories(home / "registry.json");
  EXPECT_TRUE(run_pass(home, kBorn, [](const auto&, const auto&) { return burn_watch::CommandResult{}; }));
  // Creating the records directory is the only change between the two passes, so it alone turns
  // success into failure.
  fs::create_directories(home / "first-checks");
  EXPECT_FALSE(run_pass(home, kBorn, [](const auto&, const auto&) { return burn_watch::CommandResult{}; }));
}

}  // namespace
}  // namespace jiv::first_check::arm

#include "arms/lead_eval/lead_eval_arm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_eval::arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using nlohmann::json;

// A fixed clock makes the quiet period exact to the second.
constexpr std::int64_t kNow = 1'800'000'000;

std::string ts(std::int64_t secs) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs)); }

// A home with check-ins handed to the pass as the scan's answer, a transcript
// per session whose first row names its project, and the `jiv-agents`
// stand-in serving the fold.
struct Leads {
  // Read from the environment on construction, so a scope that sets JIV_AGENTS_HOME must be opened
  // before the fixture is made.
  fs::path home = paths::AgentsHome::from_env().path();
  fs::path project;
  // This and the next path are built from project, so project must stay declared above them.
  fs::path plans = project / "plans";
  fs::path leads = project / "evals" / "leads";
  fs::path fake = t::tree() / "fake";
  json events = json::array();
  t::EnvScope env{"JIV_FAKE_DIR", fake.string()};

  explicit Leads(const fs::path& base = t::tree()) : project(base / "proj") {
    // The plans directory has to exist, because the arm reaches the leads directory through
    // plans/.. on disk.
    fs::create_directories(plans);
    fs::create_directories(home);
  }

  void checkin(const std::string& session, std::int64_t at, const std::string& scope = "team-alpha") {
    events.push_back(json{{"type", "lead_checkin"}, {"ts", ts(at)}, {"data", {{"holder_session", session}, {"scope", scope}}}});
    // One row is enough, since the arm takes only the first working directory from a transcript. A
    // repeated check-in rewrites the same content.
    t::write_file(transcript(session), json{{"type", "user"}, {"cwd", project.string()}}.dump() + "\n");
  }

  fs::path transcript(const std::string& session) const { return t::tree() / "transcripts" / (session + ".jsonl"); }

  Deps deps(std::int64_t now = kNow) const {
    Deps d;
    d.now_s = [now] { return now; };
    // The events are copied here, so check-ins added after deps() are not seen by that Deps.
    d.scan = [ev = events](const std::vector<fs::path>&) -> Result<json, std::string> { return json{{"events", ev}}; };
    // This lambda and plans_dir hold the fixture's address, so the Leads must outlive the Deps.
    d.transcript_for = [this](const std::string& harness, const std::string& session) -> std::optional<fs::path> {
      // Answering for claude alone makes the arm's second question, for codex, come back empty.
      if (harness != "claude" || !fs::exists(transcript(session))) return std::nullopt;
      return transcript(session);
    };
    d.plans_dir = [this](const fs::path& cwd) -> std::optional<fs::path> {
      if (cwd != project) return std::nullopt;
      return plans;
    };
    d.intel_program = t::fake_bin("jiv-agents").string();
    return d;
  }

  // Adds a registry row that leads and carries the session id, so the status alone decides whether
  // the arm counts it as live.
  void live_lead(const std::string& session, state::AgentStatus status) {
    auto w = state::update_registry(home / "registry.json", [&](state::Registry& reg) {
      state::RegistryEntry r;
      r.name = "lead-" + session;
      r.cwd = project.string();
      r.role_scope = "alpha";
      r.harness = "claude";
      r.harness_session_id = session;
      r.status = status;
      reg.agents.push_back(r);
    });
    // A fatal assertion in a helper returns from the helper only; the calling test runs on.
    ASSERT_TRUE(w) << w.error().message();
  }
};

// Each case uses one session, so acted is 1 when it is due and 0 when it is not.
TEST(LeadEvalDue, TheDueRuleAsOneTable) {
  struct Case {
    const char* name;
    std::function<void(Leads&)> setup;
    bool due;
  } cases[] = {
      {"exactly 30 minutes quiet", [](Leads& l) { l.checkin("aaaaaaaa-1", kNow - 1800); }, true},
      {"29:59 quiet", [](Leads& l) { l.checkin("aaaaaaaa-1", kNow - 1799); }, false},
      {"a later check-in counts",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         // The newest check-in is 60 seconds old, so the session is not quiet although the first
         // is past the 1800 second limit.
         l.checkin("aaaaaaaa-1", kNow - 60);
       },
       false},
      {"an unparsable ts is ignored",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         // Pushed by hand because checkin() writes only well-formed times. The row is dropped, and
         // the one from 4000 seconds ago still makes the session due.
         l.events.push_back(json{{"type", "lead_checkin"}, {"ts", "yesterday"}, {"data", {{"holder_session", "aaaaaaaa-1"}}}});
       },
       true},
      {"a live lead",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         l.live_lead("aaaaaaaa-1", state::AgentStatus::Busy);
       },
       false},
      {"an exited lead",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         l.live_lead("aaaaaaaa-1", state::AgentStatus::Exited);
       },
       true},
      {"an entry with its prefix",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         // The name holds the handle aaaaaaaa, which is enough: the content of an entry is not
         // read.
         t::write_file(l.leads / "lead-alpha-aaaaaaaa.md", "x");
       },
       false},
      {"other entries only",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         t::write_file(l.leads / "lead-alpha-bbbbbbbb.md", "x");
       },
       true},
      {"no transcript",
       [](Leads& l) {
         l.checkin("aaaaaaaa-1", kNow - 4000);
         // checkin() wrote the transcript, so it is removed afterwards. The session is passed over
         // quietly, not reported as a failure.
         fs::remove(l.transcript("aaaaaaaa-1"));
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case gets its own home and project, so no registry row or entry leaks into the next
    // one.
    t::EnvScope fresh("JIV_AGENTS_HOME", (t::tree() / c.name / "agents").string());
    Leads l(t::tree() / c.name);
    c.setup(l);
    const Outcome out = run_arm(l.home, l.deps());
    EXPECT_EQ(out.acted, c.due ? 1u : 0u) << c.name << ": " << out.detail;
    if (!c.due) {
      EXPECT_EQ(out.skip_reason, "not_due") << c.name;
      EXPECT_EQ(out.detail, "none due") << c.name;
    }
  }
}

// Three due sessions folded most recent first; the second fold fails, leaves
// its index and is the last failure of the detail.
TEST(LeadEvalPass, AFailedFoldIsCountedAndLeavesItsIndex) {
  Leads l;
  l.checkin("11111111-a", kNow - 5000);
  l.checkin("22222222-b", kNow - 4000);
  l.checkin("33333333-c", kNow - 3000);
  // Two lines of error output, of which only the last may reach the detail and the index.
  t::write_file(l.fake / "answers" / "intel.22222222-b.err", "reading windows\nwindow 3 has no turns\n");
  t::write_file(l.fake / "answers" / "intel.22222222-b.exit", "1");
  const Outcome out = run_arm(l.home, l.deps());
  EXPECT_FALSE(out.skip_reason);
  EXPECT_EQ(out.acted, 2u);
  EXPECT_EQ(out.detail, "wrote 2 of 3 due; last failure child_failed: window 3 has no turns");
  const fs::path base = l.plans / ".." / "evals" / "leads";
  // A successful fold leaves a directory named after scope and handle; a failed one leaves a file
  // of that name ending in .md.
  EXPECT_TRUE(fs::exists(base / "lead-alpha-33333333" / "fold.md"));
  EXPECT_TRUE(fs::exists(base / "lead-alpha-11111111" / "fold.md"));
  EXPECT_EQ(t::read_file(base / "lead-alpha-22222222.md"),
            "---\nsession: 22222222-b\nhandle: 22222222\ntranscript: " + l.transcript("22222222-b").string() +
                "\nstatus: fold-failed\n---\n\n# Lead eval\n\nThe mechanical fold failed: window 3 has no turns\n");
  EXPECT_FALSE(fs::exists(base / "lead-alpha-11111111.md"));

  // The same check-ins are offered again, so only the entries on disk can make the difference: two
  // directories and one index.
  const Outcome again = run_arm(l.home, l.deps());
  EXPECT_EQ(again.skip_reason, "not_due") << "every session now has its entry";
}

TEST(LeadEvalPass, AHungFoldEndsAtTheBoundWithItsIndex) {
  Leads l;
  l.checkin("44444444-d", kNow - 5000);
  t::EnvScope hang("FAKE_INTEL_HANG", "44444444-d");
  Deps d = l.deps();
  // Shortens the bound from an hour to one second so that the test ends soon.
  d.fold_secs = 1;
  const Outcome out = run_arm(l.home, d);
  // Nothing was written, so the failure becomes the skip reason; a timeout shares child_failed
  // with a failing exit.
  EXPECT_EQ(out.skip_reason, "child_failed");
  EXPECT_EQ(out.detail, "fold timed out after 1s");
  EXPECT_NE(t::read_file(l.leads / "lead-alpha-44444444.md").find("The mechanical fold failed: fold timed out after 1s"),
            std::string::npos);
}

TEST(LeadEvalPass, LookupAndFoldFailuresNameTheirReason) {
  {
    Leads l;
    l.checkin("55555555-e", kNow - 5000);
    fs::create_directories(l.project / "evals");
    // Opening a plain file as a directory gives an error other than a missing path, so the session
    // is not taken as due.
    t::write_file(l.leads, "a file where the leads directory belongs");
    const Outcome out = run_arm(l.home, l.deps());
    EXPECT_EQ(out.skip_reason, "eval_lookup_failed");
    EXPECT_EQ(out.detail.rfind("eval directory unreadable: ", 0), 0u) << out.detail;
  }
  {
    t::EnvScope fresh("JIV_AGENTS_HOME", (t::tree() / "two" / "agents").string());
    Leads l(t::tree() / "two");
    // The scope becomes part of the entry's name, so one with a path separator is refused before
    // any fold runs.
    l.checkin("66666666-f", kNow - 5000, "x/..");
    const Outcome out = run_arm(l.home, l.deps());
    EXPECT_EQ(out.skip_reason, "plans_directory_missing");
    EXPECT_EQ(out.detail, "eval directory scope x/.. is not a plain name");
  }
  {
    t::EnvScope fresh("JIV_AGENTS_HOME", (t::tree() / "three" / "agents").string());
    Leads l(t::tree() / "three");
    l.checkin("77777777-g", kNow - 5000);
    Deps d = l.deps();
    d.intel_program = (t::tree() / "no-such-jiv-agents").string();
    const Outcome out = run_arm(l.home, d);
    EXPECT_EQ(out.skip_reason, "spawn_failed");
    // The index is written even when the program never started, so the session is not tried again.
    EXPECT_TRUE(fs::exists(l.leads / "lead-alpha-77777777.md"));
  }
  {
    Leads l;
    Deps d = l.deps();
    // A failed scan ends the pass before the registry is read, and its text is passed on
    // unchanged.
    d.scan = [](const std::vector<fs::path>&) -> Result<json, std::string> { return Err(std::string("store gone")); };
    const Outcome out = run_arm(l.home, d);
    EXPECT_EQ(out.skip_reason, "checkin_read_failed");
    EXPECT_EQ(out.detail, "store gone");
  }
}

}  // namespace
}  // namespace jiv::lead_eval::arm

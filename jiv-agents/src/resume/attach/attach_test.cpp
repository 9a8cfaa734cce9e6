// The attach verb: its words, the order of its arms over given seams (the thread
// portal, the Claude plan, the declared form, the pi session and the table
// refusal) with what each journals, and its road through the built program with
// the jiv, pi and codex stand-ins, the declared form on a pseudo-terminal.
#include "resume/attach/attach.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/testing/claim_fixtures.h"
#include "client/verbs/trace_verb.h"
#include "drivers/pi/pi.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/reentry/reentry_plan.h"
#include "os/pty_child/pty_child.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::attach {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using Words = std::vector<std::string>;

// Rows as the tests name them; the registry's typed rows carry a cwd (empty when a
// row records none) and a handle, here a log.
void seed_rows(const std::vector<std::string>& rows) {
  // Each row is parsed, completed and dumped again before the registry helper sees it, so a test
  // writes just the fields it cares about. A failed ASSERT here returns from this helper and marks
  // the test failed, but the calling test body goes on.
  std::vector<std::string> full;
  for (const auto& text : rows) {
    auto row = json_text::parse(text);
    ASSERT_TRUE(row) << text;
    // A row that names its own cwd keeps it, while log_path is written over whatever the text
    // held. A row without a cwd is therefore seeded with an empty one, which is how p0 reaches the
    // pi arm's no-cwd refusal.
    if (!row->contains("cwd")) (*row)["cwd"] = "";
    (*row)["log_path"] = (t::tree() / "logs" / ((*row)["name"].get<std::string>() + ".log")).string();
    full.push_back(row->dump());
  }
  resume_route::seed_testing::seed_rows(full);
}

// One recorded call of the run or the exec seam. Both land in the same list in call order; an exec
// leaves env empty because that seam takes none.
struct Ran {
  Words argv;
  std::optional<fs::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Fixture whose seams read their answers from members at call time. A test changes portal_,
// child_, plan_argv_ and the like between two attaches without building the seams again. Recorded
// names, runs and counts are never cleared, so later expectations include the earlier attaches of
// the same test.
class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = t::tree() / "work";
    fs::create_directories(work_);
    empty_bin_ = t::tree() / "nobin";
    fs::create_directories(empty_bin_);
    // Held in a member so the scope outlives SetUp and covers the test body. Tests that need an
    // empty PATH lay a second, shorter scope over this one.
    path_.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", stand_ins() + ":/usr/bin:/bin"},
        {"PI_CODING_AGENT_DIR", (t::tree() / "pi-agent").string()},
        {"PI_CODING_AGENT_SESSION_DIR", std::nullopt},
        {"JIV_PI_PROVIDER", std::nullopt},
        {"JIV_PI_MODEL", std::nullopt}});
    // Records the name before answering, so a test can tell that the portal was asked at all,
    // whatever the answer was.
    seams_.portal = [this](const std::string& name) -> std::optional<PortalRun> {
      portal_names_.push_back(name);
      return portal_;
    };
    seams_.run = [this](const Words& argv, const std::optional<fs::path>& cwd,
                        const std::vector<std::pair<std::string, std::string>>& env) {
      runs_.push_back({argv, cwd, env});
      return child_;
    };
    // A real exec returns only on failure, so this one has to hand back error text. It drives the
    // verb down its failed-exec path, which ends in exit code 1, while the recorded words show
    // what would have been run.
    seams_.exec = [this](const Words& argv, const std::optional<fs::path>& cwd) {
      runs_.push_back({argv, cwd, {}});
      return std::string("Exec format error");
    };
    seams_.stdin_is_tty = [this] { return tty_; };
    // The plan ignores the row: short id and cwd are fixed and argv comes from plan_argv_. That
    // lets ClaudeArmWaysOut hand the verb a plan that runs another program and see it turned down.
    seams_.plan = [this](const fs::path&, const std::string& name) -> Result<reentry::ReentryPlan, std::string> {
      if (plan_refusal_) return Err(*plan_refusal_);
      reentry::ReentryPlan p;
      p.name = name;
      p.short_id = "1a2b3c4d";
      p.cwd = work_.string();
      p.argv = plan_argv_;
      p.env = {{"CLAUDE_CONFIG_DIR", "/cfg"}};
      return p;
    };
    seams_.pointer = [this](const Json&, const std::string&) { return pointer_; };
    // Without an override the question goes to the real claim store, so claims written by
    // seed_claim are judged by their actual files. Setting claim_ replaces that with states that
    // are awkward to stage, such as a suspect claim without a record.
    seams_.claim = [this](const std::string& key) {
      claim_keys_.push_back(key);
      if (claim_) return *claim_;
      return claims::status(key, std::nullopt);
    };
    seams_.guard_birth = [this](const reentry::ReentryPlan&) { ++guards_; };
  }

  static std::string stand_ins() { return t::fake_bin("claude").parent_path().string(); }

  // Runs the verb inside the test process with both streams captured. The agents home is read from
  // the environment on each call, so an EnvScope opened around the call takes effect.
  Outcome attach(const Words& words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.code = run_attach_with(words, paths::AgentsHome::from_env(), seams_);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  // The data of each journaled event of `type`, in order.
  static std::vector<Json> events(const std::string& type) {
    // Reads the journal afresh on each call and returns all matching events of the test so far,
    // not just those of the last attach. Sizes and indexes in the tests count from the first
    // attach. A line that does not parse is skipped.
    std::vector<Json> out;
    const std::string text = event_store::journal_text(client_verbs::trace_events_path(paths::AgentsHome::from_env()),
                                                        {type});
    size_t at = 0;
    while (at < text.size()) {
      // The last line may lack its newline. In that case the rest of the text is taken and `at`
      // jumps to the end, which stops the loop.
      size_t nl = text.find('\n', at);
      auto line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      if (auto doc = json_text::parse(line); doc && doc->is_object() && doc->value("type", "") == type)
        out.push_back((*doc)["data"]);
    }
    return out;
  }

  // Returns the field names in the order the object holds them. Expected lists such as name,
  // provider, short_id, claude_exit are not alphabetical, so these checks pin the order in which
  // the verb writes the fields as well as their presence.
  static Words keys(const Json& data) {
    Words k;
    for (auto it = data.begin(); it != data.end(); ++it) k.push_back(it.key());
    return k;
  }

  fs::path work_, empty_bin_;
  std::optional<t::EnvScope> path_;
  AttachSeams seams_;
  // Status 2 means the portal does not apply, so by default the decision falls to the arms and the
  // portal's stderr is not shown. Tests of the portal itself replace this value.
  std::optional<PortalRun> portal_ = PortalRun{2, "", "jiv: mux thread is not built yet\n"};
  ChildEnd child_{0, false, ""};
  bool tty_ = false;
  std::optional<std::string> plan_refusal_, pointer_;
  Words plan_argv_{"claude", "attach", "1a2b3c4d"};
  // Empty means the real claim store answers; see the claim seam.
  std::optional<std::pair<claims::ClaimState, std::optional<claims::ClaimRecord>>> claim_;
  Words portal_names_, claim_keys_;
  std::vector<Ran> runs_;
  int guards_ = 0;
};

// No registry rows are seeded, since these cases must fail on the words alone. An unknown flag is
// reported even after a valid name, and --help counts as one. An extra word longer than 40
// characters is cut: 45 x's come back as 40 and three dots.
TEST_F(Attach, ArgumentRules) {
  struct Case {
    Words words;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "jiv-agents: attach needs a <name>\n"},
      {{"--help"}, 2, "jiv-agents: unknown attach flag: --help\n"},
      {{"w1", "--json"}, 2, "jiv-agents: unknown attach flag: --json\n"},
      {{"w1", "w2"}, 2, "jiv-agents: attach takes one NAME (got extra: \"w2\").\n"},
      {{"w1", std::string(45, 'x')}, 2,
       "jiv-agents: attach takes one NAME (got extra: \"" + std::string(40, 'x') + "...\").\n"},
  };
  for (const auto& c : cases) {
    auto o = attach(c.words);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.err, c.err);
  }
  auto bad = attach({"a/b"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_FALSE(bad.err.empty());
  EXPECT_TRUE(portal_names_.empty()) << "the portal ran before the words were checked";
}

TEST_F(Attach, RegistryAndNameFailures) {
  // A directory standing where the registry file belongs makes the read fail. That is exit code
  // 12, distinct from code 2 for a readable registry that lacks the name. The directory has to go
  // before seed_rows can write the file.
  fs::create_directories(paths::AgentsHome::from_env().registry_json());
  auto o = attach({"w1"});
  EXPECT_EQ(o.code, 12);
  EXPECT_EQ(o.err.rfind("registry read failed: ", 0), 0u) << o.err;
  fs::remove_all(paths::AgentsHome::from_env().registry_json());
  seed_rows({R"({"name":"other","harness":"gemini"})"});
  auto missing = attach({"w1"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("w1"), std::string::npos) << missing.err;
}

TEST_F(Attach, PortalLandingEndsBeforeAnyArm) {
  seed_rows({R"({"name":"c1","harness":"claude","short_id":"1a2b3c4d"})", R"({"name":"g1","harness":"gemini"})"});
  // The seam gives the same text for both names, so attaching g1 also prints the line about c1.
  // What matters is that the portal's stdout is passed through unchanged and that gemini, which
  // would otherwise be refused with 13, ends with 0.
  portal_ = PortalRun{0, "attached c1 in pane 7\n", ""};
  for (const char* name : {"c1", "g1"}) {
    auto o = attach({name});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "attached c1 in pane 7\n");
  }
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(guards_, 0);
  auto attached = events("agent_attached");
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(keys(attached[0]), (Words{"name", "provider", "route"}));
  EXPECT_EQ(attached[0]["route"], "mux-thread-pane");
  EXPECT_EQ(attached[0]["provider"], "claude");
  EXPECT_EQ(attached[1]["name"], "g1");
  EXPECT_EQ(attached[1]["provider"], "gemini");
}

TEST_F(Attach, RefusedPortalDecidesForOtherHarnessesOnly) {
  // The same refusal is tried on two harnesses. For Claude the portal's no is printed and
  // journaled and then the re-entry plan still runs; for gemini it ends the verb.
  seed_rows({R"({"name":"c1","harness":"claude","short_id":"1a2b3c4d"})", R"({"name":"g1","harness":"gemini"})"});
  portal_ = PortalRun{1, "", "jiv: no server answers for c1\n"};
  auto claude = attach({"c1"});
  EXPECT_EQ(claude.code, 0) << claude.err;
  EXPECT_NE(claude.err.find("jiv: no server answers for c1\n"), std::string::npos);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].argv, plan_argv_);
  EXPECT_EQ(runs_[0].cwd, work_);
  EXPECT_EQ(runs_[0].env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CONFIG_DIR", "/cfg"}}));
  EXPECT_EQ(guards_, 1);
  auto refused = events("agent_attach_refused");
  // The Claude attach leaves two events: the portal's refusal and then the attach that succeeded
  // by the other way. Both are read here, before g1 adds its own.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(keys(refused[0]), (Words{"name", "provider", "reason"}));
  EXPECT_EQ(refused[0]["reason"], "portal-reach-refused");
  auto attached = events("agent_attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(keys(attached[0]), (Words{"name", "provider", "short_id", "claude_exit"}));
  EXPECT_EQ(attached[0]["claude_exit"], 0);

  // Any other row ends with the portal's status, its stdout shown when stderr is empty.
  portal_ = PortalRun{7, "only stdout\n", ""};
  auto gemini = attach({"g1"});
  EXPECT_EQ(gemini.code, 7);
  EXPECT_EQ(gemini.err, "only stdout\n");
  // Still the one run from c1: the refused portal ended the gemini attach before a child was
  // started.
  EXPECT_EQ(runs_.size(), 1u);
  // 2, 20 and 24 say the portal does not apply: the arms decide, silently.
  for (int status : {2, 20, 24}) {
    portal_ = PortalRun{status, "", "not here\n"};
    auto o = attach({"g1"});
    EXPECT_EQ(o.code, 13) << status;
    EXPECT_EQ(o.err.find("not here"), std::string::npos) << o.err;
  }
}

TEST_F(Attach, ClaudeArmWaysOut) {
  // c0 lacks the short id the Claude arm needs and stops with 12. c1 has one and is sent through
  // the later ways out in turn, each staged by one member that is reset afterwards.
  seed_rows({R"({"name":"c1","harness":"claude","short_id":"1a2b3c4d"})", R"({"name":"c0","harness":"claude"})"});
  auto no_short = attach({"c0"});
  EXPECT_EQ(no_short.code, 12);
  EXPECT_EQ(no_short.err, "registry entry 'c0' has no short id on file; cannot attach.\n");

  pointer_ = "c1 has exited - jiv agents resume c1";
  auto pointed = attach({"c1"});
  EXPECT_EQ(pointed.code, 13);
  EXPECT_EQ(pointed.err, "c1 has exited - jiv agents resume c1\n");
  pointer_.reset();

  {
    // The plan and run seams here do not look at PATH, so code 14 comes from the verb's own search
    // for the program.
    t::EnvScope bare({{"PATH", empty_bin_.string()}});
    auto o = attach({"c1"});
    EXPECT_EQ(o.code, 14);
    EXPECT_EQ(o.err, "claude CLI not on PATH\n");
  }

  plan_refusal_ = "no transcript for c1";
  auto planless = attach({"c1"});
  EXPECT_EQ(planless.code, 3);
  EXPECT_EQ(planless.err, "jiv agents attach: refused: no transcript for c1\n");
  plan_refusal_.reset();
  // A plan that would run another program is refused as the planner's fault, never run.
  plan_argv_ = {"sh", "-c", "claude attach x"};
  auto foreign = attach({"c1"});
  EXPECT_EQ(foreign.code, 3);
  EXPECT_EQ(foreign.err, "jiv agents attach: refused: the re-entry plan for 'c1' runs 'sh', not claude\n");
  EXPECT_TRUE(runs_.empty());
  plan_argv_ = {"claude", "attach", "1a2b3c4d"};

  // A program that does not exist gives 14, the same code as the PATH check, while a start that
  // fails for another reason gives 1. A child that ran passes its own code through, here 5.
  child_ = ChildEnd{std::nullopt, true, "No such file or directory"};
  EXPECT_EQ(attach({"c1"}).code, 14);
  child_ = ChildEnd{std::nullopt, false, "Permission denied"};
  auto failed = attach({"c1"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "claude attach failed: Permission denied\n");
  child_ = ChildEnd{5, false, ""};
  EXPECT_EQ(attach({"c1"}).code, 5);

  auto refused = events("agent_attach_refused");
  // Three of the attaches above count as journaled refusals: the exited-session pointer and the
  // two plan refusals. The missing short id and the missing program end the verb without an
  // agent_attach_refused event.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["reason"], "exited-revivable-pointer");
  EXPECT_EQ(refused[1]["reason"], "reentry-plan-refused");
  EXPECT_EQ(keys(refused[1]), (Words{"name", "provider", "reason", "detail"}));
  EXPECT_EQ(refused[1]["detail"], "no transcript for c1");
  EXPECT_EQ(refused[2]["detail"], "the re-entry plan for 'c1' runs 'sh', not claude");
  auto attached = events("agent_attached");
  // A child that could not start for lack of permission is still journaled as agent_attached, but
  // with a null claude_exit and the two error fields. A reader of the journal has to look at those
  // fields to tell it from a session that ran.
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(keys(attached[0]), (Words{"name", "provider", "short_id", "claude_exit", "error", "error_type"}));
  EXPECT_TRUE(attached[0]["claude_exit"].is_null());
  EXPECT_EQ(attached[0]["error_type"], "OSError");
  EXPECT_EQ(attached[1]["claude_exit"], 5);
}

TEST_F(Attach, TableRefusals) {
  // g1 has a harness recorded as absent. x1 is a codex row whose host_mode is headless, so the
  // declared form for interactive rows does not take it and it too reaches the table.
  seed_rows({R"({"name":"g1","harness":"gemini"})", R"({"name":"x1","harness":"codex","host_mode":"headless"})"});
  auto gemini = attach({"g1"});
  EXPECT_EQ(gemini.code, 13);
  EXPECT_EQ(gemini.err,
            "attach to 'g1' (gemini) is refused: its capability row records features.attach = \"absent\" - it has no "
            "attachable session. Settle the row with 'jiv agents harness probe gemini'. 'jiv agents logs g1 --follow' "
            "still shows live output.\n");
  // The registry refuses a row that names no harness, so only a healed row could
  // come this far without one; the refusal is read alike.
  auto bare = attach_table_refusal("", "u1");
  EXPECT_EQ(bare.code, 13);
  EXPECT_EQ(bare.reason, "features-attach-unmeasured");
  EXPECT_EQ(bare.message,
            "attach to 'u1' (an undeclared harness) is refused: its capability row records features.attach = "
            "\"unmeasured\" - it has not had attach reachability measured. Re-register the row with its harness ('jiv "
            "agents register'). 'jiv agents logs u1 --follow' still shows live output.");
  // A native attach state is refused with 24 and the reason attach-lane-no-server, unlike the
  // other states, which give 13 and a reason built from the state's name.
  auto native = attach({"x1"});
  EXPECT_EQ(native.code, 24);
  EXPECT_NE(native.err.find("attach to 'x1' (codex): the capability row records features.attach = \"native\""),
            std::string::npos)
      << native.err;
  auto refused = events("agent_attach_refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["reason"], "features-attach-absent");
  EXPECT_EQ(refused[1]["reason"], "attach-lane-no-server");
  // A harness name that the contract does not list is read as unmeasured, like an empty one,
  // rather than causing an error.
  EXPECT_EQ(attach_table_refusal("opencode-x", "n").reason, "features-attach-unmeasured");
}

TEST_F(Attach, DeclaredFormOfAnInteractiveThreadRow) {
  // k1 has a session id and a cwd; k0 has neither, so between them they cover both refusals of
  // this arm and its exec.
  seed_rows({R"({"name":"k1","harness":"codex","host_mode":"interactive","harness_session_id":"T1","cwd":")" +
                 work_.string() + "\"}",
             R"({"name":"k0","harness":"codex","host_mode":"interactive"})"});
  auto script = attach({"k1"});
  EXPECT_EQ(script.code, 13);
  EXPECT_EQ(script.err,
            "attach needs a terminal (codex draws its own interface, and jiv never renders one). From a script, read "
            "instead: jiv agents peek k1 --follow\n");
  EXPECT_TRUE(runs_.empty());

  // tty_ is still false here, yet the answer is about the missing id. The id is therefore checked
  // before the terminal, and this order decides which of the two reasons is journaled.
  auto idless = attach({"k0"});
  EXPECT_EQ(idless.code, 13);
  EXPECT_EQ(idless.err,
            "codex worker 'k0' has no session id on file yet; nothing to attach to. Follow it instead: jiv agents peek "
            "k0 --follow\n");

  tty_ = true;
  auto tty = attach({"k1"});
  EXPECT_EQ(tty.code, 1);
  EXPECT_EQ(tty.err, "jiv agents attach: failed to exec sh: Exec format error\n");
  ASSERT_EQ(runs_.size(), 1u);
  // The semicolon lets the resume go ahead even when the daemon start fails. The inner exec makes
  // codex take the shell's place, so no shell stays between it and the terminal. Each word is
  // quoted by itself so the shell does not split or expand it.
  EXPECT_EQ(runs_[0].argv, (Words{"sh", "-c",
                                  "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 'T1' '--remote' "
                                  "'unix://'"}));
  EXPECT_EQ(runs_[0].cwd, work_);
  auto refused = events("agent_attach_refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["reason"], "no-tty");
  EXPECT_EQ(refused[1]["reason"], "no-session-id-yet");
  // A successful exec does not return, so this event must be written beforehand. It is therefore
  // on file here although the exec failed.
  auto exec = events("agent_attach_exec");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(keys(exec[0]), (Words{"name", "provider", "session_id"}));
  EXPECT_EQ(exec[0]["session_id"], "T1");
}

// Four rows, one for each point where the arm can turn: p1 is complete, p0 has a session id but no
// cwd, pn has no session id, and pg names a directory that was never created.
class PiAttach : public Attach {
 protected:
  void SetUp() override {
    Attach::SetUp();
    seed_rows({row("p1", "S1", work_.string()), R"({"name":"p0","harness":"pi","harness_session_id":"S0"})",
               R"({"name":"pn","harness":"pi","cwd":"/w"})", row("pg", "Sg", (t::tree() / "gone").string())});
  }
  // The JSON is joined from plain text without escaping, so a quote or backslash in an argument
  // would break the row.
  static std::string row(const std::string& name, const std::string& sid, const std::string& cwd) {
    return R"({"name":")" + name + R"(","harness":"pi","harness_session_id":")" + sid + R"(","cwd":")" + cwd + "\"}";
  }
  // Writes a create claim for the pair that p1 uses, work_ and S1. The pid decides how the store
  // judges it: a running process makes the claim held, a dead one makes it stale.
  void seed_claim(std::int32_t pid) {
    const std::string key = pi::create_claim_key(work_, "S1");
    auto dir = claims_root::claims_dir(key, std::nullopt);
    ASSERT_TRUE(dir) << dir.error();
    auto seeded = claims::testing::seed(*dir, {claims::testing::pid_claim(key, "spawner-7", pid, claims::now_ms())});
    ASSERT_TRUE(seeded) << seeded.error();
  }
};

TEST_F(PiAttach, RefusalsInOrder) {
  // Without a session id the pi arm does not take the row: the table refuses for pi.
  auto idless = attach({"pn"});
  EXPECT_EQ(idless.code, 13);
  EXPECT_NE(idless.err.find("attach to 'pn' (pi) is refused"), std::string::npos) << idless.err;
  {
    t::EnvScope bare({{"PATH", empty_bin_.string()}});
    // No cwd is refused before the program is looked for, a gone one after.
    auto cwdless = attach({"p0"});
    EXPECT_EQ(cwdless.code, 13);
    EXPECT_EQ(cwdless.err,
              "jiv agents attach: registry row \"p0\" records no cwd, and a pi session is the pair (cwd, session id). "
              "Attaching from the wrong directory would CREATE a second session under this id rather than joining "
              "the live one, so this is refused.\n");
    auto missing = attach({"pg"});
    EXPECT_EQ(missing.code, 14);
    EXPECT_EQ(missing.err, "pi CLI not on PATH\n");
  }
  auto gone = attach({"pg"});
  EXPECT_EQ(gone.code, 13);
  EXPECT_EQ(gone.err, "jiv agents attach: the cwd recorded for \"pg\" is gone: " + (t::tree() / "gone").string() +
                          ". A pi session is the pair (cwd, session id), so there is nothing here to attach to.\n");

  // Two session files in the folder of the same cwd that both end in S1 make the id ambiguous, so
  // the attach is refused instead of picking one of them.
  const fs::path folder = t::tree() / "pi-agent/sessions" / pi::encode_cwd(work_);
  t::write_file(folder / "2026-01-01_S1.jsonl", "{}\n");
  t::write_file(folder / "2026-01-02_S1.jsonl", "{}\n");
  auto ambiguous = attach({"p1"});
  EXPECT_EQ(ambiguous.code, 13);
  // The expected sentence comes from the pi driver's own lookup, so the test pins that the verb
  // passes it on behind its prefix, not the wording.
  auto sentence = pi::duplicate_resume_refusal(work_, "S1", pi::lookup_sessions(work_, "S1"));
  ASSERT_TRUE(sentence);
  EXPECT_EQ(ambiguous.err, "jiv agents attach: " + *sentence + "\n");
  EXPECT_TRUE(runs_.empty());

  auto refused = events("agent_attach_refused");
  // The four are pn from the table, p0 without a cwd, pg with a missing directory and p1 with two
  // files. The attach of pg that found no pi program ended with 14 and left no refusal event,
  // hence the indexes below.
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[1]["reason"], "pi-row-has-no-cwd");
  EXPECT_EQ(keys(refused[1]), (Words{"name", "provider", "reason"}));
  EXPECT_EQ(refused[2]["reason"], "pi-row-cwd-missing");
  EXPECT_EQ(refused[2]["detail"], (t::tree() / "gone").string());
  EXPECT_EQ(keys(refused[3]), (Words{"name", "provider", "reason", "session_id"}));
  EXPECT_EQ(refused[3]["session_id"], "S1");
}

TEST_F(PiAttach, CreateClaimInFlight) {
  // The test's own pid is certain to be alive, so the store reports the claim as held and the
  // refusal can name its owner.
  seed_claim(static_cast<std::int32_t>(::getpid()));
  auto held = attach({"p1"});
  EXPECT_EQ(held.code, 13);
  EXPECT_EQ(held.err, "jiv agents attach: a pi session CREATE is in flight for \"S1\" in " + work_.string() +
                          ", held by spawner-7. pi writes its session file at the first turn ATTEMPT, so the store "
                          "cannot tell a session being made right now from one that is absent, and attaching into "
                          "that window CREATES a second session under this id rather than joining. Wait for the "
                          "holder to finish, then attach again.\n");
  auto refused = events("agent_attach_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(keys(refused[0]), (Words{"name", "provider", "reason", "session_id", "detail"}));
  EXPECT_EQ(refused[0]["detail"], "spawner-7");

  // A suspect claim blocks the attach just as a live one does. It comes without a record here, so
  // the message falls back to an unnamed holder.
  claim_ = std::make_pair(claims::ClaimState::Suspect, std::optional<claims::ClaimRecord>());
  auto unnamed = attach({"p1"});
  EXPECT_EQ(unnamed.code, 13);
  EXPECT_NE(unnamed.err.find("held by an unnamed holder."), std::string::npos) << unnamed.err;
  EXPECT_TRUE(runs_.empty());
  // The key joins the cwd and the session id, so the same id in another directory is a different
  // claim.
  EXPECT_EQ(claim_keys_.back(), "pi-session:" + work_.string() + ":S1");
}

TEST_F(PiAttach, StaleClaimLetsTheAttachRunAndItsCodeIsTheVerbs) {
  // The claim's owner is dead, so the claim no longer blocks. Were it still honoured, a spawner
  // that crashed would keep the session from being joined.
  seed_claim(claims::testing::dead_pid());
  child_ = ChildEnd{6, false, ""};
  auto o = attach({"p1"});
  EXPECT_EQ(o.code, 6) << o.err;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].argv, pi::pi_attach_argv("S1"));
  EXPECT_EQ(runs_[0].cwd, work_);
  auto attached = events("agent_attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(keys(attached[0]), (Words{"name", "provider", "session_id", "pi_exit"}));
  EXPECT_EQ(attached[0]["pi_exit"], 6);
  // With no exit code from the child the verb answers 1 and prints the start error, as the Claude
  // arm does.
  child_ = ChildEnd{std::nullopt, false, "Permission denied"};
  auto failed = attach({"p1"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "jiv agents attach: pi session attach failed: Permission denied\n");
}

TEST(PiCreateClaimKey, NamesNoPathOfItsOwn) {
  // The key carries a directory; the claim store escapes it, so its file stays in the claims directory.
  const std::string key = pi::create_claim_key("/w/../../etc", "S1");
  auto dir = claims_root::claims_dir(key, std::nullopt);
  ASSERT_TRUE(dir) << dir.error();
  auto path = claims::claim_path(key, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  // A slash kept from the key would put the file in a deeper or, through the two parent steps, a
  // different directory, and this comparison would fail.
  EXPECT_EQ(path->parent_path(), *dir);
  EXPECT_EQ(path->filename().string().find('/'), std::string::npos);
}

// ---- the verb's road through the built program ----

class AttachRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = t::tree() / "work";
    fake_ = t::tree() / "fake";
    fs::create_directories(work_);
    fs::create_directories(fake_ / "answers");
  }
  // These values are given to the child process, not set in the test's own environment.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", t::fake_bin("claude").parent_path().string() + ":/usr/bin:/bin"},
            {"JIV_FAKE_DIR", fake_.string()},
            {"JIV_BIN", t::fake_bin("jiv").string()},
            {"PI_CODING_AGENT_DIR", (t::tree() / "pi-agent").string()},
            {"FAKE_CODEX_DAEMON", "dead"}};
  }
  t::ProcResult attach(const std::string& name, std::map<std::string, std::optional<std::string>> more = {}) {
    t::RunOptions o;
    o.env = env();
    for (auto& [k, v] : more) o.env[k] = v;
    return t::run({t::bin("jiv-agents").string(), "attach", name}, o);
  }
  // The file grows over the whole test, so the result holds the calls of earlier attaches too, in
  // the order they were logged.
  std::vector<Json> calls(const std::string& program) const {
    std::vector<Json> out;
    std::ifstream in(fake_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto doc = json_text::parse(line); doc && (*doc)["program"] == program) out.push_back(*doc);
    return out;
  }
  fs::path work_, fake_;
};

TEST_F(AttachRoad, PortalThenPiThroughTheStandIns) {
  seed_rows({R"({"name":"p1","harness":"pi","harness_session_id":"S1","cwd":")" + work_.string() + "\"}"});
  // The portal lands: nothing else runs.
  t::write_file(fake_ / "answers/mux-thread", "landed p1 in main:4\n");
  auto landed = attach("p1");
  EXPECT_EQ(landed.exit_code, 0) << landed.err;
  EXPECT_EQ(landed.out, "landed p1 in main:4\n");
  EXPECT_TRUE(calls("pi").empty());
  // A jiv without the portal: pi joins the session in its directory, and its code is the verb's.
  fs::remove(fake_ / "answers/mux-thread");
  auto joined = attach("p1", {{"FAKE_PI_EXIT", "3"}});
  EXPECT_EQ(joined.exit_code, 3) << joined.err;
  auto pi = calls("pi");
  ASSERT_EQ(pi.size(), 1u);
  // The row names neither provider nor model, yet both are passed to pi: the defaults are filled
  // in when the words are built.
  EXPECT_EQ(pi[0]["argv"], Json({"--session-id", "S1", "--provider", "openai-codex", "--model", "gpt-5.5"}));
  EXPECT_EQ(pi[0]["cwd"], work_.string());
  auto thread = calls("jiv");
  // Two calls because the attach that landed asked the portal as well; the second is the one that
  // fell through to pi.
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[1]["argv"], Json({"mux", "thread", "p1"}));
}

TEST_F(AttachRoad, DeclaredFormBecomesTheHarnessOnATerminal) {
  seed_rows({R"({"name":"k1","harness":"codex","host_mode":"interactive","harness_session_id":"T1","cwd":")" +
             work_.string() + "\"}"});
  // Run without a terminal first: this attach must stop before codex is started, which the count
  // of codex calls at the end confirms.
  auto script = attach("k1");
  EXPECT_EQ(script.exit_code, 13);
  EXPECT_NE(script.err.find("attach needs a terminal"), std::string::npos) << script.err;

  auto pair = pty_child::open_pair(24, 80);
  ASSERT_TRUE(pair);
  pty_child::Command cmd;
  cmd.program = t::bin("jiv-agents").string();
  cmd.args = {"attach", "k1"};
  for (auto& [k, v] : env()) cmd.set_env(k, v);
  pid_t pid = -1;
  {
    // The lock covers just the spawn and is released before the draining starts, so it is not held
    // while the child runs.
    std::lock_guard<std::mutex> lock(pty_child::fork_lock());
    auto started = pty_child::spawn(cmd, pair->slave);
    ASSERT_TRUE(started) << started.error().text;
    pid = *started;
  }
  // The loop sets pid to -1 once the child is reaped, so the number is kept apart for the
  // comparison with the pid codex logged.
  const pid_t attach_pid = pid;
  ::close(pair->slave);
  // Drain the terminal until the child is gone, so it never blocks on a full one.
  for (;;) {
    // The 200 ms limit brings the loop back to waitpid even when the child prints nothing. A read
    // that gives no bytes means the other side of the terminal is closed, and the loop ends there
    // without having reaped the child.
    pollfd p{pair->master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      if (::read(pair->master, buf, sizeof buf) <= 0) break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Marks the child as reaped, so the blocking wait after the loop is skipped; its pid may by
      // then belong to another process.
      pid = -1;
      break;
    }
  }
  // Needed when the loop ended on the read. Waiting here reaps the child and also makes sure it
  // has finished before its logged calls are read.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  ::close(pair->master);
  auto codex = calls("codex");
  // One call for the daemon start and one for the resume, in that order, both from the attach on
  // the terminal.
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0]["argv"], Json({"app-server", "daemon", "start"}));
  EXPECT_EQ(codex[1]["argv"], Json({"resume", "T1", "--remote", "unix://"}));
  EXPECT_EQ(codex[1]["cwd"], work_.string());
  // The resume ran in the attach's own process: the shell it became exec'd it.
  EXPECT_EQ(codex[1]["pid"], static_cast<long>(attach_pid));
  // Each attach asked the portal first.
  auto portal = calls("jiv");
  ASSERT_EQ(portal.size(), 2u);
  EXPECT_EQ(portal[1]["argv"], Json({"mux", "thread", "k1"}));
}

}  // namespace
}  // namespace jiv::attach

// The help router: the decision by class and rung, and the routes an emitted
// distress takes to a timer, a holder found on the owner ladder or in the
// evidence, or a question for the user, each journaled as one row.
#include "needs/distress/help_router.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "claims/store/claims.h"
#include "claims/store/claims_root.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"
#include "registry/state/update.h"

namespace jiv::help_router {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::json;
using distress::HelpClass;

// Flattens a decision to one line so the table can compare text: the kind or target, a colon, then
// the remedy, seconds or message.
std::string show(const Route& r) {
  if (const auto* s = std::get_if<InSession>(&r)) return "in-session: " + s->remedy;
  if (const auto* tm = std::get_if<Timer>(&r)) return "timer: " + std::to_string(tm->backoff_secs);
  const auto& e = std::get<Escalate>(r);
  // Indexed by the enum's value, so the names must stay in the order in which Target declares
  // them.
  const char* to[] = {"holder", "lead", "question", "deadlock"};
  return std::string(to[static_cast<int>(e.target)]) + ": " + e.text;
}

TEST(HelpRoute, TheDecisionByClassAndRung) {
  const std::string spent = " The in-session route is spent at rung 2. A lead decides.";
  // Several rungs sit on borders: stuck at 1 and 2 shows the last in-session try and the first
  // escalation, budget at 0 and 1 the change from timer to lead, and wait at 7 that the delay
  // stays at 900.
  const struct {
    HelpClass c;
    std::uint64_t rung;
    std::string want;
  } cases[] = {
      {HelpClass::stuck, 1, "in-session: consult one planner subagent"},
      {HelpClass::stuck, 2, "lead: consult one planner subagent" + spent},
      {HelpClass::missing_prereq, 0,
       "in-session: file it with jiv backlog idea \"<prereq>\" --wave-of <this node> --difficulty <band>, build it "
       "first"},
      {HelpClass::ci_red, 2, "lead: run /jiv:fix" + spent},
      {HelpClass::stale_plan, 5,
       "lead: run the architect pass in place: /jiv:blueprint rewrite <plan> The in-session route is spent at rung 5. "
       "A lead decides."},
      {HelpClass::wait, 0, "timer: 300"},
      {HelpClass::wait, 1, "timer: 600"},
      {HelpClass::wait, 7, "timer: 900"},
      {HelpClass::budget, 0, "timer: 300"},
      {HelpClass::budget, 1,
       "lead: Budget hit twice (help 1). The evidence names the cap axis and value. A lead re-scopes or raises it."},
      {HelpClass::held, 4,
       "holder: A claim on this node is held while the holder is unreachable (help 4). Mail the holder or release the "
       "claim."},
      {HelpClass::gate_deadlock, 0,
       "deadlock: Two gates wait on each other (help 0). The evidence names the holder to break the deadlock. The stop "
       "allows as Interrupted."},
      {HelpClass::gate_unsatisfiable, 3,
       "lead: The run hit an environment or gate refusal it cannot clear (help 3). Evidence carries the receipt. A lead "
       "decides."},
      {HelpClass::question, 0,
       "question: A session asks a question (help 0). Answer by mail or record a ruling with jiv inbox decide. 10 "
       "minutes without a read climbs the ladder."},
      {HelpClass::unclassified, 1,
       "lead: An unclassified help (help 1). No route matched. A lead triages it, else it climbs the question "
       "ladder."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(route(c.c, c.rung)), c.want) << event_rows::help_class_name(c.c) << " " << c.rung;
}

// Empty lines are skipped because Json::parse would throw on them.
std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(t::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// Runs the router on a repository in the test tree with a fake jiv program, which logs its
// arguments to calls.jsonl and takes its output from files under answers. The tests check the
// logged calls and the journal rows side by side, since a decision can have both effects.
struct Routed : ::testing::Test {
  fs::path repo = t::tree() / "repo", fake = t::tree() / "fake";
  // Members are initialized in the order they are declared, and this one reads fake, so fake must
  // stay above it. The scope lasts as long as the fixture, and a test can lay another over it.
  t::EnvScope env{{{"JIV_LOOPCHECK_JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}}};

  void SetUp() override {
    fs::create_directories(repo);
    fs::create_directories(fake / "answers");
  }

  // A journal that cannot be read counts as no rows, so it shows up as a wrong size in the test.
  static std::vector<event_rows::Json> rows_in(const fs::path& journal) {
    return event_rows::read_events_types(journal, {"help_route"}).value_or(std::vector<event_rows::Json>{});
  }
  std::vector<event_rows::Json> rows() { return rows_in(paths::events_path(repo)); }
  // An entry holds the arguments after the program name, which is why the expected calls start at
  // "inbox" or "agents".
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& j : json_lines(fake / "calls.jsonl")) out.push_back(j["argv"].get<std::vector<std::string>>());
    return out;
  }
  // Hides the free function route in the fixture's tests, so a call there carries the help out and
  // does not just decide it. The fixed run and turn key are the "run-1" and "turn-1" of the
  // expected rows.
  void route(HelpClass c, const std::optional<std::string>& node, const std::string& reason,
             const std::optional<std::string>& evidence, std::uint64_t rung = 0) {
    route_emitted_distress(repo, "run-1", node, c, reason, evidence, rung, "turn-1");
  }

  struct Row {
    std::string name;
    std::optional<std::string> session, scope;
    std::optional<std::uint32_t> level;
    state::AgentStatus status = state::AgentStatus::Live;
  };
  void registry(const std::vector<Row>& wanted) {
    auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
      for (const auto& s : wanted) {
        state::RegistryEntry r;
        r.name = r.short_id = s.name;
        r.cwd = repo.string();
        r.harness = "claude";
        r.harness_session_id = s.session;
        if (!s.session) r.log_path = (t::tree() / (s.name + ".log")).string();  // a handle without a session
        r.status = s.status;
        r.pid = static_cast<std::int32_t>(::getpid());
        r.role_scope = s.scope;
        r.role_level = s.level;
        reg.agents.push_back(std::move(r));
      }
    });
    // A fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
};

TEST_F(Routed, TimersAndRemediesAreJournaledWithoutACall) {
  route(HelpClass::wait, "n-1", "waiting on ci", std::nullopt, 1);
  route(HelpClass::stuck, std::nullopt, "looping", std::nullopt);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // Comparing the dump as text fixes the order of the keys and shows that delivery, leg and ladder
  // are absent from a timer row.
  EXPECT_EQ(r[0]["data"].dump(),
            R"({"class":"wait","reason":"waiting on ci","rung":1,"route":"timer","to":"run-1","turn":"turn-1","backoff_secs":600})");
  EXPECT_EQ(r[0]["node"], "n-1");
  EXPECT_EQ(r[0]["source"], "help-router");
  EXPECT_EQ(r[0]["v"], 1);
  EXPECT_EQ(r[1]["data"]["route"], "in-session");
  EXPECT_EQ(r[1]["data"]["to"], "self");
  EXPECT_FALSE(r[1].contains("node"));
  EXPECT_TRUE(calls().empty());
  // The same row reaches the global journal.
  EXPECT_EQ(rows_in(*loopcheck::default_global_events_path()).size(), 2u);
}

TEST_F(Routed, AHeldHelpWithoutANodeBecomesAUserQuestionAtRungThree) {
  // Without a node there is no claim to look up, so the ladder position keeps its starting value
  // of 3. The blank evidence must leave no "evidence:" part in the question.
  route(HelpClass::held, std::nullopt, "claim stuck", "  ");
  const std::vector<std::vector<std::string>> want{
      {"inbox", "outstanding", "ask", "help-router [held]: claim stuck | from run run-1 at ladder rung 3", "--ask",
       "Clear what holds run run-1 (the reason and evidence above), then mail the run to go on"}};
  EXPECT_EQ(calls(), want);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["data"]["route"], "question-page");
  EXPECT_EQ(r[0]["data"]["to"], "user-page");
  EXPECT_FALSE(r[0]["data"].contains("ladder"));
}

// The parent and project place a node for the ladder: T1 becomes a child of E1, and both belong to
// Alpha.
json_text::Json backlog_node(const std::string& id, const std::string& type, std::optional<std::string> parent) {
  json_text::Json n = json_text::Json::object();
  n["id"] = id;
  n["title"] = "node " + id;
  n["type"] = type;
  if (parent) n["parent"] = *parent;
  n["project"] = "Alpha";
  return n;
}

TEST_F(Routed, AQuestionGoesToTheFirstOwnerOnTheLadderWithASession) {
  // The config gives project Alpha a workspace and a path. Together with the graph, this lets the
  // ladder climb from the task to the epic's lead and on to the project's lead.
  t::write_file(t::tree() / "cfg" / "config.toml",
                "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"}]\n");
  t::EnvScope config{"JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string()};
  graph_store::Rows nodes{backlog_node("E1", "epic", std::nullopt), backlog_node("T1", "task", "E1")};
  graph_store::apply_defaults(nodes, false);
  ASSERT_FALSE(graph_bench::write(org_board::scope::graph_json_path(), nodes));
  // The epic's lead has no session; the project's lead one level up has one.
  registry({{"epic-lead", std::nullopt, "E1", 2}, {"alpha-lead", "s-alpha-lead", "Alpha", 1}});
  // A delivered answer ends the wake after the mail, so exactly one call is expected.
  t::write_file(fake / "answers" / "mail-send", "delivered (hosted) to s-alpha-lead\n");
  route(HelpClass::question, "T1", "which api?", "see log");
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The "--" ends the options, so the address and the free text after it cannot be read as one.
  EXPECT_EQ(c[0], (std::vector<std::string>{
                      "agents", "mail", "send", "--from-name", "jiv/help-router", "--origin", "scheduler", "--",
                      "s-alpha-lead",
                      "help-router: A session asks a question (help 0). Answer by mail or record a ruling with jiv "
                      "inbox decide. 10 minutes without a read climbs the ladder. (node T1, reason: which api?)\n"
                      "evidence: see log"}));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // The ladder value 1 shows that position 0, where the epic's lead has no session, was passed
  // over.
  EXPECT_EQ(r[0]["data"].dump(),
            R"({"class":"question","reason":"which api?","rung":0,"route":"off-session","to":"s-alpha-lead","turn":"turn-1","delivery":"handed","leg":"mail","ladder":1})");
}

TEST_F(Routed, ADeadlockGoesToTheHolderTheEvidenceNamesOnlyWhenItIsALiveRow) {
  // Both rows carry the pid of the running test and have a session; they differ in status, which
  // is what rules the second one out.
  registry({{"worker-a", "sess-live-12", std::nullopt, std::nullopt},
            {"gone-worker-b", "sess-gone-12", std::nullopt, std::nullopt, state::AgentStatus::Exited}});
  // A mail that is only queued makes the wake follow it with a resume, so this answer leads to two
  // calls.
  t::write_file(fake / "answers" / "mail-send", "durable: queued\n");
  route(HelpClass::gate_deadlock, std::nullopt, "gates wait", "held by sess-live-12 since noon");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // Slots 7 to 9 of a mail call are "--", the address and the text. The resume must repeat that
  // same text.
  EXPECT_EQ(c[0][7], "--");
  EXPECT_EQ(c[0][8], "sess-live-12");
  EXPECT_EQ(c[1], (std::vector<std::string>{"agents", "resume", "sess-live-12", "--message-already-queued",
                                            "--message", c[0][9]}));
  EXPECT_EQ(c[0][9].rfind("help-router: Two gates wait on each other (help 0).", 0), 0u);
  EXPECT_NE(c[0][9].find("(reason: gates wait)\nevidence: held by sess-live-12 since noon"), std::string::npos);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["data"]["route"], "off-session");
  EXPECT_EQ(r[0]["data"]["to"], "sess-live-12");
  // The resume went through, so delivery is "handed" although the mail itself was only queued.
  EXPECT_EQ(r[0]["data"]["delivery"], "handed");
  EXPECT_EQ(r[0]["data"]["leg"], "resume");
  EXPECT_EQ(r[0]["data"]["ladder"], 0);

  // A word that names no row, an exited row, or a word cut short by a comma:
  // nobody is woken, the user is asked.
  for (const std::string evidence : {"blame zz-unknown-9 now", "held by sess-gone-12", "held by sess-live-12, now"}) {
    // The call log is cleared for each round but the journal keeps growing, hence the look at its
    // last row below.
    fs::remove(fake / "calls.jsonl");
    route(HelpClass::gate_deadlock, std::nullopt, "gates wait", evidence);
    c = calls();
    ASSERT_EQ(c.size(), 1u) << evidence;
    EXPECT_EQ(c[0][3], "help-router [gate-deadlock]: gates wait | evidence: " + evidence +
                           " | from run run-1 at ladder rung 3");
    EXPECT_EQ(rows().back()["data"]["route"], "question-page") << evidence;
  }
}

TEST_F(Routed, NobodyOnTheLadderAndAFailedFilingStillWriteTheRow) {
  // No team anywhere: the least loaded rung finds nobody, and the ladder stops at once.
  t::EnvScope broken{"JIV_LOOPCHECK_JIV_BIN", (t::tree() / "no-such-jiv").string()};
  // 600 characters exceed the limit of 500 for a row field, so the row must hold exactly the first
  // 500.
  std::string reason(600, 'r');
  ::testing::internal::CaptureStderr();
  route(HelpClass::unclassified, "n-7", reason, std::nullopt, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "help-router: user-page filing failed (non-fatal) for run run-1\n");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["data"]["route"], "question-page");
  EXPECT_EQ(r[0]["data"]["reason"], std::string(500, 'r'));
  EXPECT_EQ(r[0]["node"], "n-7");
}

TEST_F(Routed, AHeldHelpGoesToTheClaimsSessionElseTheSessionThatDispatchedIt) {
  // Takes a real claim under the key that claim_holder asks for, "node:" and the id. The ten
  // minutes it lasts outlive the test.
  auto hold = [](const std::string& node, std::optional<std::string> session, nlohmann::ordered_json metadata) {
    claims::AcquireOpts o;
    o.ttl_ms = 600000;
    o.pid = static_cast<std::int32_t>(::getpid());
    // claim_holder looks the claim up without naming a root, so the claim has to be put where that
    // lookup goes.
    o.root = claims_root::global_claims_root();
    o.identity = claims::Identity{std::move(session), std::string("claude")};
    o.metadata = std::move(metadata);
    ASSERT_TRUE(claims::acquire("node:" + node, "worker-1", o).acquired()) << node;
  };
  // This node has both sessions, and its own must win. The next has only the dispatcher's, and the
  // last has a blank one, which counts as no holder.
  hold("n-own", "sess-own-holder", {{"dispatched_by_session", "sess-lead"}});
  hold("n-lent", std::nullopt, {{"dispatched_by_session", "sess-lead"}});
  hold("n-none", std::nullopt, {{"dispatched_by_session", " "}});
  t::write_file(fake / "answers" / "mail-send", "delivered (hosted)\n");
  for (const auto& [node, holder] : {std::pair{"n-own", "sess-own-holder"}, std::pair{"n-lent", "sess-lead"}}) {
    fs::remove(fake / "calls.jsonl");
    route(HelpClass::held, node, "stuck on a claim", std::nullopt, 1);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u) << node;
    EXPECT_EQ(c[0][8], holder);
    EXPECT_EQ(c[0][9],
              "help-router: A claim on this node is held while the holder is unreachable (help 1). Mail the holder or "
              "release the claim. (node " + std::string(node) + ", reason: stuck on a claim)");
    EXPECT_EQ(rows().back()["data"]["to"], holder);
    EXPECT_EQ(rows().back()["data"]["ladder"], 0);
  }
  fs::remove(fake / "calls.jsonl");
  route(HelpClass::held, "n-none", "stuck", std::nullopt);
  // With a node the pin names it.
  EXPECT_EQ(calls().at(0), (std::vector<std::string>{
                               "inbox", "outstanding", "ask",
                               "help-router [held]: stuck | node: n-none | from run run-1 at ladder rung 3", "--ask",
                               unblock_action("run-1"), "--node", "n-none"}));
}

TEST_F(Routed, AWorldThatCannotBeReadAsksTheUserAtPositionZero) {
  const fs::path other = t::tree() / "other";
  // A graph file that is no database makes the ladder's world unreadable, so ladder_at answers
  // stop at the first position.
  t::write_file(other / "db" / "graph.db", "not a database\n");
  t::EnvScope apart("JIV_HOME", other.string());
  route(HelpClass::question, std::nullopt, "which?", std::nullopt);
  // The text says rung 0 and not 3, because the walk was stopped at its first step instead of
  // running through all positions without finding anyone.
  const std::vector<std::vector<std::string>> want{
      {"inbox", "outstanding", "ask", "help-router [question]: which? | from run run-1 at ladder rung 0", "--ask",
       unblock_action("run-1")}};
  EXPECT_EQ(calls(), want);
}

TEST_F(Routed, OneJournalUnderTwoNamesGetsTheRowOnce) {
  // The symlink below makes home2/.jiv and the repository's journal directory the same place, so
  // two different paths lead to one file.
  const fs::path space = paths::events_path(repo).parent_path();
  fs::create_directories(space);
  const fs::path home = t::tree() / "home2";
  fs::create_directories(home);
  fs::create_directory_symlink(space, home / ".jiv");
  t::EnvScope h({{"HOME", home.string()}, {"JIV_STATE_DIR", std::nullopt}});
  // Checks the setup: if the global path did not go through the symlink, the test would prove
  // nothing about one file with two names.
  ASSERT_EQ(*loopcheck::default_global_events_path(), home / ".jiv" / "events.jsonl");
  route(HelpClass::wait, std::nullopt, "later", std::nullopt);
  // Without the same-file check the second append would land in this file too and give two rows.
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
}  // namespace jiv::help_router

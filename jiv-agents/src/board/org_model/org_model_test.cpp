// The org model from board inputs and an org fold: who leads, which nodes each
// lead's scope owns now and finished in the last day, whose sessions are live on
// them, and which workers no lead accounts for; every failure whole.

#include "board/org_model/org_model.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"

namespace jiv::org_model {
namespace {

using backlog_model::testing::inputs_of;
using backlog_model::testing::js;
using proto::AgentRow;

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Leads made here share pane 90, so two of them without a harness session id have the same agent
// key.
AgentRow lead_row(std::string name, std::string scope, std::optional<uint32_t> level = 1) {
  AgentRow a;
  a.name = std::move(name);
  a.role_scope = std::move(scope);
  a.role_level = level;
  a.pane_id = 90;
  return a;
}

// With neither a session id nor a pane, the row has no agent key at all.
AgentRow worker_row(std::string name, std::optional<std::string> hsid, std::optional<uint64_t> pane = std::nullopt) {
  AgentRow a;
  a.name = std::move(name);
  a.harness = "claude";
  a.harness_session_id = std::move(hsid);
  a.pane_id = pane;
  return a;
}

OrgInputs org_of(backlog_model::Inputs in, const std::string& fold) {
  OrgInputs o;
  o.inputs = std::move(in);
  o.fold = js(fold);
  o.gathered_at = 77;
  return o;
}

// Returns a reference into d, so callers keep the Derived in a named local. On a failure text it
// records a test failure and hands back a static empty tree, which outlives the call.
const OrgTree& tree_of(const Derived& d) {
  if (auto* e = std::get_if<std::string>(&d)) ADD_FAILURE() << *e;
  static const OrgTree empty;
  return std::holds_alternative<OrgTree>(d) ? std::get<OrgTree>(d) : empty;
}

std::vector<std::string> ids_of(const std::vector<OrgNode>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n.view.card.id);
  return out;
}

// The scope lists zz99 but gives it no owner, which shows that being listed is not being owned.
// cd34 carries a negative age to force the fallback. The d ids and ab12x are owned but not listed,
// so they can come in through the pass over done rows alone.
const std::string kFold =
    R"({"scope_nodes":{"web":{"status":"ok","grantor":"op","stuck_line":"s","counts":{"a":1},)"
    R"("nodes":[{"id":"ab12","age_hours":0.5,"claim_state":"held","worker":"w"},{"id":"zz99"},{"id":"cd34","age_hours":-1}]}},)"
    R"("owned_scopes":{"ab12":"web","cd34":"web","d1":"web","d2":"web","d3":"web","d4":"web","ab12x":"web"}})";

// ab12 appears twice, first as ready and last as done, to show that an open node is not repeated
// among the done ones. Its sessions cover a short id, one id that ended twice, a session without
// an id, and one whose id a lead can hold.
backlog_model::Inputs graph() {
  return inputs_of({
      R"({"id":"ab12","status":"ready","sessions":[{"session_id":"0f3c9a1b","harness":"claude"},)"
      R"({"session_id":"old","ended_at":"2025-12-01T00:00:00Z"},{"session_id":"old","ended_at":"2025-12-03T00:00:00Z"},)"
      R"({"started_at":"2025-12-02T00:00:00Z"},{"session_id":"lead-sess"}]})",
      R"({"id":"cd34","status":"ready","created_at":"2025-12-31T23:00:00Z"})",
      R"({"id":"zz99","status":"ready"})",
      R"({"id":"d1","status":"done","completed_at":"2025-12-31T00:00:00Z"})",  // 86400 s ago
      R"({"id":"d2","status":"done","completed_at":"2025-12-30T23:59:59Z"})",  // 86401 s ago
      R"({"id":"d3","status":"done","completed_at":"2026-01-01T00:00:01Z"})",  // in the future
      R"({"id":"d4","status":"done","completed_at":"2025-12-31T12:00:00Z"})",
      R"({"id":"ab12x","status":"done","completed_at":"2025-12-31T13:00:00Z"})",
      R"({"id":"ab12","status":"done","completed_at":"2025-12-31T14:00:00Z"})",
  });
}

// Covers the choice of leads and both node lists. Of the done rows, d2 misses the window by one
// second and d3 lies one second ahead of now, which leaves completions at 13:00, 12:00 and 00:00
// of the day before kNow.
TEST(OrgDerive, LeadsTakeTheirOwnedOpenAndRecentlyDoneNodes) {
  auto in = graph();
  AgentRow zero = lead_row("lead0", "web", 0);
  AgentRow gone = lead_row("gone", "web");
  gone.exited = true;
  AgentRow plain = worker_row("plain", std::nullopt);
  plain.role_scope = "web";  // a scope without a level is no lead
  in.agents = {zero, gone, plain};
  const Derived d = derive(org_of(in, kFold), kNow);
  const OrgTree& t = tree_of(d);
  ASSERT_EQ(t.leads.size(), 1u) << "level 0 leads; an exited lead does not";
  const OrgLead& l = t.leads[0];
  EXPECT_EQ(l.row.name, "lead0");
  EXPECT_EQ(l.level, 0u);
  EXPECT_EQ(ids_of(l.nodes), (std::vector<std::string>{"ab12", "cd34"})) << "zz99 is owned by no one";
  // Newest first; 86,401 s ago and a future completion are left out; ab12 is open already.
  EXPECT_EQ(ids_of(l.done), (std::vector<std::string>{"ab12x", "d4", "d1"}));
  EXPECT_EQ(l.grantor, "op");
  EXPECT_EQ(l.stuck_line, "s");
  EXPECT_EQ(l.counts, js(R"({"a":1})"));
  // kFold has no epics member, and copied turns that into a null.
  EXPECT_TRUE(l.epics.is_null());
  EXPECT_EQ(t.gathered_at, 77u);
  EXPECT_EQ(l.nodes[0].age_s, 1800u);
  EXPECT_EQ(l.nodes[0].claim_state, "held");
  EXPECT_EQ(l.nodes[0].worker, "w");
  // cd34 was created at 23:00, one hour before kNow, hence 3600.
  EXPECT_EQ(l.nodes[1].age_s, 3600u) << "a negative age_hours falls back to created_at";
  EXPECT_EQ(l.nodes[1].claim_state, "unreadable");
  // Done nodes come with a null fold node and this row has no created_at, so there is nothing to
  // take an age from.
  EXPECT_FALSE(l.done[0].age_s);
}

TEST(OrgDerive, SessionsMatchWorkerRowsOnlyAndFormerOnesCollapse) {
  auto in = graph();
  AgentRow lead = lead_row("lead", "web");
  // The lead holds the very id that the last session names, so the test would notice if
  // session_row accepted rows with a role level.
  lead.harness_session_id = "lead-sess";
  AgentRow short_match = worker_row("w1", "0f3c9a1b-long-id", 5);
  in.agents = {lead, short_match};
  {
    const Derived d = derive(org_of(in, kFold), kNow);
    const OrgTree& t = tree_of(d);
    const OrgNode& n = t.leads[0].nodes[0];
    ASSERT_EQ(n.current.size(), 1u);
    EXPECT_EQ(n.current[0].view.agent, "w1");
    EXPECT_EQ(n.current[0].view.action, "attach");
    // The newest "old" stays; the id-less session stays; the lead's own session is no match.
    std::vector<std::optional<std::string>> former;
    for (const auto& s : n.former) former.push_back(s.view.session_id);
    // By stamp the order is the end on 2025-12-03, the start on 2025-12-02, then the other "old"
    // from 2025-12-01, which is dropped as a repeat. lead-sess has no stamp and goes last.
    EXPECT_EQ(former, (std::vector<std::optional<std::string>>{"old", std::nullopt, "lead-sess"}));
    EXPECT_EQ(n.former[0].view.ended_at, "2025-12-03T00:00:00Z");
    EXPECT_EQ(n.former[2].view.reason, "no registry row");
    EXPECT_FALSE(n.former[2].view.agent);
    EXPECT_TRUE(t.unowned.empty()) << "w1 is accounted for by its session";
  }
  // Two rows beginning with the short id: neither is taken.
  in.agents.push_back(worker_row("w2", "0f3c9a1b-other", 6));
  const Derived d = derive(org_of(in, kFold), kNow);
  const OrgTree& t = tree_of(d);
  // Both rows now pass the prefix test, so session_row gives null and the session turns former.
  // Neither name contains a graph id, so both workers end up unowned.
  EXPECT_TRUE(t.leads[0].nodes[0].current.empty());
  EXPECT_EQ(t.unowned.size(), 2u);
}

TEST(OrgDerive, WorkersAreFoundByTheirNodeOrAWholeTokenOfTheirName) {
  auto in = graph();
  // This row has no session id, so its key is pane:7 and it reaches ab12 through its name alone.
  AgentRow named = worker_row("w-ab12-fix", std::nullopt, 7);
  AgentRow stray = worker_row("w-zz99", "s-stray", 8);  // a node no lead owns
  AgentRow loose = worker_row("helper", std::nullopt);   // no key, no node
  in.agents = {lead_row("lead", "web"), named, stray, loose};
  const Derived d = derive(org_of(in, kFold), kNow);
  const OrgTree& t = tree_of(d);
  const OrgNode& n = t.leads[0].nodes[0];
  ASSERT_EQ(n.current.size(), 1u);
  EXPECT_EQ(n.current[0].view.agent, "w-ab12-fix");
  EXPECT_EQ(n.current[0].view.harness, "claude");
  EXPECT_FALSE(n.current[0].view.session_id);
  // The order is that of in.agents. The name w-zz99 does resolve to a node, but one without an
  // owner and in no lead's lists.
  ASSERT_EQ(t.unowned.size(), 2u);
  EXPECT_EQ(t.unowned[0].name, "w-zz99");
  EXPECT_EQ(t.unowned[1].name, "helper");
  EXPECT_EQ(worker_node(named, in), "ab12") << "not ab1, not ab12x";
  AgentRow by_node = worker_row("x", std::nullopt);
  by_node.node = "cd34";
  EXPECT_EQ(worker_node(by_node, in), "cd34");
  by_node.node = "nope";
  EXPECT_FALSE(worker_node(by_node, in)) << "a node field is not looked up in the name";
}

// The second session finds the same row, whose key is already among the current ones, and is left
// out of both lists. The later pass over the agents skips the worker for the same reason.
TEST(OrgDerive, TwoSessionsOfOneAgentGiveOneCurrentEntry) {
  auto in = inputs_of({R"({"id":"ab12","status":"ready","sessions":[{"session_id":"s1"},{"session_id":"s1"}]})"});
  in.agents = {lead_row("lead", "web"), worker_row("w", "s1", 3)};
  const Derived d = derive(
      org_of(in, R"({"scope_nodes":{"web":{"status":"ok","nodes":[{"id":"ab12"}]}},"owned_scopes":{"ab12":"web"}})"), kNow);
  const OrgTree& t = tree_of(d);
  EXPECT_EQ(t.leads[0].nodes[0].current.size(), 1u);
  EXPECT_TRUE(t.leads[0].nodes[0].former.empty());
}

// The cases follow the order of the checks in derive. The live lead is needed: without one no
// scope is looked up, and a fold of two empty objects would succeed. The node with a numeric id
// has no owner and still fails, since the id is checked first, while "gone" has to be owned to
// reach the graph read.
TEST(OrgDerive, EveryFailureIsOneTextInItsOrder) {
  struct Case {
    std::string fold;
    std::string want;
  };
  auto in = graph();
  in.agents = {lead_row("lead", "web")};
  for (const Case& c : std::vector<Case>{
           {R"({"owned_scopes":{}})", "org-fold scope_nodes missing"},
           {R"({"scope_nodes":[],"owned_scopes":{}})", "org-fold scope_nodes missing"},
           {R"({"scope_nodes":{}})", "org-fold ownership unavailable"},
           {R"({"scope_nodes":{},"owned_scopes":{}})", "org-fold scope web missing"},
           {R"({"scope_nodes":{"web":{"status":"error","reason":"no graph"}},"owned_scopes":{}})", "no graph"},
           {R"({"scope_nodes":{"web":{"status":"error","reason":7}},"owned_scopes":{}})", "org-fold scope web failed"},
           {R"({"scope_nodes":{"web":{"status":"ok"}},"owned_scopes":{}})", "org-fold scope web nodes missing"},
           {R"({"scope_nodes":{"web":{"status":"ok","nodes":[{"id":1}]}},"owned_scopes":{}})", "org-fold node id missing"},
           {R"({"scope_nodes":{"web":{"status":"ok","nodes":[{"id":"gone"}]}},"owned_scopes":{"gone":"web"}})",
            "org-fold node gone missing from graph read"},
       }) {
    const Derived d = derive(org_of(in, c.fold), kNow);
    ASSERT_TRUE(std::holds_alternative<std::string>(d)) << c.fold;
    EXPECT_EQ(std::get<std::string>(d), c.want) << c.fold;
  }
  // The remaining input is good in both of these, so the text can come from nowhere but the
  // failure set here.
  OrgInputs failed = org_of(in, kFold);
  failed.fold = std::string("org-fold exited 2: boom");
  EXPECT_EQ(std::get<std::string>(derive(failed, kNow)), "org-fold exited 2: boom");
  OrgInputs fatal = org_of(in, kFold);
  fatal.inputs.fatal = "no rows";
  EXPECT_EQ(std::get<std::string>(derive(fatal, kNow)), "no rows");
}

// The applies share one snapshot and need this order: a success to have a tree worth keeping, a
// failure that must leave it in place, and a second success that must clear the error and its time
// together.
TEST(OrgSnapshot, AFailureKeepsTheLastGoodTreeUntilASuccess) {
  auto in = graph();
  in.agents = {lead_row("lead", "web")};
  OrgSnapshot snap;
  snap.apply(org_of(in, kFold), kNow);
  ASSERT_TRUE(snap.tree);
  EXPECT_FALSE(snap.error);
  snap.apply(org_of(in, R"({"scope_nodes":{"web":{"status":"bad","reason":"why"}},"owned_scopes":{}})"), kNow + 5);
  ASSERT_TRUE(snap.tree);
  EXPECT_EQ(snap.tree->leads.size(), 1u);
  EXPECT_EQ(snap.error, "why");
  EXPECT_EQ(snap.failed_at, kNow + 5);
  snap.apply(org_of(in, kFold), kNow + 6);
  EXPECT_FALSE(snap.error);
  EXPECT_FALSE(snap.failed_at);
}

TEST(OrgKeys, AgentKeysAndTheirSameness) {
  AgentRow s = worker_row("a", "sid");
  EXPECT_EQ(agent_key(s), R"(session:["claude","sid"])");
  AgentRow p;
  p.pane_id = 4;
  // An empty session id has to fall through to the pane instead of making a session key.
  p.harness_session_id = "";
  EXPECT_EQ(agent_key(p), "pane:4");
  AgentRow at;
  at.attach_id = "x1";
  EXPECT_EQ(agent_key(at), R"(attach:["","x1"])");
  AgentRow none1, none2;
  none1.name = none2.name = "same";
  EXPECT_FALSE(agent_key(none1));
  EXPECT_FALSE(same_agent(none1, none2)) << "rows without keys are never the same agent";
  // Name and pane differ from those of s, but the session id outranks the pane, and the name is no
  // part of the key.
  AgentRow s2 = worker_row("b", "sid", 9);
  EXPECT_TRUE(same_agent(s, s2));
  EXPECT_FALSE(same_agent(s, p));
}

TEST(OrgKeys, TeamEntriesActionsTextsAndEpochs) {
  // The scope text goes through unsplit, and the expected dump pins the member order scope, level,
  // holder.
  EXPECT_EQ(json_text::compact_dumps(*team_entry(lead_row("L", "web,api", 2))),
            R"({"scope":"web,api","level":2,"holder":"L"})");
  EXPECT_FALSE(team_entry(lead_row("L", "web", std::nullopt)));
  AgentRow noscope = worker_row("w", std::nullopt);
  noscope.role_level = 1;
  EXPECT_FALSE(team_entry(noscope));
  EXPECT_EQ(action(nullptr), (std::pair<std::string, std::optional<std::string>>{"none", "no registry row"}));
  AgentRow res = worker_row("r", "s");
  res.resumable = true;
  EXPECT_EQ(action(&res).first, "resume");
  EXPECT_EQ(text(js(R"({"a":"x","b":1})"), "a"), "x");
  EXPECT_FALSE(text(js(R"({"a":"x","b":1})"), "b"));
  // 01:00 at offset +01:00 is midnight UTC, so this fails if the offset is dropped.
  EXPECT_EQ(epoch(std::string("2026-01-01T01:00:00+01:00")), kNow);
  // A time before 1970 is readable and becomes 0, unlike "soon", which gives no value.
  EXPECT_EQ(epoch(std::string("1960-01-01T00:00:00Z")), 0u);
  EXPECT_FALSE(epoch(std::string("soon")));
  EXPECT_FALSE(epoch(std::nullopt));
}

TEST(OrgOrderings, FormerByEndThenStartAndDoneWithMissingStampsLast) {
  auto sess = [](std::optional<std::string> id, std::optional<std::string> start, std::optional<std::string> end) {
    OrgSession s;
    s.view.session_id = std::move(id);
    s.view.started_at = std::move(start);
    s.view.ended_at = std::move(end);
    return s;
  };
  // The stamps are 01, none, 02, 09 and 03, as the end of b, 02, goes before its start, 05. Sorted
  // they run 09, 03, 02, 01, none, and 01 then drops out because it belongs to the older "a".
  // Short texts will do, since stamps are compared as text.
  std::vector<OrgSession> f = {sess("a", "01", std::nullopt), sess(std::nullopt, std::nullopt, std::nullopt),
                               sess("b", "05", "02"), sess("a", std::nullopt, "09"), sess(std::nullopt, "03", std::nullopt)};
  order_former(f);
  std::vector<std::optional<std::string>> got;
  for (const auto& s : f) got.push_back(s.view.ended_at ? s.view.ended_at : s.view.started_at);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"09", "03", "02", std::nullopt}));
  std::vector<OrgNode> d(3);
  d[0].view.completed_at = std::nullopt;
  d[1].view.completed_at = "2025-01-01";
  d[2].view.completed_at = "2025-06-01";
  // The id marks the node without a stamp so that it can be recognised after the sort.
  d[0].view.card.id = "none";
  order_done(d);
  EXPECT_EQ(d[0].view.completed_at, "2025-06-01");
  EXPECT_EQ(d[2].view.card.id, "none");
}

// Fills just the two fields that graph_filter compares with a ShownSession.
OrgSession graph_session(std::optional<std::string> id, std::optional<std::string> agent) {
  OrgSession s;
  s.view.session_id = std::move(id);
  s.view.agent = std::move(agent);
  return s;
}

OrgNode graph_node(std::string id, std::vector<OrgSession> current, std::vector<OrgSession> former) {
  OrgNode n;
  n.view.card.id = std::move(id);
  n.current = std::move(current);
  n.former = std::move(former);
  return n;
}

std::vector<std::optional<std::string>> session_ids(const std::vector<OrgSession>& list) {
  std::vector<std::optional<std::string>> out;
  for (const auto& s : list) out.push_back(s.view.session_id);
  return out;
}

TEST(OrgGraphFilter, NodesAndSessionsNarrowToTheShownRows) {
  using Ids = std::vector<std::optional<std::string>>;
  // Builds a new tree for each case, because graph_filter edits in place and one case would
  // otherwise see the cuts of another. The ids n-10 and n-1x extend n-1 to catch a comparison by
  // prefix.
  auto tree_of = [] {
    OrgTree t;
    OrgLead lead;
    lead.nodes = {graph_node("n-1",
                             {graph_session("s1", "ada"), graph_session("s2", "bob"), graph_session(std::nullopt, std::nullopt)},
                             {graph_session("s3", "ada"), graph_session("s4", std::nullopt)}),
                  graph_node("n-2", {graph_session("s1", "ada")}, {}), graph_node("n-10", {}, {})};
    lead.done = {graph_node("d-1", {}, {}), graph_node("n-1x", {}, {})};
    t.leads.push_back(std::move(lead));
    return t;
  };
  // s2 is listed with another agent and must go, while the pair of absent values matches the
  // session that lacks both. The session s1 on n-2 is listed too, but falls with its node.
  const std::vector<ShownSession> rows{{"s1", "ada"}, {"s2", "eve"}, {std::nullopt, std::nullopt}, {"s3", "ada"},
                                       {"s4", std::nullopt}};
  struct Case {
    SessionsShown shown;
    Ids current, former;
  } cases[] = {
      {SessionsShown::All, Ids{"s1", std::nullopt}, Ids{"s3", "s4"}},
      {SessionsShown::Current, Ids{"s1", std::nullopt}, Ids{}},
      {SessionsShown::Former, Ids{}, Ids{"s3", "s4"}},
  };
  for (const auto& c : cases) {
    OrgTree t = tree_of();
    // n-1 is given twice, which changes nothing, and d-1 shows that the done list is narrowed by
    // the same ids.
    graph_filter(t, {"n-1", "d-1", "n-1"}, rows, c.shown);
    const auto& lead = t.leads[0];
    ASSERT_EQ(lead.nodes.size(), 1u) << "n-2 and n-10 are not shown; ids compare whole";
    EXPECT_EQ(lead.nodes[0].view.card.id, "n-1");
    EXPECT_EQ(session_ids(lead.nodes[0].current), c.current) << "s2's agent differs";
    EXPECT_EQ(session_ids(lead.nodes[0].former), c.former);
    ASSERT_EQ(lead.done.size(), 1u);
    EXPECT_EQ(lead.done[0].view.card.id, "d-1");
  }
}

}  // namespace
}  // namespace jiv::org_model

/*
 * These tests check the settlement in three stages: what a plan request answers, what an apply
 * request makes of a plan against fresh rows, and what an applied outcome leaves on disk. The
 * first two stages call resolve_with_projects with hand-built JSON, so they need no files. The
 * last calls resolve, which writes, and then reads the name store, journal and bus back from the
 * test tree. Small builders make the rows, requests and plans. They leave optional keys out rather
 * than setting them to null, because several cases turn on a key being absent.
 */
#include "teams/settle/team_settle.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "teams/names/team_store.h"

namespace jiv::team_settle {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json J(const char* text) { return *json_text::parse(text); }

// The error arm of ProjectMap. Settlement still works with it, but a shared member is then enough
// to make a rival: a request for "P1,P2" is declined over a live "P1" row that a real map lets
// pass.
const ProjectMap kNoMap = Err(std::string("no work.workspaces in any candidate config.toml"));

// A null scope or session leaves the key out. A row without role_scope neither holds nor rivals a
// scope, and a holder without a session shows up as a null harness_session_id in the answer.
Json row(const char* name, const char* scope, const char* status = "idle", const char* session = nullptr) {
  Json r = Json{{"name", name}, {"status", status}};
  if (scope) r["role_scope"] = scope;
  if (session) r["harness_session_id"] = session;
  return r;
}

const Json kHuman = Json{{"kind", "human"}};
Json agent(const char* name) { return Json{{"kind", "agent"}, {"name", name}}; }

// Having no `plan` key is what makes this a plan-phase request. The succession flag is added just
// when true, so the cases without hand-off test its absence rather than an explicit false.
Json plan_request(Json rows, Json caller, bool succession = false) {
  Json r = Json{{"scope", "ep-1"}, {"rows", std::move(rows)}, {"caller", std::move(caller)}};
  if (succession) r["succession"] = true;
  return r;
}

// The names are sorted, so rows given as bob, ada must still read "ada", "bob".
const std::string kHumanHeld =
    "scope \"ep-1\" is held by live row(s) [\"ada\", \"bob\"]. This spawn would launch a successor with no team, so "
    "it refuses. Re-run with --hand-off to transfer the team to the new session, or choose a scope nobody holds.";
// Expected for an agent that is not the holder, and also for the holder itself when it asks
// without hand-off.
const std::string kAgentHeld =
    "scope \"ep-1\" is held by live row(s) [\"ada\"], not by this session, so this session cannot hand it down. Only "
    "the holder (spawn --promote --hand-off from its own session) or an attended shell (spawn --promote --hand-off) "
    "can transfer it.";
// One text covers both a malformed name and a name already borne by a live lead.
const std::string kProposed =
    "--hand-off requires --name <Name>: the outgoing lead chooses a fresh person name, distinct from every live lead; "
    "or drop --name and take the machine's draw";

// Each case pins outcome, vacate and refusal together, because a refusal must leave vacate empty
// and a success must carry a null refusal.
TEST(TeamSettlePlan, OutcomesAndRefusals) {
  struct Case {
    const char* what;
    Json request;
    const char* outcome;
    Json vacate;
    Json refusal;
  };
  // Nell leads ep-9, not the requested ep-1, so the clash with "NELL" shows that a proposed name
  // is compared with live leads of other scopes too, ignoring case.
  Json proposed_rows = Json::array({row("ada", "ep-1"), row("Nell", "ep-9")});
  auto proposing = [&](const char* name, bool succession = true) {
    Json r = plan_request(proposed_rows, kHuman, succession);
    r["proposed_name"] = name;
    return r;
  };
  // Two rows named ada with sessions s2 and s1 still count as one sole holder for agent ada, and
  // vacate then lists "ada" once. A hand-off request over a free scope is simply granted. One
  // letter is too short for a proposed name and 25 are too many. The last proposing case sends the
  // bad name "N" without hand-off and gets the ordinary held refusal, which shows the name is
  // examined only for a succession.
  const Case cases[] = {
      {"no rows", plan_request(Json::array(), kHuman), "granted", Json::array(), nullptr},
      {"no rows, agent", plan_request(Json::array(), agent("x"), true), "granted", Json::array(), nullptr},
      {"human, held, no hand-off", plan_request(Json::array({row("bob", "ep-1"), row("ada", "ep-1")}), kHuman),
       "declined", Json::array(), kHumanHeld},
      {"agent holds it itself, no hand-off", plan_request(Json::array({row("ada", "ep-1")}), agent("ada")), "declined",
       Json::array(), kAgentHeld},
      {"agent sole holder by name hands off",
       plan_request(Json::array({row("ada", "ep-1", "idle", "s2"), row("ada", "ep-1", "busy", "s1")}), agent("ada"),
                    true),
       "succeeded", Json::array({"ada"}), nullptr},
      {"agent not the holder", plan_request(Json::array({row("ada", "ep-1")}), agent("cy"), true), "declined",
       Json::array(), kAgentHeld},
      {"human hands off two holders", plan_request(Json::array({row("bob", "ep-1"), row("ada", "ep-1")}), kHuman, true),
       "succeeded", Json::array({"ada", "bob"}), nullptr},
      {"proposed name of a live lead in other case", proposing("NELL"), "declined", Json::array(), kProposed},
      {"one letter", proposing("N"), "declined", Json::array(), kProposed},
      {"digit", proposing("Ne1l"), "declined", Json::array(), kProposed},
      {"hyphen", proposing("Ne-ll"), "declined", Json::array(), kProposed},
      {"25 letters", proposing("abcdefghijklmnopqrstuvwxy"), "declined", Json::array(), kProposed},
      {"fresh name", proposing("Vera"), "succeeded", Json::array({"ada"}), nullptr},
      {"not tested without hand-off", proposing("N", false), "declined", Json::array(),
       "scope \"ep-1\" is held by live row(s) [\"ada\"]. This spawn would launch a successor with no team, so it "
       "refuses. Re-run with --hand-off to transfer the team to the new session, or choose a scope nobody holds."},
      {"finished holders only", plan_request(Json::array({row("ada", "ep-1", "exited")}), kHuman), "granted",
       Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    // A declined settlement is a value with a refusal text, not an error, so the result must hold
    // a value in every case. A failed ASSERT ends the whole test and the remaining cases do not
    // run, hence the case label in the message.
    auto a = resolve_with_projects(c.request, kNoMap);
    ASSERT_TRUE(a) << c.what << ": " << a.error();
    EXPECT_EQ((*a)["outcome"], c.outcome) << c.what;
    EXPECT_EQ((*a)["vacate"], c.vacate) << c.what;
    EXPECT_EQ((*a)["refusal"], c.refusal) << c.what;
    // The caller is echoed unchanged, which lets the apply phase read it from the plan.
    EXPECT_EQ((*a)["caller"], c.request["caller"]) << c.what;
  }
}

TEST(TeamSettlePlan, AnswerListsInTheirOrder) {
  // The rows are shuffled so that each list shows its own order. The finished rows keep row order,
  // giving old, me. The holders sort by name and then session with an absent one first, giving
  // ada/s1, bob/null, bob/s9.
  Json rows = Json::array({row("bob", "ep-1", "idle", "s9"), row("old", "ep-1", "exited"), row("bob", "ep-1"),
                           row("me", "ep-1", "failed"), row("ada", "ep-1", "busy", "s1")});
  Json req = plan_request(rows, kHuman, true);
  // Excluding "me" does not drop its finished row: it still appears in clear_terminal.
  req["exclude_name"] = "me";
  auto a = resolve_with_projects(req, kNoMap);
  ASSERT_TRUE(a) << a.error();
  // Comparing the dumped text also pins the key order and the explicit nulls. A human's hand-off
  // lists a name once per holder row, so bob appears twice in vacate, unlike the agent case above
  // where two ada rows gave one entry.
  EXPECT_EQ(json_text::compact_dumps(*a),
            R"({"outcome":"succeeded","clear_terminal":["old","me"],"holders":["ada","bob","bob"],)"
            R"("holder_ids":[{"name":"ada","harness_session_id":"s1"},{"name":"bob","harness_session_id":null},)"
            R"({"name":"bob","harness_session_id":"s9"}],"caller":{"kind":"human"},"vacate":["ada","bob","bob"],)"
            R"("rivals":[],"refusal":null})");
}

TEST(TeamSettlePlan, RivalsComeBeforeHoldersAndFollowTheProjectMap) {
  // ada holds exactly ep-1 and hand-off is requested, so without zed this would succeed. zed's
  // list shares ep-1 once its spaces are trimmed, and that overlap decides first. cy's ep-3 shares
  // nothing and is not named.
  Json rows = Json::array({row("ada", "ep-1"), row("zed", " ep-1 ,ep-2"), row("cy", "ep-3")});
  auto a = resolve_with_projects(plan_request(rows, kHuman, true), kNoMap);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["outcome"], "declined");
  EXPECT_EQ((*a)["rivals"], Json::array({"zed"}));
  // The rival's scope is quoted as written, spaces included, not in its trimmed form.
  EXPECT_EQ((*a)["refusal"],
            "scope \"ep-1\" overlaps territory held by live row(s) zed (holding \" ep-1 ,ep-2\"). Two live teams would "
            "rule the same members, so this spawn refuses before launch. --hand-off hands down only an identical "
            "team, never part of a wider or overlapping one. Re-scope the holder (jiv agents org promote zed --scope "
            "<other territory>), run jiv agents reconcile if it looks dead, or jiv agents stop zed, then retry.");

  // A portfolio over P1 and P2 does not rival a team of P1 alone: their levels differ.
  const ProjectMap map = std::map<std::string, std::string>{{"P1", "P1"}, {"P2", "P2"}, {"p1", "P1"}};
  Json portfolio = Json{{"scope", "P1,P2"}, {"rows", Json::array({row("pat", "P1")})}, {"caller", kHuman}};
  EXPECT_EQ((*resolve_with_projects(portfolio, map))["outcome"], "granted");
  // Without a map the levels are unknown, so the shared member P1 alone makes pat a rival.
  EXPECT_EQ((*resolve_with_projects(portfolio, kNoMap))["outcome"], "declined");

  // The caller's own team elsewhere is no rival; its own row over the same members is.
  Json own = Json{{"scope", "ep-1,ep-2"}, {"rows", Json::array({row("me", "ep-2")})}, {"caller", agent("me")}};
  EXPECT_EQ((*resolve_with_projects(own, kNoMap))["outcome"], "granted");
  // The same two members in another order are not the identical scope string, so the row lands
  // among the rivals instead of passing as the caller's other team.
  own["rows"] = Json::array({row("me", "ep-2,ep-1")});
  EXPECT_EQ((*resolve_with_projects(own, kNoMap))["rivals"], Json::array({"me"}));
}

// The `plan` key selects the apply phase even when its value is null, which then fails as "plan
// must be an object". The caller sits inside the plan here, not at the top level.
Json apply_request(Json rows, Json plan) {
  return Json{{"scope", "ep-1"}, {"rows", std::move(rows)}, {"plan", std::move(plan)}};
}

// Nothing is checked here, so tests can also build broken plans, such as the outcome "maybe" or a
// null vacate.
Json plan_of(const char* outcome, Json holder_ids, Json vacate, Json caller = kHuman) {
  return Json{{"outcome", outcome}, {"holder_ids", std::move(holder_ids)}, {"caller", std::move(caller)},
              {"vacate", std::move(vacate)}};
}

// A malformed payload is an error, in contrast to a well-formed request that is refused, which
// answers "declined".
TEST(TeamSettleApply, Errors) {
  const Json ids = J(R"([{"name":"ada","harness_session_id":"s1"}])");
  const Json rows = Json::array({row("ada", "ep-1", "idle", "s1"), row("bob", "ep-1", "idle", "s2")});
  // Several cases have more than one fault and so pin the order of the checks. Scope and rows are
  // reported before a missing caller. A plan holding just a caller lacks holder_ids, outcome and
  // vacate, and holder_ids is the one reported.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"scope", ""}, {"rows", Json::array()}}, "team-settle: payload needs a non-empty scope"},
      {Json{{"scope", "ep-1"}, {"rows", 3}}, "team-settle: payload needs a rows array"},
      {Json{{"scope", "ep-1"}, {"rows", Json::array()}}, "team-settle: payload needs a caller of kind human or agent"},
      {plan_request(Json::array(), Json{{"kind", "agent"}}), "team-settle: payload needs a caller of kind human or agent"},
      {apply_request(Json::array(), nullptr), "team-settle: plan must be an object"},
      {apply_request(Json::array(), Json{{"caller", Json{{"kind", "robot"}}}}),
       "team-settle: plan needs caller of kind human or agent"},
      {apply_request(Json::array(), Json{{"caller", kHuman}}), "team-settle: plan needs holder_ids array"},
      {apply_request(Json::array(), plan_of("granted", J(R"([{"harness_session_id":"s"}])"), Json::array())),
       "team-settle: holder_ids entries need a name"},
      {apply_request(Json::array(), plan_of("granted", J(R"([{"name":"a","harness_session_id":1}])"), Json::array())),
       "team-settle: holder_ids session must be a string or null"},
      {apply_request(Json::array(), plan_of("maybe", Json::array(), Json::array())),
       "team-settle: plan needs valid outcome"},
      {apply_request(Json::array(), plan_of("granted", Json::array(), nullptr)), "team-settle: plan needs vacate array"},
      {apply_request(Json::array(), plan_of("granted", Json::array(), Json::array({1}))),
       "team-settle: vacate entries need names"},
  };
  for (const auto& [request, want] : cases) {
    auto a = resolve_with_projects(request, kNoMap);
    ASSERT_FALSE(a) << want;
    EXPECT_EQ(a.error(), want);
  }
  // Both holders match the fresh rows by name and session, so the plan is not stale. Vacating ada
  // alone would leave bob holding the scope beside the successor, so this is an error and not a
  // decline.
  const Json both = J(R"([{"name":"ada","harness_session_id":"s1"},{"name":"bob","harness_session_id":"s2"}])");
  Json omits = apply_request(rows, plan_of("succeeded", both, Json::array({"ada"})));
  // A usable successor name keeps the name check from being the reason for the failure.
  omits["successor"] = "Vera";
  auto a = resolve_with_projects(omits, kNoMap);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "team-settle: plan vacate omits a holder");
}

// The plan's holder ids are compared with the fresh holders by name and session. On a mismatch the
// planned outcome is dropped: a scope that is now free is granted, and one that is held is
// declined.
TEST(TeamSettleApply, StalePlansAreDeclinedOrGrantedByWhoHoldsNow) {
  const Json ids = J(R"([{"name":"ada","harness_session_id":"s1"}])");
  struct Case {
    const char* what;
    Json rows;
    Json plan;
    const char* outcome;
  };
  // ada with session s3 instead of s1 counts as a changed holder although the name is the same.
  // The last case is the control: the ids match, so the planned "declined" stands.
  const Case cases[] = {
      {"someone took the free scope", Json::array({row("bob", "ep-1", "idle", "s2")}),
       plan_of("granted", Json::array(), Json::array()), "declined"},
      {"the holder left", Json::array(), plan_of("declined", ids, Json::array()), "granted"},
      {"the holder's session changed", Json::array({row("ada", "ep-1", "idle", "s3")}),
       plan_of("succeeded", ids, Json::array({"ada"})), "declined"},
      // A new holder under another name is the same race, not a broken plan.
      {"another row took the holder's place", Json::array({row("bob", "ep-1", "idle", "s2")}),
       plan_of("succeeded", ids, Json::array({"ada"})), "declined"},
      {"the plan still holds", Json::array({row("ada", "ep-1", "idle", "s1")}), plan_of("declined", ids, Json::array()),
       "declined"},
  };
  for (const auto& c : cases) {
    Json request = apply_request(c.rows, c.plan);
    // A fresh successor is given in every case, so a decline comes from the rows and not from a
    // missing name.
    request["successor"] = "Vera";
    auto a = resolve_with_projects(request, kNoMap);
    ASSERT_TRUE(a) << c.what << ": " << a.error();
    EXPECT_EQ((*a)["outcome"], c.outcome) << c.what;
    // None of these outcomes may touch a live row, even where the stale plan listed ada under
    // vacate.
    EXPECT_EQ((*a)["vacate_rows"], Json::array()) << c.what;
    EXPECT_EQ((*a)["reown_rows"], Json::array()) << c.what;
  }
}

// An agent's apply is held to what its plan could have been: a hand-crafted plan
// must not hand down or double-grant another team.
TEST(TeamSettleApply, AnAgentsPlanMustFollowFromItsHolders) {
  const Json ada = J(R"([{"name":"ada","harness_session_id":"s1"}])");
  const Json rows = Json::array({row("ada", "ep-1", "idle", "s1")});
  struct Case {
    const char* what;
    Json rows;
    Json plan;
    std::string want;  // the applied outcome, or the error
  };
  // The two errors need holder ids that match the rows; only then is the plan judged against its
  // caller. In the last case ada's session is s9 while the plan says s1, so staleness is found
  // first and cy gets "declined" instead of an error. The operator's plan succeeds without holding
  // the team.
  const Case cases[] = {
      {"its own team", rows, plan_of("succeeded", ada, Json::array({"ada"}), agent("ada")), "succeeded"},
      {"another's team", rows, plan_of("succeeded", ada, Json::array({"ada"}), agent("cy")),
       "team-settle: plan hands down a team that agent \"cy\" does not hold"},
      {"a held scope granted", rows, plan_of("granted", ada, Json::array(), agent("cy")),
       "team-settle: plan grants a scope that live rows hold"},
      {"a free scope granted", Json::array(), plan_of("granted", Json::array(), Json::array(), agent("cy")), "granted"},
      {"the operator hands it down", rows, plan_of("succeeded", ada, Json::array({"ada"})), "succeeded"},
      {"a stale plan is the race, not a forgery", Json::array({row("ada", "ep-1", "idle", "s9")}),
       plan_of("succeeded", ada, Json::array({"ada"}), agent("cy")), "declined"},
  };
  for (const auto& c : cases) {
    Json request = apply_request(c.rows, c.plan);
    request["successor"] = "Vera";
    auto a = resolve_with_projects(request, kNoMap);
    // `want` is matched against the outcome on success and against the error text on failure, so
    // one column serves both.
    EXPECT_EQ(a ? (*a)["outcome"].get<std::string>() : a.error(), c.want) << c.what;
  }
}

TEST(TeamSettleApply, SuccessorNameMustBeFresh) {
  const Json ids = J(R"([{"name":"ada","harness_session_id":"s1"}])");
  const Json rows = Json::array({row("ada", "ep-1", "idle", "s1")});
  // In turn: no successor at all, the outgoing holder's own name in other case, a name that is too
  // short, and a value that is not a string.
  for (Json successor : {Json(nullptr), Json("ADA"), Json("V"), Json(7)}) {
    Json request = apply_request(rows, plan_of("succeeded", ids, Json::array({"ada"})));
    if (!successor.is_null()) request["successor"] = successor;
    auto a = resolve_with_projects(request, kNoMap);
    ASSERT_TRUE(a) << a.error();
    // An unusable successor declines the apply rather than failing it, and all the row lists stay
    // empty, so ada keeps the team.
    EXPECT_EQ(json_text::compact_dumps(*a),
              R"({"outcome":"declined","clear_terminal_rows":[],"vacate_rows":[],"reown_rows":[],"reown_owner":null,)"
              R"("refusal":"--hand-off requires a fresh person name"})")
        << successor;
  }
}

TEST(TeamSettleApply, SucceededVacatesHoldersAndReownsTheirWorkers) {
  // A worker has no scope. Its tie to a lead is the owner session in spawn_provenance, which is
  // what re-owning goes by.
  auto worker = [](const char* name, const char* owner_session, const char* status = "busy") {
    Json w = row(name, nullptr, status);
    w["spawn_provenance"] = Json{{"owner", Json{{"kind", "session"}, {"session_id", owner_session}}}};
    return w;
  };
  // Positions matter, because the answer gives row indexes. Row 0 is finished and gets cleared,
  // and row 2 is the holder. Row 1 matches abc-1 after trimming and ignoring case. Row 3 belongs
  // to another session. Row 4 has the right owner but is finished, and having no scope it is not
  // cleared either. Row 5 is the successor itself, named by exclude_name, and is not re-owned.
  const Json rows = Json::array({row("old", "ep-1", "exited"), worker("w1", "  ABC-1 "), row("ada", "ep-1", "idle", "abc-1"),
                                 worker("w2", "other"), worker("w3", "abc-1", "exited"), worker("Vera", "abc-1")});
  Json request = apply_request(rows, plan_of("succeeded", J(R"([{"name":"ada","harness_session_id":"abc-1"}])"),
                                             Json::array({"ada"})));
  request["successor"] = "Vera";
  request["exclude_name"] = "Vera";
  // The session id is trimmed to "new-1", and a cwd that is not a string becomes null instead of
  // an error.
  request["successor_identity"] = Json{{"session_id", " new-1 "}, {"harness", "claude"}, {"cwd", 5}};
  auto a = resolve_with_projects(request, kNoMap);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(json_text::compact_dumps(*a),
            R"({"outcome":"succeeded","clear_terminal_rows":[0],"vacate_rows":[2],"reown_rows":[1],)"
            R"("reown_owner":{"kind":"session","harness":"claude","session_id":"new-1","cwd":null}})");
}

// This registry is separate from the rows in a request: the request's rows decide the outcome,
// while the name effect looks here for the successor's live session.
void write_registry(const Json& agents) {
  t::write_file(t::tree() / "home/.jiv/agents/registry.json",
                json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

// The row has no role_scope, so in these tests holding ep-1 comes from the request's rows alone.
Json live_row(const char* name, const char* session) {
  return Json{{"name", name},          {"status", "idle"},
              {"cwd", "/w"},            {"log_path", nullptr},
              {"harness", "codex"},     {"harness_session_id", session},
              {"created_at", "2026-01-01T00:00:00Z"}};
}

TEST(TeamSettleEffects, GrantedNamesTheScopeAfterItsNewHolder) {
  const fs::path names = t::tree() / "home/.jiv/agents/team_names.json";
  // The scope already has a name at generation 2. A grant starts a new team, so the record is
  // replaced and the generation goes back to 1 instead of on to 3.
  t::write_file(names, R"({"version":1,"teams":{"ep-1":{"name":"Gone","generation":2}}})");
  Json request = apply_request(Json::array(), plan_of("granted", Json::array(), Json::array()));
  request["successor"] = "Vera";
  request["successor_identity"] = Json{{"session_id", "sess-v"}};
  // resolve is needed here, since resolve_with_projects writes nothing and would leave the old
  // record in place.
  auto a = resolve(request);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["outcome"], "granted");
  auto store = team_names::read(names);
  ASSERT_TRUE(store) << store.error();
  const auto& rec = store->teams.at("ep-1");
  EXPECT_EQ(rec.name, "Vera");
  EXPECT_EQ(rec.generation, 1u);
  EXPECT_EQ(rec.holder_session, "sess-v");
}

TEST(TeamSettleEffects, SucceededRecordsThePendingSuccessionAndAnnouncesIt) {
  const fs::path home = t::tree() / "home/.jiv/agents";
  // With an empty registry there is no session to find for Vera and no one to deliver the
  // announcement to.
  write_registry(Json::array());
  const Json rows = Json::array({row("ada", "ep-1", "idle", "s1")});
  Json request = apply_request(rows, plan_of("succeeded", J(R"([{"name":"ada","harness_session_id":"s1"}])"),
                                             Json::array({"ada"})));
  request["successor"] = "Vera";
  auto a = resolve(request);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ((*a)["outcome"], "succeeded");
  auto store = team_names::read(home / "team_names.json");
  ASSERT_TRUE(store) << store.error();
  const auto& pending = store->teams.at("ep-1").pending_succession;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->successor_name, "Vera");
  EXPECT_EQ(pending->predecessor_name, "ada");
  EXPECT_EQ(pending->predecessor_session, "s1");
  EXPECT_FALSE(pending->successor_session);  // no live row named Vera yet
  // Nobody is live to hear the announcement: the failure is journalled, then the transfer.
  const std::string events = event_store::journal_text(home / "events.jsonl", {});
  const auto failed = events.find("\"team_succession_announce_failed\"");
  const auto moved = events.find("\"team_succession_transferred\"");
  ASSERT_NE(failed, std::string::npos) << events;
  ASSERT_NE(moved, std::string::npos) << events;
  // The order is part of the expectation: a failed announcement is journalled first and does not
  // stop the transfer.
  EXPECT_LT(failed, moved);
  // The succession id is the pending record's timestamp, a colon and the scope, which ties the
  // journal entry to the stored record.
  EXPECT_NE(events.find("\"succession_id\":\"" + pending->ts + ":ep-1\""), std::string::npos) << events;

  // A declined apply leaves the names alone.
  const std::string before = t::read_file(home / "team_names.json");
  // ada still holds ep-1 with session s1, so this plan is current and stays declined. The file
  // already contains the pending succession from the first apply, so the byte comparison would
  // show it being cleared or rewritten.
  Json declined = apply_request(rows, plan_of("declined", J(R"([{"name":"ada","harness_session_id":"s1"}])"),
                                              Json::array()));
  ASSERT_TRUE(resolve(declined));
  EXPECT_EQ(t::read_file(home / "team_names.json"), before);
}

TEST(TeamSettleEffects, TheSuccessorsLiveRowGivesItsSessionToTheAnnouncement) {
  const fs::path home = t::tree() / "home/.jiv/agents";
  // Vera is live in the registry but absent from the request's rows, so the session V-9 can come
  // only from the registry.
  write_registry(Json::array({live_row("ada", "s1"), live_row("Vera", "V-9")}));
  Json request = apply_request(Json::array({row("ada", "ep-1", "idle", "s1")}),
                               plan_of("succeeded", J(R"([{"name":"ada","harness_session_id":"s1"}])"),
                                       Json::array({"ada"})));
  request["successor"] = "Vera";
  request["exclude_name"] = "Vera";
  ASSERT_TRUE(resolve(request));
  auto store = team_names::read(home / "team_names.json");
  ASSERT_TRUE(store) << store.error();
  // The session keeps the registry's spelling, capital V included.
  EXPECT_EQ(store->teams.at("ep-1").pending_succession->successor_session, "V-9");
  const std::string events = event_store::journal_text(home / "events.jsonl", {});
  EXPECT_NE(events.find("\"team_succession_announced\""), std::string::npos) << events;
  // The bus text is checked besides the journal event, to show that the message itself was written
  // and names both leads and the successor's session.
  const std::string bus = t::read_file(t::tree() / "home/.jiv/bus/messages.jsonl");
  EXPECT_NE(bus.find("Succession over ep-1: ada promotes Vera as the new lead (V-9). The transfer is committed"),
            std::string::npos)
      << bus;
}

}  // namespace
}  // namespace jiv::team_settle

// agent.rename over a registry of live leads and the team store beside it.
#include "daemon/rename/rename_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_names.h"

namespace jiv::daemon::rename_handler {
namespace {

namespace fs = std::filesystem;
namespace tn = team_names;
using protocol::ErrorCode;

// Rebuilt from the environment on each call, so the helpers and the handler share one directory
// only while the environment stays unchanged during a test.
paths::AgentsHome home() { return paths::AgentsHome::from_env(); }
fs::path store_path() { return home().path() / "team_names.json"; }

// What a test chooses about a registry row; put_rows fills in the rest. An absent session and an
// empty scope are both meaningful, because the handler looks at a team only for a row that has the
// two of them.
struct Row {
  std::string name;
  std::optional<std::string> session;
  std::string scope;  ///< empty: no team role
  state::AgentStatus status = state::AgentStatus::Live;
};

// Replaces the whole list of agents, so rows left by an earlier case or round are gone, and
// labels() later returns names in the order given here. A failed ASSERT leaves only this helper,
// which is why callers test HasFatalFailure() before going on.
void put_rows(const std::vector<Row>& rows) {
  std::vector<state::RegistryEntry> out;
  for (const auto& r : rows) {
    state::RegistryEntry e;
    e.name = r.name;
    // Derived from the label yet different from it ("cy" gives "k-cy"), so a test can look a row
    // up by short id and tell from the answer which of the two is reported.
    e.short_id = "k-" + r.name;
    e.cwd = "/w";
    e.harness = "claude";
    e.harness_session_id = r.session;
    // A row without a session is found by its log.
    if (!r.session) e.log_path = "/w/" + r.name + ".log";
    e.status = r.status;
    if (!r.scope.empty()) {
      e.role_scope = r.scope;
      e.role_level = 2;
    }
    out.push_back(std::move(e));
  }
  auto done = state::update_registry(home().registry_json(), [&](state::Registry& reg) { reg.agents = out; });
  ASSERT_TRUE(done) << done.error().message();
}

// Names come back in registry order, so comparisons also prove that a rename edits its row in
// place. A failed load marks the test failed and gives an empty list.
std::vector<std::string> labels() {
  auto reg = state::load_registry(home().registry_json());
  EXPECT_TRUE(reg) << reg.error().message();
  std::vector<std::string> out;
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

// Generation 4 and the fixed old time are markers: a renamed team is expected to show generation 1
// and a different time, while a team left alone still shows both.
tn::TeamNameRecord record(const std::string& name, std::optional<std::string> holder, uint32_t generation = 4) {
  tn::TeamNameRecord r;
  r.name = name;
  r.generation = generation;
  r.holder_session = std::move(holder);
  r.updated_at = "2026-01-01T00:00:00Z";
  return r;
}

// Writes a complete store, so a team missing from the map no longer exists afterwards. Tests also
// use this in mid-rename to change a holder.
void put_teams(std::map<std::string, tn::TeamNameRecord> teams) {
  tn::Store doc;
  doc.teams = std::move(teams);
  auto done = tn::write_store(store_path(), doc);
  ASSERT_TRUE(done) << done.error();
}

// A store that can't be read fails the test and yields an empty one, on which a later at() throws
// instead of reading a bad value.
tn::Store teams() {
  auto doc = tn::read(store_path());
  EXPECT_TRUE(doc) << doc.error();
  return doc ? *doc : tn::Store{};
}

// Flattens each entry to "name scope session kind", as in "ada p1,p2 s-ada bound ts". A missing
// session becomes "-", and the time is reduced to whether it is there, since its value differs
// from run to run.
std::vector<std::string> history() {
  auto h = tn::history_read(store_path());
  EXPECT_TRUE(h) << h.error();
  std::vector<std::string> out;
  if (h)
    for (const auto& e : h->names)
      out.push_back(e.name + " " + e.scope + " " + e.session.value_or("-") + " " + e.kind + (e.ts.empty() ? "" : " ts"));
  return out;
}

protocol::Request request(Json params) {
  protocol::Request r;
  r.id = 7;
  r.method = "rename";
  r.params = std::move(params);
  return r;
}

protocol::Response rename(const std::string& name, const std::string& new_name) {
  return respond(home(), request(Json{{"name", name}, {"new_name", new_name}}));
}

// Turns either outcome into one comparable string. A result is dumped with its members in the
// order they were added, so the expected strings pin that order as well as the values.
std::string answer(const protocol::Response& r) {
  if (r.error) return std::string(protocol::code_name(r.error->code)) + ": " + r.error->text;
  return r.result ? r.result->dump() : "no result";
}

// The row for ada is there so that cases naming it can fail only on the new name. The last case
// has sound parameters and gets as far as the lookup, which shows where checking ends and
// searching begins.
TEST(RenameParams, RefusedBeforeAnythingIsRead) {
  put_rows({{"ada", "s-ada", ""}});
  if (HasFatalFailure()) return;
  const std::string rule = "invalid_params: registry name must be 1-64 letters, numbers, underscores, hyphens, or "
                           "apostrophes";
  // The 65-letter name is one past the limit of 64. "'ada" is refused with the same text although
  // apostrophes are allowed, because one may not come first: "O'Neil_2" passes in the next test.
  struct Case {
    Json params;
    std::string want;
  } cases[] = {
      {Json::object(), "invalid_params: rename needs a <name> (current label, short id, or full session id)"},
      {Json{{"name", 3}, {"new_name", "b"}},
       "invalid_params: rename needs a <name> (current label, short id, or full session id)"},
      {Json{{"name", ""}, {"new_name", "b"}},
       "invalid_params: rename needs a <name> (current label, short id, or full session id)"},
      {Json{{"name", "ada"}}, "invalid_params: rename needs --name <new-label>"},
      {Json{{"name", "ada"}, {"new_name", 5}}, "invalid_params: rename needs --name <new-label>"},
      {Json{{"name", "ada"}, {"new_name", std::string(65, 'a')}}, rule},
      {Json{{"name", "ada"}, {"new_name", ""}}, rule},
      {Json{{"name", "ada"}, {"new_name", "'ada"}}, rule},
      {Json{{"name", "ada"}, {"new_name", "a b"}}, rule},
      {Json{{"name", "nobody"}, {"new_name", "b"}}, "internal: no such agent: nobody"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(respond(home(), request(c.params))), c.want) << c.params.dump();
  EXPECT_EQ(labels(), std::vector<std::string>{"ada"});
}

TEST(RenameLabel, RowsThatLeadNoTeamKeepTheLabelAsAsked) {
  // A row without a session is never checked against teams, even over a named scope.
  put_rows({{"ada", "s-ada", ""}, {"bob", std::nullopt, "p9"}, {"cy", "s-cy", ""}});
  // The record over p9 has no holder, which would let a lead with a session take the team along.
  // Bob's missing session is thus the only thing that keeps this team out of the rename.
  put_teams({{"p9", record("Bob", std::nullopt)}});
  if (HasFatalFailure()) return;
  struct Case {
    std::string name, new_name, want;
  } cases[] = {
      {"ada", "O'Neil_2", R"({"renamed":true,"old_name":"ada","new_name":"O'Neil_2","role":null})"},
      {"bob", "Bob9", R"({"renamed":true,"old_name":"bob","new_name":"Bob9","role":null})"},
      // Found by its short id: the label before is reported, not the id.
      {"k-cy", "Cyd", R"({"renamed":true,"old_name":"cy","new_name":"Cyd","role":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(rename(c.name, c.new_name)), c.want) << c.name;
  // Capitals survive here, unlike in a team rename, where the label is stored in lower case.
  EXPECT_EQ(labels(), (std::vector<std::string>{"O'Neil_2", "Bob9", "Cyd"}));
  EXPECT_EQ(teams().teams.at("p9").name, "Bob");
  EXPECT_EQ(history(), std::vector<std::string>{});
}

TEST(RenameTeam, ALeadOfANamedTeamRenamesItsTeam) {
  // The record names the lead, or no holder at all: either way the team follows.
  for (std::optional<std::string> holder : {std::optional<std::string>("s-ada"), std::optional<std::string>()}) {
    // Both files go before each round; otherwise the second round would find the first one's team
    // name and history entries. Removing a file that isn't there is not an error.
    fs::remove(store_path());
    fs::remove(tn::history_path(store_path()));
    // The row's scope "p2, p1" must find the record stored under "p1,p2", so this also covers
    // sorting the parts and dropping the blank. Bob's team over p3 is the control that must not
    // move.
    put_rows({{"ada", "s-ada", "p2, p1"}, {"bob", "s-bob", "p3"}});
    auto ada = record("Ada", holder);
    ada.nodes = {"n1", "n2"};
    ada.theme = "night owls";
    ada.title = "Lead of night owls";
    put_teams({{"p1,p2", ada}, {"p3", record("Bob", "s-bob")}});
    if (HasFatalFailure()) return;
    // The label becomes "graceh" while the team keeps "GraceH" as typed. The "from" value is the
    // record's name "Ada", not the old label "ada".
    EXPECT_EQ(answer(rename("ada", "GraceH")),
              R"({"renamed":true,"old_name":"ada","new_name":"graceh","role":{"from":"Ada","to":"GraceH"}})");
    EXPECT_EQ(labels(), (std::vector<std::string>{"graceh", "bob"}));
    const auto doc = teams();
    const auto& rec = doc.teams.at("p1,p2");
    EXPECT_EQ(rec.name, "GraceH");
    // The count starts again under the new name: 4 becomes 1 instead of 5.
    EXPECT_EQ(rec.generation, 1u);
    // In the round without a holder this shows that the rename also binds the team to the session
    // of the lead.
    EXPECT_EQ(rec.holder_session, std::optional<std::string>("s-ada"));
    EXPECT_NE(rec.updated_at, "2026-01-01T00:00:00Z");
    // Nothing else of the record changes.
    EXPECT_EQ(rec.nodes, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(rec.theme, std::optional<std::string>("night owls"));
    EXPECT_EQ(rec.title, std::optional<std::string>("Lead of night owls"));
    EXPECT_EQ(doc.teams.at("p3").name, "Bob");
    // One rename leaves two entries for the same session, the old label first and then the new
    // one, both in lower case.
    EXPECT_EQ(history(), (std::vector<std::string>{"ada p1,p2 s-ada bound ts", "graceh p1,p2 s-ada bound ts"}));
  }
}

// The cases run in turn on one registry and store, so a refusal that changed something would also
// upset the checks after the loop.
TEST(RenameTeam, RefusalsChangeNothing) {
  put_rows({{"ada", "s-ada", "p1"}, {"bob", "s-bob", "p2"}, {"cy", "s-cy", "p3"}});
  // There is no record over p3, yet cy must still pass the team-name check. The record over p2 is
  // called Grace while its lead's label is bob, so the clash can only be found through the store,
  // and the holder's label only through its session.
  put_teams({{"p1", record("Ada", "s-ada")}, {"p2", record("Grace", "s-bob")}});
  if (HasFatalFailure()) return;
  struct Case {
    std::string name, new_name, want;
  } cases[] = {
      // A lead's label is its team's name, so it must have a team name's shape, named team or not.
      {"ada", "ada2",
       "invalid_params: ada holds the team over p1, so its name is the team name: 2-24 letters (apostrophes and "
       "hyphens after the first), got \"ada2\""},
      {"cy", "cy_d",
       "invalid_params: cy holds the team over p3, so its name is the team name: 2-24 letters (apostrophes and "
       "hyphens after the first), got \"cy_d\""},
      // Another live team holds the name, in any case.
      {"ada", "GRACE", "invalid_params: the name Grace is held by bob over p2; pick another name"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(rename(c.name, c.new_name)), c.want) << c.new_name;
  EXPECT_EQ(labels(), (std::vector<std::string>{"ada", "bob", "cy"}));
  EXPECT_EQ(teams().teams.at("p1").name, "Ada");
  EXPECT_EQ(history(), std::vector<std::string>{});
}

// A lead whose scope has a team bound to another session is treated as leading none: the role is
// null and "Mira" keeps its capital. The unchanged generation 4 shows that the record wasn't
// rewritten.
TEST(RenameTeam, ATeamHeldByAnotherSessionStaysAsItIs) {
  put_rows({{"ada", "s-ada", "p1"}});
  put_teams({{"p1", record("Nova", "s-gone")}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(answer(rename("ada", "Mira")), R"({"renamed":true,"old_name":"ada","new_name":"Mira","role":null})");
  EXPECT_EQ(labels(), std::vector<std::string>{"Mira"});
  EXPECT_EQ(teams().teams.at("p1").name, "Nova");
  EXPECT_EQ(teams().teams.at("p1").generation, 4u);
}

// The team step, with something done to the store after the check and before the change.
TeamStep meddled(const std::function<void()>& between) {
  // The handler calls the step twice, first with apply false to check and then with apply true to
  // change the team. Only the second call is disturbed, so the check still passes. The callback is
  // captured by value because the returned step outlives the parameter.
  return [between](const std::string& session, const std::string& new_name, bool apply) {
    if (apply) between();
    return tn::rename_team(store_path(), home().registry_json(), session, new_name, apply);
  };
}

// The label is written before the team, so a team step that fails must put the old label back. The
// first three cases make the step fail in different ways; the last also blocks the way back,
// because another row has taken "ada" by then.
TEST(RenameTeam, ATeamThatChangesBeforeTheChangeRollsTheLabelBack) {
  // The successor's name and session come first, then those of the lead who hands over.
  const tn::PendingSuccession pending{"Nova", "s-new", "Ada", "s-ada", "t"};
  struct Case {
    const char* what;
    std::function<void()> between;
    std::string want;
    std::vector<std::string> labels_after;
    std::string team_after;  ///< empty: no record
  } cases[] = {
      {"another session took the team", [] { put_teams({{"p1", record("Ada", "s-other")}}); },
       "internal: team rename failed: the named live team changed before rename; registry label rolled back",
       {"ada", "zed"},
       "Ada"},
      {"the record was forgotten", [] { ASSERT_TRUE(tn::forget(store_path(), "p1")); },
       "internal: team rename failed: the named live team changed before rename; registry label rolled back",
       {"ada", "zed"},
       ""},
      {"the team was handed on", [&] { ASSERT_TRUE(tn::carry_succession(store_path(), "p1", pending)); },
       "internal: team rename failed: the named live team changed before rename; registry label rolled back",
       {"ada", "zed"},
       "Nova"},
      {"the old label was taken meanwhile",
       [] {
         // Index 1 is zed, the second row put in below. Once it is called "ada", restoring the
         // first row's label would create a duplicate, so the row stays "mira".
         ASSERT_TRUE(state::update_registry(home().registry_json(), [](state::Registry& reg) {
           reg.agents[1].name = "ada";
         }));
         put_teams({{"p1", record("Ada", "s-other")}});
       },
       "internal: team rename failed: the named live team changed before rename; registry rollback failed: ",
       {"mira", "ada"},
       "Ada"},
  };
  for (const auto& c : cases) {
    fs::remove(store_path());
    fs::remove(tn::history_path(store_path()));
    put_rows({{"ada", "s-ada", "p1"}, {"zed", "s-zed", ""}});
    put_teams({{"p1", record("Ada", "s-ada")}});
    if (HasFatalFailure()) return;
    auto r = respond_with(home(), request(Json{{"name", "ada"}, {"new_name", "Mira"}}), meddled(c.between));
    // Only the start is compared, because the failed rollback adds its own reason after the colon.
    EXPECT_EQ(answer(r).substr(0, c.want.size()), c.want) << c.what << ": " << answer(r);
    EXPECT_EQ(labels(), c.labels_after) << c.what;
    const auto doc = teams();
    EXPECT_EQ(doc.teams.count("p1") ? doc.teams.at("p1").name : "", c.team_after) << c.what;
    // The one entry belongs to the succession itself. A rename that fails at the team step must
    // leave none.
    EXPECT_EQ(history().size(), c.team_after == "Nova" ? 1u : 0u) << c.what;
  }
}

// Letters only, so every round has a fresh team-shaped name.
std::string fresh(const std::string& stem, int i) { return stem + std::string(1, static_cast<char>('a' + i % 26)) +
                                                       std::string(1, static_cast<char>('a' + i / 26)); }

// Both renames write the same registry and the same store, so a lost update would show up as an
// old label, an old team name or missing history.
TEST(RenameTeam, TwoLeadsRenamedAtOnceEachRenameTheirOwnTeam) {
  put_rows({{"ada", "s-ada", "p1"}, {"bob", "s-bob", "p2"}});
  put_teams({{"p1", record("Ada", "s-ada")}, {"p2", record("Bob", "s-bob")}});
  if (HasFatalFailure()) return;
  constexpr int kRounds = 6;
  std::string a = "ada", b = "bob";
  for (int i = 0; i < kRounds; ++i) {
    const std::string na = fresh("Ann", i), nb = fresh("Ben", i);
    protocol::Response ra, rb;
    std::thread ta([&] { ra = rename(a, na); });
    std::thread tb([&] { rb = rename(b, nb); });
    ta.join();
    tb.join();
    ASSERT_FALSE(ra.error) << answer(ra);
    ASSERT_FALSE(rb.error) << answer(rb);
    // The next round must ask for the label as stored, which for a lead is the team name in lower
    // case. Both threads are joined by now, so nothing else is using these strings.
    a = tn::ascii_lower(na), b = tn::ascii_lower(nb);
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{a, b}));
  const auto doc = teams();
  EXPECT_EQ(tn::ascii_lower(doc.teams.at("p1").name), a);
  EXPECT_EQ(tn::ascii_lower(doc.teams.at("p2").name), b);
  // Every rename left its two entries, each team's in its own order.
  std::vector<std::string> p1, p2;
  // The blanks around p1 match the scope field alone. Splitting by team is needed because entries
  // of the two threads may interleave in any order.
  for (const auto& line : history()) (line.find(" p1 ") != std::string::npos ? p1 : p2).push_back(line);
  ASSERT_EQ(p1.size(), 2u * kRounds);
  ASSERT_EQ(p2.size(), 2u * kRounds);
  std::string prev_a = "ada", prev_b = "bob";
  for (int i = 0; i < kRounds; ++i) {
    // Entry 2i holds the label before round i and entry 2i+1 the one after. For i = 1, p1[2] is
    // "annaa" and p1[3] is "annba".
    EXPECT_EQ(p1[2 * i], prev_a + " p1 s-ada bound ts");
    EXPECT_EQ(p1[2 * i + 1], tn::ascii_lower(fresh("Ann", i)) + " p1 s-ada bound ts");
    EXPECT_EQ(p2[2 * i], prev_b + " p2 s-bob bound ts");
    prev_a = tn::ascii_lower(fresh("Ann", i)), prev_b = tn::ascii_lower(fresh("Ben", i));
  }
}

// Twelve rounds give each of the three timings four tries. Several results are acceptable, but
// label, team and answer must agree with one another in whichever one comes out.
TEST(RenameTeam, ARenameRacingASuccessionIsNeverHalfApplied) {
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    fs::remove(store_path());
    fs::remove(tn::history_path(store_path()));
    put_rows({{"ada", "s-ada", "p1"}});
    put_teams({{"p1", record("Ada", "s-ada")}});
    if (HasFatalFailure()) return;
    const std::string successor = fresh("Suc", i);
    const tn::PendingSuccession pending{successor, "s-new", "Ada", "s-ada", "t"};
    protocol::Response r;
    // Starts as an error, so a hand-off that never ran can't pass for one that succeeded.
    Result<tn::PendingSuccession, std::string> carried = Err(std::string("not run"));
    // Rounds race freely, let the hand-off start once the rename has checked the
    // team (so it races the label and team change), or once the rename is done.
    enum { kFree, kAfterCheck, kAfterRename } mode = static_cast<decltype(kFree)>(i % 3);
    // Setting a promise twice throws, and both the step and the end of the renamer may signal the
    // check, hence the flag.
    std::promise<void> checked, renamed;
    bool signalled = false;
    auto signal_checked = [&] {
      if (!signalled) checked.set_value(), signalled = true;
    };
    auto step = [&](const std::string& session, const std::string& new_name, bool apply) {
      auto out = tn::rename_team(store_path(), home().registry_json(), session, new_name, apply);
      // Signalled only once the check has returned, so in the second mode the hand-off can't
      // overtake it and competes with the writes alone.
      if (!apply) signal_checked();
      return out;
    };
    std::future<void> after_check = checked.get_future(), after_rename = renamed.get_future();
    std::thread renamer([&] {
      r = respond_with(home(), request(Json{{"name", "ada"}, {"new_name", "Mira"}}), step);
      signal_checked();  // a rename that never reached the check must not hold the hand-off back
      renamed.set_value();
    });
    std::thread handoff([&] {
      if (mode == kAfterCheck) after_check.wait();
      if (mode == kAfterRename) after_rename.wait();
      carried = tn::carry_succession(store_path(), "p1", pending);
    });
    renamer.join();
    handoff.join();
    ASSERT_TRUE(carried) << carried.error();
    // The hand-off always stands: the rename came first, or it left the team alone.
    const auto rec = teams().teams.at("p1");
    EXPECT_EQ(rec.name, successor);
    EXPECT_TRUE(rec.pending_succession);
    const std::string said = answer(r);
    if (r.error) {
      // Changed before the change read the store, or found changed under its lock.
      const std::string head = "internal: team rename failed: ", tail = "; registry label rolled back";
      // The reason in the middle depends on where the change was noticed, so only the two ends are
      // fixed. The tail still proves that the rollback succeeded.
      EXPECT_EQ(said.substr(0, head.size()), head) << said;
      EXPECT_TRUE(said.size() > tail.size() && said.substr(said.size() - tail.size()) == tail) << said;
      EXPECT_EQ(labels(), std::vector<std::string>{"ada"});
    } else if (said.find(R"("role":null)") != std::string::npos) {
      // The hand-off came before the check, so ada no longer led the team and was renamed as a
      // plain row, capital included.
      EXPECT_EQ(labels(), std::vector<std::string>{"Mira"}) << said;
    } else {
      EXPECT_EQ(said, R"({"renamed":true,"old_name":"ada","new_name":"mira","role":{"from":"Ada","to":"Mira"}})");
      EXPECT_EQ(labels(), std::vector<std::string>{"mira"});
      // The hand-off's entry may land between or after the rename's two.
      auto h = history();
      // Sorting removes the timing from the comparison. The expected list is already sorted, since
      // the names begin with "a", "m" and "s".
      std::sort(h.begin(), h.end());
      EXPECT_EQ(h, (std::vector<std::string>{"ada p1 s-ada bound ts", "mira p1 s-ada bound ts",
                                             tn::ascii_lower(successor) + " p1 s-new bound ts"}));
    }
  }
}

}  // namespace
}  // namespace jiv::daemon::rename_handler

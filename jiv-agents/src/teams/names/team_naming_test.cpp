// Naming, theming and the check-in naming step over a registry of live leads.
#include "teams/names/team_naming.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_theme.h"

namespace jiv::team_names {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Both paths hang off the test tree, and the registry path is derived from the store's so the two
// files share one directory.
fs::path home_store() { return t::tree() / "home/.jiv/agents/team_names.json"; }
fs::path home_registry() { return home_store().parent_path() / "registry.json"; }

// What a case states about one registry row. An empty scope leaves the row's role_scope unset, and
// an empty session becomes "s-" plus the name, so "old" gets "s-old".
struct LeadRow {
  std::string name, scope;
  std::optional<uint32_t> level;
  state::AgentStatus status = state::AgentStatus::Live;
  std::string session = "";
};

// Replaces the whole agent list, so a second call in one test drops the rows of the first. The
// ASSERT inside ends this helper and not the calling test, which carries on after a failed write.
void write_lead_rows(const std::vector<LeadRow>& leads) {
  std::vector<state::RegistryEntry> rows;
  for (const auto& l : leads) {
    state::RegistryEntry r;
    r.name = l.name;
    r.short_id = "id-" + l.name;
    r.cwd = "/w";
    r.harness = "claude";
    r.harness_session_id = l.session.empty() ? "s-" + l.name : l.session;
    r.status = l.status;
    if (!l.scope.empty()) r.role_scope = l.scope;
    r.role_level = l.level;
    rows.push_back(std::move(r));
  }
  auto done = state::update_registry(home_registry(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Row names in registry order, so expectations can compare whole vectors. A failed load is
// reported and yields an empty list, since the value may not be read then.
std::vector<std::string> registry_row_names() {
  auto reg = state::load_registry(home_registry());
  EXPECT_TRUE(reg) << reg.error().message();
  std::vector<std::string> out;
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

// The first character is a whole code point, not a byte, and its upper case may be longer: "ß"
// becomes "SS". A first character without an upper case, or an empty string, comes back unchanged.
TEST(TeamDisplay, UpperCasesTheFirstCharacterByItsUnicodeMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {{"ada", "Ada"},    {"ßara", "SSara"}, {"éloi", "Éloi"}, {"-x", "-x"},
               {"9lives", "9lives"}, {"", ""},       {"ωmega", "Ωmega"}, {"žan", "Žan"}};
  for (const auto& c : cases) EXPECT_EQ(display(c.in), c.want) << c.in;
}

// Level 0 and level 2 titles take the theme and fall back to the scope without one. Levels 1 and 5
// print the scope even when a theme is passed.
TEST(TeamTitle, ByLevel) {
  struct Case {
    uint32_t level;
    std::optional<std::string> theme;
    std::string want;
  } cases[] = {{0, "night owls", "Chief of night owls"}, {0, std::nullopt, "Chief of p1,p2"},
               {1, "ignored", "Head of p1,p2"},          {2, std::nullopt, "Lead of p1,p2"},
               {2, "tidy", "Lead of tidy"},              {5, "ignored", "L5 p1,p2"}};
  for (const auto& c : cases) EXPECT_EQ(title(c.level, "p1,p2", c.theme), c.want) << c.level;
}

TEST(TeamNaming, TheNameRuleRefusesBeforeAnythingIsRead) {
  // One letter is below the minimum of 2 and a to y is 25, one above the maximum of 24. The rest
  // break the character rule: a leading apostrophe or hyphen, a digit, a space, a non-ASCII
  // letter.
  const std::string cases[] = {"a", "abcdefghijklmnopqrstuvwxy", "'ada", "-ada", "ad4", "a da", "adé"};
  for (const auto& name : cases) {
    auto r = name_team(home_store(), home_registry(), "p1", name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "a team name is 2-24 letters (apostrophes and hyphens allowed after the first), got " +
                             text::debug_quoted(name));
  }
  // The refusal leaves no store file behind.
  EXPECT_FALSE(fs::exists(home_store()));
}

TEST(TeamNaming, NamesTheLiveTeamAndTheLeadCarriesTheName) {
  // The row spells its scope "p2, p1" while the call says "p1,p2"; they meet because both reduce
  // to the same canonical key, under which the record is stored.
  write_lead_rows({{"worker7", "p2, p1", 2}});
  // The padding around the name is trimmed before it is stored and returned.
  auto r = name_team(home_store(), home_registry(), "p1,p2", "  O'Neil ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "O'Neil");
  const Json doc = Json::parse(t::read_file(home_store()));
  const Json& rec = doc["teams"]["p1,p2"];
  EXPECT_EQ(rec["name"], "O'Neil");
  EXPECT_EQ(rec["generation"], 1);
  EXPECT_EQ(rec["holder_session"], "s-worker7");
  EXPECT_EQ(rec["title"], "Lead of p1,p2");
  // The store keeps the spelling as given, while the lead's registry row and the history entry
  // carry it in lower case.
  EXPECT_EQ(registry_row_names(), std::vector<std::string>{"o'neil"});
  auto h = history_read(home_store());
  ASSERT_TRUE(h);
  ASSERT_EQ(h->names.size(), 1u);
  EXPECT_EQ(h->names[0].name, "o'neil");
  EXPECT_EQ(h->names[0].kind, "bound");
  EXPECT_EQ(h->names[0].session, std::optional<std::string>("s-worker7"));

  // The same name in another case changes nothing and answers the stored form.
  auto again = name_team(home_store(), home_registry(), "p2,p1", "o'NEIL");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "O'Neil");
  EXPECT_EQ(Json::parse(t::read_file(home_store()))["teams"]["p1,p2"]["name"], "O'Neil");

  auto other = name_team(home_store(), home_registry(), "p1,p2", "Bryn");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "this team is already named O'Neil; the name belongs to the team");
}

TEST(TeamNaming, HeldAndRetiredNamesAreRefused) {
  // The wren row leads nothing, yet its agent name counts as used and cannot become a team name.
  write_lead_rows({{"lead-a", "pa", 2}, {"lead-b", "pb", 2}, {"wren", "", std::nullopt}});
  ASSERT_TRUE(name_team(home_store(), home_registry(), "pa", "Cora"));
  // A record over a scope no live team holds: retired, not held.
  Store doc = *read(home_store());
  doc.teams["gone"] = TeamNameRecord{"Dana", 1, std::nullopt, {}, "t", std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt};
  ASSERT_TRUE(write_store(home_store(), doc));
  // Matching ignores case. The held refusal quotes the stored spelling, Cora, and the lead's
  // renamed row, cora; the retired refusal echoes the spelling the caller typed.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"cORA", "the name Cora is held by cora over pa; pick another name"},
      {"dana", "the name Dana is retired: an earlier lead, worker or draw used it, and names are never reused. Pick "
               "(or draw) a fresh name"},
      {"WREN", "the name WREN is retired: an earlier lead, worker or draw used it, and names are never reused. "
                 "Pick (or draw) a fresh name"},
  };
  const std::string before = t::read_file(home_store());
  for (const auto& c : cases) {
    auto r = name_team(home_store(), home_registry(), "pb", c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want);
  }
  // Comparing the bytes shows that none of the refused calls rewrote the store.
  EXPECT_EQ(t::read_file(home_store()), before);
  // The lead's own agent name is free for its own team.
  auto own = name_team(home_store(), home_registry(), "pb", "Lead-b");
  EXPECT_TRUE(own) << own.error();
}

// The record is written before the live lead is looked for, so an error from name_team does not
// mean that nothing changed: the name is recorded and in the history.
TEST(TeamNaming, AScopeWithoutALiveTeamStillGetsItsRecordBeforeTheFailure) {
  write_lead_rows({});
  auto r = name_team(home_store(), home_registry(), "px", "Ezra");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no live team holds px");
  const Json rec = Json::parse(t::read_file(home_store()))["teams"]["px"];
  EXPECT_EQ(rec["name"], "Ezra");
  // A missing holder is written as an explicit null, whereas a missing title leaves its key out.
  EXPECT_TRUE(rec["holder_session"].is_null());
  EXPECT_FALSE(rec.contains("title"));
  EXPECT_EQ(history_read(home_store())->names.size(), 1u);
}

TEST(TeamNaming, AnExitedHolderIsReleasedAndTheLiveLeadRenamed) {
  write_lead_rows({{"old", "", 2, state::AgentStatus::Exited}, {"newlead", "pq", 2}});
  Store doc;
  // The holder "s-old" is the session the helper gives the exited row, so the record points at a
  // lead that is no longer live.
  doc.teams["pq"] = TeamNameRecord{"Faye", 1, std::string("s-old"), {}, "t", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt};
  ASSERT_TRUE(write_store(home_store(), doc));
  auto r = ensure_named_team(home_store(), home_registry(), "pq");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // The holder is cleared, not handed to the new lead's session; the lead still takes the name,
  // and the exited row keeps its own.
  EXPECT_TRUE(Json::parse(t::read_file(home_store()))["teams"]["pq"]["holder_session"].is_null());
  EXPECT_EQ(registry_row_names(), (std::vector<std::string>{"old", "faye"}));
}

TEST(TeamThemes, RulesAndSetOnce) {
  // Team pu stays unnamed on purpose, so that a valid theme is refused there for the lack of a
  // name. Team ph is named, so its refusal comes from its level.
  write_lead_rows({{"lead-h", "ph", 1}, {"lead-l", "pl", 2}, {"lead-u", "pu", 2}});
  ASSERT_TRUE(name_team(home_store(), home_registry(), "ph", "Gale"));
  ASSERT_TRUE(name_team(home_store(), home_registry(), "pl", "Hope"));
  struct Case {
    std::string scope, theme, want;
  } refusals[] = {
      {"pl", "x", "a theme is 2-40 characters (letters, digits, spaces, hyphens and apostrophes; no quote or angle "
                  "bracket), got \"x\""},
      {"pl", "caf\xc3\xa9", "a theme is 2-40 characters (letters, digits, spaces, hyphens and apostrophes; no quote or "
                            "angle bracket), got \"caf\xc3\xa9\""},
      {"pl", "-dash", "a theme is 2-40 characters (letters, digits, spaces, hyphens and apostrophes; no quote or angle "
                      "bracket), got \"-dash\""},
      {"pu", "night owls", "every live team needs a name; check in with --name <name>"},
      {"ph", "night owls", "Head of <project> takes the project name; no theme"},
  };
  for (const auto& c : refusals) {
    auto r = set_theme(home_store(), home_registry(), c.scope, c.theme);
    ASSERT_FALSE(r) << c.theme;
    EXPECT_EQ(r.error(), c.want);
  }
  // The second pass sets the same theme again and gets the same answer: set once refuses a change,
  // not a repeat. A leading digit is allowed and the padding is trimmed.
  for (int i = 0; i < 2; ++i) {
    auto r = set_theme(home_store(), home_registry(), "pl", "  9 night-owls' den ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Lead of 9 night-owls' den");
  }
  // One capital letter makes it a different theme, unlike team names, which match in any case.
  auto changed = set_theme(home_store(), home_registry(), "pl", "9 night-owls' Den");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "this lead's theme is already \"9 night-owls' den\"; the theme is set once per scope, like the name");
  EXPECT_EQ(theme_for(home_store(), "pl"), std::optional<std::string>("9 night-owls' den"));
  EXPECT_EQ(stored_title(home_store(), "pl"), std::optional<std::string>("Lead of 9 night-owls' den"));
}

TEST(CheckinNaming, StepsInOrder) {
  write_lead_rows({{"lead-l", "pl", 2}, {"lead-h", "ph", 1}});
  // Conflicting options are refused first, before a store file exists.
  auto both = apply_team_naming(home_store(), home_registry(), "Iris", "pz", std::nullopt, 2, "pl");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "use one of --name or --keep-name-from, not both");
  EXPECT_FALSE(fs::exists(home_store()));

  auto unnamed = apply_team_naming(home_store(), home_registry(), std::nullopt, std::nullopt, std::nullopt, 2, "pl");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "every live team needs a name; check in with --name <name>");

  auto no_theme = apply_team_naming(home_store(), home_registry(), "Iris", std::nullopt, std::nullopt, 2, "pl");
  ASSERT_FALSE(no_theme);
  EXPECT_EQ(no_theme.error(), "every lead names its theme once per scope; check in with --theme <theme>");
  // The name stays recorded although the check-in failed for want of a theme, so the next call can
  // pass the theme alone.
  EXPECT_EQ(Json::parse(t::read_file(home_store()))["teams"]["pl"]["name"], "Iris");

  auto themed = apply_team_naming(home_store(), home_registry(), std::nullopt, std::nullopt, "quiet ones", 2, "pl");
  EXPECT_TRUE(themed) << themed.error();
  // A level 1 lead checks in without a theme, which a level 2 lead must give.
  auto head = apply_team_naming(home_store(), home_registry(), "Juno", std::nullopt, std::nullopt, 1, "ph");
  EXPECT_TRUE(head) << head.error();
  EXPECT_EQ(registry_row_names(), (std::vector<std::string>{"iris", "juno"}));
}

TEST(CheckinNaming, KeepsTheNameOfAFormerScope) {
  write_lead_rows({{"lead-k", "pk", 2}});
  ASSERT_TRUE(name_team(home_store(), home_registry(), "pk", "Kira"));
  ASSERT_TRUE(set_theme(home_store(), home_registry(), "pk", "builders"));
  // The session is spelled out because the row is now called kira: the default would be "s-kira",
  // not the "s-lead-k" it had when the team was named.
  write_lead_rows({{"kira", "pk,pm", 2, state::AgentStatus::Live, "s-lead-k"}});
  // No theme is passed at level 2, and the step still succeeds because the theme moves along with
  // the record.
  auto r = apply_team_naming(home_store(), home_registry(), std::nullopt, "pk", std::nullopt, 2, "pm, pk");
  ASSERT_TRUE(r) << r.error();
  const Json teams = Json::parse(t::read_file(home_store()))["teams"];
  // The record is moved, not copied, so the former scope no longer holds the name.
  EXPECT_FALSE(teams.contains("pk"));
  EXPECT_EQ(teams["pk,pm"]["name"], "Kira");
  EXPECT_EQ(teams["pk,pm"]["title"], "Lead of builders");
  auto missing = keep_from(home_store(), home_registry(), "zz", "qq");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no team name is recorded over zz; nothing to keep");
}

// Without a name the title and scope are left out, and the line tells the lead how to name the
// team.
TEST(CheckinNaming, TeamLine) {
  EXPECT_EQ(team_line_text("Ada", "Lead of tidy", "p1,p2"), "Ada, Lead of tidy (p1,p2)");
  EXPECT_EQ(team_line_text(std::nullopt, "x", "y"), "unnamed lead - name it once: jiv agents org checkin --name <name>");
}

}  // namespace
}  // namespace jiv::team_names

// The vacancy walk over fixture spaces: the grace, the territory claims, the
// holder verdict through a counted roster, the record's fields, the verb's
// flags and the configured grace.
#include "teams/org_vacancies/org_vacancies.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/agents_listing.h"

namespace jiv::org_vacancies {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using claude_roster::ClaudeAgentRow;
using claude_roster::ClaudeAgentsSnapshot;

// The walk gets this fixed time as its clock, which makes ages exact: kFresh is 60 seconds old,
// inside the grace of 9900, and kOld is 172800 seconds old, well beyond it.
const auto kNow = *time_text::parse_rfc3339("2026-03-01T12:00:00Z");
constexpr const char* kFresh = "2026-03-01T11:59:00Z";  // a minute ago
constexpr const char* kOld = "2026-02-27T12:00:00Z";    // two days ago
constexpr std::uint64_t kGrace = 9900;

// The fields are a list of pairs rather than a map, so they are written in the order given and a
// test can change one by its index.
struct Manifest {
  std::string space;
  std::string file;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A manifest lands at a path such as spaces/s1/leads/api.md, its fields between two --- lines. The
// root is created even for an empty list, which keeps an empty root distinct from a missing one.
fs::path write_spaces(const std::vector<Manifest>& ms) {
  const fs::path root = t::tree() / "spaces";
  fs::create_directories(root);
  for (const auto& m : ms) {
    std::string text = "---\njiv_id: t\n";
    for (const auto& [k, v] : m.fields) text += k + ": " + v + "\n";
    text += "---\nbody\n";
    t::write_file(root / m.space / "leads" / m.file, text);
  }
  return root;
}

// An empty session or harness leaves its key out instead of writing a blank value. The file is
// named after the scope, which supplies the stem that stands in for a missing session. The
// creation date must stay the second field, because a test below overwrites it by index.
Manifest role(std::string space, std::string scope, std::string session, const char* created,
              std::string harness = "claude") {
  std::vector<std::pair<std::string, std::string>> f{{"role_scope", scope}, {"created_at", created}};
  if (!session.empty()) f.emplace_back("harness_session_id", session);
  if (!harness.empty()) f.emplace_back("harness", harness);
  return {std::move(space), scope + ".md", std::move(f)};
}

// A roster with one row per (session, state), counting its reads.
struct Roster {
  ClaudeAgentsSnapshot snap;
  int reads = 0;
  // The returned function points back at this Roster, so the object must outlive the walk, and the
  // reads are counted on that object and not on copies. A temporary Roster passed within the call
  // expression lives just long enough.
  RosterReader reader() {
    return [this] {
      ++reads;
      return snap;
    };
  }
};

Roster roster_of(std::vector<std::pair<std::string, const char*>> rows) {
  Roster r;
  // Rows carry only the first eight characters of a session, which is why the sample sessions
  // already differ there.
  for (const auto& [session, state] : rows) r.snap.rows.push_back(ClaudeAgentRow::make(session.substr(0, 8), state));
  return r;
}

// Reports no age for any session, so a lead absent from the roster yields no evidence either way.
const team_reap::TranscriptAge kNoTranscript = [](const std::string&) { return std::optional<std::uint64_t>(); };

// Two parents up from spaces/s1/leads/api.md is s1, giving api@s1. The space shows which of two
// manifests with the same scope was listed.
std::vector<std::string> scopes_of(const std::vector<OrphanRole>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles)
    out.push_back(r.scope + "@" + fs::path(r.manifest_path).parent_path().parent_path().filename().string());
  return out;
}

const std::string kA = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kB = "bbbbbbbb-0000-0000-0000-000000000002";
const std::string kC = "cccccccc-0000-0000-0000-000000000003";

TEST(OrgVacancies, TheWalksEdgeCases) {
  // The expected number of reads matters as much as the list. It is 0 when no verdict is needed: a
  // fresh, codex or sessionless lead, or one of unknown age. It is 1 even when two leads are
  // judged, as in the case where a stopped lead is followed by a running one.
  const struct {
    const char* what;
    std::vector<Manifest> manifests;
    std::vector<std::string> held;
    Roster roster;
    std::vector<std::string> want;
    int roster_reads;
  } cases[] = {
      {"empty root", {}, {}, {}, {}, 0},
      {"held in another order and spacing", {role("s1", "a,b", kA, kFresh)}, {" b , a"}, {}, {}, 0},
      {"fresh while its lead lives", {role("s1", "api", kA, kFresh)}, {}, roster_of({{kA, "running"}}), {"api@s1"}, 0},
      {"two outlived of one territory list the first",
       {role("s1", "api", kA, kOld), role("s2", "api", kB, kOld)},
       {},
       roster_of({{kA, "running"}, {kB, "running"}}),
       {"api@s1"},
       1},
      {"two within the grace both list",
       {role("s1", "api", kA, kFresh), role("s2", "api", kB, kFresh)},
       {},
       {},
       {"api@s1", "api@s2"},
       0},
      {"an outlived codex lead lists without the roster",
       {role("s1", "api", kA, kOld, "codex")},
       {},
       {},
       {"api@s1"},
       0},
      {"an outlived claude lead stopped", {role("s1", "api", kA, kOld)}, {}, roster_of({{kA, "stopped"}}), {}, 1},
      {"done", {role("s1", "api", kA, kOld)}, {}, roster_of({{kA, "done"}}), {}, 1},
      {"failed", {role("s1", "api", kA, kOld, "")}, {}, roster_of({{kA, "failed"}}), {}, 1},
      {"present", {role("s1", "api", kA, kOld)}, {}, roster_of({{kA, "running"}}), {"api@s1"}, 1},
      {"a dead first claims nothing",
       {role("s1", "api", kA, kOld), role("s2", "api", kB, kOld), role("s3", "api", kC, kOld)},
       {},
       roster_of({{kA, "stopped"}, {kB, "running"}}),
       {"api@s2"},
       1},
      {"absent and no transcript: no proof lists", {role("s1", "api", kA, kOld)}, {}, roster_of({}), {"api@s1"}, 1},
      {"an unknown age claims its territory",
       {role("s1", "api", kA, "whenever"), role("s2", "api", kB, kOld)},
       {},
       roster_of({{kB, "running"}}),
       {"api@s1"},
       0},
      {"no session lists", {role("s1", "api", "", kOld)}, {}, {}, {"api@s1"}, 0},
  };
  for (const auto& c : cases) {
    // Manifests left by the previous case would otherwise be collected again.
    fs::remove_all(t::tree() / "spaces");
    const fs::path root = write_spaces(c.manifests);
    // The table is const, and reading has to increase a counter, so each case works on its own
    // copy.
    Roster roster = c.roster;
    const auto got = org_vacancies(root, c.held, roster.reader(), kNoTranscript, kGrace, kNow);
    EXPECT_EQ(scopes_of(got), c.want) << c.what;
    EXPECT_EQ(roster.reads, c.roster_reads) << c.what;
  }
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(org_vacancies(t::tree() / "missing", {}, Roster{}.reader(), kNoTranscript, kGrace, kNow).empty());
}

TEST(OrgVacancies, TheRecordsFields) {
  auto levelled = [](const char* level) {
    Manifest m = role("s1", "api", kA, kFresh);
    m.fields.emplace_back("role_level", level);
    // Written with quotes in the manifest and expected back without them.
    m.fields.emplace_back("role_grantor", "\"operator\"");
    return m;
  };
  const struct {
    const char* level;
    // 4294967296 is one more than a uint32_t can hold. Bad levels are expected as unset on a role
    // that is still listed, which the size check below confirms.
    std::optional<std::uint32_t> want;
  } levels[] = {{"2", 2}, {"+2", 2}, {"-1", std::nullopt}, {"two", std::nullopt}, {"4294967296", std::nullopt}};
  for (const auto& l : levels) {
    fs::remove_all(t::tree() / "spaces");
    const auto got =
        org_vacancies(write_spaces({levelled(l.level)}), {}, Roster{}.reader(), kNoTranscript, kGrace, kNow);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, l.want) << l.level;
    EXPECT_EQ(got[0].grantor, "operator");
    EXPECT_EQ(got[0].manifest_session, kA);
  }
  fs::remove_all(t::tree() / "spaces");
  const fs::path root = write_spaces({role("s1", "web", "", kFresh)});
  const auto got = org_vacancies(root, {}, Roster{}.reader(), kNoTranscript, kGrace, kNow);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].manifest_session, "web") << "the file's name without .md";
  EXPECT_EQ(got[0].grantor, std::nullopt);
  // The exact text fixes the order of the keys and requires unset values to appear as null rather
  // than be left out.
  EXPECT_EQ(render_vacancies(got),
            "[{\"scope\":\"web\",\"level\":null,\"grantor\":null,\"manifest_session\":\"web\","
            "\"manifest_path\":\"" +
                (root / "s1" / "leads" / "web.md").string() + "\"}]");
}

TEST(OrgVacancies, ASupersededManifestIsNeverListed) {
  Manifest older = role("s1", "api", kA, kFresh);
  // Index 1 is created_at, now a minute before the newer manifest's. Both carry session kA, while
  // their scopes differ and both are within the grace, so neither a territory claim nor age can
  // explain why the older one is missing.
  older.fields[1].second = "2026-03-01T11:58:00Z";
  Manifest newer = role("s2", "web", kA, kFresh);
  const fs::path root = write_spaces({older, newer});
  const auto got = org_vacancies(root, {}, Roster{}.reader(), kNoTranscript, kGrace, kNow);
  EXPECT_EQ(scopes_of(got), (std::vector<std::string>{"web@s2"}));
}

TEST(OrgVacancies, TheTranscriptAgeDecidesAnAbsentLead) {
  const fs::path root = write_spaces({role("s1", "api", kA, kOld)});
  // With no row for kA the verdict has to turn to the transcript. The ages 60 and 99999 lie on
  // either side of the 9900 second grace, and the role is listed for both.
  Roster empty = roster_of({});
  auto age = [](std::uint64_t secs) {
    return [secs](const std::string&) { return std::optional<std::uint64_t>(secs); };
  };
  EXPECT_EQ(org_vacancies(root, {}, empty.reader(), age(60), kGrace, kNow).size(), 1u) << "quiet within: presence";
  EXPECT_EQ(org_vacancies(root, {}, empty.reader(), age(99999), kGrace, kNow).size(), 1u)
      << "quiet beyond: silence is not death";
}

TEST(VacancyGrace, ThreeCheckInIntervalsOrTheDefault) {
  const fs::path dir = t::tree() / "project";
  t::EnvScope env({{"JIV_CONFIG_SEARCH_ROOT", dir.string()}});
  // Twenty minutes is 1200 seconds, times three 3600; a bare 100 counts as seconds and gives 300.
  // An absent, unreadable or zero interval falls back to the default.
  const struct {
    const char* toml;
    std::uint64_t want;
  } cases[] = {
      {"", kDefaultGraceSecs},
      {"[lead]\ncheckin_interval = \"20m\"\n", 3600},
      {"[lead]\ncheckin_interval = 100\n", 300},
      {"[lead]\ncheckin_interval = \"soon\"\n", kDefaultGraceSecs},
      {"[lead]\ncheckin_interval = 0\n", kDefaultGraceSecs},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so the grace must follow the configuration as it
    // is at the time of the call.
    t::write_file(dir / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(vacancy_grace_secs(dir), c.want) << c.toml;
  }
}

}  // namespace
}  // namespace jiv::org_vacancies

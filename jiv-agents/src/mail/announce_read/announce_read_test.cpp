/*
 * Writes a bus and a registry to a temporary tree, calls read_render or the nudge, and compares
 * the exact text returned. The cursor file carries state from one call to the next within a
 * directory. Some tests rely on that to show an announcement disappearing after its first read,
 * while the table of addressing cases gives every case a directory of its own to avoid it.
 */
#include "mail/announce_read/announce_read.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::announce_read {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A separate root per name keeps the bus, registry and cursors of one test away from another's.
announce::AnnouncePaths paths_in(const std::string& name) {
  const fs::path root = t::tree() / name;
  return announce::AnnouncePaths{root / "bus/messages.jsonl", root / "agents/registry.json", root / "chats", root};
}

void write_rows(const announce::AnnouncePaths& p, const Json& agents) {
  t::write_file(p.registry, Json{{"schema_version", 40}, {"agents", agents}}.dump());
}

// By default the announcement is open to all and expires far in the future, so a test changes only
// the field it is about.
Json line(const std::string& id, const std::string& subject, const std::string& expires = "2199-01-01T00:00:00Z") {
  return Json{{"kind", "announce"}, {"id", id}, {"from", "pr-nudge"}, {"body", "Body of " + id},
              {"meta", {{"subject", subject}, {"expires_at", expires}, {"scope", "all"}}}};
}

void write_bus(const announce::AnnouncePaths& p, const std::vector<Json>& lines) {
  std::string text;
  for (const auto& l : lines) text += l.dump() + "\n";
  t::write_file(p.bus, text);
}

// "<nothing>" stands for a read that succeeded without text; a failed read also fails the test and
// prints the error.
std::string shown(const announce::AnnouncePaths& p, const std::string& session, Boundary b) {
  auto r = read_render(p, session, b);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r && *r ? **r : std::string("<nothing>");
}

TEST(AnnounceRead, AStandingAnnouncementIsShownOnceThenRemindedAtCompaction) {
  auto p = paths_in("once");
  write_rows(p, Json::array());
  // m2 expired in 2000, so it is neither shown nor put in the cursor.
  write_bus(p, {line("m1", "Freeze"), line("m2", "Old", "2000-01-01T00:00:00Z"), line("m3", "Thaw")});
  const std::string block1 = "`@jiv/pr-nudge \xC2\xB7 m1`\nBody of m1";
  const std::string block3 = "`@jiv/pr-nudge \xC2\xB7 m3`\nBody of m3";
  EXPECT_EQ(shown(p, "sess-1", Boundary::loop), block1 + "\n" + block3);
  EXPECT_EQ(load_cursor(p.root, "announce-cursors", "sess-1"), (std::set<std::string>{"m1", "m3"}));
  // The boundary differs from the first read, but the cursor is the same, so nothing is repeated.
  EXPECT_EQ(shown(p, "sess-1", Boundary::prompt), "<nothing>");
  // A new one arrives: compaction shows it in full, then the seen ones as reminders.
  write_bus(p, {line("m1", "Freeze"), line("m3", "Thaw"), line("m4", "New")});
  EXPECT_EQ(shown(p, "sess-1", Boundary::compact),
            "`@jiv/pr-nudge \xC2\xB7 m4`\nBody of m4\n"
            "announce (still standing): \"Freeze\" from pr-nudge, expires 2199-01-01T00:00:00Z\n"
            "announce (still standing): \"Thaw\" from pr-nudge, expires 2199-01-01T00:00:00Z");
  // m4 has joined the two earlier ids, since compaction marks what it shows in full as seen.
  EXPECT_EQ(t::read_file(p.root / "announce-cursors" / "sess-1.json"), R"({"seen":["m1","m3","m4"]})");
}

TEST(AnnounceRead, OnlyAddressedStandingAnnouncementsReachASession) {
  struct Case {
    std::string name;
    std::vector<Json> bus;
    std::string session, expected;
  };
  Json superseded = line("m1", "A");
  Json superseding = line("m2", "B");
  superseding["meta"]["supersedes"] = Json::array({"m1"});
  Json own = line("m1", "A");
  // Upper case on purpose: the reading session is sess-me, and the two must still be taken as one.
  own["from_session"] = "SESS-ME";
  Json to_leads = line("m1", "A");
  to_leads["meta"]["scope"] = "leads";
  Json to_alpha = line("m1", "A");
  to_alpha["meta"]["scope"] = "alpha";
  // Copied after the scope was set to alpha. sess-zed has no registry row, so only its name in the
  // audience can let it through.
  Json named = to_alpha;
  named["meta"]["audience"] = Json::array({"sess-zed"});
  Json not_announce = line("m1", "A");
  not_announce["kind"] = "send";
  const std::string m1 = "`@jiv/pr-nudge \xC2\xB7 m1`\nBody of m1";
  const std::string m2 = "`@jiv/pr-nudge \xC2\xB7 m2`\nBody of m2";
  const std::vector<Case> cases = {
      {"superseded is gone", {superseded, superseding}, "sess-me", m2},
      {"own announcement, case aside", {own}, "sess-me", "<nothing>"},
      {"leads reach a lead's session", {to_leads}, "sess-lead", m1},
      {"leads skip a worker", {to_leads}, "sess-me", "<nothing>"},
      {"a team scope skips others", {to_alpha}, "sess-lead", "<nothing>"},
      {"the audience names the session", {named}, "sess-zed", m1},
      {"not an announcement", {not_announce}, "sess-me", "<nothing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the distance between addresses. Several cases reuse m1 and sess-me, and
    // with a shared cursor an earlier case would hide the announcement from a later one.
    auto p = paths_in("addr-" + std::to_string(&c - cases.data()));
    // The single row makes sess-lead a lead in beta: it answers to "leads" but not to alpha.
    // sess-me has no row, so no scope but "all" reaches it.
    write_rows(p, Json::array({Json{{"name", "lead"}, {"status", "idle"}, {"harness", "codex"},
                                    {"harness_session_id", "sess-lead"}, {"role_level", 1}, {"role_scope", "beta"},
                                    {"cwd", "/w"}, {"log_path", nullptr}, {"created_at", "2026-01-01T00:00:00Z"}}}));
    write_bus(p, c.bus);
    EXPECT_EQ(shown(p, c.session, Boundary::loop), c.expected);
  }
}

TEST(AnnounceRead, AnUnreadableRegistryFailsTheReadButNotTheNudge) {
  auto p = paths_in("bad-registry");
  t::write_file(p.registry, "{torn");
  write_bus(p, {line("m1", "A")});
  EXPECT_FALSE(read_render(p, "sess-1", Boundary::loop));
  // Nothing standing: the registry is not even read.
  write_bus(p, {line("m1", "A", "2000-01-01T00:00:00Z")});
  // The registry is still torn, yet the read succeeds, because the only announcement has expired.
  auto r = read_render(p, "sess-1", Boundary::loop);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(AnnounceRead, TheNudgeAppendsUnseenAnnouncementsUnlessDisabled) {
  // JIV_AGENTS_HOME must name the same directory as the call to at below, since the nudge finds
  // its paths through the environment.
  const fs::path home = t::tree() / "nudge" / "agents";
  ::setenv("JIV_AGENTS_HOME", home.c_str(), 1);
  auto p = announce::AnnouncePaths::at(home);
  write_rows(p, Json::array());
  write_bus(p, {line("m1", "Freeze")});
  ::setenv("JIV_NUDGE_DISABLED", "", 1);
  // The variable is set to an empty string, which already disables the nudge: being set is enough.
  EXPECT_EQ(nudge::append_inbox_nudge("keep going", "sess-1"), "keep going");
  // The disabled call must leave no cursor, or the next one would find m1 already seen.
  EXPECT_FALSE(fs::exists(p.root / "announce-cursors" / "sess-1.json"));
  ::unsetenv("JIV_NUDGE_DISABLED");
  EXPECT_EQ(nudge::append_inbox_nudge("keep going", "sess-1"), "keep going\n\n`@jiv/pr-nudge \xC2\xB7 m1`\nBody of m1");
  // The call before this one marked m1 as shown, so the reason comes back unchanged.
  EXPECT_EQ(nudge::append_inbox_nudge("keep going", "sess-1"), "keep going");
  ::unsetenv("JIV_AGENTS_HOME");
}

}  // namespace
}  // namespace jiv::announce_read

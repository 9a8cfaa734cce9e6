/*
 * Pins the rules that tie a spawned agent to its parent. The lineage tests go from a set of
 * environment variables to a parent session or a reason why there is none, first through an
 * injected lookup and then through the real process environment. The birth event test carries a
 * lineage on into the JSON text of the event. The last test searches registry rows for a child of
 * a given parent that still counts as live, with the clock passed in so that ages are exact to the
 * second.
 */
#include "registry/state/spawn_edge.h"

#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv {
namespace {

using state::AgentStatus;
using state::RegistryEntry;

// The lambda owns its map, so the lookup stays usable after the caller's map is gone and needs no
// change to the process environment. A name that is not in the map gives nullopt, which differs
// from a variable that is present but blank.
spawn_lineage::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Markers come out in a fixed order of their own, not the sorted order of the map: the last case
// has all six and starts with CODEX_THREAD_ID. A blank value and one that is not UTF-8 are left
// out, as if the variable were not set.
TEST(SpawnLineage, ReasonNamesDispositionAndPresentMarkers) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* disposition;
    const char* want;
  };
  const Case cases[] = {
      {{}, "absent", "identity disposition=absent, markers=no markers"},
      {{{"CLAUDE_SESSION_ID", "b"}, {"CLAUDE_CODE_SESSION_ID", "a"}},
       "name_only",
       "identity disposition=name_only, markers=CLAUDE_CODE_SESSION_ID,CLAUDE_SESSION_ID"},
      {{{"CODEX_THREAD_ID", "  "}, {"GEMINI_SESSION_ID", "g"}},
       "invalid",
       "identity disposition=invalid, markers=GEMINI_SESSION_ID"},
      {{{"OPENCODE_SESSION_ID", "\xff"}}, "absent", "identity disposition=absent, markers=no markers"},
      {{{"CLAUDE_SESSION_ID", "1"},
        {"OPENCODE_SESSION_ID", "2"},
        {"GEMINI_SESSION_ID", "3"},
        {"CODEX_SESSION_ID", "4"},
        {"CLAUDE_CODE_SESSION_ID", "5"},
        {"CODEX_THREAD_ID", "6"}},
       "complete",
       "identity disposition=complete, markers=CODEX_THREAD_ID,CLAUDE_CODE_SESSION_ID,CODEX_SESSION_ID,"
       "GEMINI_SESSION_ID,OPENCODE_SESSION_ID,CLAUDE_SESSION_ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_lineage::ambient_lineage_reason(c.disposition, env_of(c.env)), c.want);
}

// An edge with a session and a complete disposition carries no reason. The edge without a session
// keeps its harness and cwd, and its reason is the same text ambient_lineage_reason builds for an
// empty environment.
TEST(SpawnLineage, LineageFromEdge) {
  auto env = env_of({});
  auto proven = spawn_lineage::lineage_from_edge({"s1", "claude", "/w"}, "complete", env);
  EXPECT_EQ(proven, (state::Lineage{"s1", "claude", "/w", std::nullopt}));
  auto unproven = spawn_lineage::lineage_from_edge({std::nullopt, "codex", "/w"}, "absent", env);
  EXPECT_EQ(unproven, (state::Lineage{std::nullopt, "codex", "/w", "identity disposition=absent, markers=no markers"}));
}

// A parent session is taken only when harness name and session id are both set. The name alone
// gives name_only, the session alone gives invalid and its s-1 is not used as the parent, and
// neither gives absent. The cwd comes from PWD in every case.
TEST(SpawnLineage, AmbientLineageOfTheCallingProcess) {
  struct Case {
    std::optional<std::string> name, session, thread;
    std::optional<std::string> parent;
    // Null means that a parent was found and no reason is expected.
    const char* reason;
  };
  const Case cases[] = {
      {"claude", "s-1", std::nullopt, "s-1", nullptr},
      {"codex", std::nullopt, std::nullopt, std::nullopt, "identity disposition=name_only, markers=no markers"},
      {std::nullopt, "s-1", "t-1", std::nullopt, "identity disposition=invalid, markers=CODEX_THREAD_ID"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "identity disposition=absent, markers=no markers"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env = {{"JIV_HARNESS_NAME", c.name},
                                                             {"JIV_HARNESS_SESSION_ID", c.session},
                                                             {"CODEX_THREAD_ID", c.thread},
                                                             {"PWD", "/w"}};
    // These markers are listed with no value because the test itself may run inside an agent
    // session that sets them, and they would then show up in the expected reason text.
    for (const char* m : {"CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
                          "CLAUDE_SESSION_ID"})
      env[m] = std::nullopt;
    // The scope has to be in place before ambient_lineage, which takes no lookup and reads the
    // process environment. It is made anew in each pass, so a case depends on its own variables.
    jiv::testing::EnvScope scope(env);
    auto l = jiv::spawn_lineage::ambient_lineage();
    EXPECT_EQ(l.spawned_by_session, c.parent) << (c.reason ? c.reason : "parent");
    EXPECT_EQ(l.spawned_by_cwd, std::optional<std::string>("/w"));
    EXPECT_EQ(l.lineage_reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
  }
}

// The name is written as given, spaces included, while the lineage fields are trimmed and a blank
// session becomes null. Without session or reason the event gets a stock reason; with a session
// the reason stays null. The comparison is on dumped text of an ordered JSON value, so member
// order is checked too.
TEST(SpawnEdge, BirthEvent) {
  using Json = nlohmann::ordered_json;
  struct Case {
    state::Lineage lineage;
    // Only an object adds members. A key the event already has is replaced in its place, so name
    // becomes "b" at the front, and a new key such as port goes to the end. Null, an array and a
    // string add nothing.
    Json extra;
    const char* want;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt, "  /w  ", std::nullopt},
       Json(nullptr),
       R"({"name":" a ","spawned_by_session":null,"spawned_by_harness":null,"spawned_by_cwd":"/w","lineage_reason":"birth built with no lineage"})"},
      {{"s1", " claude", "/w", std::nullopt},
       Json::object(),
       R"({"name":" a ","spawned_by_session":"s1","spawned_by_harness":"claude","spawned_by_cwd":"/w","lineage_reason":null})"},
      {{" ", std::nullopt, std::nullopt, "why"},
       Json::parse(R"({"port":1,"name":"b"})"),
       R"({"name":"b","spawned_by_session":null,"spawned_by_harness":null,"spawned_by_cwd":null,"lineage_reason":"why","port":1})"},
      {{"s1", std::nullopt, std::nullopt, std::nullopt},
       Json::parse(R"([1,2])"),
       R"({"name":" a ","spawned_by_session":"s1","spawned_by_harness":null,"spawned_by_cwd":null,"lineage_reason":null})"},
      {{"s1", std::nullopt, std::nullopt, std::nullopt},
       Json("x"),
       R"({"name":" a ","spawned_by_session":"s1","spawned_by_harness":null,"spawned_by_cwd":null,"lineage_reason":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_edge::birth_event(" a ", c.lineage, c.extra).dump(), c.want);
}

// Busy counts as running and no liveness reading is set, so by default a row is ruled in or out by
// its name and spawning session alone.
RegistryEntry row(std::string name, std::optional<std::string> by, AgentStatus status = AgentStatus::Busy) {
  RegistryEntry r;
  r.name = std::move(name);
  r.spawned_by_session = std::move(by);
  r.status = status;
  return r;
}

TEST(SpawnEdge, LiveChildOf) {
  const uint64_t now = 1'800'000'000;
  RegistryEntry parent;
  parent.name = "lead";
  // The spaces and capitals are deliberate: the rows say abc-1, so the match has to trim and fold
  // case.
  parent.harness_session_id = " AbC-1 ";
  // Differs from parent in the role level alone, so the two scout cases show that the level is
  // what admits an unprefixed name.
  RegistryEntry leader = parent;
  leader.role_level = 1;

  // Gives the row a dead reading taken `ago` seconds before now. The sum is done signed so that a
  // negative value works: -5 puts the reading five seconds in the future.
  auto dead_at = [&](RegistryEntry r, int64_t ago) {
    r.liveness = "dead";
    r.liveness_measured_at = time_text::rfc3339_like_from_secs(static_cast<uint64_t>(static_cast<int64_t>(now) - ago));
    return r;
  };
  struct Case {
    const char* label;
    const RegistryEntry& parent;
    std::vector<RegistryEntry> rows;
    const char* want;  // the child's name, or "" for none
  };
  // A dead reading hides a row up to and including 120 seconds of age; at 121 seconds, or with a
  // time in the future, it no longer does. Of the statuses tried, Restarting still counts as live.
  // When several rows qualify, the first in row order wins, so j-b is found before j-c.
  const Case cases[] = {
      {"case-folded session id", parent, {row("j-x", "abc-1")}, "j-x"},
      {"the parent's own name", parent, {row("lead", "abc-1")}, ""},
      {"no spawning session", parent, {row("j-x", std::nullopt), row("j-y", " ")}, ""},
      {"another session", parent, {row("j-x", "abc-2")}, ""},
      {"unprefixed name without a role level", parent, {row("scout", "abc-1")}, ""},
      {"unprefixed name with a role level", leader, {row("scout", "abc-1")}, "scout"},
      {"dispatch-named join worker", parent, {row("jn-t-ab-1", "abc-1")}, "jn-t-ab-1"},
      {"finished statuses",
       parent,
       {row("j-a", "abc-1", AgentStatus::Orphaned), row("j-b", "abc-1", AgentStatus::Failed),
        row("j-c", "abc-1", AgentStatus::Exited), row("j-d", "abc-1", AgentStatus::PermanentDead),
        row("j-e", "abc-1", AgentStatus::Restarting)},
       "j-e"},
      {"fresh dead reading", parent, {dead_at(row("j-x", "abc-1"), 120)}, ""},
      {"stale dead reading", parent, {dead_at(row("j-x", "abc-1"), 121)}, "j-x"},
      {"dead reading from the future", parent, {dead_at(row("j-x", "abc-1"), -5)}, "j-x"},
      {"first of several",
       parent,
       {row("j-a", "abc-1", AgentStatus::Exited), row("j-b", "ABC-1"), row("j-c", "abc-1")},
       "j-b"},
      {"empty rows", parent, {}, ""},
  };
  for (const auto& c : cases) {
    const RegistryEntry* child = spawn_edge::live_child_of(c.parent, c.rows, now);
    EXPECT_EQ(child ? child->name : "", c.want) << c.label;
  }
  // This time has no T and no zone, so the reading cannot be aged, and a dead reading without a
  // usable age does not hide the row.
  RegistryEntry unreadable = row("j-x", "abc-1");
  unreadable.liveness = "dead";
  unreadable.liveness_measured_at = "2026-01-01 00:00:00";
  EXPECT_NE(spawn_edge::live_child_of(parent, {unreadable}, now), nullptr);
  // A parent whose session id is blank has no children. Without that rule its trimmed id would
  // equal the empty spawning session of this row.
  RegistryEntry no_key = parent;
  no_key.harness_session_id = "  ";
  EXPECT_EQ(spawn_edge::live_child_of(no_key, {row("j-x", "")}, now), nullptr);
}

}  // namespace
}  // namespace jiv

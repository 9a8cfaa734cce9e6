#include "registry/rename/from_journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry/rename/receipt.h"

namespace jiv::rename {
namespace {

using json_text::Json;
using state::RegistryEntry;

RegistryEntry row(const std::string& name, std::optional<std::string> sid, std::vector<std::string> aliases = {}) {
  RegistryEntry e;
  e.name = name;
  e.harness_session_id = std::move(sid);
  e.aliases = std::move(aliases);
  return e;
}

event_store::EventRow ev(int64_t seq, int64_t ts, const std::string& type, const Json& data) {
  event_store::EventRow r;
  r.seq = seq;
  r.ts_ms = ts;
  r.type = type;
  r.line = Json{{"type", type}, {"data", data}}.dump();
  return r;
}

std::string plan_text(const std::vector<Rebuild>& plan) {
  std::string s;
  for (const auto& r : plan)
    s += r.name + "|" + r.harness_session_id + "|" + r.label + "|" + r.conflict.value_or("-") + ";";
  return s;
}

TEST(PlanFromJournal, Cases) {
  const struct {
    const char* what;
    std::vector<RegistryEntry> rows;
    std::vector<event_store::EventRow> events;
    std::string plan;
  } cases[] = {
      {"spawned then renamed, row renamed elsewhere",
       {row("carol", "s1")},
       {ev(1, 10, "agent_spawned", {{"name", "alice"}, {"harness_session_id", "s1"}}),
        ev(2, 20, "agent_renamed", {{"to", "bob"}, {"harness_session_id", "s1"}})},
       "carol|s1|bob|-;"},
      {"same instant: the greater seq decides",
       {row("carol", "s1")},
       {ev(5, 10, "agent_renamed", {{"to", "late"}, {"harness_session_id", "s1"}}),
        ev(4, 10, "agent_renamed", {{"to", "early"}, {"harness_session_id", "s1"}})},
       "carol|s1|late|-;"},
      {"a later time beats a greater seq",
       {row("carol", "s1")},
       {ev(9, 10, "agent_renamed", {{"to", "old"}, {"harness_session_id", "s1"}}),
        ev(3, 30, "agent_renamed", {{"to", "new"}, {"harness_session_id", "s1"}})},
       "carol|s1|new|-;"},
      {"empty to, missing session id, bad line and other types change nothing",
       {row("carol", "s1")},
       {ev(1, 10, "agent_spawned", {{"name", "alice"}, {"harness_session_id", "s1"}}),
        ev(2, 20, "agent_renamed", {{"to", ""}, {"harness_session_id", "s1"}}),
        ev(3, 30, "agent_renamed", {{"to", "zed"}}),
        ev(4, 40, "agent_stopped", {{"name", "x"}, {"harness_session_id", "s1"}}),
        [] {
          auto r = ev(5, 50, "agent_renamed", {});
          r.line = "{not json";
          return r;
        }()},
       "carol|s1|alice|-;"},
      {"a label another row is named conflicts; an alias does not",
       {row("carol", "s1"), row("bob", "s2"), row("dave", "s3"), row("erin", std::nullopt, {"frank"})},
       {ev(1, 10, "agent_renamed", {{"to", "bob"}, {"harness_session_id", "s1"}}),
        ev(2, 10, "agent_renamed", {{"to", "frank"}, {"harness_session_id", "s3"}})},
       "carol|s1|bob|registry label \"bob\" already names another row;dave|s3|frank|-;"},
      {"matching labels, unknown sessions and rows without a session plan nothing",
       {row("carol", "s1"), row("x", std::nullopt), row("y", "")},
       {ev(1, 10, "agent_spawned", {{"name", "carol"}, {"harness_session_id", "s1"}}),
        ev(2, 10, "agent_spawned", {{"name", "q"}, {"harness_session_id", "s9"}})},
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(plan_from_journal(c.rows, c.events)), c.plan) << c.what;
}

TEST(Receipt, Cases) {
  const struct {
    Json answer;
    std::string line;
  } cases[] = {
      {{{"renamed", true}, {"old_name", "a"}, {"new_name", "b"}, {"role", nullptr}}, "renamed a -> b"},
      {{{"new_name", "b"}}, "renamed typed -> b"},
      {{{"old_name", "a"}}, "renamed a -> (unknown)"},
      {{{"old_name", "a"}, {"new_name", "b"}, {"role", {{"from", "Red"}, {"to", "Blue"}}}},
       "renamed a -> b; team Red -> Blue"},
      {{{"old_name", "a"}, {"new_name", "b"}, {"role", {{"from", "Red"}, {"to", 3}}}}, "renamed a -> b"},
      {Json(nullptr), "renamed typed -> (unknown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt("typed", c.answer), c.line) << c.answer.dump();
}

}  // namespace
}  // namespace jiv::rename

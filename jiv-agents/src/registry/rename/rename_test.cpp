#include "registry/rename/rename.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::rename {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using state::AgentStatus;
using state::RegistryEntry;

fs::path home() { return testing::tree() / "home/.jiv/agents"; }
fs::path reg() { return home() / "registry.json"; }

RegistryEntry row(const std::string& name, const std::string& sid, AgentStatus status = AgentStatus::Live,
                  std::vector<std::string> aliases = {}, std::string short_id = "") {
  RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = sid;
  e.status = status;
  e.aliases = std::move(aliases);
  e.short_id = std::move(short_id);
  return e;
}

std::string sid(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08d-aaaa-4aaa-8aaa-%012d", n, n);
  return buf;
}

void seed(std::vector<RegistryEntry> rows) {
  ASSERT_OK(state::update_registry(reg(), [&](state::Registry& r) { r.agents = rows; }));
}

std::vector<RegistryEntry> stored() {
  auto r = state::load_registry(reg());
  EXPECT_TRUE(r);
  return r ? r->agents : std::vector<RegistryEntry>{};
}

std::vector<Json> renamed_events() {
  event_store::EventQuery q;
  q.types = {"agent_renamed"};
  auto rows = event_store::query_events(home() / "events.jsonl", q);
  std::vector<Json> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto v = json_text::parse(r.line);
    if (v) out.push_back((*v)["data"]);
  }
  return out;
}

TEST(NameRule, Cases) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"o'neil", true},
      {"'neil", false},
      {"a b", false},
      {"a.b", false},
      {"caf\xc3\xa9", false},
      {"Worker_9-x", true},
      {"a/b", false},
      {"a'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(follows_name_rule(c.name), c.ok) << c.name;
}

TEST(VacateLabel, SpareNames) {
  // Aliases that break the rule, equal the kept-clear name or belong to another
  // row are passed over; the short id is the last resort.
  std::vector<RegistryEntry> rows = {row("bob", sid(1), AgentStatus::Exited, {"bad name", "carol", "taken"}, "s1"),
                                     row("other", sid(2), AgentStatus::Live, {"taken"}, "s2")};
  ASSERT_OK(vacate_label(rows, 0, "bob", "carol"));
  EXPECT_EQ(rows[0].name, "s1");

  std::vector<RegistryEntry> alias_only = {row("dan", sid(1), AgentStatus::Exited, {"bob", "x", "bob"}, "s1")};
  ASSERT_OK(vacate_label(alias_only, 0, "bob", "z"));
  EXPECT_EQ(alias_only[0].name, "dan");
  EXPECT_EQ(alias_only[0].aliases, std::vector<std::string>{"x"});

  for (std::string short_id : {std::string(), std::string(65, 's'), std::string("bob"), std::string("taken")}) {
    std::vector<RegistryEntry> stuck = {row("bob", sid(1), AgentStatus::Exited, {"taken"}, short_id),
                                        row("taken", sid(2))};
    auto r = vacate_label(stuck, 0, "bob", "z");
    ASSERT_FALSE(r) << short_id;
    EXPECT_EQ(r.error().message(), "label \"bob\" cannot be vacated: row " + short_id + " holds no spare name");
  }
}

TEST(RenameAgent, RenameAndBackKeepsBothAliases) {
  seed({row("alice", sid(1))});
  auto r = rename_agent(reg(), "alice", "bob");
  ASSERT_OK(r);
  EXPECT_EQ(*r, (Renamed{"alice", "bob"}));
  EXPECT_EQ(stored()[0].aliases.back(), "alice");
  ASSERT_OK(rename_agent(reg(), "bob", "alice"));
  auto rows = stored();
  EXPECT_EQ(rows[0].name, "alice");
  EXPECT_EQ(rows[0].aliases, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(renamed_events().size(), 2u);
}

TEST(RenameAgent, SameNameWritesNothing) {
  auto r0 = row("alice", sid(1));
  r0.node = "n-1";
  seed({r0});
  auto before = stored();
  auto r = rename_agent(reg(), "alice", "alice", "n-2");
  ASSERT_OK(r);
  EXPECT_EQ(*r, (Renamed{"alice", "alice"}));
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(renamed_events().empty());
}

TEST(RenameAgent, NodeIsTrimmedAndEmptyNodeRefused) {
  seed({row("alice", sid(1))});
  auto bad = rename_agent(reg(), "alice", "bob", "  ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "registry node must be non-empty when provided");
  ASSERT_OK(rename_agent(reg(), "alice", "bob", " n-7 \n"));
  EXPECT_EQ(stored()[0].node, "n-7");
}

TEST(RenameAgent, StaleHolderIsDisplacedAndJournaled) {
  seed({row("bob", sid(1), AgentStatus::Exited, {"bob-old"}, "s1"), row("alice", sid(2))});
  ASSERT_OK(rename_agent(reg(), "alice", "bob"));
  auto rows = stored();
  EXPECT_EQ(rows[0].name, "bob-old");
  EXPECT_EQ(rows[1].name, "bob");
  auto evs = renamed_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].dump(),
            Json({{"name", "bob"}, {"harness_session_id", sid(2)}, {"from", "alice"}, {"to", "bob"}}).dump());
  EXPECT_EQ(evs[1].dump(),
            Json({{"name", "bob-old"}, {"harness_session_id", sid(1)}, {"from", "bob"}, {"to", "bob-old"}}).dump());
}

TEST(RenameAgent, DisplacedRowNeverTakesTheRenamedRowsName) {
  // The stale holder's first alias is alice's current name; it must fall back to its next spare.
  seed({row("bob", sid(1), AgentStatus::PermanentDead, {"alice", "bob2"}, "s1"), row("alice", sid(2))});
  ASSERT_OK(rename_agent(reg(), sid(2), "bob"));
  auto rows = stored();
  EXPECT_EQ(rows[0].name, "bob2");
  EXPECT_EQ(rows[1].name, "bob");
}

TEST(RenameAgent, RefusalsCommitNothing) {
  const struct {
    const char* what;
    std::vector<RegistryEntry> rows;
    std::string error;
  } cases[] = {
      {"live holder by name",
       {row("bob", sid(1)), row("alice", sid(2))},
       "registry label \"bob\" already names another worker"},
      {"live holder by alias",
       {row("carl", sid(1), AgentStatus::Idle, {"bob"}), row("alice", sid(2))},
       "registry label \"bob\" already names another worker"},
      // The first stale holder gives up its alias; the second has no spare name.
      // The first must keep its alias all the same.
      {"second holder has no spare name",
       {row("carl", sid(1), AgentStatus::Exited, {"bob", "bob-a"}, "s1"), row("bob", sid(4), AgentStatus::Exited),
        row("alice", sid(2))},
       "label \"bob\" cannot be vacated: row  holds no spare name"},
  };
  for (const auto& c : cases) {
    seed(c.rows);
    auto before = stored();
    auto events_before = renamed_events().size();
    auto r = rename_agent(reg(), "alice", "bob");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(stored(), before) << c.what;
    EXPECT_EQ(renamed_events().size(), events_before) << c.what;
  }
}

TEST(RenameAgent, BadNameAndUnknownSource) {
  seed({row("alice", sid(1))});
  auto bad = rename_agent(reg(), "alice", "'x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string(kNameRuleText));
  auto none = rename_agent(reg(), "zed", "bob");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such agent: zed");
}

TEST(RenameAgent, DisplaceRuleDecidesForLiveHolders) {
  seed({row("bob", sid(1), AgentStatus::Live, {"bob-spare"}), row("alice", sid(2))});
  int asked = 0;
  auto r = rename_agent_displacing(reg(), "alice", "bob", std::nullopt, [&](const auto& rows, size_t h) {
    ++asked;
    return rows[h].harness_session_id == sid(1);
  });
  ASSERT_OK(r);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stored()[0].name, "bob-spare");
}

}  // namespace
}  // namespace jiv::rename

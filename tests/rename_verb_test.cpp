// The rename verb as users meet it: a rename through the daemon with a stale
// holder displaced, the request refusals, and the label rebuild from the
// agents journal with and without --apply.
#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "journal/events/events.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

#include <nlohmann/json.hpp>

namespace jiv::testing {
namespace {

using namespace daemon_support;

// Runs the built jiv-agents program as a subprocess and judges it by exit code, printed text, the
// labels left in registry.json and the events in the journal. Tests put rows straight into the
// registry file and, for the rebuild, history into events.jsonl, then read both back after the
// run. Seeding replaces the whole row list while the journal only grows, so later steps of a test
// still see its earlier events.
ProcResult agents(std::vector<std::string> args, RunOptions o = daemon_env()) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

// UUID-shaped only for a single digit: 1 gives 00000001-aaaa-4aaa-8aaa-000000000001, while 10
// would make both end groups too long.
std::string sid(int n) { return "0000000" + std::to_string(n) + "-aaaa-4aaa-8aaa-00000000000" + std::to_string(n); }

// The session id comes from n, so a journal event carrying sid(n) refers to this row whatever its
// label is.
state::RegistryEntry row(const std::string& name, int n, state::AgentStatus status = state::AgentStatus::Live,
                         std::vector<std::string> aliases = {}) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = sid(n);
  e.short_id = "s" + std::to_string(n);
  e.status = status;
  e.aliases = std::move(aliases);
  return e;
}

fs::path registry() { return agents_home() / "registry.json"; }

void seed(std::vector<state::RegistryEntry> rows) {
  ASSERT_OK(state::update_registry(registry(), [&](state::Registry& r) { r.agents = rows; }));
}

// Labels come back in stored order, so comparisons also prove that a rename leaves rows in place.
// An unreadable registry fails the test and yields an empty list.
std::vector<std::string> names() {
  std::vector<std::string> out;
  auto reg = state::load_registry(registry());
  EXPECT_TRUE(reg);
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

TEST(RenameVerb, ThroughTheDaemonDisplacingAStaleHolder) {
  DaemonReaper reaper;
  // Bob has exited, so he gives up the label and falls back to his alias bob-old. That makes two
  // renames: the requested one is journaled first, the displaced holder's second.
  seed({row("bob", 1, state::AgentStatus::Exited, {"bob-old"}), row("alice", 2), row("carol", 3)});
  auto r = agents({"rename", "alice", "--name", "bob"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "renamed alice -> bob\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"bob-old", "bob", "carol"}));
  auto evs = events_of("agent_renamed");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["data"]["from"], "alice");
  EXPECT_EQ(evs[1]["data"]["to"], "bob-old");

  // A live holder refuses; the answer's text reaches the user and nothing changes.
  auto refused = agents({"rename", "bob", "--name", "carol"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("registry label \"carol\" already names another worker"), std::string::npos)
      << refused.err;
  EXPECT_EQ(names(), (std::vector<std::string>{"bob-old", "bob", "carol"}));
  EXPECT_EQ(events_of("agent_renamed").size(), 2u);
}

// A bare rename is the retask payload door (its own test).
TEST(RenameVerb, RequestRefusalsSendNothing) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rename", "alice"}, "rename needs --name <new-label>"},
      {{"rename", "--name", "bob"}, "rename needs a <name> to rename"},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    // Exit code 2 marks a malformed request; the rebuild below uses 1 for labels that still
    // differ.
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(lock_pid()) << "no daemon was started for " << c.err;
  }
}

void journal_event(const std::string& type, const nlohmann::ordered_json& data) {
  ASSERT_TRUE(events::EventEmitter(agents_home() / "events.jsonl", "daemon").emit(type, data));
}

TEST(RenameVerb, FromJournalPlansAppliesAndSettles) {
  // The latest event for a session decides its label: session 1 was spawned as alice, then
  // renamed, so carol should become bob. Session 2 should be erin, but row 3 holds that label, so
  // dave is skipped.
  seed({row("carol", 1), row("dave", 2), row("erin", 3)});
  journal_event("agent_spawned", {{"name", "alice"}, {"harness_session_id", sid(1)}});
  journal_event("agent_renamed", {{"name", "bob"}, {"harness_session_id", sid(1)}, {"from", "alice"}, {"to", "bob"}});
  journal_event("agent_spawned", {{"name", "erin"}, {"harness_session_id", sid(2)}});
  const std::string skip = "skip dave -> erin: registry label \"erin\" already names another row\n";

  auto plan = agents({"rename", "--from-journal"});
  EXPECT_EQ(plan.exit_code, 1) << plan.err;
  EXPECT_EQ(plan.out, "carol -> bob\n" + skip);
  EXPECT_EQ(names(), (std::vector<std::string>{"carol", "dave", "erin"}));

  auto applied = agents({"rename", "--apply", "--from-journal"});
  EXPECT_EQ(applied.exit_code, 1) << applied.err;
  EXPECT_EQ(applied.out, "carol -> bob\n" + skip);
  EXPECT_EQ(names(), (std::vector<std::string>{"bob", "dave", "erin"}));

  // The applied rename journaled its own event, so the next run plans it no more.
  auto again = agents({"rename", "--from-journal", "--apply"});
  // A skipped row alone keeps the exit code at 1.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, skip);

  seed({row("bob", 1), row("dave", 2)});
  // This newer event outranks session 2's spawn as erin, so dave now matches the journal.
  journal_event("agent_renamed", {{"name", "dave"}, {"harness_session_id", sid(2)}, {"from", "x"}, {"to", "dave"}});
  auto settled = agents({"rename", "--from-journal"});
  EXPECT_EQ(settled.exit_code, 0);
  EXPECT_EQ(settled.out, "rename --from-journal: every label already matches the journal\n");
  EXPECT_FALSE(lock_pid()) << "the rebuild runs without the daemon";
}

TEST(RenameVerb, FromJournalUnreadableRegistry) {
  // A regular file in the middle of the path makes opening the registry fail outright, which
  // differs from a registry that merely doesn't exist yet.
  write_file(tree() / "plain-file", "x");
  auto o = daemon_env();
  o.env["JIV_AGENTS_HOME"] = (tree() / "plain-file/agents").string();
  auto r = agents({"rename", "--from-journal"}, o);
  EXPECT_EQ(r.exit_code, 2);
  // Searching backwards from position 0 is a starts-with test, leaving the system's error text
  // after the colon open.
  EXPECT_EQ(
      r.err.rfind("rename --from-journal: cannot read " + (tree() / "plain-file/agents/registry.json").string() + ": ",
                  0),
      0u)
      << r.err;
}

}  // namespace
}  // namespace jiv::testing

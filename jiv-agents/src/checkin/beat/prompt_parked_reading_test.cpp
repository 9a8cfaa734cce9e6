/*
 * Runs reading_with against a scratch registry and in-memory panes, screens and manifests, so no
 * mux or installed harness is needed. Each test writes registry rows through update_registry,
 * fills the fixture's maps, and hands its seams to the reading. The result is checked three ways:
 * the JSON rows, the text sent to the warning stream, and the number of manifest loads per label.
 * The registry path and the fixture state must be set before reading_with is called, as the seams
 * look them up at call time.
 */
#include "checkin/beat/prompt_parked_reading.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/state/update.h"

namespace jiv::lead_checkin::prompt_parked {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A manifest whose one rule reads a numbered question at the bottom of the screen as blocked.
const char* kAskManifest =
    "[[rule]]\nid = 'approval'\nstate = 'blocked'\npriority = 1\nregion = 'bottom_non_empty_lines(4)'\n"
    "gate = { contains = '1.' }\n[rule.answer]\noption = '^\\s*(?P<idx>[0-9]+)\\.\\s+(?P<label>.+?)\\s*$'\n"
    "send = 'digit'\n"
    "[[rule]]\nid = 'bare'\nstate = 'blocked'\npriority = 2\nregion = 'bottom_non_empty_lines(2)'\n"
    "gate = { contains = 'waiting' }\n"
    "[[rule]]\nid = 'busy'\nstate = 'working'\npriority = 3\nregion = 'bottom_non_empty_lines(2)'\n"
    "gate = { contains = 'esc to interrupt' }\n";

// Builds a live row by default; a test passes Exited to get an agent whose pane must be ignored.
// The jiv_id is what ties the row to a pane.
state::RegistryEntry agent(const std::string& name, const std::string& jiv_id, const std::string& harness,
                           state::AgentStatus status = state::AgentStatus::Busy) {
  auto e = state::RegistryEntry::make(std::nullopt, {});
  e.name = name;
  e.cwd = t::tree().string();
  e.harness = harness;
  e.jiv_id = jiv_id;
  e.status = status;
  e.pid = 4000;
  e.pid_start_time = 1;
  return e;
}

// Holds what the seams answer from. An unset panes means the listing failed, which differs from a
// listing with no panes in it.
struct Fixture {
  fs::path registry = t::tree() / "agents" / "registry.json";
  std::optional<std::vector<scrape::PaneLsRow>> panes;
  std::map<std::uint64_t, std::string> screens;
  std::map<std::string, int> loads;

  // The lambdas capture this, so the fixture must outlive the returned seams and stay where it is
  // while they are in use.
  ReadingSeams seams() {
    ReadingSeams s;
    s.list_panes = [this] { return panes; };
    s.read_pane = [this](std::uint64_t id) -> std::optional<std::string> {
      // An id without an entry gives no screen at all, not an empty one, which is how pane 11
      // becomes unreadable.
      auto it = screens.find(id);
      return it == screens.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.manifest = [this](const std::string& label)
        -> Result<std::optional<manifest::Manifest>, manifest::ManifestError> {
      // Counted before the outcome is chosen, so a load that fails or finds nothing is counted as
      // well.
      ++loads[label];
      if (label == "broken") return Err(manifest::ManifestError{manifest::ManifestError::Kind::GateShape, "rule x: bad"});
      // Success without a manifest: unlike the broken label, it must leave no warning behind.
      if (label == "none") return std::optional<manifest::Manifest>();
      auto m = manifest::Manifest::parse(kAskManifest);
      if (!m) return Err(m.error());
      return std::optional<manifest::Manifest>(std::move(*m));
    };
    return s;
  }
};

// Eleven panes go in and three rows come out, from panes 1, 2 and 5. Pane 3 belongs to an exited
// agent, 4 is working, 6 and 7 have a broken manifest, 8 has none, 9 carries no id, 10 names an
// unknown agent and 11 has no screen.
TEST(PromptParkedReading, ParkedPanesOfLiveAgentsOnly) {
  Fixture f;
  // With an empty harness the row must take its label from the provider, so codex is expected in
  // the output.
  auto codex_by_provider = agent("c-provider", "j5", "");
  codex_by_provider.provider = "codex";
  auto written = state::update_registry(f.registry, [&](state::Registry& r) {
    // Listed with w-b ahead of w-a, so the expected order can come only from sorting by holder.
    r.agents = {agent("w-b", "j1", "claude"),
                agent("w-a", "j2", "claude"),
                agent("w-gone", "j3", "claude", state::AgentStatus::Exited),
                agent("w-busy", "j4", "claude"),
                codex_by_provider,
                agent("w-broken", "j6", "broken"),
                agent("w-broken2", "j7", "broken"),
                agent("w-none", "j8", "none")};
  });
  ASSERT_TRUE(written) << written.error().message();
  auto pane = [](std::uint64_t id, std::optional<std::string> jiv) { return scrape::PaneLsRow{id, std::nullopt, jiv}; };
  f.panes = std::vector<scrape::PaneLsRow>{pane(1, "j1"), pane(2, "j2"), pane(3, "j3"), pane(4, "j4"),
                                           pane(5, "j5"), pane(6, "j6"), pane(7, "j7"), pane(8, "j8"),
                                           pane(9, std::nullopt), pane(10, "j-unknown"), pane(11, "j1")};
  // Five non-empty lines against a region of four: the line saying output falls outside, so the
  // prompt starts at the question, whose blanks and carriage return must go.
  const std::string ask = "output\n  Allow this command?  \r\nrm -rf build\n1. Yes\n2. No\n";
  for (std::uint64_t id : {1, 2, 3, 6, 7, 8, 10}) f.screens[id] = ask;
  f.screens[4] = "thinking\nesc to interrupt\n";
  f.screens[5] = "waiting\n";
  // pane 11 has no readable screen
  std::ostringstream warn;
  ValueOrError got = reading_with(f.registry, f.seams(), warn);
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<std::string>(got);
  const Json& v = std::get<Json>(got);
  EXPECT_EQ(v["server_reachable"], true);
  ASSERT_EQ(v["rows"].size(), 3u) << v.dump();
  // Ordered by holder; the prompt's first line trimmed; the first option's keys.
  EXPECT_EQ(v["rows"][0]["holder"], "c-provider");
  EXPECT_EQ(v["rows"][0]["harness"], "codex");
  EXPECT_EQ(v["rows"][0]["rule_id"], "bare");
  // The bare rule has no answer table, so there are no options to find a prompt above and no key
  // to send.
  EXPECT_EQ(v["rows"][0]["prompt_head"], "");
  EXPECT_TRUE(v["rows"][0]["answer_key"].is_null());
  EXPECT_EQ(v["rows"][1]["holder"], "w-a");
  EXPECT_EQ(v["rows"][1]["pane_id"], 2);
  EXPECT_EQ(v["rows"][1]["rule_id"], "approval");
  EXPECT_EQ(v["rows"][1]["prompt_head"], "Allow this command?");
  EXPECT_EQ(v["rows"][1]["answer_key"], "1");
  EXPECT_EQ(v["rows"][2]["holder"], "w-b");
  // A manifest is loaded once per label; an unusable one is told once.
  EXPECT_EQ(f.loads["claude"], 1);
  EXPECT_EQ(f.loads["broken"], 1);
  EXPECT_EQ(warn.str(), "prompt_parked: manifest broken unusable: rule x: bad\n");
}

// The two outcomes must stay apart: a mux that cannot be listed still gives a JSON value with no
// rows, while a registry that cannot be parsed gives failure text.
TEST(PromptParkedReading, AnUnreachableMuxIsAnEmptySuccessAndABadRegistryTheFailure) {
  Fixture f;
  auto written = state::update_registry(f.registry, [&](state::Registry& r) { r.agents = {agent("w", "j1", "claude")}; });
  ASSERT_TRUE(written) << written.error().message();
  std::ostringstream warn;
  ValueOrError got = reading_with(f.registry, f.seams(), warn);
  ASSERT_TRUE(std::holds_alternative<Json>(got));
  EXPECT_EQ(std::get<Json>(got).dump(), R"({"server_reachable":false,"rows":[]})");

  t::write_file(t::tree() / "bad" / "registry.json", "{not json");
  ValueOrError bad = reading_with(t::tree() / "bad" / "registry.json", f.seams(), warn);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_TRUE(std::get<std::string>(bad).starts_with("registry unreadable: ")) << std::get<std::string>(bad);
}

}  // namespace
}  // namespace jiv::lead_checkin::prompt_parked

/*
 * Checks how fallback destinations are picked from settings files and how a member is moved to the
 * first of them. The destination tests write settings and usage readings into a temporary tree and
 * let the real resolver judge them. The move tests replace spawn, truth check and stop with a
 * recorder, then compare its calls with the journal rows and the handoff document left on disk.
 * Cases in one test share a home directory, so each takes its own second to keep its output apart.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/provider_cap/internal/lanes_testing.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/provider_cap/lanes.h"
#include "registry/identity/session_origin.h"
#include "registry/self/origin_here.h"

namespace jiv::provider_cap::lanes {
namespace {

namespace t = jiv::testing;
using testing::rows_of;
using testing::shown;
using testing::text_of;

constexpr std::int64_t kMoveNow = 1768046400;  // 2026-01-10T12:00:00Z

// Builds an expected journal row from string values. The tests compare whole rows through dump(),
// so an extra or missing field fails as well as a wrong one.
Json row(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Json j = Json::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j;
}

// By default the reset lies one hour after kMoveNow. Passing nullopt gives a lane with no known
// reset, which the handoff document shows as "unknown".
CapLane capped_lane(std::optional<std::int64_t> reset = kMoveNow + 3600) {
  CapLane l;
  l.lane = "anthropic:work";
  l.state = "open";
  l.reset_epoch = reset;
  return l;
}

// A settings file whose chain has links on accounts with fresh usage readings
// in the runtime state: "fresh" and "spare" have room, "full" is spent and
// "dark" has no reading.
CapScan scan_with_chain(const std::string& chain_yaml) {
  CapScan scan;
  scan.runtime_state_path = t::tree() / "state" / "runtime.json";
  // destinations takes no time argument, so the readings are stamped from the real clock and not
  // from kMoveNow, to be fresh when the resolver looks at them.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto reading = [now](double used) {
    return Json{{"probed_at", now}, {"windows", Json::array({Json{{"label", "5h"}, {"used_pct", used}}})}};
  };
  t::write_file(scan.runtime_state_path,
                Json{{"usage", {{"fresh", reading(10)}, {"spare", reading(20)}, {"full", reading(100)}}}}.dump());
  const fs::path settings = t::tree() / "project" / ".jiv" / "settings.yaml";
  t::write_file(settings, chain_yaml);
  t::write_file(t::tree() / "broken.yaml", "agents: [unclosed\n");
  // The order matters: the search has to pass over a missing and a malformed file before it
  // reaches the chain of the test. The last file has a default chain of one link, which is reached
  // when the file under test offers none.
  scan.settings_candidates = {t::tree() / "missing.yaml", t::tree() / "broken.yaml", settings,
                              t::tree() / "later.yaml"};
  t::write_file(t::tree() / "later.yaml", "agents:\n  fallback:\n    default:\n      - {provider: codex, account: spare}\n");
  return scan;
}

TEST(Destinations, TheFirstChainEligibleLinksInOrder) {
  const auto scan = scan_with_chain(
      "agents:\n  fallback:\n    default:\n"
      "      - {provider: claude, account: full}\n"
      "      - {provider: claude, account: dark}\n"
      "      - {provider: codex, model: gpt-5, account: fresh}\n"
      "      - {provider: claude, account: spare}\n"
      "    M:\n      - {provider: claude, account: spare}\n");
  // Of the four default links, "full" stands at 100 percent and "dark" has no reading, which
  // leaves "fresh" at 10 and "spare" at 20, in the order of the file.
  ASSERT_OK_AND_ASSIGN(auto def, destinations(scan, "default", {}));
  ASSERT_EQ(def.size(), 2u) << "the spent and the unread accounts are skipped";
  EXPECT_EQ(def[0].first, "codex/gpt-5@fresh");
  // The substrate flags are not in the settings text: they are added when the link is resolved.
  EXPECT_EQ(def[0].second, (std::vector<std::string>{"-H", "codex", "-m", "gpt-5", "--account", "fresh", "--substrate", "pane"}));
  // A link that names no model gets "default" in the model part of its id.
  EXPECT_EQ(def[1].first, "claude/default@spare");
  ASSERT_OK_AND_ASSIGN(auto large, destinations(scan, "L", {}));
  EXPECT_EQ(large, def) << "a class without a chain takes the default chain";
  // Class M has its own chain in the same file, so the default links, "fresh" among them, are not
  // mixed in.
  ASSERT_OK_AND_ASSIGN(auto medium, destinations(scan, "M", {}));
  ASSERT_EQ(medium.size(), 1u);
  EXPECT_EQ(medium[0].first, "claude/default@spare");
  ASSERT_OK_AND_ASSIGN(auto odd, destinations(scan, "XL", {}));
  EXPECT_EQ(odd, def) << "an unknown class is the default";
  // An exclusion names the full id of a link, in the form that destinations returns it.
  ASSERT_OK_AND_ASSIGN(auto excluded, destinations(scan, "default", {"codex/gpt-5@fresh"}));
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].first, "claude/default@spare");
}

TEST(Destinations, NoChainIsNoDestinationAndAResolverRefusalIsAnError) {
  // The one destination comes from later.yaml, the last candidate.
  EXPECT_EQ(destinations(scan_with_chain("agents:\n  other: 1\n"), "default", {}).value().size(), 1u)
      << "a file without a chain passes the search on to the next";
  CapScan none;
  none.settings_candidates = {t::tree() / "nowhere.yaml"};
  EXPECT_TRUE(destinations(none, "default", {}).value().empty());
  // One link with no known harness refuses the call as a whole. This must stay distinct from the
  // empty list above, which is a success.
  auto refused = destinations(scan_with_chain("agents:\n  fallback:\n    default:\n      - {harness: vim}\n"), "default", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "harness=\"vim\" is not a known harness (claude|codex|agy|opencode)");
}

// A leave moves exactly the chosen movable members, each to the first
// destination; an empty choice still refreshes and looks, then moves nobody.
TEST(LeaveLane, MovesTheChosenMembersToTheFirstDestination) {
  const fs::path home = t::tree() / "agents";
  const auto scan = scan_with_chain(
      "agents:\n  fallback:\n    default:\n"
      "      - {provider: codex, model: gpt-5, account: fresh}\n"
      "      - {provider: claude, account: spare}\n");
  CapLane lane = capped_lane();
  for (const char* name : {"c", "a", "b"}) {
    CapMember m;
    m.name = name;
    m.node = std::string("ab-") + name;
    lane.members.push_back(m);
  }
  // Index 2 is "b", since the members are added in the order c, a, b. It is held, so it must stay
  // where it is although the answer below names it. The expected calls also show that the moves
  // follow the order of the lane, c before a, and not the order of the answer.
  lane.members[2].held = "compacting";
  agents_config::ProviderCapConfig ask;
  struct Case {
    OperatorAnswer answer;
    std::vector<std::string> calls;
  } cases[] = {
      {AnswerSome{{"a", "b", "c"}},
       {"refresh", "spawn c -H codex -m gpt-5 --account fresh --substrate pane", "truth pc-cap-c", "stop c",
        "spawn a -H codex -m gpt-5 --account fresh --substrate pane", "truth pc-cap-a", "stop a"}},
      {AnswerSome{}, {"refresh"}},
  };
  std::int64_t now = kMoveNow;
  for (const auto& c : cases) {
    testing::RecordingDeps rec;
    // The result is "acted" for the empty choice too, so the recorded calls are what tells the two
    // cases apart.
    EXPECT_EQ(run_leave_lane(home, scan, lane, c.answer, ask, ++now, rec.deps()), "acted");
    EXPECT_EQ(rec.calls, c.calls);
  }
}

// Each case breaks the move at a different step. The expected calls prove that nothing after the
// broken step was tried, above all that "stop" is missing when the successor is unconfirmed.
TEST(MigrateOne, EveryStepAndEveryFailureIsARow) {
  const fs::path home = t::tree() / "agents";
  // Two destinations are offered so that a fallback to the second one would show up as an
  // unexpected "claude" spawn.
  const std::vector<Destination> two = {{"codex/gpt-5@fresh", {"-H", "codex"}}, {"claude/default@spare", {"-H", "claude"}}};
  CapMember m;
  m.name = "w1";
  m.node = "ab-1f2e";
  struct Case {
    const char* what;
    std::vector<Destination> dests;
    bool truth_ok;
    std::optional<std::string> spawn_error, stop_error;
    std::vector<std::string> calls;
    std::vector<std::string> steps;  // the rows' steps
    std::optional<std::string> reason;  // the last row's, when it failed
  } cases[] = {
      {"moved", two, true, {}, {}, {"spawn w1 -H codex", "truth pc-cap-w1", "stop w1"},
       {"handoff-doc", "spawn", "spawn-confirmed", "stopped"}, {}},
      {"no destination", {}, true, {}, {}, {}, {"unknown"}, "no-destination"},
      {"spawn failed", two, true, "spawn refused: no", {}, {"spawn w1 -H codex"}, {"handoff-doc", "unknown"},
       "spawn-failed: spawn refused: no"},
      {"unconfirmed", two, false, {}, {}, {"spawn w1 -H codex", "truth pc-cap-w1"},
       {"handoff-doc", "spawn", "unknown"}, "successor-unconfirmed"},
      {"stop failed", two, true, {}, "stop w1 failed", {"spawn w1 -H codex", "truth pc-cap-w1", "stop w1"},
       {"handoff-doc", "spawn", "spawn-confirmed", "unknown"}, "stop-failed: stop w1 failed"},
  };
  // Both the document name and the journal path are built with the time, so moving it on by one
  // second per case keeps the rows of earlier cases out of the comparison.
  std::int64_t now = kMoveNow;
  for (const auto& c : cases) {
    ++now;
    testing::RecordingDeps rec;
    rec.truth_ok = c.truth_ok;
    rec.spawn_error = c.spawn_error;
    rec.stop_error = c.stop_error;
    migrate_one(home, capped_lane(), m, c.dests, now, rec.deps());
    EXPECT_EQ(rec.calls, c.calls) << c.what;
    const auto rows = rows_of(journal_path(home, "anthropic:work", now));
    std::vector<std::string> steps;
    for (const auto& r : rows) {
      steps.push_back(r["step"]);
      EXPECT_EQ(r["member"], "w1") << c.what;
    }
    EXPECT_EQ(steps, c.steps) << c.what;
    // The failure row has to be the last one, because a move ends with the step that failed.
    if (c.reason) {
      EXPECT_EQ(rows.back().dump(), row({{"step", "unknown"}, {"member", "w1"}, {"reason", c.reason->c_str()}}).dump())
          << c.what;
    }
    // One row alone means that the move ended before the document, as with "no-destination". From
    // two rows on, the first must be the document, and from three on, the second must be the
    // spawn.
    if (steps.size() > 1) {
      const fs::path doc = home / "provider-cap" / ("handoff-anthropic_work-ab-1f2e-" + std::to_string(now) + ".md");
      EXPECT_EQ(rows[0].dump(), row({{"step", "handoff-doc"}, {"member", "w1"}, {"path", doc.c_str()}}).dump()) << c.what;
      // The successor must be handed the same path that the journal names.
      EXPECT_EQ(rec.handoffs, std::vector<fs::path>{doc}) << c.what;
      if (steps.size() > 2) {
        EXPECT_EQ(rows[1].dump(), row({{"step", "spawn"}, {"member", "w1"}, {"successor", "pc-cap-w1"}}).dump())
            << c.what;
      }
    }
  }
}

// Covers the three forms of the front matter: taken from a stored record, built for this machine,
// or left out because the transcript or the session id is missing. The node "ab:1/2" also shows
// that the file name uses a token while the text keeps the original.
TEST(MigrateOne, HandoffDocumentTextAndFrontMatter) {
  const fs::path home = t::tree() / "agents";
  const fs::path transcripts = t::tree() / "transcripts";
  const fs::path with_origin = transcripts / "0a1b2c3d.jsonl";
  t::write_file(with_origin, "{}\n");
  const auto stored = session_origin::SessionOrigin::build("m", "h", "claude", "0a1b2c3d", with_origin,
                                                           std::chrono::system_clock::time_point{});
  // Stores the record beside the transcript, where handoff_text is expected to find it by path and
  // session id.
  ASSERT_OK(session_origin::write_if_absent(stored, "", std::chrono::system_clock::now()));

  struct Case {
    const char* what;
    std::optional<std::string> node, transcript, sid, excerpt;
    std::optional<std::int64_t> reset;
    std::string file_node;
    std::string front;  // "stored", "here" or ""
  } cases[] = {
      {"origin beside the transcript", "ab:1/2", with_origin.string(), "0a1b2c3d", "usage limit", kMoveNow + 3600,
       "ab_1_2", "stored"},
      {"no origin: this machine's", "ab-1", (transcripts / "ffff.jsonl").string(), "ffff", {}, kMoveNow, "ab-1", "here"},
      {"no transcript", {}, {}, "0a1b2c3d", {}, {}, "no-node", ""},
      {"no session id", "ab-2", with_origin.string(), {}, {}, kMoveNow, "ab-2", ""},
  };
  // The time moves on for each case here as well, which gives each its own document name.
  std::int64_t now = kMoveNow;
  for (const auto& c : cases) {
    ++now;
    CapMember m;
    m.name = "w1";
    m.harness = "claude";
    m.node = c.node;
    m.transcript = c.transcript;
    m.session_id = c.sid;
    m.excerpt = c.excerpt;
    testing::RecordingDeps rec;
    migrate_one(home, capped_lane(c.reset), m, {{"codex/gpt-5@fresh", {}}}, now, rec.deps());
    const fs::path doc = home / "provider-cap" / ("handoff-anthropic_work-" + c.file_node + "-" + std::to_string(now) + ".md");
    // The body is spelled out again here, with the same substitutes for absent values, so a change
    // to the wording in handoff_text has to be made in both places.
    const std::string body = "# Cap handoff: anthropic:work -> codex/gpt-5@fresh\n\n- member: w1\n- node: " +
                             c.node.value_or("no-node") + "\n- old transcript: " + c.transcript.value_or("unknown") +
                             "\n- capped since: " +
                             (c.reset ? epoch_to_rfc3339(*c.reset) : std::string("unknown")) +
                             "\n- excerpt: " + c.excerpt.value_or("") + "\n";
    const std::string text = text_of(doc);
    if (c.front == "stored") {
      EXPECT_EQ(text, "---\n" + stored.frontmatter() + "\n---\n\n" + body) << c.what;
    } else if (c.front == "here") {
      // For a record built during the move, just the session id, the machine, the opening and the
      // body are compared, not the complete front matter.
      const auto here = session_origin::for_this_machine("claude", "ffff", fs::path(*c.transcript));
      ASSERT_TRUE(text.starts_with("---\norigin:\n")) << c.what << text;
      EXPECT_NE(text.find("  session_id: \"ffff\"\n"), std::string::npos) << text;
      EXPECT_NE(text.find("  machine: \"" + here.machine + "\"\n"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("\n---\n\n" + body)) << text;
    } else {
      EXPECT_EQ(text, body) << c.what;
    }
  }
}

TEST(MigrateOne, AnUnwritableDocumentStopsBeforeTheSpawn) {
  const fs::path home = t::tree() / "agents";
  // A plain file under the name of the directory makes create_directories fail, so the move ends
  // before a document can be opened.
  t::write_file(home / "provider-cap", "a file where the directory goes");
  CapMember m;
  m.name = "w1";
  testing::RecordingDeps rec;
  migrate_one(home, capped_lane(), m, {{"x", {}}}, kMoveNow, rec.deps());
  // With no handoff document there must be no successor, and with no successor the old session
  // must not be stopped.
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(text_of(home / "provider-cap"), "a file where the directory goes");
}

}  // namespace
}  // namespace jiv::provider_cap::lanes

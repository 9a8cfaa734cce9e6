/*
 * Tests the provider cap arm in two halves. The first seeds a registry and transcripts, runs whole
 * passes at a fixed time with recorded operations, and reads the results back from the event
 * journal and the stored snapshot. The second calls the real operations against a fake jiv program
 * and compares the argument lists it logged. The fixtures go in order: settings first, then the
 * fleet's rows, then store(), then the pass.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/provider_cap/internal/lanes_testing.h"
#include "daemon/provider_cap/lanes.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/registry_store.h"

namespace jiv::provider_cap::lanes {
namespace {

namespace t = jiv::testing;
using testing::rows_of;
using testing::shown;
using testing::text_of;

// Three hours after the 09:00 replies in the transcripts below, and two hours after the one reset
// time they mention.
constexpr std::int64_t kArmNow = 1768046400;  // 2026-01-10T12:00:00Z

// Collects the data part of this arm's ticks, in journal order. Parsing runs with exceptions off,
// so a malformed line becomes a discarded value; is_object must come first in the test because
// indexing such a value by key would throw.
std::vector<Json> tick_rows(const fs::path& journal) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(journal, {"control_plane_tick"}));
  for (std::string line; std::getline(in, line);) {
    auto v = Json::parse(line, nullptr, false);
    if (v.is_object() && v["type"] == "control_plane_tick" && v["data"]["arm"] == "provider_cap") out.push_back(v["data"]);
  }
  return out;
}

// Reads the log of jiv runs, one JSON object per line. A missing log gives an empty list, which is
// how the tests show that nothing was started.
std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// ---- a real snapshot over a seeded registry and capped transcripts ----

const std::string kCapText = "API Error: 429 {\"error\":\"usage limit reached\"}";

// Writes a transcript of one line, an assistant reply flagged as an API error, and returns its
// path. The timestamp sets when the cap was hit, and the text decides whether a reset time is
// known.
fs::path transcript(const std::string& name, const std::string& reply_ts, const std::string& text) {
  Json j = {{"type", "assistant"},
            {"timestamp", reply_ts},
            {"isApiErrorMessage", true},
            {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
  const fs::path p = t::tree() / "transcripts" / (name + ".jsonl");
  t::write_file(p, json_text::compact_dumps(j, false) + "\n");
  return p;
}

// Holds registry rows together with the transcript path of each session. Rows pile up across add
// calls and reach the registry only through store(), so a row added later needs another store().
struct Fleet {
  fs::path home = t::tree() / "agents";
  fs::path root = t::tree() / "work";
  std::map<std::string, std::string> paths;
  Json rows = Json::array();

  // A member without a transcript gets no entry in paths, so the resolver finds nothing for its
  // session.
  void add(const std::string& name, const std::string& account, const std::optional<fs::path>& tr) {
    const std::string sid = "sid-" + name;
    rows.push_back({{"name", name}, {"session_id", sid}, {"harness", "claude"}, {"provider", "anthropic"},
                    {"account_record_id", account}});
    if (tr) paths[sid] = tr->string();
  }
  // Writes the whole document in one transaction. It returns void because the ASSERT macros leave
  // the function with a bare return.
  void store() {
    const fs::path registry = paths::AgentsHome::from_env().registry_json();
    auto conn = registry_store::open(registry);
    ASSERT_OK(conn);
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
    ASSERT_OK(registry_store::save_document(*conn, registry, Json{{"schema_version", 40}, {"agents", rows}}));
    ASSERT_TRUE(conn->exec("COMMIT"));
  }
  // The factory keeps a pointer to this Fleet, which must outlive it. It reads the same registry
  // path that store() writes, whatever config root it is given.
  ScanFactory scans(std::optional<std::string> resolver_error = std::nullopt) const {
    return [this, resolver_error](const fs::path& home_dir, const fs::path&) {
      CapScan s;
      s.agents_home = home_dir;
      s.registry_path = paths::AgentsHome::from_env().registry_json();
      s.runtime_state_path = t::tree() / "runtime-state.json";
      s.claude_home.home = t::tree();
      // Copied when the scan is made, so the resolver sees the paths known at that moment and does
      // not depend on the Fleet afterwards.
      auto known = paths;
      s.resolver = [known, resolver_error](const std::vector<std::string>& keys)
          -> Result<std::map<std::string, std::string>, std::string> {
        // An error fails the whole lookup, unlike an unknown key, which is just left out of the
        // answer.
        if (resolver_error) return Err(*resolver_error);
        std::map<std::string, std::string> out;
        for (const auto& k : keys)
          if (auto it = known.find(k); it != known.end()) out[k] = it->second;
        return out;
      };
      return s;
    };
  }
};

// Points the settings path and the config search root into the test tree and writes the given TOML
// there, so a pass reads its config from the test and not from the user's files.
struct PassEnv {
  t::EnvScope env;
  explicit PassEnv(const std::string& config_toml)
      : env(std::map<std::string, std::optional<std::string>>{{"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "state" / "config.toml").string()},
             {"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}}) {
    t::write_file(t::tree() / "state" / "config.toml", config_toml);
    fs::create_directories(t::tree() / "work");
  }
};

// With a quorum of 1 a single capped session opens its lane. Accounts one and three are capped and
// two is not, which gives three lanes in the snapshot and open_lanes=2.
TEST(ProviderCapArm, OffStillStoresTheSnapshotAndCountsOpenLanes) {
  PassEnv env("[provider_cap]\nenabled = false\nquorum = 1\n");
  Fleet fleet;
  const auto capped_tr = transcript("c", "2026-01-10T09:00:00Z", kCapText);
  fleet.add("a", "one", capped_tr);
  fleet.add("b", "two", std::nullopt);
  fleet.add("c", "three", capped_tr);
  fleet.store();
  testing::RecordingDeps rec;
  run_pass(fleet.home, fleet.root, kArmNow, rec.deps(), fleet.scans());
  const auto rows = tick_rows(fleet.home / "events.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  // Comparing the full dump also catches an extra or missing field; interval_s is the arm's period
  // in seconds.
  EXPECT_EQ(rows[0].dump(), Json({{"arm", "provider_cap"}, {"scheduler", "daemon"}, {"acted", 0}, {"interval_s", 120},
                                  {"skip_reason", "provider_cap_off"}, {"detail", "open_lanes=2"}})
                                .dump());
  const auto stored = read_persisted_snapshot(fleet.home);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lanes.size(), 3u);
  EXPECT_EQ(stored->measured_at_epoch, kArmNow);
  EXPECT_TRUE(rec.calls.empty()) << "nothing acts while the feature is off";
}

// Two passes run 120 s apart: the first over an empty registry, the second with one member and a
// failing resolver. The resolver error is only a note before the usual detail, and the pass still
// counts as run.
TEST(ProviderCapArm, OnWithoutLanesAndWithTheResolverNote) {
  PassEnv env("[provider_cap]\nenabled = true\n");
  Fleet fleet;
  fleet.store();
  testing::RecordingDeps rec;
  run_pass(fleet.home, fleet.root, kArmNow, rec.deps(), fleet.scans());
  fleet.add("a", "one", std::nullopt);
  fleet.store();
  run_pass(fleet.home, fleet.root, kArmNow + 120, rec.deps(), fleet.scans("projects unreadable"));
  const auto rows = tick_rows(fleet.home / "events.jsonl");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["detail"], "ok: no open lanes");
  // A null reason marks a pass that was not skipped, even though no lane needed work.
  EXPECT_EQ(rows[0]["skip_reason"], nullptr);
  EXPECT_EQ(rows[1]["detail"], "resolver_unavailable=projects unreadable; ok: no open lanes");
}

// The stored text is not a real snapshot, so any write by the failed pass would show in the final
// comparison.
TEST(ProviderCapArm, AFailedSnapshotLeavesTheStoredOneAsItWas) {
  PassEnv env("[provider_cap]\nenabled = true\n");
  Fleet fleet;
  t::write_file(fleet.home / "provider-cap" / "snapshot.json", "previous");
  const ScanFactory broken = [&](const fs::path& home_dir, const fs::path& root) {
    auto s = fleet.scans()(home_dir, root);
    s.registry_path = t::tree() / "not-a-store";
    // Makes the registry path a directory with something in it, which cannot be opened as a store,
    // so the snapshot fails.
    fs::create_directories(s.registry_path / "inside");
    return s;
  };
  testing::RecordingDeps rec;
  run_pass(fleet.home, fleet.root, kArmNow, rec.deps(), broken);
  const auto rows = tick_rows(fleet.home / "events.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["skip_reason"], "snapshot_failed");
  EXPECT_TRUE(rows[0]["detail"].get<std::string>().starts_with("snapshot failed: ")) << rows[0]["detail"];
  EXPECT_EQ(text_of(fleet.home / "provider-cap" / "snapshot.json"), "previous");
}

// r1 is added first, yet its lane is reported last, because leaving lanes are handled before
// returning ones.
TEST(ProviderCapArm, OpenLanesComeBeforeReturningOnesInTheSummary) {
  PassEnv env("[provider_cap]\nenabled = true\nquorum = 1\n");
  t::JivStandIn jiv;
  Fleet fleet;
  // The reset at 10:00 lies before the pass at 12:00, so this lane is returning; the other
  // transcript names no reset, and its lanes are still open.
  const auto returned = transcript("r", "2026-01-10T09:00:00Z", kCapText + " resets 2026-01-10T10:00:00Z");
  const auto capped_tr = transcript("o", "2026-01-10T09:00:00Z", kCapText);
  fleet.add("r1", "back", returned);
  fleet.add("o1", "first", capped_tr);
  fleet.add("o2", "second", capped_tr);
  fleet.store();
  testing::RecordingDeps rec;
  run_pass(fleet.home, fleet.root, kArmNow, rec.deps(), fleet.scans());
  const auto rows = tick_rows(fleet.home / "events.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["detail"], "anthropic:first: ask | anthropic:second: ask | anthropic:back: canary-resumed");
  // Both open lanes end in "ask" without calling an operation; the returning lane resumes one
  // member as its canary.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"resume r1"});
}

// ---- the real operations, through the jiv stand-in ----

TEST(RealOperations, ShortSessionIdsAndPrompts) {
  struct Case {
    std::optional<std::string> sid;
    std::optional<std::string> want;
  } cases[] = {
      {"0a1b2c3d-4e5f-4000-8000-000000000001", "0a1b2c3d"},
      {"0a1b2c3d", "0a1b2c3d"},
      {"0a1b2c3", std::nullopt},
      {"abcdefg\xC3\xA9xyz", std::nullopt},  // the eighth byte opens a two-byte character
      {"abcdef\xC3\xA9xyz", "abcdef\xC3\xA9"},
      {std::nullopt, std::nullopt},
  };
  // The cut is at eight bytes, not characters. In "abcdefg\xC3\xA9xyz" it would split the two-byte
  // character, so there is no short id; in "abcdef\xC3\xA9xyz" that character ends exactly at byte
  // eight and is kept.
  for (const auto& c : cases) {
    CapMember m;
    m.session_id = c.sid;
    EXPECT_EQ(short_session_id(m), c.want) << c.sid.value_or("none");
  }
  CapMember m;
  m.node = "ab-1f2e";
  m.harness = "codex";
  EXPECT_EQ(successor_prompt(m, "/h/doc.md"),
            "$jiv:target ab-1f2e. The handoff doc at /h/doc.md names the resume point; read it first.");
  m.harness = "claude";
  EXPECT_EQ(successor_prompt(m, "/h/doc.md"),
            "/jiv:target ab-1f2e. The handoff doc at /h/doc.md names the resume point; read it first.");
  // Without a node the harness no longer affects the prompt.
  m.node.reset();
  EXPECT_EQ(successor_prompt(m, "/h/doc.md"), "Read the handoff doc at /h/doc.md and continue its work.");
}

// Spawns a successor under different fake jiv settings and checks both the result and what was
// started: the name, the flags before the prompt, the prompt as one argument, and the member's
// cwd.
TEST(RealOperations, TheSuccessorSpawn) {
  const fs::path cwd = t::tree() / "project";
  fs::create_directories(cwd);
  CapMember m;
  m.name = "w1";
  m.node = "ab-1f2e";
  m.session_id = "0a1b2c3d-4e5f";
  m.cwd = cwd.string();
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> knobs;
    bool with_cwd;
    std::string sid;
    std::string want;
    // Whether jiv must have been started at all; a missing cwd is refused before that, while a
    // refusal or a timeout comes after it.
    bool ran;
  } cases[] = {
      {"spawned", {}, true, "0a1b2c3d-4e5f", "ok: pc-cap-0a1b2c3d", true},
      {"short id: cap", {}, true, "0a1b", "ok: pc-cap-cap", true},
      {"no cwd", {}, false, "0a1b2c3d-4e5f", "error: no cwd on the registry row", false},
      {"refused", {{"FAKE_JIV_SPAWN_MODE", "boom"}}, true, "0a1b2c3d-4e5f", "error: spawn refused: boom\n", true},
      // The first 200 characters of the refusal, undecodable bytes replaced.
      {"a long refusal", {{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_STDERR", "\xff" + std::string(198, 'e') + "\xC3\xA9" + "tail"}},
       true, "0a1b2c3d-4e5f", "error: spawn refused: \xEF\xBF\xBD" + std::string(198, 'e') + "\xC3\xA9", true},
      {"hung", {{"FAKE_JIV_SPAWN_MODE", "silent"}, {"FAKE_JIV_SPAWN_DELAY_MS", "600000"}}, true, "0a1b2c3d-4e5f",
       "error: spawn timed out after 1s", true},
  };
  // In the long refusal the bad byte becomes one replacement character; with 198 letters and one
  // accented character that makes 200, so "tail" is cut off.
  for (const auto& c : cases) {
    // Clears the log so that each case counts only its own run.
    fs::remove(t::tree() / "fake" / "calls.jsonl");
    t::JivStandIn jiv(c.knobs);
    CapMember who = m;
    who.session_id = c.sid;
    if (!c.with_cwd) who.cwd.reset();
    // The limit of one second keeps the hung case short, although its fake spawn would wait 600 s.
    const auto got = real_deps(std::chrono::seconds(1)).spawn_successor(who, {"-H", "codex"}, "/h/doc.md");
    EXPECT_EQ(shown(got), c.want) << c.what;
    const auto logged = calls();
    ASSERT_EQ(logged.size(), c.ran ? 1u : 0u) << c.what;
    if (c.ran) {
      // An error text does not carry the name, so it is written out here; each failing case that
      // starts jiv uses the same session id.
      const std::string name = c.want.starts_with("ok: ") ? c.want.substr(4) : "pc-cap-0a1b2c3d";
      EXPECT_EQ(logged[0]["argv"], Json({"agents", "spawn", "--name", name, "-H", "codex",
                                         "/jiv:target ab-1f2e. The handoff doc at /h/doc.md names the resume "
                                         "point; read it first."}))
          << c.what;
      EXPECT_EQ(logged[0]["cwd"], cwd.string()) << c.what;
    }
  }
}

// Checks the exact argument list of each operation, then the failure texts. A text with spaces or
// a semicolon must arrive as one argument, since no shell splits it.
TEST(RealOperations, TruthStopResumeAndMailAsSeparateWords) {
  t::JivStandIn jiv;
  // Mail counts as sent only if jiv prints something, so the fake needs an answer to give.
  t::write_file(t::tree() / "fake" / "answers" / "mail-team", "sent\n");
  const auto d = real_deps();
  CapMember m;
  m.name = "w1";
  m.session_id = "0a1b2c3d-4e5f";
  EXPECT_TRUE(d.refresh_usage());
  EXPECT_TRUE(d.truth("pc-cap-0a1b2c3d"));
  EXPECT_TRUE(d.stop(m));
  EXPECT_TRUE(d.resume(m));
  EXPECT_TRUE(d.team_mail("lane x is back; run: a b"));
  // With no session id both the stop and the resume fall back to the name w2.
  CapMember bare;
  bare.name = "w2";
  EXPECT_TRUE(d.stop(bare)) << "by name without a session id";
  EXPECT_TRUE(d.resume(bare));
  std::vector<Json> argv;
  for (const auto& c : calls()) argv.push_back(c["argv"]);
  // The stop carries the full id 0a1b2c3d-4e5f and the resume only 0a1b2c3d.
  EXPECT_EQ(argv, (std::vector<Json>{
                      Json({"config", "accounts", "usage", "--refresh"}),
                      Json({"agents", "truth", "pc-cap-0a1b2c3d"}),
                      Json({"agents", "stop", "0a1b2c3d-4e5f"}),
                      Json({"agents", "resume", "0a1b2c3d"}),
                      Json({"agents", "mail", "team", "--scope", "all", "lane x is back; run: a b"}),
                      Json({"agents", "stop", "w2"}),
                      Json({"agents", "resume", "w2"}),
                  }));

  // Option-like names never reach jiv; failures carry the Part's texts.
  fs::remove(t::tree() / "fake" / "calls.jsonl");
  CapMember dash;
  dash.name = "--all";
  EXPECT_EQ(shown(d.stop(dash)), "error: stop --all failed");
  EXPECT_EQ(shown(d.resume(dash)), "error: resume --all failed");
  EXPECT_FALSE(d.truth("-x"));
  // The three option-like targets above must fail before any process starts, so the cleared log
  // stays absent.
  EXPECT_TRUE(calls().empty());
  fs::remove(t::tree() / "fake" / "answers" / "mail-team");
  EXPECT_EQ(shown(d.team_mail("quiet")), "error: team mail refused")
      << "exit 0 with no output is a failure";
  // The operations in d were built earlier and are used again, so the failing exit code has to
  // take effect when they run, not when real_deps made them.
  t::JivStandIn failing(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_EXIT", "1"}});
  EXPECT_FALSE(d.truth("w1"));
  // The error names the member by name even though the stop was sent with its session id.
  EXPECT_EQ(shown(d.stop(m)), "error: stop w1 failed");
  EXPECT_FALSE(d.refresh_usage());
}

}  // namespace
}  // namespace jiv::provider_cap::lanes

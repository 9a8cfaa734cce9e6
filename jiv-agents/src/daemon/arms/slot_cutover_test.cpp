#include "daemon/arms/slot_cutover.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_vault.h"
#include "journal/event_store/journal_text.h"

namespace jiv::slot_cutover {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

std::string shown(const Decision& d) { return d.skip ? "skip " + *d.skip : d.from + " -> " + d.to; }

Json rec(const std::string& id, bool global = true) {
  return Json{{"id", id}, {"harness", "claude"}, {"auth", "managed"}, {"global", global}};
}

Json window_row(double probed_at, double used, std::optional<double> resets = std::nullopt) {
  Json w = Json{{"label", "5h"}, {"used_pct", used}};
  if (resets) w["resets_at"] = *resets;
  return Json{{"probed_at", probed_at}, {"windows", Json::array({w})}};
}

TEST(SlotCutoverShared, TheSharedSlotRule) {
  struct Case {
    Json record;
    bool shared;
  } cases[] = {
      {rec("a"), true},
      {Json{{"id", "a"}, {"cli", "claude"}, {"auth", "managed"}, {"global", true}}, true},
      {Json{{"id", "a"}, {"harness", "codex"}, {"auth", "managed"}, {"global", true}}, false},
      {Json{{"id", "a"}, {"harness", "claude"}, {"auth", "api"}, {"global", true}}, false},
      {rec("a", false), false},
      {Json{{"id", "a"}, {"harness", "claude"}, {"auth", "managed"}, {"global", "yes"}}, false},
      {Json{{"id", "a"}, {"harness", "claude"}, {"auth", "managed"}, {"global", true}, {"config_dir", "~/.claude"}}, true},
      {Json{{"id", "a"}, {"harness", "claude"}, {"auth", "managed"}, {"global", true}, {"config_dir", "~/.claude-b"}},
       false},
      {Json{{"id", "a"}, {"harness", "claude"}, {"auth", "managed"}, {"global", true}, {"config_dir", 7}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shared_slot(c.record), c.shared) << c.record.dump();
}

TEST(SlotCutoverShared, OnlyRecordsInForceWhoseIdsTheGlobalFileHolds) {
  const fs::path global = t::tree() / "state" / "config.toml";
  const fs::path project = t::tree() / "proj";
  t::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", global.string()}, {"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}});
  EXPECT_TRUE(shared_slot_ids(project).empty()) << "no records anywhere";
  t::write_file(global, "[[accounts.records]]\nid = \"a\"\n[[accounts.records]]\nid = \"b\"\n[[accounts.records]]\nid = 3\n");
  t::write_file(project / ".jiv" / "config.toml",
                "[[accounts.records]]\nid = \"b\"\nharness = \"claude\"\nauth = \"managed\"\nglobal = false\n"
                "[[accounts.records]]\nid = \"local\"\nharness = \"claude\"\nauth = \"managed\"\n"
                "[[accounts.records]]\nid = \"a\"\nharness = \"claude\"\nauth = \"managed\"\nconfig_dir = \"~/.claude-a\"\n");
  EXPECT_EQ(shared_slot_ids(project), (std::vector<std::string>{"b"}));
}

TEST(SlotCutoverDecide, TheGatesInOrder) {
  const std::int64_t now = 1'800'000'000;
  const double fresh = static_cast<double>(now - 10);
  const Json view{{"evidence", {{"a", "proven"}, {"b", "mismatch"}, {"c", "mismatch"}}},
                  {"accounts", {{"a", "ok"}, {"b", "ok"}, {"c", "ok"}}},
                  {"sources", {{"a", "window"}, {"b", "window"}, {"c", "window"}}}};
  const std::vector<Json> slots{rec("a"), rec("b"), rec("c")};
  const Json hot{{"a", window_row(fresh, 95)}};
  auto with = [&](const char* path, Json value) {
    Json v = view;
    v[nlohmann::json::json_pointer(path)] = std::move(value);
    return v;
  };
  struct Case {
    const char* name;
    Json claude;
    std::vector<Json> records;
    std::optional<std::int64_t> last;
    std::optional<Json> readings;
    Decision want;
  } cases[] = {
      {"no records", view, {}, std::nullopt, hot, {{}, {}, "slot_unproven"}},
      {"view without claude", Json(), slots, std::nullopt, hot, {{}, {}, "slot_unproven"}},
      {"proven slot not shared", with("/evidence", Json{{"x", "proven"}}), slots, std::nullopt, hot,
       {{}, {}, "slot_unproven"}},
      {"the first proven wins", with("/evidence", Json{{"b", "proven"}, {"a", "proven"}}), slots, std::nullopt,
       Json{{"b", window_row(fresh, 95)}}, {"b", "a", std::nullopt}},
      {"used 95 against 90", view, slots, std::nullopt, hot, {"a", "b", std::nullopt}},
      {"used 89.9 with low", with("/accounts/a", "low"), slots, std::nullopt, Json{{"a", window_row(fresh, 89.9)}},
       {{}, {}, "below_threshold"}},
      {"used 10 but exhausted", with("/accounts/a", "exhausted"), slots, std::nullopt,
       Json{{"a", window_row(fresh, 10)}}, {"a", "b", std::nullopt}},
      {"stale reading with low", with("/accounts/a", "low"), slots, std::nullopt,
       Json{{"a", window_row(static_cast<double>(now - 301), 10)}}, {"a", "b", std::nullopt}},
      {"stale reading with ok", view, slots, std::nullopt, Json{{"a", window_row(static_cast<double>(now - 301), 99)}},
       {{}, {}, "below_threshold"}},
      {"no readings, no state", with("/accounts", Json{{"b", "ok"}}), slots, std::nullopt, std::nullopt,
       {{}, {}, "below_threshold"}},
      {"a passed reset is ignored", with("/accounts/a", "low"), slots, std::nullopt,
       Json{{"a", window_row(fresh, 100, static_cast<double>(now))}}, {"a", "b", std::nullopt}},
      {"a partial reading does not count", view, slots, std::nullopt,
       Json{{"a", Json{{"probed_at", fresh}, {"partial", true}, {"windows", Json::array({Json{{"label", "5h"}, {"used_pct", 99}}})}}}},
       {{}, {}, "below_threshold"}},
      {"cooldown at 299 s", view, slots, now - 299, hot, {{}, {}, "cooldown"}},
      {"cooldown passed at 300 s", view, slots, now - 300, hot, {"a", "b", std::nullopt}},
      {"a stamp from the future", view, slots, now + 5, hot, {{}, {}, "cooldown"}},
      {"an ancient stamp", view, slots, std::numeric_limits<std::int64_t>::min(), hot, {"a", "b", std::nullopt}},
      {"the target needs a window source", with("/sources/b", "state"), slots, std::nullopt, hot,
       {"a", "c", std::nullopt}},
      {"the target needs ok", with("/accounts/b", "low"), slots, std::nullopt, hot, {"a", "c", std::nullopt}},
      {"no target", with("/accounts", Json{{"a", "ok"}, {"b", "low"}, {"c", "exhausted"}}), slots, std::nullopt, hot,
       {{}, {}, "no_target"}},
      {"no accounts object", with("/accounts", Json::array()), slots, std::nullopt, hot, {{}, {}, "no_target"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(decide(c.claude, c.records, c.last, 90.0, now, c.readings)), shown(c.want)) << c.name;
}

TEST(SlotCutoverStamp, OnlyASignedIntegerEpochCounts) {
  const fs::path home = t::tree() / "agents";
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"epoch":1700000000,"from":"a","to":"b"})", 1700000000},
      {R"({"epoch":-3})", -3},
      {R"({"epoch":1.5})", std::nullopt},
      {R"({"epoch":18446744073709551615})", std::nullopt},
      {R"({"from":"a"})", std::nullopt},
      {"not json", std::nullopt},
  };
  EXPECT_EQ(last_cutover(home), std::nullopt);
  for (const auto& c : cases) {
    t::write_file(home / "slot-cutover.json", c.text);
    EXPECT_EQ(last_cutover(home), c.want) << c.text;
  }
}

// The text of a file, or "<none>".
std::string text_of(const fs::path& p) { return fs::is_regular_file(p) ? t::read_file(p) : "<none>"; }

// The stand-in's calls whose words begin with `first` and `second`.
std::vector<nlohmann::json> calls_of(const std::string& first, const std::string& second) {
  std::vector<nlohmann::json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_object() && v["argv"].size() >= 2 && v["argv"][0] == first && v["argv"][1] == second)
      out.push_back(v["argv"]);
  }
  return out;
}

std::vector<Json> tick_rows(const fs::path& home, const std::string& arm) {
  std::vector<Json> out;
  const std::string text = event_store::journal_text(home / "events.jsonl", {"control_plane_tick"});
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    auto v = Json::parse(text.substr(at, nl - at), nullptr, false);
    if (v.is_object() && v["data"]["arm"] == arm) out.push_back(v["data"]);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(SlotCutoverTick, EachOutcomeItsRowNoticeAndStamp) {
  const std::int64_t now = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string records =
      "[[accounts.records]]\nid = \"a\"\nharness = \"claude\"\nauth = \"managed\"\n"
      "[[accounts.records]]\nid = \"b\"\nharness = \"claude\"\nauth = \"managed\"\n";
  struct Case {
    const char* name;
    std::string config;
    const char* knob;  // a knob of the stand-in's `config accounts use`
    bool stamp_blocked;
    std::optional<std::string> skip;
    std::string detail;
    bool notice;
    bool stamped;
  } cases[] = {
      {"disabled", "[slot_cutover]\nenabled = false\n" + records, nullptr, false, "slot_cutover_off",
       "slot cutover is disabled", false, false},
      {"no records", "[slot_cutover]\nenabled = true\n", nullptr, false, "slot_unproven",
       "claude slot cutover skipped: slot_unproven", false, false},
      {"switch failed", "[slot_cutover]\nenabled = true\n" + records, "FAKE_JIV_USE_EXIT", false, "use_failed",
       "could not switch shared Claude slot to b", true, false},
      {"unproven switch", "[slot_cutover]\nenabled = true\n" + records, "FAKE_JIV_USE_STAYS", false,
       "cutover_unverified", "shared Claude slot did not prove account b after switch", true, false},
      {"stamp failed", "[slot_cutover]\nenabled = true\n" + records, nullptr, true, "stamp_failed",
       "could not record Claude slot cutover: ", true, false},
      {"done", "[slot_cutover]\nenabled = true\n" + records, nullptr, false, std::nullopt, "a -> b", true, true},
  };
  t::JivStandIn jiv;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = t::tree() / ("case" + std::to_string(++n));
    const fs::path state = dir / "state", home = dir / "agents", root = dir / "work";
    fs::create_directories(root);
    t::EnvScope env({{"JIV_STATE_DIR", state.string()},
                     {"JIV_AGENTS_HOME", home.string()},
                     {"JIV_GLOBAL_SETTINGS_PATH", (state / "config.toml").string()},
                     {"JIV_CONFIG_SEARCH_ROOT", dir.string()}});
    t::write_file(state / "config.toml", c.config);
    t::write_file(state / "providers" / ".active-claude", "a\n");
    t::write_file(t::tree() / "fake" / "answers" / "usage-refresh",
                  Json{{"a", window_row(static_cast<double>(now), 95)}, {"b", window_row(static_cast<double>(now), 10)}}
                      .dump());
    fs::remove_all(t::tree() / "fake" / "knobs");
    fs::remove(t::tree() / "fake" / "calls.jsonl");
    if (c.knob) t::write_file(t::tree() / "fake" / "knobs" / c.knob, "1");
    if (c.stamp_blocked) fs::create_directories(home / "slot-cutover.json" / "in-the-way");

    tick_once(home, root, now);

    auto rows = tick_rows(home, "slot_cutover");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["skip_reason"], c.skip ? Json(*c.skip) : Json(nullptr)) << c.name;
    EXPECT_EQ(rows[0]["acted"], c.stamped ? 1 : 0) << c.name;
    EXPECT_EQ(rows[0]["interval_s"], 120) << c.name;
    EXPECT_TRUE(rows[0]["detail"].get<std::string>().starts_with(c.detail)) << c.name << ": " << rows[0]["detail"];
    EXPECT_EQ(t::mode_of(home) & 0777, 0700u) << c.name;
    if (c.stamped) {
      EXPECT_EQ(text_of(home / "slot-cutover.json"),
                R"({"epoch":)" + std::to_string(now) + R"(,"from":"a","to":"b"})");
      EXPECT_EQ(text_of(state / "providers" / ".active-claude"), "b\n");
    } else if (!c.stamp_blocked) {
      EXPECT_EQ(text_of(home / "slot-cutover.json"), "<none>") << c.name;
    }
    const bool switched = std::string(c.name) != "disabled" && std::string(c.name) != "no records";
    EXPECT_EQ(calls_of("config", "accounts").size(), switched ? 2u : (std::string(c.name) == "disabled" ? 0u : 1u))
        << c.name << ": the refresh, then the one switch";
    if (c.notice) {
      ASSERT_TRUE(t::eventually([] { return !calls_of("inbox", "notify").empty(); })) << c.name;
      auto notice = calls_of("inbox", "notify")[0];
      EXPECT_EQ(notice, nlohmann::json({"inbox", "notify", "--", "claude slot cutover", rows[0]["detail"]})) << c.name;
    } else {
      EXPECT_TRUE(calls_of("inbox", "notify").empty()) << c.name;
    }
  }
}

TEST(SlotCutoverTick, AStampedCutoverHoldsTheNextOneForItsCooldown) {
  const std::int64_t now = 1'900'000'000;
  const fs::path state = t::tree() / "state", home = t::tree() / "agents", root = t::tree() / "work";
  fs::create_directories(root);
  t::JivStandIn jiv;
  t::EnvScope env({{"JIV_STATE_DIR", state.string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (state / "config.toml").string()},
                   {"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}});
  t::write_file(state / "config.toml",
                "[slot_cutover]\nenabled = true\n[[accounts.records]]\nid = \"a\"\nharness = \"claude\"\nauth = "
                "\"managed\"\n[[accounts.records]]\nid = \"b\"\nharness = \"claude\"\nauth = \"managed\"\n");
  t::write_file(state / "providers" / ".active-claude", "a\n");
  const Json hot{{"a", window_row(static_cast<double>(now), 99)}, {"b", window_row(static_cast<double>(now), 1)}};
  t::write_file(t::tree() / "fake" / "answers" / "usage-refresh", hot.dump());
  tick_once(home, root, now);
  ASSERT_EQ(text_of(state / "providers" / ".active-claude"), "b\n");
  // b is spent now too, and a has room again: the way back waits out the cooldown.
  t::write_file(t::tree() / "fake" / "answers" / "usage-refresh",
                Json{{"a", window_row(static_cast<double>(now + 299), 1)}, {"b", window_row(static_cast<double>(now + 299), 99)}}
                    .dump());
  tick_once(home, root, now + 299);
  EXPECT_EQ(text_of(state / "providers" / ".active-claude"), "b\n");
  tick_once(home, root, now + 300);
  EXPECT_EQ(text_of(state / "providers" / ".active-claude"), "a\n");
  auto rows = tick_rows(home, "slot_cutover");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["skip_reason"], "cooldown");
  EXPECT_EQ(rows[2]["detail"], "b -> a");
}

struct HealthRig {
  fs::path state = t::tree() / "state", home = t::tree() / "agents", root = t::tree() / "work";
  t::EnvScope env{{{"JIV_STATE_DIR", state.string()},
                   {"JIV_AGENTS_HOME", home.string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (state / "config.toml").string()},
                   {"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}}};
  std::vector<std::string> pages;
  HealthRig() {
    fs::create_directories(root);
    t::write_file(state / "config.toml",
                  "[[accounts.records]]\nid = \"a\"\nharness = \"claude\"\nauth = \"managed\"\n"
                  "[[accounts.records]]\nid = \"b\"\ncli = \"claude\"\nauth = \"managed\"\n");
  }
  void tick(std::map<std::string, std::string> answers) {
    run_health_tick(
        home, root,
        [&](const std::string& id) -> std::optional<std::string> {
          auto it = answers.find(id);
          if (it == answers.end()) return std::nullopt;
          return it->second;
        },
        [&](const std::string& title, const std::string& body) { pages.push_back(title + " | " + body); });
  }
};

TEST(SlotLoginHealth, APageForEachTurnIntoTheBadSetAndTheMapKeepsItsOrder) {
  HealthRig r;
  t::write_file(r.home / "slot-login-health.json", R"({"gone":"dead"})");
  const std::string page_b =
      "claude account login needed | b cannot take over the Claude slot: its saved login is dead. Run: jiv config "
      "accounts use b";
  const std::string page_a =
      "claude account login needed | a cannot take over the Claude slot: its saved login is dead. Run: jiv config "
      "accounts use a";
  struct Step {
    std::map<std::string, std::string> answers;
    std::vector<std::string> new_pages;
    std::string map;
    std::optional<std::string> skip;
    std::string detail;
  } steps[] = {
      // A new slot born bad is paged at once.
      {{{"a", "fresh"}, {"b", "record-missing"}}, {page_b}, R"({"gone":"dead","a":"fresh","b":"record-missing"})",
       std::nullopt, "checked 2; bad: gone,b"},
      // Fresh to dead pages; one bad value to another does not.
      {{{"a", "dead"}, {"b", "unproven"}}, {page_a}, R"({"gone":"dead","a":"dead","b":"unproven"})", std::nullopt,
       "checked 2; bad: gone,a,b"},
      {{{"a", "unproven"}, {"b", "refreshed"}}, {}, R"({"gone":"dead","a":"unproven","b":"refreshed"})", std::nullopt,
       "checked 2; bad: gone,a"},
      // Well again, then bad again: paged again.
      {{{"b", "dead"}}, {page_b}, R"({"gone":"dead","a":"unproven","b":"dead"})", std::nullopt,
       "checked 1; bad: gone,a,b"},
      // An answer the tick does not know counts as checked, and is neither kept nor paged.
      {{{"a", "unavailable"}}, {}, R"({"gone":"dead","a":"unproven","b":"dead"})", std::nullopt,
       "checked 1; bad: gone,a,b"},
      {{}, {}, R"({"gone":"dead","a":"unproven","b":"dead"})", "nothing_checked", "checked 0; bad: gone,a,b"},
  };
  std::size_t paged = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    r.tick(s.answers);
    ASSERT_EQ(r.pages.size(), paged + s.new_pages.size()) << "tick " << i;
    for (std::size_t k = 0; k < s.new_pages.size(); ++k) EXPECT_EQ(r.pages[paged + k], s.new_pages[k]) << "tick " << i;
    paged = r.pages.size();
    EXPECT_EQ(t::read_file(r.home / "slot-login-health.json"), s.map) << "tick " << i;
    auto rows = tick_rows(r.home, "slot_login_health");
    ASSERT_FALSE(rows.empty()) << "tick " << i;  // the journal keeps one of two equal rows of one second
    EXPECT_EQ(rows.back()["acted"], s.new_pages.size()) << "tick " << i;
    EXPECT_EQ(rows.back()["skip_reason"], s.skip ? Json(*s.skip) : Json(nullptr)) << "tick " << i;
    EXPECT_EQ(rows.back()["detail"], s.detail) << "tick " << i;
    EXPECT_EQ(rows.back()["interval_s"], 120);
  }
}

TEST(SlotLoginHealth, AnUnreadableMapStartsEmpty) {
  HealthRig r;
  t::write_file(r.home / "slot-login-health.json", "[1,2]");
  r.tick({{"a", "dead"}});
  EXPECT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(t::read_file(r.home / "slot-login-health.json"), R"({"a":"dead"})");
}

// Through the vault itself: the saved and live tokens are compared in memory,
// and nothing the tick writes, journals or pages carries any part of them.
TEST(SlotLoginHealth, NoTokenLeavesTheVault) {
  HealthRig r;
  const fs::path live = t::tree() / "live";
  t::EnvScope env({{"CLAUDE_CONFIG_DIR", live.string()}});
  const std::string secret = "rt-SECRET-7f3a";
  const auto blob = [](const std::string& token) {
    return R"({"claudeAiOauth":{"accessToken":"at-SECRET-x","refreshToken":")" + token + R"(","expiresAt":1}})";
  };
  t::write_file(live / ".credentials.json", blob(secret));
  t::write_file(r.state / "providers" / "a" / "blob", blob(secret));
  t::write_file(r.state / "providers" / "b" / "blob", R"({"claudeAiOauth":{"accessToken":"at-SECRET-y"}})");
  run_health_tick(
      r.home, r.root, [&](const std::string& id) { return claude_vault::stored_health_for(r.root, id); },
      [&](const std::string& title, const std::string& body) { r.pages.push_back(title + " | " + body); });
  EXPECT_EQ(t::read_file(r.home / "slot-login-health.json"), R"({"a":"slot-owner","b":"unproven"})");
  ASSERT_EQ(r.pages.size(), 1u);
  std::string everything = t::read_file(r.home / "slot-login-health.json") + r.pages[0] +
                           event_store::journal_text(r.home / "events.jsonl", {});
  for (const auto& f : fs::recursive_directory_iterator(r.home))
    if (f.is_regular_file()) everything += t::read_file(f.path());
  EXPECT_EQ(everything.find("SECRET"), std::string::npos) << everything;
}

}  // namespace
}  // namespace jiv::slot_cutover

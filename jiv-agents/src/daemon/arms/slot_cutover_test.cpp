#include "daemon/arms/slot_cutover.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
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

}  // namespace
}  // namespace jiv::slot_cutover

/*
 * These tests follow account usage from its inputs to the finished rows. The first ones check
 * window ends and the parsing of config records, the next ones how ledger entries are matched and
 * summed, and the last ones the folding into rows and the complete path through files on disk.
 * Instants are passed in as fixed numbers, so results do not depend on the clock. The file-based
 * tests set environment variables to choose which config is found, and build their files under the
 * test tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/machine_watch/learned.h"

namespace jiv::capacity::learned {
namespace accounts_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using json_text::Json;

// Sunday 7 January 2024, 23:30 in Berlin (22:30 UTC).
constexpr std::int64_t kBerlinSunday = 1704666600;
// Monday 8 January 2024, 00:00 UTC.
constexpr std::int64_t kMondayUtc = 1704672000;

// Text that fails to parse gives an empty list here, which then shows up as a wrong record count
// in the calling test.
std::vector<AccountRecord> records_of(const std::string& toml) {
  std::vector<AccountRecord> out;
  auto doc = agents_config::parse_document(toml);
  if (doc) append_records(*doc, out);
  return out;
}

// Billing and windows keep their defaults, so this is a subscription without windows until a test
// changes it.
AccountRecord record(std::string provider, std::string model) {
  AccountRecord r;
  r.id = "acct";
  r.provider = std::move(provider);
  r.route_model = std::move(model);
  return r;
}

// Covers both kinds of window, including instants exactly on a boundary, where the end must be the
// next boundary and not the current one.
TEST(AccountWindows, EndsFallOnFixedBoundariesAndLocalMondays) {
  struct Case {
    const char* name;
    std::string window;
    std::optional<std::string> zone;
    std::int64_t now;
    std::int64_t end;
  };
  // At -1 the rounding matters: the quotient is -1, so the end is (-1 + 1) * 18000 = 0, where
  // truncation would give 18000. The Berlin and UTC rows share one instant but end 3600 seconds
  // apart, at 1704668400 and 1704672000, because midnight comes an hour earlier in Berlin.
  const std::vector<Case> cases = {
      {"5h at 10:00 UTC 1970", "5h", std::nullopt, 36000, 54000},
      {"5h just before a boundary", "5h", std::nullopt, 53999, 54000},
      {"5h before the epoch rounds down", "5h", std::nullopt, -1, 0},
      {"Berlin Sunday 23:30 ends in 30 minutes", "weekly", "Europe/Berlin", kBerlinSunday, kBerlinSunday + 1800},
      {"an unknown zone counts in UTC", "weekly", "Mars/Olympus_Mons", kBerlinSunday, kMondayUtc},
      {"no zone counts in UTC", "weekly", std::nullopt, kBerlinSunday, kMondayUtc},
      {"Monday 00:00 ends a week later", "weekly", "UTC", kMondayUtc, kMondayUtc + 604800},
      // Havana springs forward at midnight: 10 March 2024 has no local 00:00.
      {"a missing local midnight gives seven hours", "weekly", "America/Havana", 1710086400, 1710086400 + 25200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_end(c.window, c.zone, c.now), c.end);
  }
}

// Separates faults that discard a whole record from those that only leave one field at its
// default.
TEST(AccountRecords, MalformedRecordsAreSkippedAndTheFirstIdWins) {
  const auto rs = records_of(R"(
[[accounts.records]]
id = "a"
route = "openai/gpt-5"
windows = ["5h", "daily", 3, "weekly", "5h"]
limit_tokens = 1000
reset_timezone = "Europe/Berlin"
show = false

[[accounts.records]]
route = "openai/x"

[[accounts.records]]
id = "no-slash"
route = "openai"

[[accounts.records]]
id = "leading-slash"
route = "/gpt-5"

[[accounts.records]]
id = "bad-billing"
billing = "prepaid"

[[accounts.records]]
id = "a"
route = "anthropic/claude"

[[accounts.records]]
id = "bare"
route = 7
billing = 3
show = "no"
limit_tokens = 1.5

[[accounts.records]]
id = "meter"
route = "openai/"
billing = "metered"
windows = ["5h"]
)");
  // Of the eight records, "a", "bare" and "meter" remain. Four are malformed, and the second "a"
  // is valid but repeats an id already taken.
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].id, "a");
  EXPECT_EQ(rs[0].provider, "openai");
  EXPECT_EQ(rs[0].route_model, "gpt-5");
  // "daily" and the number 3 are filtered out, while the order and the second "5h" are kept.
  EXPECT_EQ(rs[0].windows, (std::vector<std::string>{"5h", "weekly", "5h"}));
  EXPECT_EQ(rs[0].limit_tokens, 1000u);
  EXPECT_EQ(rs[0].reset_timezone, "Europe/Berlin");
  EXPECT_FALSE(rs[0].show);
  EXPECT_EQ(rs[1].id, "bare");
  // A route that is not text is treated as absent, unlike the text route "openai" without a slash,
  // which rejects its record.
  EXPECT_EQ(rs[1].provider, "");
  EXPECT_EQ(rs[1].route_model, "");
  EXPECT_EQ(rs[1].billing, "subscription");
  EXPECT_TRUE(rs[1].show);
  // 1.5 is no integer, so there is no limit at all, which is different from a limit of zero.
  EXPECT_FALSE(rs[1].limit_tokens);
  EXPECT_EQ(rs[2].billing, "metered");
  EXPECT_EQ(rs[2].route_model, "");
  // The record does list "5h", but metered billing makes the parser ignore its windows.
  EXPECT_TRUE(rs[2].windows.empty());
}

// Both files define "shared" with different providers, so the provider that survives shows which
// file was read first.
TEST(AccountRecords, TheProjectFileComesBeforeTheGlobalOne) {
  const fs::path root = t::tree() / "acct-files";
  t::write_file(root / "proj" / ".jiv" / "config.toml",
                "[[accounts.records]]\nid = \"shared\"\nroute = \"openai/gpt-5\"\n");
  t::write_file(root / "global" / "config.toml",
                "[[accounts.records]]\nid = \"shared\"\nroute = \"anthropic/claude\"\n"
                "[[accounts.records]]\nid = \"only-global\"\n");
  // Clears the overrides that could bring in another config and points the global settings path
  // into the test tree. No settings.json is written; the config.toml beside that path is what the
  // test expects to be found.
  t::EnvScope env({{"JIV_CONFIG", std::nullopt},
                   {"JIV_NO_CANONICAL_CONFIG", "1"},
                   {"JIV_CONFIG_SEARCH_ROOT", std::nullopt},
                   {"JIV_GLOBAL_SETTINGS_PATH", (root / "global" / "settings.json").string()}});
  const auto rs = account_records(root / "proj");
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].id, "shared");
  EXPECT_EQ(rs[0].provider, "openai");
  // The global file is still read after the project file, and adds the ids that are new.
  EXPECT_EQ(rs[1].id, "only-global");
}

// Each entry isolates one step of the precedence, with the expected result depending on which
// field gets to decide.
TEST(AccountLedger, EntriesMatchByProviderThenProviderIdThenModel) {
  struct Case {
    const char* name;
    Json entry;
    AccountRecord rec;
    bool matches;
  };
  // In the second case the model alone would match, but the differing provider has already settled
  // it. Empty text and a non-text value both let the next field decide. An empty route model must
  // match no model, or such a record would collect the usage of all entries that name only a
  // model.
  const std::vector<Case> cases = {
      {"provider equal", {{"provider", "openai"}}, record("openai", "gpt-5"), true},
      {"provider wins over model", {{"provider", "anthropic"}, {"model", "openai/gpt-5"}}, record("openai", "gpt-5"), false},
      {"empty provider falls to provider_id", {{"provider", ""}, {"provider_id", "openai"}}, record("openai", "gpt-5"), true},
      {"provider_id differs", {{"provider_id", "anthropic"}}, record("openai", "gpt-5"), false},
      {"model with prefix", {{"model", "openai/gpt-5.1-codex"}}, record("openai", "gpt-5"), true},
      {"model without prefix", {{"model", "gpt-5-mini"}}, record("openai", "gpt-5"), true},
      {"model of another family", {{"model", "openai/o3"}}, record("openai", "gpt-5"), false},
      {"empty route model never matches a model", {{"model", "openai/gpt-5"}}, record("openai", ""), false},
      {"a non-text provider is passed over", {{"provider", 3}, {"model", "gpt-5"}}, record("openai", "gpt-5"), true},
      {"nothing to match on", {{"tokens_total", 5}}, record("openai", "gpt-5"), false},
      {"not an object", Json::array(), record("openai", "gpt-5"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_matches_record(c.entry, c.rec), c.matches);
  }
}

// Both sums use an inclusive start and count undated entries; they differ in where the period
// begins and in which number types they accept.
TEST(AccountLedger, TokensCountFromTheWindowStartAndSpendFromTheMonth) {
  const AccountRecord r = record("openai", "gpt-5");
  // The first entry is one second too early. The third, 11:00 at +01:00, is exactly 10:00 UTC and
  // counts. With the invalid and the missing stamp the sum is 10 + 100 + 1000 + 10000 = 11110; the
  // negative, the fractional and the other provider's counts add nothing.
  const std::vector<Json> entries = {
      {{"provider", "openai"}, {"started", "1970-01-01T09:59:59Z"}, {"tokens_total", 1}},
      {{"provider", "openai"}, {"started", "1970-01-01T10:00:00Z"}, {"tokens_total", 10}},
      {{"provider", "openai"}, {"started", "1970-01-01T11:00:00+01:00"}, {"tokens_total", 100}},
      {{"provider", "openai"}, {"started", "not a time"}, {"tokens_total", 1000}},
      {{"provider", "openai"}, {"tokens_total", 10000}},
      {{"provider", "openai"}, {"started", "1970-01-01T10:30:00Z"}, {"tokens_total", -5}},
      {{"provider", "openai"}, {"started", "1970-01-01T10:30:00Z"}, {"tokens_total", 2.0}},
      {{"provider", "anthropic"}, {"started", "1970-01-01T10:30:00Z"}, {"tokens_total", 100000}},
  };
  // The window of now = 36000 starts at 36000 (10:00 UTC).
  EXPECT_EQ(ledger_tokens(entries, r, window_end("5h", std::nullopt, 36000) - 18000), 11110u);

  // 15 March 2024 12:00 UTC: the month began 1 March 00:00 UTC.
  const std::int64_t now = 1710504000;
  // 00:30 on 1 March at +01:00 is still 23:30 on 29 February in UTC, so its 1000 is left out. The
  // undated 2 counts, the text "3" does not, and the total is 1.5 + 2 = 3.5.
  const std::vector<Json> spend = {
      {{"provider", "openai"}, {"started", "2024-02-29T23:59:59Z"}, {"cost_usd", 100.0}},
      {{"provider", "openai"}, {"started", "2024-03-01T00:00:00Z"}, {"cost_usd", 1.5}},
      {{"provider", "openai"}, {"started", "2024-03-01T00:30:00+01:00"}, {"cost_usd", 1000.0}},
      {{"provider", "openai"}, {"cost_usd", 2}},
      {{"provider", "openai"}, {"started", "2024-03-02T00:00:00Z"}, {"cost_usd", "3"}},
      {{"provider", "anthropic"}, {"started", "2024-03-02T00:00:00Z"}, {"cost_usd", 50.0}},
  };
  EXPECT_DOUBLE_EQ(ledger_spend(spend, r, now), 3.5);
  EXPECT_DOUBLE_EQ(ledger_spend(spend, record("nobody", ""), now), 0.0);
}

// Three records share one ledger entry and one snapshot, to show which values each billing kind
// takes from them.
TEST(AccountRows, FoldUsesTheSnapshotLaneResetOnEveryWindow) {
  AccountRecord sub = record("openai", "gpt-5");
  sub.windows = {"5h", "weekly"};
  sub.limit_tokens = 500;
  AccountRecord other = record("anthropic", "claude");
  other.id = "other";
  other.windows = {"5h"};
  AccountRecord meter = record("openai", "gpt-5");
  meter.id = "meter";
  meter.billing = "metered";
  const std::vector<Json> entries = {{{"provider", "openai"}, {"tokens_total", 7}, {"cost_usd", 0.25}}};

  // The lane without a reset comes first, so a lookup that stopped at the first lane of the
  // provider would miss the reset time.
  provider_cap::CapSnapshot snap;
  provider_cap::CapLane no_reset;
  no_reset.provider = "openai";
  provider_cap::CapLane lane;
  lane.provider = "openai";
  lane.reset_epoch = 1700000000;
  snap.lanes = {no_reset, lane};

  const auto rows = fold_windows({sub, other, meter}, entries, snap, 36000);
  ASSERT_EQ(rows.size(), 3u);
  // The single entry has no start stamp, so its 7 tokens count in both windows.
  EXPECT_EQ(rows[0].windows, (std::vector<WindowRow>{{"5h", 7, 1700000000}, {"weekly", 7, 1700000000}}));
  EXPECT_EQ(rows[0].limit_tokens, 500u);
  EXPECT_FALSE(rows[0].spend_usd);
  // No lane belongs to this provider, so the end is the computed one: the 5h boundary after 36000
  // is 54000.
  EXPECT_EQ(rows[1].windows, (std::vector<WindowRow>{{"5h", 0, 54000}}));
  EXPECT_TRUE(rows[2].windows.empty());
  EXPECT_EQ(rows[2].spend_usd, 0.25);

  const auto bare = fold_windows({sub}, {}, std::nullopt, 36000);
  // Without a snapshot each window reports its own end, where the lane's reset gave both the same
  // one.
  EXPECT_EQ(bare[0].windows, (std::vector<WindowRow>{{"5h", 0, 54000}, {"weekly", 0, window_end("weekly", {}, 36000)}}));
}

// Runs account_rows on real files, with JIV_CONFIG naming the config, which is rewritten between
// steps to change the setting.
TEST(AccountRows, TheLedgerComesFromTheSettingOrBesideTheHome) {
  const fs::path root = t::tree() / "acct-ledger";
  const fs::path config = root / "config.toml";
  t::write_file(config, "[[accounts.records]]\nid = \"m\"\nroute = \"openai/gpt-5\"\nbilling = \"metered\"\n");
  t::EnvScope env({{"JIV_CONFIG", config.string()}});
  const auto home = paths::AgentsHome::at(root / "state" / "agents");
  EXPECT_EQ(ledger_path(root, home), root / "state" / "ledger.json");
  // A home of just "agents" has no parent directory, which leaves the relative file name.
  EXPECT_EQ(ledger_path(root, paths::AgentsHome::at("agents")), fs::path("ledger.json"));

  struct Case {
    const char* name;
    std::optional<std::string> text;
    double spend;
  };
  // Each unusable ledger must give a spend of zero on an existing row, not an absent spend or a
  // missing row.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0},
      {"not JSON", "{entries:", 0},
      {"entries not an array", R"({"entries":{"provider":"openai","cost_usd":1}})", 0},
      {"no entries", R"({"other":[]})", 0},
      {"entries", R"({"entries":[{"provider":"openai","cost_usd":1.25},{"provider":"x","cost_usd":9}]})", 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the ledger of the previous case, so that "missing" and the cases after it start from
    // nothing.
    fs::remove_all(root / "state");
    if (c.text) t::write_file(root / "state" / "ledger.json", *c.text);
    const auto rows = account_rows(root, home, 1710504000);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].spend_usd, c.spend);
  }

  // The setting names the ledger; a directory there is no ledger.
  const fs::path elsewhere = root / "elsewhere.json";
  t::write_file(config, "[paths]\nledger_json = \"" + elsewhere.string() +
                            "\"\n[[accounts.records]]\nid = \"m\"\nroute = \"openai/gpt-5\"\nbilling = \"metered\"\n");
  EXPECT_EQ(ledger_path(root, home), elsewhere);
  t::write_file(elsewhere, R"({"entries":[{"provider":"openai","cost_usd":4.0}]})");
  EXPECT_EQ(account_rows(root, home, 1710504000)[0].spend_usd, 4.0);
  fs::remove(elsewhere);
  // A directory at the configured path is not a regular file, so reading it yields no entries and
  // the spend drops from 4.0 to 0.
  fs::create_directories(elsewhere);
  EXPECT_EQ(account_rows(root, home, 1710504000)[0].spend_usd, 0.0);

  // A valid config without account records gives no rows at all.
  t::write_file(config, "[agents]\nmax_live = 3\n");
  EXPECT_TRUE(account_rows(root, home, 1710504000).empty());
}

}  // namespace accounts_test
}  // namespace jiv::capacity::learned

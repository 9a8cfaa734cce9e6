/*
 * Tests the transcript lookup, the row classification, whole scans and the completeness rule on
 * files written under the test tree. The scan tests write journals as JSON lines and let
 * scan_scopes import them into stores; direct SQL then makes the states that the tests do not get
 * from a journal. Rows must therefore be imported by a scan before SQL can change them. The
 * `Journals` fixture is one set of files whose rows stand for different cases, so a row added
 * there shifts the expected counts of several tests.
 */
#include "lead/termination/history_scan.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::lead_history {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

constexpr const char* kId = "0199a1b2-0000-4000-8000-000000000001";

// Points both harnesses at the test tree through environment variables, so the results do not
// depend on the home directory of whoever runs the tests.
class HolderTranscript : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").c_str(), 1);
    ::setenv("CODEX_HOME", (t::tree() / "codex").c_str(), 1);
  }
  // The variables belong to the whole process, so leaving them set would reach the tests that run
  // later.
  void TearDown() override {
    ::unsetenv("JIV_CLAUDE_PROJECTS_DIR");
    ::unsetenv("CODEX_HOME");
  }
  // Only a path: the fixture does not create the directory, which lets a test begin without a
  // sessions tree.
  const fs::path sessions = t::tree() / "codex" / "sessions";
};

TEST_F(HolderTranscript, ClaudeLooksInTheProjectsDirectory) {
  EXPECT_FALSE(hygiene_transcript_for_holder("claude", kId));
  const fs::path p = t::tree() / "projects" / "-work-p" / (std::string(kId) + ".jsonl");
  t::write_file(p, "{}\n");
  EXPECT_EQ(hygiene_transcript_for_holder("claude", kId), p);
  // Only the session's own file counts, and the id is not a pattern.
  t::write_file(t::tree() / "projects" / "-work-q" / "0199a1b2.jsonl", "{}\n");
  EXPECT_FALSE(hygiene_transcript_for_holder("claude", "0199a1b2"));
}

TEST_F(HolderTranscript, CodexTakesTheFirstRolloutNamingTheId) {
  EXPECT_FALSE(hygiene_transcript_for_holder("codex", kId)) << "no sessions tree";
  // Each decoy meets one half of the rule: this file holds the id without the prefix, the next has
  // the prefix without the id.
  t::write_file(sessions / "2026" / "03" / "01" / (std::string("notes-") + kId + ".jsonl"), "");
  t::write_file(sessions / "2026" / "03" / "02" / "rollout-2026-03-02-other.jsonl", "");
  EXPECT_FALSE(hygiene_transcript_for_holder("codex", kId));
  // The later file is written first, so an answer taken in order of creation would fail; by path,
  // `03/01` comes before `03/02`.
  const fs::path later = sessions / "2026" / "03" / "02" / (std::string("rollout-2026-03-02-") + kId + ".jsonl");
  const fs::path earlier = sessions / "2026" / "03" / "01" / (std::string("rollout-2026-03-01-") + kId + ".jsonl");
  t::write_file(later, "");
  t::write_file(earlier, "");
  EXPECT_EQ(hygiene_transcript_for_holder("codex", kId), earlier);
  // The text searched for spans the end of the date and the start of the id, which only the file
  // of 2 March contains in that form.
  EXPECT_EQ(hygiene_transcript_for_holder("codex", "2026-03-02-0199"), later) << "any part of the name";
}

TEST_F(HolderTranscript, NothingForAnEmptyIdOrAnotherHarness) {
  // Files that could be found are in place, so each empty result comes from the arguments:
  // `rollout-x.jsonl` contains the empty text, and "Claude" differs from "claude" only in case.
  t::write_file(sessions / "rollout-x.jsonl", "");
  t::write_file(t::tree() / "projects" / "-p" / (std::string(kId) + ".jsonl"), "");
  EXPECT_FALSE(hygiene_transcript_for_holder("codex", ""));
  EXPECT_FALSE(hygiene_transcript_for_holder("claude", ""));
  EXPECT_FALSE(hygiene_transcript_for_holder("gemini", kId));
  EXPECT_FALSE(hygiene_transcript_for_holder("Claude", kId));
}

}  // namespace
}  // namespace jiv::lead_history

namespace jiv::lead_history::scan_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;
using testing::write_file;

// Gives one journal line with its newline. An empty `ts` leaves the key out, and `data` may be any
// JSON, so plain text makes a row that classify rejects.
std::string beat(const std::string& ts, const Json& data) {
  Json env = Json::object();
  if (!ts.empty()) env["ts"] = ts;
  env["type"] = "lead_checkin";
  env["source"] = "loop";
  env["data"] = data;
  return env.dump() + "\n";
}

// A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
// goes on.
void sql(const fs::path& journal, const std::string& statement) {
  auto store = event_store::try_store_path(journal);
  ASSERT_TRUE(store);
  auto conn = event_store::open_store(*store);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec(statement)) << statement;
}

TEST(LeadClassify, CanonicalRowsMatchAndLegacyRowsOfTheScopeSayWhatIsWrong) {
  // `detail` is the whole expected value, so nullopt demands that no detail is given.
  struct Case {
    const char* name;
    Json row;
    std::optional<std::string> scope;
    bool matched, rejected;
    std::optional<Json> detail;
  };
  const Json ok = {{"data", {{"scope", "alpha"}, {"change", "x"}}}};
  // The `forbidden` lists follow the order of classify's own keys, not the row's: `result` is
  // written before `role`, yet `role` is expected first. The empty-scope case also asks for the
  // empty scope, which is why that row gets a detail.
  const Case cases[] = {
      {"canonical of the scope", ok, "alpha", true, false, std::nullopt},
      {"canonical without a scope asked", ok, std::nullopt, true, false, std::nullopt},
      {"canonical of another scope", ok, "beta", false, false, std::nullopt},
      {"a null change is present", {{"data", {{"scope", "alpha"}, {"change", nullptr}}}}, "alpha", true, false, std::nullopt},
      {"scope under an alias", {{"data", {{"role_scope", "alpha"}}}}, "alpha", false, true,
       Json{{"forbidden", {"role_scope"}}, {"missing", {"scope", "change"}}}},
      {"scope under an alias, with a change", {{"data", {{"role_scope", "alpha"}, {"change", "x"}}}}, "alpha", false,
       true, Json{{"forbidden", {"role_scope"}}, {"missing", {"scope"}}}},
      {"an alias beside a good scope", {{"data", {{"scope", "alpha"}, {"change", "x"}, {"result", 1}, {"role", "r"}}}},
       "alpha", false, true, Json{{"forbidden", {"role", "result"}}, {"missing", Json::array()}}},
      {"no scope asked: counted only", {{"data", {{"role_scope", "alpha"}}}}, std::nullopt, false, true, std::nullopt},
      {"another scope's legacy row", {{"data", {{"role_scope", "beta"}}}}, "alpha", false, true, std::nullopt},
      {"an empty scope", {{"data", {{"scope", ""}, {"change", "x"}}}}, "", false, true,
       Json{{"forbidden", Json::array()}, {"missing", {"scope"}}}},
      {"data is text", {{"data", "alpha"}}, "alpha", false, true, std::nullopt},
      {"no data", Json::object(), "alpha", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = classify(c.row, c.scope);
    EXPECT_EQ(got.matched, c.matched) << c.name;
    EXPECT_EQ(got.rejected, c.rejected) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
  }
}

TEST(LeadHistoryScan, NoJournalsGiveTheInitialReport) {
  auto got = scan_scopes({}, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  // Comparing the text checks the order of the keys as well as their values.
  EXPECT_EQ(got->dump(),
            R"({"scope":null,"journals":[],"scanned":0,"matched":0,"events":[],"rejected":0,"rejected_legacy":[],)"
            R"("duplicates":0,"ingested":0,"complete_since":null})");
}

// Journal `a` is fed from three files, the live one, a rotation and an ephemeral sibling, while
// `b` holds nothing but the mirrored beat.
class Journals : public ::testing::Test {
 protected:
  fs::path a = tree() / "a" / "events.jsonl";
  fs::path b = tree() / "b" / "events.jsonl";
  const std::string mirror = beat("2025-01-02T10:00:00Z", {{"scope", "alpha"}, {"change", "first"}});
  void SetUp() override {
    // The mirrored beat sits in both journals; the rest only in the first, one of them in its rotated copy.
    write_file(a.string() + ".1", beat("2025-01-03T09:00:00Z", {{"scope", "alpha"}, {"change", "second"}}));
    // After the mirror come a row with its scope under an alias, one whose data is text, one of
    // another scope, and two whose change is "legacy", the word strip_legacy_scopes searches for.
    write_file(a, mirror + beat("2025-01-01T00:00:00Z", {{"role_scope", "alpha"}}) +
                      beat("2025-01-04T00:00:00Z", Json("alpha")) +
                      beat("2025-01-05T00:00:00Z", {{"scope", "beta"}, {"change", "b"}}) +
                      beat("2025-01-02T12:00:00Z", {{"scope", "alpha"}, {"change", "legacy"}}) +
                      beat("2025-01-06T00:00:00Z", {{"scope", "gamma"}, {"change", "legacy"}}));
    write_file(b, mirror);
    write_file(fs::path(a.string() + ".ephemeral"), beat("2025-01-07T00:00:00Z", {{"scope", "alpha"}, {"change", "e"}}));
  }
  // The rotation and the sibling are passed as journals of their own, to show that they add no
  // entries.
  std::vector<fs::path> given() { return {a, fs::path(a.string() + ".1"), fs::path(a.string() + ".ephemeral"), b}; }
  // Two rows as a store from before the scope column holds them.
  void strip_legacy_scopes() {
    ASSERT_TRUE(scan_scopes({a}, std::nullopt));  // the import creates the store
    // The quotes are part of the pattern, so it hits the two rows with the value "legacy", one of
    // alpha and one of gamma.
    sql(a, "UPDATE events SET scope = NULL WHERE line LIKE '%\"legacy\"%'");
  }
};

// get throws on a `change` that is not text, so this suits only reports whose events all have a
// text one.
std::vector<std::string> changes(const Json& report) {
  std::vector<std::string> out;
  for (const auto& e : report["events"]) out.push_back(e["data"]["change"].get<std::string>());
  return out;
}

TEST_F(Journals, AScopesBeatsNewestFirstWithMirrorsCollapsedAndLegacyRowsReported) {
  strip_legacy_scopes();
  auto got = scan_scopes(given(), "alpha");
  ASSERT_TRUE(got) << got.error();
  const Json& r = *got;
  ASSERT_EQ(r["journals"].size(), 2u) << "the rotated copy and the ephemeral sibling are read through the live journal";
  EXPECT_EQ(r["journals"][0]["path"], a.string());
  // The ephemeral sibling's beat is in the store through the import, read once.
  EXPECT_EQ(changes(r), (std::vector<std::string>{"e", "second", "legacy", "first"}));
  // Four distinct rows. The mirror is matched in both journals, so their counts add up to 5, one
  // of them a duplicate.
  EXPECT_EQ(r["matched"], 4);
  EXPECT_EQ(r["duplicates"], 1);
  EXPECT_EQ(r["journals"][0]["matched"], 4);
  EXPECT_EQ(r["journals"][1]["matched"], 1);
  // Of the scope: the first journal's scoped rows, then every row stored without a scope.
  EXPECT_EQ(r["journals"][0]["scanned"], 7);
  // The alias row and the text row. Gamma's row is well formed but of another scope, so it is
  // neither matched nor rejected, and only the alias names alpha, which leaves one detail.
  EXPECT_EQ(r["rejected"], 2);
  ASSERT_EQ(r["rejected_legacy"].size(), 1u);
  const Json& legacy = r["rejected_legacy"][0];
  EXPECT_EQ(legacy["forbidden"].dump(), R"(["role_scope"])");
  EXPECT_EQ(legacy["missing"].dump(), R"(["scope","change"])");
  EXPECT_EQ(legacy["file"], r["journals"][0]["store"]);
  EXPECT_EQ(legacy["ts"], "2025-01-01T00:00:00Z");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r["journals"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "store", "ingested", "corrupt", "scanned", "matched", "rejected",
                                            "coverage"}));
  keys.clear();
  for (const auto& [k, v] : r["journals"][0]["coverage"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "complete_since", "observed_first", "observed_last", "reason"}));
}

TEST_F(Journals, WithoutAScopeEveryCanonicalRowCounts) {
  strip_legacy_scopes();
  auto got = scan_scopes(given(), std::nullopt);
  ASSERT_TRUE(got) << got.error();
  // The first "legacy" is gamma's of 6 January, the second alpha's of 2 January at noon, two hours
  // after "first".
  EXPECT_EQ(changes(*got), (std::vector<std::string>{"e", "legacy", "b", "second", "legacy", "first"}));
  EXPECT_EQ((*got)["rejected"], 2);
  EXPECT_TRUE((*got)["rejected_legacy"].empty()) << "a rejected row gets its detail only for a scope asked";
  EXPECT_EQ((*got)["scope"], nullptr);
}

TEST_F(Journals, ALineThatIsNotTextFailsTheScanWithItsStore) {
  strip_legacy_scopes();
  // X'35' is a blob holding the character 5. Read as text it would parse as JSON, so the column's
  // type is what has to stop it.
  sql(a, "UPDATE events SET line = X'35' WHERE line LIKE '%\"first\"%'");
  auto got = scan_scopes({a}, "alpha");
  ASSERT_FALSE(got);
  auto store = event_store::try_store_path(a);
  ASSERT_TRUE(store);
  EXPECT_EQ(got.error().rfind(store->string() + ": ", 0), 0u) << got.error();
}

TEST(LeadRows, TheParametersMustFitTheStatement) {
  const fs::path journal = tree() / "c" / "events.jsonl";
  write_file(journal, beat("2025-01-02T10:00:00Z", {{"scope", "alpha"}, {"change", "x"}}));
  // Run for its import, which fills the store that the statement below reads.
  ASSERT_TRUE(scan_scopes({journal}, std::nullopt));
  auto store = event_store::try_store_path(journal);
  ASSERT_TRUE(store);
  auto conn = event_store::open_store(*store);
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT line FROM events WHERE type = ?1");
  ASSERT_TRUE(st);
  std::vector<std::string> out;
  // Both wrong counts are refused before a row is read, so the single row found below comes from
  // the correct call.
  EXPECT_FALSE(lead_rows(*st, {}, out));
  EXPECT_FALSE(lead_rows(*st, {"a", "b"}, out));
  ASSERT_TRUE(lead_rows(*st, {"lead_checkin"}, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("\"alpha\""), std::string::npos);
}

TEST(LeadHistoryScan, TheStoresTogetherAreCompleteFromTheLatestOfTheirTimes) {
  auto journal = [](Json status, Json since) {
    return Json{{"coverage", {{"status", status}, {"complete_since", since}}}};
  };
  // In the "unreadable" case that journal has the latest time, yet its status alone makes the
  // result null. A "complete" journal without a time leaves the others' latest standing.
  const std::pair<Json, Json> cases[] = {
      {Json::array(), nullptr},
      {Json::array({journal("partial", "2025-01-02T00:00:00.000Z"), journal("partial", "2025-01-03T00:00:00.000Z"),
                    journal("complete", nullptr)}),
       "2025-01-03T00:00:00.000Z"},
      {Json::array({journal("partial", "2025-01-02T00:00:00.000Z"), journal("unknown", nullptr)}), nullptr},
      {Json::array({journal("partial", "2025-01-02T00:00:00.000Z"), journal("unreadable", "2025-01-09T00:00:00.000Z")}),
       nullptr},
      {Json::array({journal("complete", nullptr)}), nullptr},
      {Json::array({Json{{"coverage", Json::object()}}}), nullptr},
  };
  for (const auto& [journals, want] : cases) EXPECT_EQ(combined_complete_since(journals), want) << journals.dump();
  EXPECT_EQ(coverage_time(std::nullopt), nullptr);
  EXPECT_EQ(coverage_time(1'735'790'645'678), "2025-01-02T04:04:05.678Z");
  // One millisecond past each end of the calendar, where the decimal text takes over.
  EXPECT_EQ(coverage_time(253'402'300'800'000), "253402300800000");
  EXPECT_EQ(coverage_time(-62'167'219'200'001), "-62167219200001");
}

}  // namespace
}  // namespace jiv::lead_history::scan_tests


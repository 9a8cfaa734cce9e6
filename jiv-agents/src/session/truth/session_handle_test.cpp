/*
 * Tests how needles resolve to sessions, and how transcripts, activity times and OpenCode
 * summaries are found. `HandleFixture` gives each test that uses it stores below the test tree and
 * cursors that run on a clock the test moves by hand. Tests write small transcript files, resolve
 * needles against rows or files, and advance `now` where cached listings or noted misses have to
 * expire.
 */
#include "session/truth/session_handle.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "session/truth/cursor.h"

namespace jiv::session_truth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHandleLine = R"({"type":"user","message":{"content":"hello"}})"
                          "\n";

// Only the name and directory are set, so a test adds just the kinds of name it is about.
RegistryEntry handle_row(const std::string& name) {
  RegistryEntry r;
  r.name = name;
  r.cwd = "/";
  return r;
}

struct HandleFixture {
  Instant now = Instant{} + 1000h;
  // The clock reads `now` through `this`, so advancing the member moves time for the cursors, and
  // the fixture must stay where it was built.
  LockedCursors cursors{[this] { return now; }};
  Stores stores;
  HandleFixture() {
    stores.claude_projects = testing::tree() / "projects";
    stores.account_projects = {testing::tree() / "account" / "projects"};
    stores.codex_sessions = testing::tree() / "codex";
    // No test here creates this file, which the missing-database test relies on.
    stores.opencode_db = testing::tree() / "none.db";
  }
  // An empty `root` means the main Claude store; the account tests pass another one. The "proj"
  // level stands for the project directory between a store and its files.
  fs::path claude(const std::string& name, const fs::path& root = {}) {
    fs::path p = (root.empty() ? stores.claude_projects : root) / "proj" / name;
    testing::write_file(p, kHandleLine);
    return p;
  }
  // With no rows the needle goes straight to the prefix search. A result's `row` points into the
  // caller's vector, so a test that reads it keeps the vector in a variable.
  std::optional<TruthSession> resolve(const std::string& needle,
                                      const std::vector<RegistryEntry>& rows = {}) {
    return resolve_handle(rows, needle, stores, cursors);
  }
};

TEST(SessionIdPrefix, NeedsEightHexDigits) {
  // The refused cases each break a rule: abcd123 is too short, --------1234567 is long enough but
  // has only 7 hex digits, and abcd123g and lead-ab12 contain letters beyond f.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcd1234", true},
      {"ABCD1234-", true},
      {"0f3c1a2b-7d4e-4c1a-9f00-1234567890ab", true},
      {"abcd123", false},
      {"--------1234567", false},
      {"abcd123g", false},
      {"lead-ab12", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_session_id_prefix(text), want) << text;
}

TEST(ResolveHandle, RowsMatchByNameAliasShortIdOrSession) {
  HandleFixture f;
  auto a = handle_row("lead");
  a.aliases = {"boss"};
  a.short_id = "s1";
  a.harness_session_id = "hsid";
  a.session_id = "sid";
  a.transcript_path = "/t.jsonl";
  auto b = handle_row("worker");
  b.harness = "codex";
  // The blank harness id must neither match an empty needle nor keep "wsid" from matching the
  // row's other session id.
  b.harness_session_id = "";
  b.session_id = "wsid";
  const std::vector<RegistryEntry> rows{a, b};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lead", "lead"}, {"boss", "lead"}, {"s1", "lead"}, {"hsid", "lead"}, {"sid", "lead"}, {"wsid", "worker"},
  };
  for (const auto& [needle, name] : cases) {
    auto got = f.resolve(needle, rows);
    ASSERT_TRUE(got) << needle;
    EXPECT_EQ(got->row->name, name) << needle;
  }
  auto lead = f.resolve("lead", rows);
  EXPECT_EQ(lead->harness, "claude");
  // Both ids are set on this row, and the harness's own one is preferred over "sid".
  EXPECT_EQ(lead->session_id, "hsid");
  EXPECT_EQ(lead->transcript_path, fs::path("/t.jsonl"));
  auto worker = f.resolve("wsid", rows);
  EXPECT_EQ(worker->harness, "codex");
  EXPECT_FALSE(f.resolve("", rows)) << "an empty harness session id never matches";
  EXPECT_FALSE(f.resolve("Lead", rows));
}

TEST(ResolveHandle, TwoMatchingRowsAreAmbiguousWithoutPrefixSearch) {
  HandleFixture f;
  // This file would be found by a prefix search, so the first expectation fails if ambiguity among
  // rows falls through to the stores. The ambiguous call also notes no miss, which lets the second
  // one find the file.
  f.claude("abcd1234-0000.jsonl");
  auto a = handle_row("abcd1234");
  auto b = handle_row("other");
  b.aliases = {"abcd1234"};
  EXPECT_FALSE(f.resolve("abcd1234", std::vector<RegistryEntry>{a, b}));
  EXPECT_TRUE(f.resolve("abcd1234", std::vector<RegistryEntry>{handle_row("x")})) << "no row matched: the prefix is searched";
}

TEST(ResolveHandle, ProvisionalRowsAreFoundOnlyByName) {
  HandleFixture f;
  auto r = handle_row("lead");
  r.short_id = "s1";
  r.session_id = "sid";
  r.harness_session_id = "hsid";
  // The flag closes the way through both session ids, while the name and the short id still work.
  // The ids are too short for a prefix search, so the result rests on the rows alone.
  r.extra = state::JsonBox(Json{{"identity_provisional", true}});
  const std::vector<RegistryEntry> rows{r};
  EXPECT_FALSE(f.resolve("sid", rows));
  EXPECT_FALSE(f.resolve("hsid", rows));
  EXPECT_TRUE(f.resolve("lead", rows));
  EXPECT_TRUE(f.resolve("s1", rows));
}

// Resolving over the rows the index gives a needle ends as resolving over all
// of them: every kind of name a row answers to, a name two rows share, a row
// naming itself twice, a provisional row's session, and needles no row names.
TEST(RowsNaming, ResolvingOverTheRowsItGivesEndsAsOverAllRows) {
  HandleFixture f;
  f.claude("abcd1234-0000.jsonl");
  auto lead = handle_row("lead");
  lead.aliases = {"boss", "lead"};
  lead.short_id = "s1";
  lead.harness_session_id = "hsid";
  lead.session_id = "sid";
  auto worker = handle_row("worker");
  worker.aliases = {"shared"};
  worker.harness_session_id = "";
  worker.session_id = "wsid";
  auto other = handle_row("other");
  other.short_id = "shared";
  auto pending = handle_row("pending");
  pending.harness_session_id = "psid";
  pending.extra = state::JsonBox(Json{{"identity_provisional", true}});
  auto unnamed = handle_row("");
  const std::vector<RegistryEntry> rows{lead, worker, other, pending, unnamed};
  // The index holds views into `rows`, which is therefore declared first and left unchanged.
  const RowsNaming naming(rows);
  // A nullopt marks a needle that yields no row: either nothing resolves or, for abcd1234, the
  // Claude file does and `row` is null.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"lead", "lead"},      {"boss", "lead"},  {"s1", "lead"},     {"hsid", "lead"},    {"sid", "lead"},
      {"wsid", "worker"},    {"worker", "worker"}, {"shared", std::nullopt}, {"psid", std::nullopt},
      {"pending", "pending"}, {"", ""},          {"nobody", std::nullopt}, {"abcd1234", std::nullopt},
  };
  for (const auto& [needle, want] : cases) {
    auto all = f.resolve(needle, rows);
    // The same fixture serves both calls, so the path of abcd1234 found by the first is already
    // cached for the second.
    auto narrowed = resolve_handle(naming(needle), needle, f.stores, f.cursors);
    ASSERT_EQ(all.has_value(), narrowed.has_value()) << needle;
    if (!all) continue;
    ASSERT_EQ(all->row != nullptr, narrowed->row != nullptr) << needle;
    EXPECT_EQ(all->session_id, narrowed->session_id) << needle;
    if (all->row) {
      EXPECT_EQ(all->row->name, narrowed->row->name) << needle;
      if (want) {
        EXPECT_EQ(all->row->name, *want) << needle;
      }
    }
  }
  EXPECT_EQ(naming("abcd1234").size(), 0u);
  EXPECT_EQ(naming("shared").size(), rows.size()) << "a shared name sees every row";
  EXPECT_EQ(naming("lead").size(), 1u) << "a row naming itself twice is still one row";
}

TEST(ResolveHandle, PrefixFindsTheOneClaudeFileItBegins) {
  HandleFixture f;
  const fs::path p = f.claude("abcd1234-aaaa.jsonl");
  f.claude("ffff0000-bbbb.jsonl");
  auto got = f.resolve("abcd1234");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->row);
  EXPECT_EQ(got->harness, "claude");
  EXPECT_EQ(got->session_id, "abcd1234");
  EXPECT_EQ(got->transcript_path, p);
  // One character fewer leaves only 7 hex digits, so the needle is refused although just one file
  // begins with it.
  EXPECT_FALSE(f.resolve("abcd123"));
}

TEST(ResolveHandle, PrefixOfTwoSessionsResolvesToNone) {
  HandleFixture f;
  f.claude("abcd1234-aaaa.jsonl");
  f.claude("abcd1234-bbbb.jsonl");
  EXPECT_FALSE(f.resolve("abcd1234"));
  // The longer needle fits only the first file, and it is not held back by the miss noted for the
  // shorter one.
  EXPECT_TRUE(f.resolve("abcd1234-a"));
}

TEST(ResolveHandle, OneSessionInTwoStoresIsOneSession) {
  HandleFixture f;
  f.claude("abcd1234-aaaa.jsonl");
  const fs::path account = f.claude("abcd1234-aaaa.jsonl", f.stores.account_projects[0]);
  // Setting the account copy an hour ahead makes the newer file certain, since both were written
  // within moments of each other.
  fs::last_write_time(account, fs::last_write_time(account) + 1h);
  auto got = f.resolve("abcd1234");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->transcript_path, account);
}

TEST(ResolveHandle, CodexPrefixNeedsARolloutFile) {
  HandleFixture f;
  // The name contains the needle but lacks the rollout- beginning, so it does not count as a Codex
  // transcript.
  testing::write_file(*f.stores.codex_sessions / "2025" / "01" / "x-cafe0001.jsonl", kHandleLine);
  EXPECT_FALSE(f.resolve("cafe0001"));
  // The first call has listed the Codex directory. Moving 61 seconds on passes both age limits in
  // `lookup_path`, so the file written next is seen.
  f.now += 61s;
  const fs::path p = *f.stores.codex_sessions / "2025" / "01" / "rollout-2025-cafe0002.jsonl";
  testing::write_file(p, kHandleLine);
  auto got = f.resolve("cafe0002");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->harness, "codex");
  EXPECT_EQ(got->transcript_path, p);
}

TEST(ResolveHandle, AMissIsNotSearchedAgainForAMinute) {
  HandleFixture f;
  EXPECT_FALSE(f.resolve("abcd1234"));
  f.claude("abcd1234-aaaa.jsonl");
  // The miss is noted at the start, so at 59 seconds the new file is still not looked for; the 2
  // seconds added below make 61 and end the wait.
  f.now += 59s;
  EXPECT_FALSE(f.resolve("abcd1234"));
  f.now += 2s;
  EXPECT_TRUE(f.resolve("abcd1234"));
}

TEST(TranscriptFor, RowPathFirstThenTheStores) {
  HandleFixture f;
  const fs::path p = f.claude("sess-1.jsonl");
  // No file exists at /given, which shows that a recorded path is returned without looking at the
  // disk or the stores.
  TruthSession given{nullptr, "claude", "sess-1", fs::path("/given")};
  EXPECT_EQ(transcript_for(given, f.stores, f.cursors), fs::path("/given"));
  // "sess-1" would not pass `is_session_id_prefix`, but that check guards only `resolve_handle`;
  // an id already known is looked up as it is.
  EXPECT_EQ(transcript_for({nullptr, "claude", "sess-1", std::nullopt}, f.stores, f.cursors), p);
  EXPECT_FALSE(transcript_for({nullptr, "opencode", "sess-1", std::nullopt}, f.stores, f.cursors));
  EXPECT_FALSE(transcript_for({nullptr, "claude", "", std::nullopt}, f.stores, f.cursors));
}

TEST(AgeFallback, MtimeForFilesNothingWithoutOne) {
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, kHandleLine);
  // The time is fixed in system-clock terms and converted, because the epoch of the file clock
  // differs between libraries.
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(1'700'000'000s)));
  auto got = age_fallback({nullptr, "claude", "s", std::nullopt}, p);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->first, 1'700'000'000.0);
  EXPECT_EQ(got->second, "mtime");
  EXPECT_FALSE(age_fallback({nullptr, "codex", "s", std::nullopt}, std::nullopt));
  EXPECT_FALSE(age_fallback({nullptr, "claude", "s", std::nullopt}, testing::tree() / "missing"));
}

TEST(OpencodeSummary, MissingDatabaseIsEmpty) {
  HandleFixture f;
  EXPECT_EQ(opencode_summary(f.cursors, f.stores, "s", "opencode:s"), TailSummary{});
  // The early return comes before `store_summary`, so a missing database must leave no entry in
  // the cursors.
  EXPECT_FALSE(f.cursors.with([](TruthCursors& c) { return c.has_store("opencode:s"); }));
}

}  // namespace
}  // namespace jiv::session_truth

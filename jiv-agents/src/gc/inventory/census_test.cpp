/*
 * Checks how sightings from different sources merge into one session record, and how the default
 * readers draw session ids from files on disk. The merge tests start from quiet(), replace just
 * the readers they care about, run census_with and look at both the struct and its JSON. The
 * registry has no replaceable reader, so its input is set up on disk, by seed() or by spoiling the
 * database file. The reader tests call the store and mux functions directly, with HOME or
 * CODEX_HOME pointed into tree(). Exact session counts hold because the registry starts empty;
 * seed() appends to what is there.
 */
#include "gc/inventory/census.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::gc_inventory::census_tests {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;

// One id in both letter cases, to show that merging ignores case while the record keeps the
// spelling seen first. kOther differs in its first digit, so it sorts after this one in the
// census.
const std::string kUpper = "0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F9";
const std::string kLower = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";
const std::string kOther = "1e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes a small file and sets its modification time back by `age` seconds, since the census takes
// a transcript's age from the file. A negative age puts the time in the future: -10 means ten
// seconds ahead.
fs::path transcript(const std::string& name, std::int64_t age) {
  const fs::path p = tree() / "t" / name;
  write_file(p, "{}\n");
  struct timespec times[2] = {{now() - age, 0}, {now() - age, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  return p;
}

state::RegistryEntry row(const std::string& name, const std::string& harness, const std::string& sid) {
  state::RegistryEntry r;
  r.name = name;
  r.cwd = "/w";
  r.harness = harness;
  r.harness_session_id = sid;
  r.status = state::AgentStatus::Exited;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

void seed(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    for (const auto& r : rows) reg.agents.push_back(r);
  }));
}

// Each reader succeeds with nothing found, as a default-built Result holds an empty value and no
// error. A test that overrides one reader can therefore put any other entry in `incomplete` down
// to the registry or to that override.
SourceReaders quiet() {
  SourceReaders r;
  r.claude_listing = [] { return Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string>{}; };
  r.mux_members = [] { return Result<std::vector<std::pair<std::string, std::string>>, std::string>{}; };
  r.claude_store = [] { return Result<StoreSessions, std::string>{}; };
  r.codex_store = [] { return Result<StoreSessions, std::string>{}; };
  return r;
}

// Within a second or two of the census: the clock moves while it runs.
void expect_age_near(const std::optional<std::int64_t>& got, std::int64_t want) {
  // The fatal check comes first because an empty optional must not be dereferenced below. A wanted
  // age of 50 accepts 50 to 52: the age can grow while the census runs but cannot shrink.
  ASSERT_TRUE(got);
  EXPECT_GE(*got, want);
  EXPECT_LE(*got, want + 2);
}

TEST(Census, SightingsOfOneSessionFoldIntoOneRecord) {
  // A row without a session id gives the census nothing to key on, even with a log path, so it
  // must add no record: three sessions are expected below, not four.
  auto no_session = row("w3", "codex", "");
  no_session.harness_session_id.reset();
  no_session.log_path = "/w/w3.log";
  seed({row("first", "claude", kUpper), no_session});
  const fs::path newer = transcript("a.jsonl", 100), older = transcript("b.jsonl", 5000);
  const fs::path codex_copy = transcript("rollout.jsonl", 50);
  // This path is never written, so no modification time can be read from it. Its session must
  // still be listed, just without an age.
  const fs::path undated = tree() / "t" / "gone.jsonl";
  const fs::path ahead = transcript("ahead.jsonl", -10);
  auto readers = quiet();
  readers.claude_listing = [] {
    return Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string>(
        std::vector<std::pair<std::string, std::optional<std::string>>>{{kOther, std::nullopt}});
  };
  readers.claude_store = [&] {
    return Result<StoreSessions, std::string>(StoreSessions{{kLower, {newer, older}}, {kOther, {undated}}});
  };
  // The Codex store repeats `newer` under the same id, which tests that a transcript named by two
  // stores is kept once. The third id is known to this reader alone.
  readers.codex_store = [&] {
    return Result<StoreSessions, std::string>(
        StoreSessions{{kLower, {codex_copy, newer}}, {"2e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9", {ahead}}});
  };
  readers.mux_members = [] {
    return Result<std::vector<std::pair<std::string, std::string>>, std::string>(
        std::vector<std::pair<std::string, std::string>>{{"codex", kOther}});
  };
  const Inventory inv = census_with(paths::AgentsHome::from_env(), readers);
  EXPECT_TRUE(inv.incomplete.empty());
  // The order is that of the lower-case ids, which begin with 0e, 1e and 2e, so the indexes below
  // are fixed whatever order the sources were read in.
  ASSERT_EQ(inv.sessions.size(), 3u);
  const auto& mine = inv.sessions[0];
  EXPECT_EQ(mine.session_id, kUpper) << "the first sighting's spelling";
  EXPECT_EQ(mine.harness, "claude");
  EXPECT_EQ(mine.registry_name, "first");
  // Both the Claude and the Codex store saw this session, yet Store appears once: a source is
  // recorded by kind, not by reader.
  EXPECT_EQ(mine.sources, (std::vector<Source>{Source::Registry, Source::Store}));
  EXPECT_EQ(mine.transcripts, (std::vector<fs::path>{newer, older, codex_copy}));
  expect_age_near(mine.transcript_age_s, 50);  // the Codex copy is newer than either Claude transcript
  const auto& other = inv.sessions[1];
  // The daemon listing is read before the mux members, so its "claude" stands although the mux
  // reader calls the same session "codex".
  EXPECT_EQ(other.harness, "claude");
  EXPECT_EQ(other.sources, (std::vector<Source>{Source::NativeListing, Source::Store, Source::Mux}));
  EXPECT_EQ(other.transcript_age_s, std::nullopt);
  const auto& codex_only = inv.sessions[2];
  EXPECT_EQ(codex_only.harness, "codex");
  // A file dated in the future keeps its negative age; it is not raised to zero.
  expect_age_near(codex_only.transcript_age_s, -10);

  const Json j = inventory_json(inv);
  EXPECT_FALSE(j.contains("incomplete"));
  EXPECT_FALSE(j["sessions"][2].contains("registry_name"));
  EXPECT_FALSE(j["sessions"][1].contains("transcript_age_s"));
  EXPECT_EQ(j["sessions"][1]["sources"].dump(), R"(["native_listing","store","mux"])");
  std::vector<std::string> keys;
  // The keys are gathered as they are iterated because their order is part of the output form. It
  // is not alphabetical, so a JSON type that sorts its keys would fail here.
  for (const auto& [k, v] : j["sessions"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"harness", "session_id", "registry_name", "sources", "transcripts",
                                            "transcript_age_s"}));
}

// The registry refuses a second row of one session; a document that holds two
// anyway folds to the first row's name and harness.
TEST(Census, TheFirstSightingKeepsItsNameAndHarness) {
  // Calls fold directly, as seeding through the registry could not produce this input. The age
  // goes from none to 30, stays 30 when 40 arrives, and drops to 20 with the last sighting, so the
  // minimum is taken across sources and an absent age never wins.
  SessionMap sessions;
  fold(sessions, "claude", kUpper, Source::Registry, "first", {}, std::nullopt);
  fold(sessions, "codex", kLower, Source::Registry, "second", {"/t/a"}, 30);
  // "/t//b" is new here and is stored as spelled. The "/t/b" of the next call compares equal to it
  // as a path, so it is not added; comparing the strings would have kept both.
  fold(sessions, "codex", kLower, Source::Store, std::nullopt, {"/t/a", "/t//b"}, 40);
  fold(sessions, "codex", kLower, Source::Mux, std::nullopt, {"/t/b"}, 20);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions.at(kLower);
  EXPECT_EQ(s.harness, "claude");
  EXPECT_EQ(s.session_id, kUpper);
  EXPECT_EQ(s.registry_name, "first");
  EXPECT_EQ(s.sources, (std::vector<Source>{Source::Registry, Source::Store, Source::Mux}));
  EXPECT_EQ(s.transcripts, (std::vector<fs::path>{"/t/a", "/t//b"})) << "paths equal by their components once";
  EXPECT_EQ(s.transcript_age_s, 20);
}

TEST(Census, EverySourceThatCannotBeReadIsNamedAndTheRestStillRead) {
  // Plain text in place of the registry's database makes the registry read fail, which no entry of
  // SourceReaders could bring about.
  write_file(fs::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "this is not a database\n");
  auto readers = quiet();
  readers.claude_listing = [] {
    return Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string>(
        Err(std::string("claude roster unreadable: bad proto")));
  };
  readers.claude_store = [] { return Result<StoreSessions, std::string>(Err(std::string("no HOME"))); };
  // The one reader that works returns an id with no transcripts. That is still a session, and it
  // proves that the failures before and after it do not stop the census.
  readers.codex_store = [&] {
    return Result<StoreSessions, std::string>(StoreSessions{{kLower, {}}});
  };
  readers.mux_members = [] {
    return Result<std::vector<std::pair<std::string, std::string>>, std::string>(
        Err(std::string("squads.json malformed: x")));
  };
  const Inventory inv = census_with(paths::AgentsHome::from_env(), readers);
  ASSERT_EQ(inv.incomplete.size(), 4u);
  // Failures are listed in reading order: registry, daemon listing, stores, mux. The label here is
  // "native-listing" with a hyphen, unlike the "native_listing" written among a session's sources.
  EXPECT_EQ(inv.incomplete[0].first, "registry");
  EXPECT_EQ(inv.incomplete[0].second.rfind("registry unreadable: ", 0), 0u);
  EXPECT_EQ(inv.incomplete[1], (std::pair<std::string, std::string>{"native-listing", "claude roster unreadable: bad proto"}));
  EXPECT_EQ(inv.incomplete[2], (std::pair<std::string, std::string>{"store", "no HOME"}));
  EXPECT_EQ(inv.incomplete[3], (std::pair<std::string, std::string>{"mux", "squads.json malformed: x"}));
  ASSERT_EQ(inv.sessions.size(), 1u);
  EXPECT_EQ(inventory_json(inv)["incomplete"][2].dump(), R"(["store","no HOME"])");
}

// Three files differ in one respect each: a full id in upper case, an id cut to 35 of its 36
// characters, and a full id with the wrong extension. Just the first counts. Its key is lowered,
// but its path keeps the name on disk, so the file can still be opened.
TEST(CensusReaders, ClaudeStoreNamesOnlyUuidShapedTranscripts) {
  const fs::path projects = tree() / "home" / ".claude" / "projects" / "-repo";
  write_file(projects / (kUpper + ".jsonl"), "{}\n");
  write_file(projects / (kLower.substr(0, 35) + ".jsonl"), "{}\n");
  write_file(projects / (kOther + ".txt"), "{}\n");
  testing::EnvScope env("HOME", (tree() / "home").string());
  auto got = claude_store_sessions();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->begin()->first, kLower);
  EXPECT_EQ(got->begin()->second, std::vector<fs::path>{projects / (kUpper + ".jsonl")});
  // This scope overrides HOME a second time while the first is still alive. A missing projects
  // directory is an error that names the path, not an empty store.
  testing::EnvScope nowhere("HOME", (tree() / "nobody").string());
  auto none = claude_store_sessions();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "claude store unreadable: " + (tree() / "nobody" / ".claude" / "projects").string());
}

// Two id forms are accepted at the end of a file name: a dashed UUID, which spans the last five
// pieces, and an unbroken run of 32 hex digits, which is the last piece alone. Both are lowered.
TEST(CensusReaders, CodexFilesNameTheirSessionByTheirLastPieces) {
  const fs::path day = tree() / "codex" / "sessions" / "2025" / "05" / "01";
  write_file(day / ("rollout-2025-05-01T10-00-00-" + kUpper + ".jsonl"), "{}\n");
  write_file(day / "rollout-2025-05-01T10-00-00-0123456789ABCDEF0123456789abcdef.jsonl", "{}\n");
  write_file(day / "a-b-c-0123456789abcdef0123456789abcdef.jsonl", "{}\n");  // four pieces
  write_file(day / "x.jsonl", "{}\n");
  testing::EnvScope env("CODEX_HOME", (tree() / "codex").string());
  auto got = codex_store_sessions();
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> ids;
  for (const auto& [id, paths] : *got) ids.push_back(id);
  // The map sorts by id, and "01" comes before "0e", so the undashed id is first.
  EXPECT_EQ(ids, (std::vector<std::string>{"0123456789abcdef0123456789abcdef", kLower}));
  testing::EnvScope missing("CODEX_HOME", (tree() / "nocodex").string());
  auto none = codex_store_sessions();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "codex store unreadable: " + (tree() / "nocodex" / "sessions").string());
}

TEST(CensusReaders, MuxMembersSkipTombstonesAndEmptySessions) {
  testing::EnvScope env("HOME", (tree() / "home").string());
  auto none = read_mux_members();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no workspace store names nobody";
  // Just the boolean true marks a tombstone, so s3 with the string "true" stays. A member with an
  // empty session id or a harness that is not a string is passed over, and so are a squad whose
  // members are not a list and a squad that is a bare number. None of these fails the read.
  write_file(tree() / "home" / ".jiv" / "mux" / "squads.json", R"({"squads":[
    {"members":[{"harness":"codex","harness_session_id":"s1"},
                {"harness":"codex","harness_session_id":"s2","tombstone":true},
                {"harness":"codex","harness_session_id":"s3","tombstone":"true"},
                {"harness":"codex","harness_session_id":""},
                {"harness":7,"harness_session_id":"s4"}]},
    {"members":"none"}, 5]})");
  auto got = read_mux_members();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::string>>{{"codex", "s1"}, {"codex", "s3"}}));
  // Text that does not parse as JSON is an error, unlike the missing file above, which counts as
  // no members.
  write_file(tree() / "home" / ".jiv" / "mux" / "squads.json", "{not json");
  auto bad = read_mux_members();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("squads.json malformed: ", 0), 0u);
}

TEST(Census, WithoutHomeTheClaudeStoreIsMissingAndNoRootIsCounted) {
  testing::EnvScope env("HOME", std::nullopt);
  auto readers = quiet();
  // The real reader replaces the quiet one here, so the error text comes from the code under test
  // and not from a stub.
  readers.claude_store = claude_store_sessions;
  const Inventory inv = census_with(paths::AgentsHome::from_env(), readers);
  ASSERT_EQ(inv.incomplete.size(), 1u);
  EXPECT_EQ(inv.incomplete[0], (std::pair<std::string, std::string>{"store", "no HOME"}));
  // Coverage is reported even with no root to count. Zero of zero is not complete: without HOME
  // nothing is known to have been covered.
  ASSERT_TRUE(inv.root_coverage);
  EXPECT_EQ(inventory_json(inv)["root_coverage"].dump(), R"({"complete":false,"enumerated":0,"configured":0})");
}

// The readers are quiet in both runs, so these counts come from census_with looking at the
// directories itself. An existing but empty projects directory is enough to turn 0 of 1 into 1 of
// 1.
TEST(Census, RootCoverageCountsTheHomeStore) {
  testing::EnvScope env("HOME", (tree() / "home").string());
  const Inventory before = census_with(paths::AgentsHome::from_env(), quiet());
  EXPECT_EQ(inventory_json(before)["root_coverage"].dump(), R"({"complete":false,"enumerated":0,"configured":1})");
  fs::create_directories(tree() / "home" / ".claude" / "projects");
  const Inventory after = census_with(paths::AgentsHome::from_env(), quiet());
  EXPECT_EQ(inventory_json(after)["root_coverage"].dump(), R"({"complete":true,"enumerated":1,"configured":1})");
}

}  // namespace
}  // namespace jiv::gc_inventory::census_tests

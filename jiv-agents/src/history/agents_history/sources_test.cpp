/*
 * Checks the loading of the sources against real files written under the test tree. The first
 * tests call the two parsers directly; the rest go through load_sources with the paths that Home
 * builds. They pin down which inputs count as no records, which as an error and which are skipped,
 * and that one failing source leaves the others intact.
 */
#include "history/agents_history/sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_history {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Covers a top-level array, a named array, an empty one, a missing key, a key of the wrong type
// and broken JSON.
TEST(HistorySources, RowsComeFromAnArrayOrTheNamedMember) {
  struct Case {
    std::string text;
    std::string key;
    // No value here means the case must fail to load, with the error beginning as given below.
    std::optional<size_t> rows;
    std::string error;  // the text after the path
  } cases[] = {
      {R"([{"a":1},2,"x"])", "agents", 3, ""},
      {R"({"agents":[{"a":1}]})", "agents", 1, ""},
      {R"({"entries":[]})", "entries", 0, ""},
      {R"({"rows":[]})", "agents", std::nullopt, ": missing agents array"},
      {R"({"entries":{}})", "entries", std::nullopt, ": missing entries array"},
      {R"({"agents":)", "agents", std::nullopt, ": invalid JSON: "},
  };
  // Gives each case a file of its own, so no case reads what another wrote.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path p = tree() / ("doc" + std::to_string(++n) + ".json");
    write_file(p, c.text);
    const auto got = read_rows(p, c.key);
    if (c.rows) {
      ASSERT_NE(rows_of(got), nullptr) << c.text;
      EXPECT_EQ(rows_of(got)->size(), *c.rows) << c.text;
    } else {
      ASSERT_NE(error_of(got), nullptr) << c.text;
      // rfind with position 0 returns 0 only if the text starts with the expected part; the
      // parser's own wording after "invalid JSON: " is left open.
      EXPECT_EQ(error_of(got)->rfind(p.string() + c.error, 0), 0u) << *error_of(got);
    }
  }
  // A file that does not exist is an error for this reader, unlike a missing receipt directory.
  // Only the path prefix is checked, not the reason.
  const auto missing = read_rows(tree() / "none.json", "entries");
  ASSERT_NE(error_of(missing), nullptr);
  EXPECT_EQ(error_of(missing)->rfind((tree() / "none.json").string() + ": ", 0), 0u) << *error_of(missing);
}

// Of the seven lines, the empty one, the one of spaces and "{broken" are dropped. The last line
// has no newline and still counts, and an array and a string are kept alongside the objects.
TEST(HistorySources, JsonLinesKeepEveryGoodLineInOrder) {
  const auto got = parse_json_lines("{\"n\":1}\r\n\r\n   \r\n{broken\r\n[2]\r\n\"three\"\r\n{\"n\":4}");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["n"], 1);
  EXPECT_EQ(got[1][0], 2);
  EXPECT_EQ(got[2], "three");
  EXPECT_EQ(got[3]["n"], 4);
}

// The home is a subdirectory of the tree, so its events.jsonl and the one named by `events` are
// different files. Nothing is created here: each test writes the files it needs.
struct Home {
  fs::path home = tree() / "home";
  Paths paths() const {
    Paths p;
    p.graph = tree() / "graph.json";
    p.ledger = tree() / "ledger.json";
    p.events = tree() / "events.jsonl";
    p.agents_home = home;
    p.repo_slug = "o/r";
    return p;
  }
};

// Only a.json passes every step: B.JSON and c.json.bak have the wrong extension, d.json does not
// parse, and e.json has no read permission.
TEST(HistorySources, ReceiptsAreTheParsableJsonFilesOfTheDirectory) {
  Home h;
  const fs::path dir = h.home / "reap-receipts";
  write_file(dir / "a.json", R"({"harness_session_id":"s1"})");
  write_file(dir / "B.JSON", R"({"harness_session_id":"s2"})");
  write_file(dir / "c.json.bak", R"({"harness_session_id":"s3"})");
  write_file(dir / "d.json", "not json");
  write_file(dir / "e.json", R"({"harness_session_id":"s5"})");
  ::chmod((dir / "e.json").c_str(), 0);
  // Root can read a file of mode 0, so under root e.json loads too and the count is two.
  const bool root = ::geteuid() == 0;
  const auto s = load_sources(h.paths());
  const auto* r = rows_of(s.receipts);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->size(), root ? 2u : 1u);
  // Directory order is unspecified, so the ids are collected in a set and not compared by
  // position.
  std::set<std::string> ids;
  for (const auto& x : *r) ids.insert(x.document["harness_session_id"].get<std::string>());
  EXPECT_TRUE(ids.count("s1"));
  EXPECT_EQ(s.repo_slug, "o/r");
}

// The home itself is created but not its reap-receipts directory, so the first load sees only that
// directory missing.
TEST(HistorySources, AMissingReceiptDirectoryIsNoReceiptsAnUnlistableOneIsAnError) {
  Home h;
  fs::create_directories(h.home);
  auto s = load_sources(h.paths());
  ASSERT_NE(rows_of(s.receipts), nullptr);
  EXPECT_TRUE(rows_of(s.receipts)->empty());
  // A file where the directory should be cannot be listed, for root as for anyone.
  write_file(h.home / "reap-receipts", "not a directory");
  s = load_sources(h.paths());
  ASSERT_NE(error_of(s.receipts), nullptr);
  EXPECT_EQ(error_of(s.receipts)->rfind((h.home / "reap-receipts").string() + ": ", 0), 0u) << *error_of(s.receipts);
}

// The registry loads while the ledger has an object where its array should be, so one success and
// one failure stand side by side.
TEST(HistorySources, EachSourceFailsAloneAndHomeEventsComeFirst) {
  Home h;
  write_file(h.home / "registry.json", R"({"agents":[{"harness_session_id":"s1"}]})");
  write_file(tree() / "ledger.json", R"({"entries":{}})");
  write_file(h.home / "events.jsonl",
             "{\"ts\":\"2026-02-01T00:00:00Z\",\"type\":\"agent_spawned\",\"source\":\"t\",\"data\":{\"session_id\":\"s1\"}}\n");
  // The agent_spawned row for "s9" has a type that is taken only from the home journal, so it must
  // not show up here.
  write_file(tree() / "events.jsonl",
             "{\"ts\":\"2025-01-01T00:00:00Z\",\"type\":\"agent_resumed\",\"source\":\"t\",\"data\":{\"session_id\":\"s1\"}}\n"
             "{\"ts\":\"2025-01-01T00:00:00Z\",\"type\":\"agent_spawned\",\"source\":\"t\",\"data\":{\"session_id\":\"s9\"}}\n");
  const auto s = load_sources(h.paths());
  ASSERT_NE(rows_of(s.registry), nullptr);
  EXPECT_EQ(rows_of(s.registry)->size(), 1u);
  ASSERT_NE(error_of(s.ledger), nullptr);
  EXPECT_NE(error_of(s.ledger)->find(": missing entries array"), std::string::npos);
  ASSERT_EQ(s.events.size(), 2u) << "the --events journal gives only its own three types";
  // The home event is dated 2026 and the other 2025, so this order shows that the journals are
  // joined in sequence and not sorted by time.
  EXPECT_EQ(s.events[0]["type"], "agent_spawned");
  EXPECT_EQ(s.events[1]["type"], "agent_resumed");
}

// The home is spelled with "." and a trailing separator, yet it names the same directory as the
// environment variable, and its two rows are found.
TEST(HistorySources, TheDefaultRegistryStandsWhenTheHomeNamesItsDirectory) {
  const fs::path home = tree() / "agents";
  jiv::testing::EnvScope env("JIV_AGENTS_HOME", home.string());
  write_file(home / "registry.json", R"([{"harness_session_id":"s1"},{"harness_session_id":"s2"}])");
  Home h;
  h.home = tree() / "." / "agents" / "";
  const auto s = load_sources(h.paths());
  ASSERT_NE(rows_of(s.registry), nullptr);
  EXPECT_EQ(rows_of(s.registry)->size(), 2u);
  // The variable still names a directory with a good registry, but the error must name the file
  // under "elsewhere": the default does not stand in for another home.
  h.home = tree() / "elsewhere";
  const auto other = load_sources(h.paths());
  ASSERT_NE(error_of(other.registry), nullptr);
  EXPECT_NE(error_of(other.registry)->find((tree() / "elsewhere" / "registry.json").string()), std::string::npos);
}

}  // namespace
}  // namespace jiv::agents_history

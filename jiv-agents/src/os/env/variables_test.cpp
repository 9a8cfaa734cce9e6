/*
 * Checks the environment table from two sides. One group of tests asks the table itself: the shape
 * of its rows, which row a lookup returns, and what a daemon inherits. The other scans the C++
 * sources as plain text, pulls out the reads that give a literal name, and compares each with the
 * row that find returns for it; it then looks for named rows that no source quotes. The scan
 * gathers its findings as strings and reports them together at the end, so one run shows them all.
 */
#include "os/env/variables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace env = jiv::env;
namespace fs = std::filesystem;

namespace {

// Calls back(), so the name must not be empty.
bool prefix_row(const env::Variable& v) { return v.name.back() == '*'; }

TEST(Variables, EveryRowIsWellFormed) {
  std::set<std::string_view> names;
  for (const auto& v : env::variables()) {
    EXPECT_TRUE(names.insert(v.name).second) << v.name << " is listed twice";
    EXPECT_FALSE(v.why.empty()) << v.name;
    // find gives the first star, so a prefix row may hold one star only, at its very end (index 9
    // of the 10 characters in "JIV_TEST_*"), and a named row none.
    EXPECT_EQ(v.name.find('*'), prefix_row(v) ? v.name.size() - 1 : std::string_view::npos) << v.name;
    // A daemon serves every session and outlives its first client: no session's
    // markers, no switch and nothing of a test's pass into it.
    if (v.setter != env::Setter::Anyone) {
      EXPECT_FALSE(v.to_daemon) << v.name;
    }
    // Use is journaled for operator switches, so a reader that does its own journaling belongs on
    // an Operator row alone.
    if (v.own_journal) {
      EXPECT_EQ(v.setter, env::Setter::Operator) << v.name;
    }
  }
}

TEST(Variables, ANamedRowComesBeforeTheLongestPrefixRow) {
  // A null row means find must return null. HOMER shows that a named row matches whole names only,
  // and JIV_TEST that a prefix row needs its trailing underscore as well.
  const std::pair<const char*, const char*> cases[] = {
      {"JIV_TEST_HERMETIC", "JIV_TEST_HERMETIC"},
      {"JIV_TEST_SOMETHING_NEW", "JIV_TEST_*"},
      {"JIV_BENCH_FLOOR_EVENTS", "JIV_BENCH_*"},
      {"HOME", "HOME"},
      {"HOMER", nullptr},
      {"JIV_TEST", nullptr},
      {"", nullptr},
  };
  for (const auto& [name, row] : cases) {
    const env::Variable* v = env::find(name);
    if (!row) {
      EXPECT_EQ(v, nullptr) << name;
      continue;
    }
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->name, row) << name;
  }
}

// The lookup index is sorted as the program is compiled; a row it misplaced
// would be missed by the search.
TEST(Variables, EveryNamedRowIsFoundAsItself) {
  for (const auto& v : env::variables()) {
    if (prefix_row(v)) continue;
    // Compares addresses, so find must return the very element that variables() spans, not an
    // equal row elsewhere.
    EXPECT_EQ(env::find(v.name), &v) << v.name;
  }
}

TEST(Variables, WhatALazilyStartedDaemonInherits) {
  const std::pair<const char*, bool> cases[] = {
      {"PATH", true},
      {"JIV_AGENTS_IDLE_EXIT_SECS", true},
      {"JIV_CLAUDE_BIN", true},
      {"SOME_TOOLS_OWN_SETTING", true},  // the harnesses the daemon starts read the operator's environment
      {"JIV_AGENT_SELF", false},
      {"CODEX_THREAD_ID", false},
      {"JIV_ROUTE_PROVIDER", false},
      {"JIV_SPAWN_GATE", false},
      {"JIV_TEST_OWNER_PID", false},
      {"JIV_TEST_ANY_OTHER", false},
      {"JIV_PROC_ROOT", false},
      {"JIV_BENCH_SCRATCH", false},
      {"PYTEST_CURRENT_TEST", false},
#if defined(__SANITIZE_THREAD__)
      {"TSAN_OPTIONS", true},  // only a test build has the thread sanitizer: its daemons report too
#else
      {"TSAN_OPTIONS", false},
#endif
  };
  for (const auto& [name, passes] : cases) EXPECT_EQ(env::passes_to_daemon(name), passes) << name;
}

// ---- the sources agree with the table ----

struct Source {
  std::string path;  // relative to the source root
  std::string text;
  bool product;  // part of a program, not of a test, benchmark or test helper
};

// Judges by the path alone. The rfind(x, 0) == 0 form means "starts with", so tests/ and bench/
// count only at the top of the source root, while /testing/ counts at any depth.
bool is_test_path(const std::string& rel) {
  auto ends = [&](std::string_view s) {
    return rel.size() >= s.size() && rel.compare(rel.size() - s.size(), s.size(), s) == 0;
  };
  return ends("_test.cpp") || ends("_bench.cpp") || rel.find("/testing/") != std::string::npos ||
         rel.rfind("jiv-agents/src/base/testkit/", 0) == 0 || rel.rfind("tests/", 0) == 0 ||
         rel.rfind("bench/", 0) == 0;
}

std::vector<Source> sources() {
  const fs::path root = jiv::testing::source_path("");
  std::vector<Source> out;
  for (const char* dir : {"jiv-agents/src", "jiv-agents-daemon", "jiv-agents-worker", "jiv/src", "tests", "bench"}) {
    std::error_code ec;
    // A directory that cannot be opened or read sets ec and ends its loop quietly, which is why
    // the caller checks how many files came back.
    for (fs::recursive_directory_iterator it(root / dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto ext = it->path().extension();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::string rel = fs::relative(it->path(), root).string();
      // Files left out here are not held to the table at all.
      if (rel.rfind("jiv-agents/src/third_party/", 0) == 0) continue;
      out.push_back({rel, jiv::testing::read_file(it->path()), !is_test_path(rel)});
    }
  }
  return out;
}

// isalnum is undefined for negative values, which a plain char can hold for bytes outside ASCII,
// hence the cast.
bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Read {
  std::string reader, name;
};

// The reads with a literal name: `env::<reader>("NAME"`.
std::vector<Read> literal_reads(const std::string& text) {
  // A reader function that is not in this set is passed over, so a new one must be added here
  // before its reads are checked.
  static const std::set<std::string> readers = {"var",        "nonempty",        "is_set",
                                                "colon_list", "operator_switch", "ignored_switch"};
  std::vector<Read> out;
  for (std::size_t at = text.find("env::"); at != std::string::npos; at = text.find("env::", at + 1)) {
    // Skips a longer identifier that merely ends in env, such as getenv::var; jiv::env::var passes
    // because a colon comes before env.
    if (at > 0 && ident(text[at - 1])) continue;
    // The 5 is the length of "env::". In env::var("A_B") found at 0, i is 5, j stops at the
    // parenthesis at 8, and the name lies between the quotes at 9 and 13.
    std::size_t i = at + 5, j = i;
    while (j < text.size() && ident(text[j])) ++j;
    std::string reader = text.substr(i, j - i);
    if (!readers.count(reader) || j >= text.size() || text[j] != '(') continue;
    ++j;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // A name held in a variable cannot be known from the text, so such a read is left out.
    if (j >= text.size() || text[j] != '"') continue;
    std::size_t close = text.find('"', j + 1);
    if (close == std::string::npos) continue;
    out.push_back({reader, text.substr(j + 1, close - j - 1)});
  }
  return out;
}

// The scan does not parse C++, so a read inside a comment or string counts too. For getenv( a
// longer identifier such as my_getenv( is let by, but secure_getenv( is caught by looking seven
// characters back.
TEST(Variables, TheSourcesReadOnlyListedNamesAndEachTheWayItsRowSays) {
  const auto all = sources();
  // With no sources found there would be no bad reads to report, so a nearly empty scan must fail
  // here first.
  ASSERT_GT(all.size(), 100u) << "the sources were not found under " << jiv::testing::source_path("");
  std::vector<std::string> faults;
  for (const auto& s : all) {
    // The reader and its own tests, which read unlisted names and misread switches on purpose.
    if (s.path.rfind("jiv-agents/src/os/env/", 0) == 0) continue;
    for (const auto& r : literal_reads(s.text)) {
      const env::Variable* row = env::find(r.name);
      // The two switch readers must go with Operator rows and the other readers with the remaining
      // rows; a mismatch in either direction is reported.
      const bool as_switch = r.reader == "operator_switch" || r.reader == "ignored_switch";
      if (!row)
        faults.push_back(s.path + ": reads " + r.name + ", which os/env/variables.cpp does not list");
      else if (as_switch != (row->setter == env::Setter::Operator))
        faults.push_back(s.path + ": reads " + r.name + " with env::" + r.reader + ", but its row says " +
                         (as_switch ? "it is no switch" : "it is a switch (env::operator_switch)"));
      else if (s.product && row->setter == env::Setter::TestCode)
        faults.push_back(s.path + ": reads " + r.name + ", which only test code may read");
    }
    // Every read goes through the one reader, which checks the name against the table.
    if (s.product)
      for (std::size_t at = s.text.find("getenv("); at != std::string::npos; at = s.text.find("getenv(", at + 1))
        if (at == 0 || !ident(s.text[at - 1]) || (at >= 7 && s.text.compare(at - 7, 7, "secure_") == 0))
          faults.push_back(s.path + ": reads the environment beside os/env");
  }
  // A row whose name no source mentions any more is a row for nothing.
  for (const auto& v : env::variables()) {
    if (prefix_row(v)) continue;
    // The quotes make the match exact: a source holding only "HOMER" does not mention "HOME". The
    // table's own source is left out below because it would vouch for its own rows.
    const std::string quoted = "\"" + std::string(v.name) + "\"";
    bool mentioned = false;
    for (const auto& s : all)
      if (s.path != "jiv-agents/src/os/env/variables.cpp" && s.text.find(quoted) != std::string::npos) mentioned = true;
    if (!mentioned) faults.push_back(std::string(v.name) + " is listed but no source names it");
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
}

// Five candidates give three reads: the getenv:: one is part of a longer identifier and the
// nonempty one has no literal. C_D also covers a namespace in front and a space after the
// parenthesis.
TEST(Variables, TheSourceCheckFindsTheReadsItIsFor) {
  const std::string text = R"(x = env::var("A_B"); y = jiv::env::operator_switch( "C_D");
z = getenv::var("NO"); w = env::nonempty(name); v = env::is_set("E");)";
  auto reads = literal_reads(text);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].reader + " " + reads[0].name, "var A_B");
  EXPECT_EQ(reads[1].reader + " " + reads[1].name, "operator_switch C_D");
  EXPECT_EQ(reads[2].reader + " " + reads[2].name, "is_set E");
}

}  // namespace

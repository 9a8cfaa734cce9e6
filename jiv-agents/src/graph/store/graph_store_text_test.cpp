/*
 * Pins what callers of the graph store can see from outside: how JSON prints, how errors read, how
 * a file is replaced and which lock a store path maps to. The JSON and error checks compare whole
 * strings, so a changed space or digit fails them. The file checks work below the test tree and
 * judge results by what the filesystem reports.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/graph_store.h"

namespace gs = jiv::graph_store;
using gs::Json;

TEST(GraphJson, IndentedTextAndNumbers) {
  Json v = Json::object();
  // Key b goes in before a and must come out first, since members print in insertion order; an
  // empty object stays on one line.
  v["b"] = Json::array({1, 2.5});
  v["a"] = Json::object();
  EXPECT_EQ(gs::to_python_json(v), "{\n  \"b\": [\n    1,\n    2.5\n  ],\n  \"a\": {}\n}");
  // The cases sit on both sides of each switch to exponent form: 1e15 is written out but 1e16 is
  // not, and 0.00001 is written out but 0.000001 becomes 1e-6.
  struct Case {
    double d;
    const char* text;
  } floats[] = {{1e16, "1e+16"},       {1e15, "1000000000000000.0"},
                {0.00001, "0.00001"},  {0.000001, "1e-6"},
                {2.5e-7, "2.5e-7"},    {1.5e300, "1.5e+300"},
                {100.0, "100.0"},      {12.34, "12.34"},
                {0.0, "0.0"},          {-0.0, "-0.0"},
                {0.001234, "0.001234"}};
  for (const auto& c : floats) EXPECT_EQ(gs::to_python_json(Json(c.d)), c.text) << c.d;
  EXPECT_EQ(gs::to_python_json(Json(-7)), "-7");
}

TEST(GraphJson, StringEscapes) {
  EXPECT_EQ(gs::to_python_json(Json("\xC3\xA9")), "\"\\u00e9\"");
  // A code point above U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
  // 0xD800 + 0x3D and 0xDC00 + 0x200.
  EXPECT_EQ(gs::to_python_json(Json("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"");
  EXPECT_EQ(gs::to_python_json(Json("\x7f\"\\\b\f\n\r\t\x01")), "\"\\u007f\\\"\\\\\\b\\f\\n\\r\\t\\u0001\"");
}

TEST(StoreErrors, MessagesAndDurations) {
  EXPECT_EQ(gs::StoreError::lock_busy("/x.lock", "h", std::chrono::seconds(30)).message(),
            "lock at /x.lock stayed busy past the 30s deadline; h");
  EXPECT_EQ(gs::StoreError::missing_value("m").message(), "a field update carries no value: m");
  EXPECT_EQ(gs::StoreError::version_conflict().message(),
            "version conflict: the graph changed since the caller's snapshot");
  EXPECT_EQ(gs::StoreError::sqlite("t").message(), "sqlite: t");
}

TEST(Files, WriteAtomic) {
  auto p = jiv::testing::tree() / "f.json";
  ASSERT_TRUE(gs::write_atomic(p, "one"));
  ASSERT_TRUE(gs::write_atomic(p, "two"));
  EXPECT_EQ(jiv::testing::read_file(p), "two");
  auto bad = gs::write_atomic(jiv::testing::tree() / "f.json" / "child", "x");  // a file where a directory is expected
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, gs::StoreError::Kind::Io);
}

TEST(Files, WriteAtomicCreatesWithTheUmaskNarrowedMode) {
  auto p = jiv::testing::tree() / "g.json";
  // A 0666 creation mode under umask 027 gives 0640. The mask belongs to the process, so it is put
  // back before the assertion, which may leave the test early.
  mode_t old = ::umask(027);
  auto written = gs::write_atomic(p, "{}");
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::filesystem::status(p).permissions(), std::filesystem::perms(0640));
}

// The lock of a store path is its canonical spelling's, however the path is
// written and whether or not this thread has resolved its directory before.
TEST(Files, ALockPathIsTheCanonicalSpellingsOnFirstAndLaterLooks) {
  namespace fs = std::filesystem;
  const fs::path base = jiv::testing::tree() / "spell";
  fs::create_directories(base / "dir" / "sub");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "linked");
  { std::ofstream(base / "elsewhere" / "target.json") << "{}"; }
  fs::create_symlink(base / "elsewhere" / "target.json", base / "dir" / "pointer.json");
  const std::string root = base.string();
  const std::vector<std::string> spellings = {
      root + "/dir/store.json",   root + "/dir/sub/store.json",
      root + "/dir/./store.json", root + "/dir/sub/../store.json",
      root + "/dir//store.json",  root + "/dir/sub/..",
      root + "/dir/sub/.",        root + "/linked/store.json",
      root + "/dir/pointer.json", root + "/dir/missing/store.json",
      root + "/dir/store.json/",
  };
  for (int look = 0; look < 2; ++look) {
    for (const auto& s : spellings) {
      SCOPED_TRACE(s + (look ? " (again)" : ""));
      fs::path want = fs::weakly_canonical(fs::path(s));
      // Appends to the file name itself; the /= operator would make .lock a child of the store
      // path.
      want += ".lock";
      EXPECT_EQ(gs::graph_lock_path(s), want);
    }
  }
}

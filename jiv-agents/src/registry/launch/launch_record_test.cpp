/*
 * Exercises launch records against real files in the test's own tree. Most tests run
 * record_command with a chosen clock value, then list the pending directory and read the files
 * back, so naming, pruning and parsing are checked together. Others call parse_record, file_key
 * and write_atomic directly, for cases that a recorded command does not reach.
 */
#include "registry/launch/launch_record.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::launch_record {
namespace {

namespace fs = std::filesystem;

// A directory that cannot be opened gives an empty set instead of an exception, so callers can
// compare names without checking that it exists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(LaunchRecord, RecordCommandWritesOneRecordPerLaunch) {
  fs::path home = testing::tree() / "agents";
  fs::path work = testing::tree() / "work";
  fs::create_directories(work / "sub");
  std::string cwd = work.string();
  // The session and harness both carry blanks, to show that the first is trimmed and the second
  // kept. The second launch names a relative directory, which must be resolved against cwd.
  ASSERT_OK_AND_ASSIGN(size_t n, record_command(home, "claude --bg -n a x; codex exec -C sub '/work ab-12ef'", cwd,
                                                "  s1 ", " claude ", 1000));
  EXPECT_EQ(n, 2u);
  auto files = names_in(pending_dir(home));
  ASSERT_EQ(files.size(), 2u);
  std::vector<Record> recs;
  for (const auto& f : files) {
    EXPECT_EQ(f.substr(0, 5), "1000-");
    // Five for "1000-", sixteen for the key and five for ".json".
    EXPECT_EQ(f.size(), 5 + 16 + 5);
    auto r = read_record(pending_dir(home) / f);
    ASSERT_TRUE(r.has_value()) << f;
    // Recomputing the key from the record read back shows that the fields it hashes survive the
    // round trip.
    EXPECT_EQ(f, "1000-" + file_key(*r) + ".json");
    recs.push_back(*r);
  }
  // The set orders files by their hashed names, which says nothing about launch order, so the
  // records are sorted by harness before they are indexed.
  std::sort(recs.begin(), recs.end(),
            [](const Record& a, const Record& b) { return a.launch.harness < b.launch.harness; });
  EXPECT_EQ(recs[0].launch.harness, "claude");
  EXPECT_EQ(recs[0].launch.name, std::optional<std::string>("a"));
  EXPECT_EQ(recs[0].launch.cwd, fs::canonical(work).string());
  EXPECT_EQ(recs[0].launcher_session, "s1");
  EXPECT_EQ(recs[0].launcher_harness, std::optional<std::string>(" claude "));
  EXPECT_EQ(recs[0].launcher_cwd, std::optional<std::string>(cwd));
  EXPECT_EQ(recs[1].launch.harness, "codex");
  EXPECT_EQ(recs[1].launch.node, std::optional<std::string>("ab-12ef"));
  EXPECT_EQ(recs[1].launch.cwd, fs::canonical(work / "sub").string());
}

TEST(LaunchRecord, NothingRecordedWithoutSessionOrLaunch) {
  fs::path home = testing::tree() / "agents";
  testing::write_file(pending_dir(home) / "1-old.json", "x");
  struct Case {
    const char* command;
    std::optional<std::string_view> session;
  };
  // One case each for an absent session, a blank one and a command that launches nothing. At the
  // clock value used below, a file stamped 1 is far past the claim window, so it would vanish if
  // pruning ran.
  const Case cases[] = {{"claude --bg", std::nullopt}, {"claude --bg", " \t "}, {"ls -la", "s1"}};
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(size_t n, record_command(home, c.command, "/w", c.session, std::nullopt, 10'000'000));
    EXPECT_EQ(n, 0u) << c.command;
  }
  // No launch means no pruning either.
  EXPECT_EQ(names_in(pending_dir(home)), (std::set<std::string>{"1-old.json"}));
}

TEST(LaunchRecord, CommandIsCutAtThreeHundredCharacters) {
  fs::path home = testing::tree() / "agents";
  std::string tail;
  for (int i = 0; i < 300; ++i) tail += "\xc3\xa9";  // two bytes each
  std::string command = "claude --bg " + tail;
  ASSERT_OK(record_command(home, command, "/w", "s", std::nullopt, 5));
  auto files = names_in(pending_dir(home));
  ASSERT_EQ(files.size(), 1u);
  auto r = read_record(pending_dir(home) / *files.begin());
  ASSERT_TRUE(r.has_value());
  // The prefix "claude --bg " takes 12 of the 300 characters, which leaves 288 accented letters,
  // or 576 bytes, of the tail. A cut by bytes would keep far fewer.
  EXPECT_EQ(r->command, "claude --bg " + tail.substr(0, (300 - 12) * 2));
}

TEST(LaunchRecord, KeysAndFileNames) {
  fs::path home = testing::tree() / "agents";
  // Two unnamed launches of one harness in one directory share a key: the later one wins.
  ASSERT_OK_AND_ASSIGN(size_t n, record_command(home, "claude --bg '/work ab-1111'; claude --bg '/work ab-2222'", "/w",
                                                "s", std::nullopt, 7));
  EXPECT_EQ(n, 2u);
  auto files = names_in(pending_dir(home));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_record(pending_dir(home) / *files.begin())->launch.node, std::optional<std::string>("ab-2222"));
  // Different names give two files.
  ASSERT_OK(record_command(home, "claude --bg -n a; claude --bg -n b", "/w", "s", std::nullopt, 8));
  // One file from stamp 7 and two from stamp 8, which is too close in time for the first to be
  // pruned.
  EXPECT_EQ(names_in(pending_dir(home)).size(), 3u);

  Record named;
  named.launch = Launch{"claude", "scout", std::nullopt, "/w"};
  named.launcher_session = "s";
  named.launched_at_ms = 1;
  Record later = named;
  later.launched_at_ms = 99999;
  // A name takes the place of the stamp in the key, so the two times make no difference here;
  // below, with the name gone, they do.
  EXPECT_EQ(file_key(named), file_key(later));
  Record unnamed = named;
  unnamed.launch.name.reset();
  Record unnamed_later = unnamed;
  unnamed_later.launched_at_ms = 2;
  EXPECT_NE(file_key(unnamed), file_key(unnamed_later));
  EXPECT_EQ(file_key(unnamed).size(), 16u);
}

TEST(LaunchRecord, PruningGoesByTheNameStamp) {
  fs::path home = testing::tree() / "agents";
  fs::path dir = pending_dir(home);
  struct Case {
    const char* name;
    bool stays;
  };
  // With the clock at 600005, stamp 5 is exactly 600000 old and stays, while 4 and +4 are one past
  // the limit. "-4-x.json" has nothing before its first dash, and "4.json" has no dash, so its
  // whole name fails to parse. A stamp in the future has a negative age, and the last one does not
  // fit in 64 bits.
  const Case cases[] = {
      {"5-x.json", true},  {"4-x.json", false}, {"+4-x.json", false},    {"abc.json", true},
      {"-4-x.json", true}, {"4.json", true},    {"600100-y.json", true}, {"99999999999999999999-z.json", true}};
  for (const auto& c : cases) testing::write_file(dir / c.name, "{}");
  ASSERT_OK(record_command(home, "claude --bg", "/w", "s", std::nullopt, 600'005));
  auto left = names_in(dir);
  // Checks only the planted names, because the directory now also holds the record just written.
  for (const auto& c : cases) EXPECT_EQ(left.contains(c.name), c.stays) << c.name;
}

TEST(LaunchRecord, ReadingAndWritingRecords) {
  struct Case {
    const char* text;
    bool reads;
  };
  // The first case shows that an unknown key is ignored and a null optional key reads as absent.
  // After the negative stamp, which is accepted, each text breaks one rule: a fractional stamp, a
  // missing command, a repeated key, trailing text, a wrongly typed optional key and a value that
  // is not an object.
  const Case cases[] = {
      {R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":5,"command":"c","what":[1],"name":null})",
       true},
      {R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":-5,"command":"c"})", true},
      {R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":5.5,"command":"c"})", false},
      {R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":5})", false},
      {R"({"harness":"claude","harness":"x","cwd":"/w","launcher_session":"s","launched_at_ms":5,"command":"c"})",
       false},
      {R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":5,"command":"c"} x)", false},
      {R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":5,"command":"c","node":3})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text).has_value(), c.reads) << c.text;
  auto r = parse_record(cases[0].text);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->launch.name.has_value());
  // Neither the unknown key nor the null name comes back out, so reading and rewriting does not
  // preserve a text exactly.
  EXPECT_EQ(record_text(*r),
            R"({"harness":"claude","cwd":"/w","launcher_session":"s","launched_at_ms":5,"command":"c"})");

  Record full = *r;
  full.launch.name = "n";
  full.launch.node = "ab-12ef";
  full.launcher_harness = "codex";
  full.launcher_cwd = "/l";
  full.child_session = "c1";
  full.claimed_at_ms = 9;
  EXPECT_EQ(
      record_text(full),
      R"({"harness":"claude","name":"n","node":"ab-12ef","cwd":"/w","launcher_session":"s","launcher_harness":"codex","launcher_cwd":"/l","launched_at_ms":5,"command":"c","child_session":"c1","claimed_at_ms":9})");
  fs::path p = testing::tree() / "deep" / "er" / "r.json";
  // Neither parent directory exists yet, so this also covers their creation.
  ASSERT_OK(write_atomic(p, full));
  EXPECT_EQ(read_record(p), std::optional<Record>(full));
  EXPECT_EQ(testing::mode_of(p) & 0777, 0600u);
  EXPECT_EQ(names_in(p.parent_path()), (std::set<std::string>{"r.json"}));
  EXPECT_FALSE(read_record(testing::tree() / "missing.json").has_value());
}

TEST(LaunchRecord, WriteFailureIsReportedAndLeavesNoTemporaryFile) {
  fs::path home = testing::tree() / "agents";
  // A file where the pending directory should be.
  testing::write_file(home / "launches", "x");
  auto r = record_command(home, "claude --bg", "/w", "s", std::nullopt, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("cannot create"), std::string::npos);

  fs::path dir = testing::tree() / "d";
  // POSIX rename refuses to put a regular file over a directory, so the failure comes after the
  // temporary file was fully written and has to be removed.
  fs::create_directories(dir / "target.json");  // a directory in the way of the rename
  Record rec;
  rec.launch = Launch{"claude", std::nullopt, std::nullopt, "/w"};
  auto w = write_atomic(dir / "target.json", rec);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"target.json"}));
}

}  // namespace
}  // namespace jiv::launch_record

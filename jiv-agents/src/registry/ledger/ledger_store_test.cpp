/*
 * Runs the ledger's loads, its write and its lock against real files in a per-test tree. The
 * fixture points the lock path into that tree before each test and withdraws it afterwards, so a
 * test that takes the lock stays clear of other writers on the machine. The expected texts are
 * spelled out in full where they are stable, and matched by prefix or fragment where a process id,
 * a clock value or a parser message varies. The last test forks real processes, since the lock is
 * meant to hold between them.
 */
#include "registry/ledger/ledger_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "registry/ledger/internal/process_state.h"

#include <gtest/gtest.h>

namespace jiv::ledger_axes {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Every test's lock lives in its own tree, never in the shared /tmp.
class LedgerStore : public ::testing::Test {
 protected:
  void SetUp() override { internal::set_lock_path((tree() / "ledger.lock").string()); }
  void TearDown() override { internal::set_lock_path(std::nullopt); }
};

TEST_F(LedgerStore, StrictLoadRefusesWhatItCannotSafelyRewrite) {
  const fs::path dir = tree() / "a-dir";
  fs::create_directories(dir);
  // `want` has two uses: the whole compact document when the load succeeds, or the words that
  // follow "ledger <path> " when it is refused.
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::string want;                 // the document compact, or the refusal's start
  } cases[] = {
      {"missing.json", std::nullopt, R"({"entries":[]})"},
      {"array.json", "[]", "carries no entries array; refusing to write"},
      {"object.json", "{}", "carries no entries array; refusing to write"},
      {"number.json", R"({"entries": 5})", "carries no entries array; refusing to write"},
      {"broken.json", R"({"entries": [)", "is corrupt ("},
      {"ok.json", R"({"entries": [{"type": "execution"}], "v": 2})", R"({"entries":[{"type":"execution"}],"v":2})"},
  };
  for (const auto& c : cases) {
    const fs::path p = tree() / c.name;
    // A row without text leaves the path absent, which is the one failure load_strict answers with
    // a document.
    if (c.text) write_file(p, *c.text);
    auto got = load_strict(p);
    if (got) {
      EXPECT_EQ(json_text::compact_dumps(*got), c.want) << c.name;
    } else {
      // Matched as a fragment, because the parser's own reason follows "is corrupt (" and is not
      // pinned here.
      EXPECT_NE(got.error().find("ledger " + p.string() + " " + c.want), std::string::npos)
          << c.name << ": " << got.error();
    }
    EXPECT_EQ(fs::exists(p), c.text.has_value()) << c.name << ": a load never creates the file";
  }
  auto corrupt = load_strict(tree() / "broken.json");
  ASSERT_FALSE(corrupt);
  // The tail after the parser's reason, which the table's fragment stops short of.
  EXPECT_NE(corrupt.error().find("); refusing to write - the Python recovery path owns ledger backups"),
            std::string::npos);
  // A directory can be opened for reading and fails at the read, so this reaches the unreadable
  // branch rather than the missing one.
  auto unreadable = load_strict(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "ledger " + dir.string() + " unreadable: Is a directory");
}

TEST_F(LedgerStore, LenientLoadReadsBrokenTextAsEmptyAndStopsWithoutEntries) {
  const fs::path broken = tree() / "broken.json";
  write_file(broken, "{oops");
  auto got = load_lenient(broken);
  ASSERT_TRUE(got) << got.error();
  // Two layers: the Result says the read worked, the optional says there is a document to fill.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(json_text::compact_dumps(**got), R"({"entries":[]})");
  EXPECT_EQ(read_file(broken), "{oops") << "the broken file stays for its recovery";

  // Each of these parses, but none has an array under "entries", so the optional comes back empty
  // instead of as an empty ledger.
  for (const char* text : {"[]", "{}", R"({"entries": {}})"}) {
    write_file(tree() / "none.json", text);
    auto none = load_lenient(tree() / "none.json");
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->has_value()) << text << ": nothing to do";
  }
  // load_lenient passes a missing file on as an error, where load_strict would return the empty
  // document.
  auto missing = load_lenient(tree() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (tree() / "missing.json").string() + ": No such file or directory");
}

TEST_F(LedgerStore, AWriteKeepsOrderIntegersAndUnknownMembersAndEndsWithOneLineFeed) {
  const fs::path p = tree() / "ledger.json";
  write_file(p, R"({"zeta": 1, "entries": [{"type": "execution", "pr_number": 9223372036854775807,)"
                R"( "cost_usd": 2.0, "custom": {"b": 1, "a": [true, null]}, "title": "caf\u00e9"}], "alpha": null})");
  auto doc = load_strict(p);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(write_ledger(p, *doc)) << "written";
  EXPECT_EQ(read_file(p),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"type\": \"execution\",\n"
            "      \"pr_number\": 9223372036854775807,\n"
            "      \"cost_usd\": 2.0,\n"
            "      \"custom\": {\n"
            "        \"b\": 1,\n"
            "        \"a\": [\n"
            "          true,\n"
            "          null\n"
            "        ]\n"
            "      },\n"
            "      \"title\": \"caf\xc3\xa9\"\n"
            "    }\n"
            "  ],\n"
            "  \"alpha\": null\n"
            "}\n");
  // Reading the new file back shows that only the layout changed, not the values.
  auto again = load_strict(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
  // The temporary file would lie in this same tree, so a count of one shows that the rename
  // consumed it.
  EXPECT_EQ(testing::files_under(tree()).size(), 1u) << "only the ledger: no temporary file stays";
}

TEST_F(LedgerStore, ABareNameWritesBesideItselfAndAFailedRenameLeavesNoTemporaryFile) {
  const fs::path work = tree() / "work";
  fs::create_directories(work / "ledger.json");  // a directory the rename cannot replace
  const fs::path before = fs::current_path();
  // A bare file name is resolved against the working directory, so the test has to move there.
  fs::current_path(work);
  auto wrote = write_ledger("ledger.json", Json{{"entries", Json::array()}});
  // Restored before the first ASSERT, which returns from the test on failure and would leave later
  // tests in the wrong directory.
  fs::current_path(before);
  ASSERT_FALSE(wrote);
  // "./" comes from the fallback for a path without a parent. The prefix stops after the process
  // id because the clock part differs on each run.
  const std::string prefix = "./.ledger.json." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(wrote.error().rfind(prefix, 0), 0u) << wrote.error();
  EXPECT_NE(wrote.error().find(".tmp -> ledger.json: "), std::string::npos) << wrote.error();
  std::vector<std::string> left;
  // Lists hidden names as well, so a leftover ".ledger.json.<pid>.<nanos>.tmp" would show up here.
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ledger.json"});
}

TEST_F(LedgerStore, ALinkPlantedAtTheLockPathIsNeverOpened) {
  const fs::path target = tree() / "victim";
  write_file(target, "keep");
  // The link's target exists and is writable, so O_NOFOLLOW alone makes the open fail.
  fs::create_symlink(target, tree() / "ledger.lock");
  auto lock = acquire_ledger_lock();
  ASSERT_FALSE(lock);
  // The system's reason after the colon is left open; the test fixes the path and the wording
  // before it.
  EXPECT_EQ(lock.error().rfind("cannot open " + (tree() / "ledger.lock").string() + ": ", 0), 0u) << lock.error();
  EXPECT_EQ(read_file(target), "keep");
}

// Several processes append under the lock at once; none of their entries is lost.
TEST_F(LedgerStore, ConcurrentWritersUnderTheLockLoseNoEntry) {
  // The children inherit the path, and the ledger does not exist yet: whichever writer gets the
  // lock first starts from the empty document.
  const fs::path p = tree() / "shared" / "ledger.json";
  fs::create_directories(p.parent_path());
  constexpr int kWriters = 4, kEach = 20;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, because a gtest failure recorded here would stay in
    // the child's memory. It ends with _exit so that it does not run the parent's remaining tests
    // or clean-up.
    if (pid == 0) {
      int code = 0;
      for (int i = 0; i < kEach && code == 0; ++i) {
        // Held until the end of the loop body, so it covers load, append and write. It is dropped
        // each round, which lets the processes interleave.
        auto lock = acquire_ledger_lock();
        if (!lock) code = 2;
        auto doc = lock ? load_strict(p) : Result<Json, std::string>(Err(std::string("no lock")));
        if (!doc) code = 3;
        if (code == 0) {
          (*doc)["entries"].push_back(Json{{"type", "execution"}, {"jiv_id", std::to_string(w) + "-" + std::to_string(i)}});
          if (!write_ledger(p, *doc)) code = 4;
        }
      }
      ::_exit(code);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    // Waiting for each child before the final load makes sure that no writer is still at work.
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto doc = load_strict(p);
  ASSERT_TRUE(doc) << doc.error();
  // Ids run from "0-0" to "3-19". 80 entries with 80 distinct ids mean that none was lost and none
  // written twice.
  std::set<std::string> ids;
  for (const auto& e : (*doc)["entries"]) ids.insert(e["jiv_id"].get<std::string>());
  EXPECT_EQ((*doc)["entries"].size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace jiv::ledger_axes

#include "plans/scratch/evidence.h"

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::scratch {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using namespace std::chrono_literals;

std::string sha_of(std::string_view s) { return digest::hex(digest::sha256(s)); }

// The three variants differ from the base in quoted text, quote style, paths, numbers, tabs, line
// breaks and outer blanks, and still hash alike.
TEST(ScratchFingerprint, NormalisesLiteralsPathsNumbersAndSpacing) {
  const std::string base = "for n in 1 2 3; do\n  gh pr view $n --repo \"o/r\" > /home/a/out.txt\ndone\n";
  for (const char* same : {"for n in 4 5 6; do\n  gh pr view $n --repo \"x/y\" > /home/b/x.txt\ndone\n",
                           "for n in 1 2 3; do\n\tgh pr view $n   --repo 'o/r' > /tmp/out.txt\ndone",
                           "  for n in 10 20 3.5; do gh pr view $n --repo \"\" > /a\ndone  \n"})
    EXPECT_EQ(fingerprint(same), fingerprint(base)) << same;
  // One changed command word, `list` for `view`, is enough for another fingerprint.
  EXPECT_NE(fingerprint("for n in 1 2 3; do\n  gh pr list $n --repo \"o/r\" > /home/a/out.txt\ndone\n"),
            fingerprint(base));
  // The quoted string is replaced as a whole, so the path and the number inside it leave no P or N
  // behind.
  EXPECT_EQ(fingerprint("print \"/tmp/a 12\""), sha_of("print S"));
  // The digit in `/tmp/run1` goes with its path, and `3.5` becomes one N rather than two around a
  // dot.
  EXPECT_EQ(fingerprint("/tmp/run1 3.5"), sha_of("P N"));
  EXPECT_EQ(fingerprint(""), sha_of(""));
  // Outer spacing is trimmed away, so a blank text hashes like the empty one.
  EXPECT_EQ(fingerprint(" \n\t "), sha_of(""));
}

// A repository with two committed files, one of them copied outside it.
class ScratchBlobs : public ::testing::Test {
 protected:
  fs::path repo = tree() / "repo";
  void SetUp() override {
    write_file(repo / "a.txt", "alpha\n");
    write_file(repo / "b.txt", "beta\n");
    run_git({"init", "-q"});
    run_git({"add", "."});
    // The identity is passed on the command line so that the commit does not depend on the git
    // configuration of the machine running the test.
    run_git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "x"});
  }
  // Returns void because the ASSERT macros need it. A failed assertion leaves this helper but does
  // not itself stop SetUp from making its next call.
  void run_git(std::vector<std::string> args) {
    bounded_cmd::Command cmd("git", std::move(args));
    cmd.cwd = repo;
    auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), 60);
    ASSERT_TRUE(r && r->success());
  }
};

// The copy has the bytes of `a.txt`, so it shares that file's blob id although it lies outside the
// repository. The file with new content has an id the repository lacks. Were ids paired with the
// wrong paths, these checks would disagree.
TEST_F(ScratchBlobs, HashesPairInOrderAndMatchTheRepositorysBlobs) {
  write_file(tree() / "copy.txt", "alpha\n");
  write_file(tree() / "other.txt", "new\n");
  const std::vector<std::string> paths = {(tree() / "copy.txt").string(), (tree() / "other.txt").string(),
                                          (repo / "b.txt").string()};
  auto hashes = blob_hashes(repo, paths);
  ASSERT_EQ(hashes.size(), 3u);
  auto blobs = repo_blob_set(repo);
  EXPECT_TRUE(blobs.count(hashes[paths[0]]));
  EXPECT_FALSE(blobs.count(hashes[paths[1]]));
  EXPECT_TRUE(blobs.count(hashes[paths[2]]));
  EXPECT_NE(hashes[paths[0]], hashes[paths[2]]);
  // Hashing stored nothing new.
  EXPECT_EQ(repo_blob_set(repo), blobs);
  // A directory that is not a repository yields an empty set instead of an error.
  fs::create_directories(tree() / "plain");
  EXPECT_TRUE(repo_blob_set(tree() / "plain").empty());
}

TEST_F(ScratchBlobs, ALongListNeverStallsEitherSide) {
  // Far more answers than a pipe holds: the paths must go in while the ids come out.
  std::vector<std::string> paths;
  // With SHA-1 ids, 6001 answers of 40 digits and a newline come to 246,041 bytes, while a Linux
  // pipe holds 64 KiB by default. A caller that wrote every path before reading would block, with
  // git blocked on the other side.
  for (int i = 0; i < 6000; ++i) paths.push_back((repo / "a.txt").string());
  paths.push_back((repo / "b.txt").string());
  auto hashes = blob_hashes(repo, paths);
  // The map is keyed by path, so 6000 repeats of one path collapse into one entry beside `b.txt`.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_NE(hashes[(repo / "a.txt").string()], hashes[(repo / "b.txt").string()]);
}

TEST(ScratchBlobsGit, NoProcessForNothingAndNothingFromAFailingGit) {
  const fs::path bin = tree() / "bin";
  // The script logs each start, prints as many ids as the two paths need and then exits with 1.
  // The answer therefore looks complete, and only the exit status tells that it must be dropped.
  write_file(bin / "git", "#!/bin/sh\necho called >> \"$(dirname \"$0\")/calls\"\necho aaa\necho bbb\nexit 1\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The system directories stay on the path because the script itself calls `dirname`.
  EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_TRUE(blob_hashes(tree(), {}).empty());
  // No log file means that an empty path list started no process at all.
  EXPECT_FALSE(fs::exists(bin / "calls"));
  EXPECT_TRUE(blob_hashes(tree(), {"x", "y"}).empty());
  // A single log line shows that two paths shared one git process.
  EXPECT_EQ(read_file(bin / "calls"), "called\n");
  EXPECT_TRUE(repo_blob_set(tree()).empty());
  // The path now names a directory that was not created, so git cannot be found.
  EnvScope no_git("PATH", (tree() / "empty").string());
  EXPECT_TRUE(blob_hashes(tree(), {"x"}).empty());
  EXPECT_TRUE(repo_blob_set(tree()).empty());
}

// Dereferences the parse result unchecked, so the stamp must be valid RFC 3339. The cast brings it
// to the clock's own precision, which is what Pair holds.
WallTime at(const char* stamp) {
  return std::chrono::time_point_cast<WallTime::duration>(*time_text::parse_rfc3339(stamp));
}

TEST(ScratchDetails, ShapesTimesAndSpecimens) {
  Pair a{"j1", {{at("2026-01-03T00:00:00Z"), "/j1/a.sh"}, {at("2026-01-05T00:00:00Z"), "/j1/b.sh"}}, "",
         at("2026-01-03T00:00:00Z"), at("2026-01-05T00:00:00Z"), "ci_probe", 2, 0};
  // Another shape in the same job, with the earliest first time and the newest file of the three
  // pairs. If the shape filter slipped, its dates and path would show up in the text.
  Pair other{"j1", {{at("2026-02-01T00:00:00Z"), "/j1/z.sh"}}, "", at("2025-01-01T00:00:00Z"),
             at("2026-02-01T00:00:00Z"), "graph", 1, 0};
  Pair b{"j2",
         {{at("2026-01-04T00:00:00Z"), "/j2/c.sh"},
          {at("2026-01-02T00:00:00Z"), "/j2/d.sh"},
          {at("2026-01-05T00:00:00Z"), "/j2/e.sh"}},
         "", at("2026-01-02T00:00:00Z"), at("2026-01-05T00:00:00Z"), "ci_probe", 3, 1};
  // Times span the matching pairs: the first is the earlier of January 3 and 2, the last is
  // January 5. Specimens are merged across jobs, newest first, and cut at three. `b.sh` and `e.sh`
  // tie on January 5 and keep the order met, then comes `c.sh` of January 4, while `a.sh` and
  // `d.sh` drop out.
  EXPECT_EQ(details_body("ci_probe", 2, 5, {a, other, b}, "use X"),
            "Scratch-shape sweep (census internal/jiv/briefs/20260908-scratch-script-shapes-findings.md, section 6 "
            "rule table, first hit wins). rule ci_probe: 5 authored files across 2 jobs inside the window; first "
            "2026-01-02T00:00:00Z, last 2026-01-05T00:00:00Z. Newest specimens: /j1/b.sh, /j2/e.sh, /j2/c.sh. Verb "
            "hint: use X. One recurrence is one (job, shape) pair: files per job measure one agent's habit, distinct "
            "jobs measure fleet need.");
  // Neither pair has this shape, so times and specimens stay blank. The zero counts come from the
  // arguments, not from the pairs.
  EXPECT_EQ(details_body("pr_state", 0, 0, {a, b}, "h"),
            "Scratch-shape sweep (census internal/jiv/briefs/20260908-scratch-script-shapes-findings.md, section 6 "
            "rule table, first hit wins). rule pr_state: 0 authored files across 0 jobs inside the window; first , "
            "last . Newest specimens: . Verb hint: h. One recurrence is one (job, shape) pair: files per job measure "
            "one agent's habit, distinct jobs measure fleet need.");
}

TEST(ScratchRemedy, LookupAndReceipts) {
  EXPECT_EQ(remedy("graph").title, "Graph read: subtree walk or batch status");
  EXPECT_EQ(remedy("Graph").shape, "unknown");
  EXPECT_EQ(remedy("").shape, "unknown");
  EXPECT_EQ(remedy("unknown").shape, "unknown");
  EXPECT_EQ(remedy("copy_for_diff").probe->args, (std::vector<std::string>{"help", "do", "--all"}));
  struct Case {
    std::string text;
    std::optional<std::string> node;
  };
  // A `wave` receipt gives its `node_id` when that is a string and otherwise its `id`, while a
  // `filed` receipt gives `id` even beside a `node_id`. Text may come before the JSON, but a line
  // after it makes the receipt unreadable.
  const Case cases[] = {
      {"working...\n{\"outcome\":\"wave\",\"node_id\":\"n-2\",\"id\":\"w-1\"}\n", "n-2"},
      {"{\"outcome\":\"wave\",\"id\":\"w-1\"}", "w-1"},
      {"{\"outcome\":\"wave\",\"node_id\":7,\"id\":\"w-1\"}", "w-1"},
      {"{\"outcome\":\"filed\",\"node_id\":\"n-2\",\"id\":\"n-9\"}", "n-9"},
      {"note {\"x\": 1}\n{\"outcome\":\"filed\",\"id\":\"n-3\",\"nested\":{\"a\":{}}}\n", "n-3"},
      {"{\"outcome\":\"filed\",\"id\":\"n-3\"}\nwarning: done\n", std::nullopt},
      {"{\"outcome\":\"filed\"}", std::nullopt},
      {"no json here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_node(c.text), c.node) << c.text;
}

TEST(ScratchJournal, FiledEventsReadBackInOrder) {
  const fs::path journal = tree() / "events.jsonl";
  // A journal file that does not exist yet reads as no events.
  EXPECT_TRUE(read_journal(journal).empty());
  emit_filed(nullptr, "graph", "n-1", "filed", 3, 4, std::nullopt);
  // The null emitter in the call above wrote nothing.
  EXPECT_TRUE(read_journal(journal).empty());
  events::EventEmitter emitter(journal, "agents");
  emit_filed(&emitter, "graph", "n-1", "filed", 3, 4, std::string("n-0"));
  emit_filed(&emitter, "ci_probe", "n-2", "folded", 5, 6, std::nullopt);
  auto rows = read_journal(journal);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "scratch_shape_filed");
  EXPECT_EQ(rows[0]["source"], "agents");
  EXPECT_EQ(rows[0]["data"].dump(),
            R"({"shape":"graph","node_id":"n-1","outcome":"filed","jobs":3,"files":4,"caused_by":"n-0"})");
  // Without a cause the `caused_by` key is left out, not written as null.
  EXPECT_EQ(rows[1]["data"].dump(), R"({"shape":"ci_probe","node_id":"n-2","outcome":"folded","jobs":5,"files":6})");
}

}  // namespace
}  // namespace jiv::scratch

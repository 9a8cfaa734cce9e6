/*
 * Drives the source pin code against real git repositories and real files in a test tree. A seed
 * repository gives a bare origin and a clone, and shell lines then move the clone through the
 * states that the sync check tells apart, each step building on the one before. The hanging git is
 * a script placed first on PATH. The record tests check file contents, permission bits and what a
 * refusal leaves on disk.
 */
#include "pr_watch/source_pin/source_pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "base/testkit/test_env.h"
#include "pr_watch/source_pin/testing/shell.h"

namespace jiv::source_pin {
namespace {
namespace fs = std::filesystem;
namespace t = jiv::testing;
using source_pin::testing::shell;

// An origin with one commit on main, and a clone of it.
fs::path origin_and_clone() {
  const fs::path root = t::tree();
  // The clone step also sets refs/remotes/origin/HEAD, which remote_ref reads; the empty commits
  // give history without needing any files.
  shell(root,
     "git init -q -b main seed && cd seed && git commit -q --allow-empty -m one && cd .. && "
     "git clone -q --bare seed origin.git && git clone -q origin.git clone");
  return root / "clone";
}

TEST(SourcePinSync, Answers) {
  const fs::path clone = origin_and_clone();
  // The same tree that origin_and_clone used, so origin.git and clone are found under it by name.
  const fs::path root = t::tree();
  auto head = [&](const fs::path& p) { return git_ok(p, {"rev-parse", "HEAD"}); };

  auto current = sync(clone);
  EXPECT_EQ(current.to_json().dump(),
            Json({{"status", "current"}, {"behind", 0}, {"source_head", *head(clone)}, {"remote_head", *head(clone)}, {"detail", ""}})
                .dump());

  // Three commits land on the origin; the clone fetches without moving.
  shell(root, "git clone -q origin.git other && cd other && for i in 1 2 3; do git commit -q --allow-empty -m n$i; done && "
           "git push -q origin main && cd ../clone && git fetch -q");
  // The fetch moved origin/main but not HEAD, so HEAD is still an ancestor and the count between
  // them is 3.
  auto behind = sync(clone);
  EXPECT_EQ(behind.status, "behind");
  EXPECT_EQ(behind.behind, 3u);
  EXPECT_EQ(behind.detail, "");
  EXPECT_EQ(behind.remote_head, git_ok(clone, {"rev-parse", "origin/main"}));

  // The fast-forward brings the clone level, then one commit of its own puts HEAD ahead: nothing
  // is missing from it, yet it is no longer an ancestor of the remote ref.
  shell(clone, "git merge -q --ff-only origin/main && git commit -q --allow-empty -m mine");
  auto apart = sync(clone);
  EXPECT_EQ(apart.status, "unknown");
  EXPECT_EQ(apart.behind, std::nullopt);
  EXPECT_EQ(apart.detail, "source HEAD is not an ancestor of origin/main");
  EXPECT_TRUE(apart.source_head && apart.remote_head);

  // No remote at all: the fallback ref names origin/main and cannot be read.
  shell(root, "git init -q -b main lone && cd lone && git commit -q --allow-empty -m x");
  EXPECT_EQ(remote_ref(root / "lone"), "origin/main");
  auto lone = sync(root / "lone");
  EXPECT_EQ(lone.detail, "origin/main ref is unreadable");
  EXPECT_TRUE(lone.source_head);
  EXPECT_FALSE(lone.remote_head);

  // The literal text pins the key order and shows that missing facts print as null.
  auto missing = sync(root / "nowhere");
  EXPECT_EQ(missing.to_json().dump(),
            R"({"status":"unknown","behind":null,"source_head":null,"remote_head":null,"detail":"source checkout HEAD is unreadable"})");
}

TEST(SourcePinSync, RemoteRefAndShortForms) {
  const fs::path clone = origin_and_clone();
  EXPECT_EQ(remote_ref(clone), "origin/main");
  // The remote ref is made by hand, without a push, and the default is pointed at it, so an answer
  // of "origin/main" here would mean the fallback was used.
  shell(clone, "git branch -q dev && git update-ref refs/remotes/origin/dev HEAD && "
            "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/dev");
  EXPECT_EQ(remote_ref(clone), "origin/dev");
  EXPECT_EQ(short_id(std::nullopt), "?");
  EXPECT_EQ(short_id(std::string("0123456789abcdef")), "0123456789ab");
  EXPECT_EQ(short_id(std::string("abc")), "abc");
}

TEST(SourcePinGit, MissingDirectoryAndHangingGit) {
  EXPECT_FALSE(git(t::tree() / "nowhere", {"status"}));
  const fs::path bin = t::tree() / "bin";
  // The script waits on a sleep of its own, so it outlasts the 5 s limit and has a child that a
  // kill of the script alone would leave running.
  t::write_file(bin / "git", "#!/bin/sh\nsleep 600 &\nwait\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  t::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  // This call and the next each wait out the full limit, so the test takes about ten seconds.
  EXPECT_FALSE(git(t::tree(), {"rev-parse", "HEAD"}));
  EXPECT_FALSE(git_ok(t::tree(), {"rev-parse", "HEAD"}));
}

TEST(SourcePinRecord, WritesTheCompanionAndThePathFile) {
  // The mode of the path file depends on the mask: 0666 under 022 gives the 0644 expected below.
  t::UmaskScope mask(022);
  const fs::path dir = t::tree() / "state/install";
  // The blanks around the object must be trimmed, and the caller's schema 7 must come out as 1 in
  // its old position, with recorded_at added last.
  std::istringstream in(R"(  {"path":"/src/cli","schema":7,"eligibility":"eligible"}  )");
  auto got = record(dir / "source-path", dir / "source-pin.json", in);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), Json({{"recorded", true}, {"cache", (dir / "source-path").string()},
                               {"companion", (dir / "source-pin.json").string()}})
                             .dump());
  EXPECT_EQ(t::read_file(dir / "source-path"), "/src/cli\n");
  const std::string companion = t::read_file(dir / "source-pin.json");
  EXPECT_TRUE(std::regex_match(companion, std::regex("\\{\n  \"path\": \"/src/cli\",\n  \"schema\": 1,\n  \"eligibility\": "
                                                     "\"eligible\",\n  \"recorded_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}\n")))
      << companion;
  EXPECT_EQ(t::mode_of(dir / "source-pin.json"), 0600u);
  EXPECT_EQ(t::mode_of(dir / "source-path"), 0644u);
  EXPECT_EQ(t::mode_of(dir), 0700u);
  // Exactly two files means that no temporary was left behind.
  EXPECT_TRUE(t::files_under(dir).size() == 2u);
}

TEST(SourcePinRecord, RefusalsWriteNothing) {
  const fs::path dir = t::tree() / "pins";
  struct Case {
    std::string input, error_start;
  };
  for (const auto& c : std::vector<Case>{{R"({"path":""})", "stdin JSON carries no usable path"},
                                         {R"({"path":3})", "stdin JSON carries no usable path"},
                                         {R"([1])", "stdin JSON carries no usable path"},
                                         {"not json", "stdin is not valid JSON: "}}) {
    std::istringstream in(c.input);
    auto got = record(dir / "source-path", dir / "source-pin.json", in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << got.error();
    // Even the directory is absent, since the input is refused before the first write creates it.
    EXPECT_FALSE(fs::exists(dir));
  }
  // The companion written, the legacy file's directory taken by a plain file.
  t::write_file(t::tree() / "blocked", "");
  // A plain file stands where the directory should be, so only the second write fails and the
  // companion already written stays.
  std::istringstream in(R"({"path":"/p"})");
  auto half = record(t::tree() / "blocked/source-path", dir / "source-pin.json", in);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().rfind("legacy source-path write failed: ", 0), 0u) << half.error();
  EXPECT_TRUE(fs::exists(dir / "source-pin.json"));
  EXPECT_EQ(atomic_write("nameonly", "x", false).error(), "pin path has no parent directory");
}

}  // namespace
}  // namespace jiv::source_pin
